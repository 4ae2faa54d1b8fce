#pragma once
// The client of the backup receiver: heartbeats and backup uploads
// (encrypted with the backup envelope when a passphrase is set), and the
// installation identifier that names this installation at the receiver.
//
// Wire protocol: every request is a POST to the base URL's path (trailing
// slashes removed) followed by "/heartbeat" or "/backup", with
// "Authorization: Bearer <token>". 200 is success, and 409 too for uploads;
// 429 and 5xx are tried again (three attempts in all), anything else fails
// at once. At most 4096 bytes of an answer are read; redirects are never
// followed.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "env/clock.h"
#include "remote/heartbeat.h"

namespace corvanel::config {
struct Config;
}

namespace corvanel::remote {

// The remote settings.
struct Config {
  std::string BaseURL;  // http or https, possibly with a path prefix
  std::string Token;    // secret: never logged or shown
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::minutes(5);
  int BackupHour = 4;            // local hour of the daily backup
  std::string BackupPassphrase;  // secret; empty uploads in clear

  // BaseURL not blank after trimming and Token not empty.
  bool Enabled() const;
};

// The remote settings of the program's configuration.
Config ConfigFrom(const config::Config& cfg);

// A request that failed: "URL remota inválida" (nothing was sent), "falha de
// transporte remoto" (no answer; the cause is dropped so that neither URL
// nor token can reach the text) or "servidor remoto: HTTP <status>".
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text, int status = 0) : std::runtime_error(text), status_(status) {}
  // The answer's status, 0 when there was no answer.
  int Status() const noexcept { return status_; }

 private:
  int status_;
};

// Waits `d`, or throws backup::ContextEnded ("context canceled") as soon
// as `stop` is requested.
using SleepFunc = std::function<void(std::stop_token stop, std::chrono::nanoseconds d)>;
void SleepContext(std::stop_token stop, std::chrono::nanoseconds d);

// Holds no mutable state once built: share one between threads freely.
// Every operation throws backup::ContextEnded when `stop` is requested
// before or while it runs.
class Client {
 public:
  remote::Config Config;
  std::string InstallationID;
  // Waits before the second and third attempts.
  std::vector<std::chrono::nanoseconds> Backoffs{std::chrono::seconds(5), std::chrono::seconds(30),
                                                 std::chrono::minutes(2)};
  SleepFunc Sleep = SleepContext;
  // The clock of a heartbeat's sent_at and a backup's created_at (required).
  std::function<std::chrono::system_clock::time_point()> Now;
  // The random source of multipart boundaries (required).
  env::RandomSource Random;
  // Limits of one attempt. Connecting (TCP and TLS) may take ConnectLimit; a
  // heartbeat ends after HeartbeatLimit in all. An upload may take up to
  // UploadLimit, as long as at least LowSpeedBytes a second flow over every
  // LowSpeedTime: a large backup on a slow uplink still gets through, and a
  // stalled one ends.
  std::chrono::milliseconds ConnectLimit{10000};
  std::chrono::milliseconds HeartbeatLimit{60000};
  std::chrono::milliseconds UploadLimit{6 * 3600 * 1000};
  long LowSpeedBytes = 1024;
  std::chrono::seconds LowSpeedTime{60};

  // Sends `h` as JSON to /heartbeat, with an empty installation_id set to
  // ours, a zero sent_at set to now and heartbeat_interval_s set from the
  // configuration. Throws Error.
  void SendHeartbeat(std::stop_token stop, const Heartbeat& h) const;

  // Uploads the backup file at `path` to /backup as multipart/form-data
  // (installation_id, sha256, created_at, file), streamed while it is sent.
  // With a passphrase the envelope of the file is written to `path`.enc
  // (created exclusively, 0600; an existing file fails the upload untouched)
  // and uploaded as `<name>.enc`; that file is removed before this returns,
  // whatever the outcome. Throws Error, std::system_error for file errors
  // and the envelope's errors.
  void UploadBackup(std::stop_token stop, const std::string& path) const;

 private:
  struct Body;
  // The attempt loop shared by both requests: `build` makes a fresh body for
  // every attempt; what it throws ends the loop at once.
  void send(std::stop_token stop, std::string_view endpoint, const std::function<Body()>& build, bool accept409,
            bool upload) const;
};

// Reads "installation.id" in `dir`: 32 hexadecimal digits (either case) with
// surrounding white space, returned trimmed as found. Creates it (and `dir`,
// 0700) when missing: 16 random bytes as 32 lowercase digits and a line
// feed, 0600, published only once complete; when another process created it
// first, its file is read instead. Throws std::runtime_error "installation.id
// inválido" for any other content and std::system_error for file errors.
// `random` draws a new identifier and its temporary file's name.
std::string InstallationID(const std::string& dir, const env::RandomSource& random);

// The client for the configuration, or nullptr when remote backup is not
// enabled. The identifier comes from installation.id in the database file's
// folder (InstallationID's errors are thrown); `now` is its clock and
// `random` its random source.
std::shared_ptr<Client> NewClient(const config::Config& cfg,
                                  std::function<std::chrono::system_clock::time_point()> now,
                                  env::RandomSource random);

}  // namespace corvanel::remote
