#include "remote/runner.h"

#include <fmt/core.h>

#include <stdexcept>

#include "remote/client.h"
#include "timezone/timezone.h"

namespace corvanel::remote {

namespace {

using SystemClock = std::chrono::system_clock;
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

struct Runner::Impl {
  std::mutex backupMu;    // whole backup runs
  std::mutex lifecycle;   // Start and Stop; taken before mu
  mutable std::mutex mu;  // the fields below; held for short updates only
  remote::Status state;
  std::optional<std::stop_source> cancel;  // set while started
  std::string lastSuccessDate;             // local date of the last successful daily run
  std::optional<SystemClock::time_point> lastAttempt;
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
          h.SentAt = Instant::UTC(Now ? Now() : SystemClock::now());
          Client->SendHeartbeat(token, h);
        });
        {
          std::lock_guard lock(impl_->mu);
          impl_->state.LastHeartbeatError = err;
          if (err.empty()) impl_->state.LastHeartbeatAt = Now ? Now() : SystemClock::now();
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
  auto now = [this] { return Now ? Now() : SystemClock::now(); };

  std::string path;
  const std::string localErr = ErrorOf([&] {
    if (!BackupFunc) throw std::runtime_error("backup not configured");
    path = BackupFunc(stop);
  });
  {
    std::lock_guard lock(impl_->mu);
    impl_->state.LastLocalBackupError = localErr;
    if (localErr.empty()) {
      impl_->state.LastLocalBackupPath = path;
      impl_->state.LastLocalBackupAt = now();
    }
  }

  std::string externalErr, uploadErr;
  if (localErr.empty()) {
    if (ExternalBackupFunc) {
      std::string copy;
      externalErr = ErrorOf([&] { copy = ExternalBackupFunc(stop, path); });
      std::lock_guard lock(impl_->mu);
      impl_->state.LastExternalBackupError = externalErr;
      if (externalErr.empty()) {
        impl_->state.LastExternalBackupPath = copy;
        impl_->state.LastExternalBackupAt = now();
      }
    }
    if (ClientEnabled(Client)) uploadErr = ErrorOf([&] { Client->UploadBackup(stop, path); });
  }

  const std::string& runErr = !localErr.empty() ? localErr : uploadErr;
  {
    std::lock_guard lock(impl_->mu);
    impl_->state.LastBackupError = runErr;
    if (runErr.empty()) impl_->state.LastBackupAt = now();
  }
  if (runErr.empty()) return externalErr;
  if (externalErr.empty()) return runErr;
  return runErr + "\n" + externalErr;
}

void Runner::RunDue(std::stop_token stop) {
  if (stop.stop_requested()) return;
  const auto now = Now ? Now() : SystemClock::now();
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
    if (date == impl_->lastSuccessDate) return;
    // A clock set back after a failed attempt must not hold the retry off
    // until it passes that attempt's time again.
    if (impl_->lastAttempt && now >= *impl_->lastAttempt && now - *impl_->lastAttempt < kRetryAfter) return;
    impl_->lastAttempt = now;
  }
  if (!BackupNow(stop).empty()) return;  // tried again 30 minutes after this attempt began
  std::lock_guard lock(impl_->mu);
  impl_->lastSuccessDate = date;
}

}  // namespace corvanel::remote
