#pragma once
// The backup receiver: a small HTTP service that authenticates each
// installation by its own bearer token, records their heartbeats, stores
// their uploaded backups with retention and lists them with an online or
// offline status. The operator's token only reads the status of all.
// Uploads stream into their installation's folder, up to four at once;
// everything that touches the records and the stored backups runs one at a
// time within a service, and one service (in this process or another) at a
// time owns a storage folder, through the lock file ".receiver.lock" in it.
//
// Routes, after the token:
//   POST /heartbeat  records a heartbeat of the token's installation; {"ok":true,"server_time":…}
//   POST /backup     stores one backup of the token's installation; {"bytes":…,"stored":true}
//   GET  /status     the records (the token's own, or all for the operator) with "online"/"offline"
// Anything else answers 404 "404 page not found".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "filelock/filelock.h"
#include "httpd/http.h"
#include "httpd/server.h"
#include "receiver/temp_file.h"
#include "remote/heartbeat.h"

namespace corvanel::receiver {

// The messages of settings that cannot run a receiver.
inline constexpr const char* kSettingsMessage = "receiver.token obrigatorio; max_bytes e keep devem ser positivos";
inline constexpr const char* kInstallationsMessage =
    "receiver.installations obrigatorio: cada identificador valido com seu proprio token, nao vazio, "
    "distinto dos demais e do receiver.token";

// The default size of the heartbeat log, and the characters of a heartbeat's
// establishment name and version that are kept (the rest is cut).
inline constexpr std::int64_t kHeartbeatLogMax = 16 << 20;
inline constexpr std::size_t kHeartbeatTextMax = 200;

struct Settings {
  std::string dir;               // storage folder; created owner-only on the first request
  std::string token;             // the operator's bearer token: reads /status for all (a secret: never logged)
  // Each installation's identifier and its own bearer token (secrets: never
  // logged): a token acts only for its installation.
  std::map<std::string, std::string> installations;
  std::int64_t max_bytes = 0;    // largest accepted backup file, at least 1
  std::int64_t keep = 0;         // backups kept per installation, at least 1
  // How long an upload may send nothing before it is cut.
  std::chrono::milliseconds upload_idle{60000};
  // The clock of records and online status (required).
  std::function<std::chrono::system_clock::time_point()> now;
  // The clock that leftover uploads' ages are measured on, against their
  // files' modification times (required: the machine's own).
  std::function<std::chrono::system_clock::time_point()> files;
  // How long a request waits for another process's hold on the storage
  // folder before it answers 503.
  std::chrono::milliseconds lock_wait{10000};
  // The size heartbeats.jsonl may reach: a heartbeat that would take it past
  // this turns it into heartbeats.jsonl.1 (replacing the one before) and
  // starts a new file, so the log holds at most twice this.
  std::int64_t heartbeat_log_max = kHeartbeatLogMax;
};

// Throws std::invalid_argument(kSettingsMessage) for an empty token or a
// max_bytes or keep below 1, and std::invalid_argument(kInstallationsMessage)
// when installations is empty, names an identifier ValidID refuses, or holds
// an empty token, a token twice or the operator's token.
void CheckSettings(const Settings& settings);

// The transport options of a receiver: 10 s for a request header, 120 s for
// a whole request (an upload's body instead ends only when it sends nothing
// for upload_idle) and for an answer, 60 s idle, and a body cap that lets
// through the largest backup with its multipart framing.
httpd::Options ServerOptions(const Settings& settings);

// Removes the ".upload-*" files of every installation's backup folder and the
// ".installation-*" files of the records' folder last changed more than 10
// minutes before `now` (left by a process that ended mid-request). Failures
// are logged and skipped.
void SweepLeftovers(const std::string& dir, std::chrono::system_clock::time_point now);
// The same for the ".upload-*" files of one installation's backup folder.
void SweepUploads(const std::string& folder, std::chrono::system_clock::time_point now);

// Upload bodies read at once; one more answers 503.
inline constexpr int kMaxUploads = 4;

class Service {
 public:
  // Throws std::invalid_argument as CheckSettings. Sweeps the storage
  // folder's leftovers (SweepLeftovers).
  explicit Service(Settings settings);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks and routes one request.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);
  // A handler that calls ServeHTTP; the service must outlive its use.
  httpd::Handler Handler();

 private:
  // Who presented a token: the operator, or an installation by identifier.
  struct Caller {
    bool op = false;
    std::string id;
  };
  enum class Lock { taken, busy, cancelled };
  std::optional<Caller> Authenticate(std::string_view authorization) const;
  Lock TakeStorageLock(const std::stop_token& cancel, filelock::Release& held);
  // Runs `f` under mu_ and the storage folder's lock, or answers for them.
  void Serialised(httpd::ResponseWriter& w, httpd::Request& r, const std::function<void()>& f);
  void Heartbeat(httpd::ResponseWriter& w, httpd::Request& r, const Caller& caller);
  void Status(httpd::ResponseWriter& w, httpd::Request& r, const Caller& caller);
  void Backup(httpd::ResponseWriter& w, httpd::Request& r, const Caller& caller);
  // Steps of an upload that run serialised: digest check, placing, record, retention.
  void Store(httpd::ResponseWriter& w, TempFile& tmp, const std::string& id, const std::string& name,
             const std::string& digest, std::int64_t bytes, const remote::Instant& created_at,
             const std::string& sent_digest);
  std::chrono::system_clock::time_point Now() const;

  const Settings settings_;
  // SHA-256 of each token, the operator's first (empty id), then each installation's.
  std::vector<std::pair<std::string, std::string>> digests_;
  std::mutex mu_;  // held while records and stored backups are read or changed
  std::mutex uploads_mu_;
  int uploads_ = 0;  // bodies of uploads being read now, at most kMaxUploads
};

}  // namespace corvanel::receiver
