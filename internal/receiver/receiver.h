#pragma once
// The backup receiver: a small HTTP service that authenticates installations
// by one shared bearer token, records their heartbeats, stores their uploaded
// backups with retention and lists them with an online or offline status.
// Requests are handled one at a time within a service, and one service (in
// this process or another) at a time owns a storage folder, through the lock
// file ".receiver.lock" in it.
//
// Routes, after the token, the storage folder and the lock:
//   POST /heartbeat  records a heartbeat; {"ok":true,"server_time":…}
//   POST /backup     stores one uploaded backup; {"bytes":…,"stored":true}
//   GET  /status     the installation records with "online"/"offline"
// Anything else answers 404 "404 page not found".

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "filelock/filelock.h"
#include "httpd/http.h"
#include "httpd/server.h"

namespace corvanel::receiver {

// The message of settings that cannot run a receiver.
inline constexpr const char* kSettingsMessage = "receiver.token obrigatorio; max_bytes e keep devem ser positivos";

struct Settings {
  std::string dir;               // storage folder; created owner-only on the first request
  std::string token;             // bearer token shared with installations (a secret: never logged)
  std::int64_t max_bytes = 0;    // largest accepted backup file, at least 1
  std::int64_t keep = 0;         // backups kept per installation, at least 1
  // The clock of records and online status; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // How long a request waits for another process's hold on the storage
  // folder before it answers 503.
  std::chrono::milliseconds lock_wait{10000};
};

// Throws std::invalid_argument(kSettingsMessage) for an empty token or a
// max_bytes or keep below 1.
void CheckSettings(const Settings& settings);

// The transport options of a receiver: 10 s for a request header, 120 s for
// a whole request and for an answer, 60 s idle, and a body cap that lets
// through the largest backup with its multipart framing.
httpd::Options ServerOptions(const Settings& settings);

class Service {
 public:
  // Throws std::invalid_argument as CheckSettings.
  explicit Service(Settings settings);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks and routes one request.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);
  // A handler that calls ServeHTTP; the service must outlive its use.
  httpd::Handler Handler();

 private:
  enum class Lock { taken, busy, cancelled };
  Lock TakeStorageLock(const std::stop_token& cancel, filelock::Release& held);
  void Route(httpd::ResponseWriter& w, httpd::Request& r);
  void Heartbeat(httpd::ResponseWriter& w, httpd::Request& r);
  void Status(httpd::ResponseWriter& w, httpd::Request& r);
  void Backup(httpd::ResponseWriter& w, httpd::Request& r);
  std::chrono::system_clock::time_point Now() const;

  const Settings settings_;
  std::mutex mu_;  // held for the whole of each authenticated request
};

}  // namespace corvanel::receiver
