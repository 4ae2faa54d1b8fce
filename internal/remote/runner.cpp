#include "remote/runner.h"

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "logging/logging.h"
#include "remote/client.h"
#include "timezone/timezone.h"

namespace corvanel::remote {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kCheckEvery = std::chrono::seconds(1);
constexpr auto kRetryAfter = std::chrono::minutes(30);
constexpr auto kDefaultInterval = std::chrono::minutes(5);
constexpr const char* kDefaultZone = "America/Sao_Paulo";

// Runs `f` and returns the text of what it threw, empty when it returned.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Waits until `until` or a stop request; true when stopped.
bool WaitUntil(const std::stop_token& stop, SteadyClock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, until, [] { return false; });
  return stop.stop_requested();
}

bool ClientEnabled(const std::shared_ptr<const Client>& c) { return c && c->Config.Enabled(); }

}  // namespace

// The daily run's progress: its local date and what of it is done.
struct Progress {
  std::string date;       // YYYY-MM-DD in the runner's zone; empty: none
  std::string path;       // the day's local backup; empty: none yet
  bool external = false;  // its external copy is made (or none is configured)
  bool upload = false;    // it is uploaded (or remote backup is off)

  bool Complete() const { return !path.empty() && external && upload; }
};

// The progress in `file`; none when it is missing or cannot be read (the
// day's run then starts over, which is safe).
Progress LoadProgress(const std::string& file) {
  Progress p;
  if (file.empty()) return p;
  std::ifstream in(file, std::ios::binary);
  if (!in) return p;
  try {
    const auto j = nlohmann::json::parse(in);
    p.date = j.at("date").get<std::string>();
    p.path = j.at("path").get<std::string>();
    p.external = j.at("external").get<bool>();
    p.upload = j.at("upload").get<bool>();
  } catch (const std::exception& e) {
    logging::Warn("progresso do backup diário ilegível", {{"error", e.what()}});
    return {};
  }
  return p;
}

// Writes `p` to `file` (0600) through a temporary file renamed onto it.
void SaveProgress(const std::string& file, const Progress& p) {
  if (file.empty()) return;
  nlohmann::ordered_json j;
  j["date"] = p.date;
  j["path"] = p.path;
  j["external"] = p.external;
  j["upload"] = p.upload;
  const std::string text = j.dump() + "\n";
  std::string tmp = file + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // owner-only
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + tmp);
  std::string_view rest = text;
  int err = 0;
  while (!rest.empty() && err == 0) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "write " + file);
  }
}

struct Runner::Impl {
  std::mutex backupMu;    // whole backup runs
  std::mutex lifecycle;   // Start and Stop; taken before mu
  mutable std::mutex mu;  // the fields below; held for short updates only
  remote::Status state;
  std::optional<std::stop_source> cancel;  // set while started
  Progress progress;                       // the daily run's, as in ProgressFile
  std::optional<std::chrono::system_clock::time_point> lastAttempt;
  std::optional<timezone::Zone> zone;

  // Owned by Start and Stop (under lifecycle).
  std::optional<std::stop_callback<std::function<void()>>> link;  // the caller's stop ends the tasks
  std::thread heartbeats, backups;
};

Runner::Runner() : impl_(std::make_unique<Impl>()) {}

Runner::~Runner() { Stop(); }

namespace {

timezone::Zone LoadZone(const std::string& name) {
  const std::string n = name.empty() ? kDefaultZone : name;
  auto z = timezone::Zone::Load(n);
  if (!z) throw std::runtime_error("unknown time zone " + n);
  return *z;
}

}  // namespace

void Runner::Start(std::stop_token stop) {
  std::lock_guard life(impl_->lifecycle);
  std::stop_token token;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->cancel) return;
    impl_->zone = LoadZone(Location);
    impl_->progress = LoadProgress(ProgressFile);
    impl_->cancel.emplace();
    token = impl_->cancel->get_token();
  }
  impl_->link.emplace(stop, [source = *impl_->cancel]() mutable { source.request_stop(); });

  if (ClientEnabled(Client)) {
    impl_->heartbeats = std::thread([this, token] {
      auto interval = Client->Config.HeartbeatInterval;
      if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultInterval;
      auto next = SteadyClock::now();
      while (!token.stop_requested()) {
        const std::string err = ErrorOf([&] {
          Heartbeat h = HeartbeatFunc ? HeartbeatFunc(token) : Heartbeat{};
          h.SentAt = Instant::UTC(Now());
          Client->SendHeartbeat(token, h);
        });
        {
          std::lock_guard lock(impl_->mu);
          impl_->state.LastHeartbeatError = err;
          if (err.empty()) impl_->state.LastHeartbeatAt = Now();
        }
        // The next tick of a fixed-rate schedule; ticks missed while sending
        // are dropped.
        const auto now = SteadyClock::now();
        do next += interval;
        while (next <= now);
        if (WaitUntil(token, next)) break;
      }
    });
  }
  impl_->backups = std::thread([this, token] {
    while (!token.stop_requested()) {
      RunDue(token);
      if (WaitUntil(token, SteadyClock::now() + kCheckEvery)) break;
    }
  });
}

void Runner::Stop() {
  std::lock_guard life(impl_->lifecycle);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->cancel) return;
    impl_->cancel->request_stop();
  }
  if (impl_->heartbeats.joinable()) impl_->heartbeats.join();
  if (impl_->backups.joinable()) impl_->backups.join();
  impl_->link.reset();
  std::lock_guard lock(impl_->mu);
  impl_->cancel.reset();
}

remote::Status Runner::Status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

std::string Runner::BackupNow(std::stop_token stop) {
  std::lock_guard run(impl_->backupMu);
  std::string path;
  const std::string localErr = MakeLocal(stop, path);
  std::string externalErr, uploadErr;
  if (localErr.empty()) {
    if (ExternalBackupFunc) externalErr = CopyOut(stop, path);
    if (ClientEnabled(Client)) uploadErr = Upload(stop, path);
  }
  const std::string& runErr = !localErr.empty() ? localErr : uploadErr;
  RecordRun(runErr);
  if (runErr.empty()) return externalErr;
  if (externalErr.empty()) return runErr;
  return runErr + "\n" + externalErr;
}

std::string Runner::MakeLocal(std::stop_token stop, std::string& path) {
  const std::string err = ErrorOf([&] {
    if (!BackupFunc) throw std::runtime_error("backup not configured");
    path = BackupFunc(stop);
  });
  std::lock_guard lock(impl_->mu);
  impl_->state.LastLocalBackupError = err;
  if (err.empty()) {
    impl_->state.LastLocalBackupPath = path;
    impl_->state.LastLocalBackupAt = Now();
  }
  return err;
}

std::string Runner::CopyOut(std::stop_token stop, const std::string& path) {
  std::string copy;
  const std::string err = ErrorOf([&] { copy = ExternalBackupFunc(stop, path); });
  std::lock_guard lock(impl_->mu);
  impl_->state.LastExternalBackupError = err;
  if (err.empty()) {
    impl_->state.LastExternalBackupPath = copy;
    impl_->state.LastExternalBackupAt = Now();
  }
  return err;
}

std::string Runner::Upload(std::stop_token stop, const std::string& path) {
  return ErrorOf([&] { Client->UploadBackup(stop, path); });
}

void Runner::RecordRun(const std::string& err) {
  std::lock_guard lock(impl_->mu);
  impl_->state.LastBackupError = err;
  if (err.empty()) impl_->state.LastBackupAt = Now();
}

void Runner::RunDue(std::stop_token stop) {
  if (stop.stop_requested()) return;
  const auto now = Now();
  std::string date;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->zone) {
      try {
        impl_->zone = LoadZone(Location);
      } catch (const std::exception&) {
        return;  // Start reports an unknown zone
      }
    }
    const timezone::LocalTime local = impl_->zone->ToLocal(now);
    if (local.Hour < BackupHour) return;
    date = fmt::format("{:04}-{:02}-{:02}", local.Year, local.Month, local.Day);
    if (impl_->progress.date == date && impl_->progress.Complete()) return;
    // A clock set back after a failed attempt must not hold the retry off
    // until it passes that attempt's time again.
    if (impl_->lastAttempt && now >= *impl_->lastAttempt && now - *impl_->lastAttempt < kRetryAfter) return;
    impl_->lastAttempt = now;
  }

  std::lock_guard run(impl_->backupMu);
  Progress p;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->progress.date == date) p = impl_->progress;
  }
  p.date = date;
  // Each step's outcome is kept at once: a crash after it neither repeats
  // nor loses it. A progress file that cannot be written is logged, and the
  // day goes on from memory.
  const auto keep = [&] {
    {
      std::lock_guard lock(impl_->mu);
      impl_->progress = p;
    }
    try {
      SaveProgress(ProgressFile, p);
    } catch (const std::exception& e) {
      logging::Error("falha ao gravar o progresso do backup diário", {{"error", e.what()}});
    }
  };

  std::error_code ec;
  if (p.path.empty() || !std::filesystem::exists(p.path, ec)) {
    std::string path;
    const std::string localErr = MakeLocal(stop, path);
    if (!localErr.empty()) {
      RecordRun(localErr);
      return;  // tried again 30 minutes after this attempt began
    }
    p = Progress{date, path, !ExternalBackupFunc, !ClientEnabled(Client)};
    keep();
    if (p.upload) RecordRun("");  // nothing to send: the local backup is the run
  }
  if (!p.external) {
    p.external = CopyOut(stop, p.path).empty();
    if (p.external) keep();
  }
  if (!p.upload) {
    const std::string uploadErr = Upload(stop, p.path);
    RecordRun(uploadErr);
    p.upload = uploadErr.empty();
    if (p.upload) keep();
  }
}

}  // namespace corvanel::remote
