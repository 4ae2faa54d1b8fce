#pragma once
// The serving process's backup scheduler: the daily backup at or after a
// local hour, its external copy and upload, the heartbeats in between, and
// the status record the dashboard, the health answer and heartbeats show.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "remote/heartbeat.h"

namespace corvanel::remote {

class Client;

// What the latest runs left. Instants are zero (the clock's epoch) for
// "never" and error texts empty for "no error".
struct Status {
  std::string LastLocalBackupPath;
  std::chrono::system_clock::time_point LastLocalBackupAt{};
  std::string LastLocalBackupError;
  std::chrono::system_clock::time_point LastBackupAt{};
  std::string LastBackupError;
  std::chrono::system_clock::time_point LastHeartbeatAt{};
  std::string LastHeartbeatError;
  std::string LastExternalBackupPath;
  std::chrono::system_clock::time_point LastExternalBackupAt{};
  std::string LastExternalBackupError;
};

class Runner {
 public:
  // Set by the owner before Start.
  int BackupHour = 4;
  std::shared_ptr<const remote::Client> Client;  // none when remote backup is off
  // Makes one local backup and returns its path; throws on failure.
  std::function<std::string(std::stop_token)> BackupFunc;
  // Optional: copies a backup out and returns the copy's path; throws on failure.
  std::function<std::string(std::stop_token, const std::string&)> ExternalBackupFunc;
  // Builds the heartbeat record.
  std::function<Heartbeat(std::stop_token)> HeartbeatFunc;
  // IANA name of the zone of the daily hour; empty means America/Sao_Paulo.
  std::string Location = "America/Sao_Paulo";
  // The clock (required).
  std::function<std::chrono::system_clock::time_point()> Now;
  // The owner-only file that keeps the daily run's progress across restarts
  // (its local date, the day's backup, whether its external copy and upload
  // are done); empty keeps it in memory only. Read at Start. The serving
  // process gives backup-progress.json beside the database.
  std::string ProgressFile;

  Runner();
  ~Runner();  // stops
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the daily task (a check every second) and, when the client is
  // enabled, the heartbeat task; a second call while started does nothing.
  // Both end at Stop or when `stop` is requested. Throws std::runtime_error
  // "unknown time zone <name>" when Location does not load.
  void Start(std::stop_token stop);
  // Ends the tasks and waits for them (a backup in progress ends first);
  // then Start may be called again.
  void Stop();
  remote::Status Status() const;
  // One full run now (a new local backup, its external copy and upload),
  // apart from the daily run's progress; the local or upload error joined
  // with the external copy's, empty when all went well.
  std::string BackupNow(std::stop_token stop);
  // One check of the daily rule, as the daily task makes every second: at
  // or after BackupHour in Location, unless the day's run is complete or the
  // last attempt began less than 30 minutes ago, runs the steps of the day
  // still to do: a local backup only when the day has none or its file is
  // gone, then the external copy and the upload of that same file where they
  // have not succeeded yet. Each step's success is written to ProgressFile
  // at once, so a restarted process neither repeats nor skips it.
  void RunDue(std::stop_token stop);

 private:
  // The steps of a run, each recording its outcome in the status; they
  // return the step's error text, empty on success.
  std::string MakeLocal(std::stop_token stop, std::string& path);
  std::string CopyOut(std::stop_token stop, const std::string& path);
  std::string Upload(std::stop_token stop, const std::string& path);
  // The run's outcome: LastBackupError, and LastBackupAt on success.
  void RecordRun(const std::string& err);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanel::remote
