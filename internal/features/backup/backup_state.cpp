/*
 * Runs and reports backups for the web server around one shared backupContext, which holds the
 * core, the scheduler handle and the wait for a manual run. registerBackupState creates that
 * context and hangs the admin route, the dashboard card and the health block on it, while
 * SetBackupRunner puts the runner in before serving. The card and the health block read a status
 * snapshot from the runner, or an empty one without it. backupNow spawns a run on the server's
 * scheduler, waits a limited time on a shared manualRun, and redirects to the dashboard with a
 * text built from the status.
 */
#include "features/backup/backup_state.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/config.h"
#include "env/env.h"
#include "features/signin/login.h"
#include "httpd/values.h"
#include "netutil/text.h"
#include "remote/heartbeat.h"
#include "remote/runner.h"
#include "sched/scheduler.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"

namespace corvanel::web::backup {

// What the backup action, the health block and the dashboard card use.
struct backupContext {
  // A reference, so the core must outlive this context and the handlers that hold it.
  Core& core;
  // The backup scheduler, set once before serving; null when the program
  // runs without one.
  std::shared_ptr<remote::Runner> runner;
  // How long "Fazer backup agora" waits for its run before answering.
  std::chrono::milliseconds backupWait{20000};
};

namespace {

using Clock = std::chrono::system_clock;

// Compared with a strict less-than: a backup 35 h 59 min old is fresh, one of exactly 36 h is not.
constexpr auto kFresh = std::chrono::hours(36);

// Without a runner this yields a default Status, whose epoch times read as "never" and whose error
// texts are empty, so callers need no null check of their own.
remote::Status ReadStatus(const backupContext& c) { return c.runner ? c.runner->Status() : remote::Status{}; }

bool RemoteEnabled(const backupContext& c) {
  const config::Config& cfg = c.core.Config();
  return !netutil::TrimSpace(cfg.RemoteURL).empty() && !cfg.RemoteToken.empty();
}

bool ExternalConfigured(const backupContext& c) { return !c.core.Config().BackupExternalDir.empty(); }

// An instant of the status, or null for "never".
nlohmann::json When(Clock::time_point t) {
  // A default time point, the clock's epoch, stands for "has not happened" throughout this status.
  if (t == Clock::time_point{}) return nullptr;
  return remote::FormatInstant(remote::Instant::UTC(t));
}

// The zone the card shows times in: the scheduler's, which is the
// establishment's.
timezone::Zone CardZone(const backupContext& c) {
  // Falls through when the runner is missing or its Location does not load, then to a fixed zone,
  // and at last to UTC, so the card can still be drawn without zone data.
  if (c.runner) {
    if (auto z = timezone::Zone::Load(c.runner->Location)) return *z;
  }
  if (auto z = timezone::Zone::Load("America/Sao_Paulo")) return *z;
  return timezone::Zone::UTC();
}

// Returns the remote block first and the backup block second; callers unpack by position. Both
// come from one status snapshot, so they describe the same moment.
std::pair<nlohmann::json, nlohmann::json> BackupHealthOf(const backupContext& c) {
  const remote::Status st = ReadStatus(c);
  // nlohmann::json keeps keys sorted, as the answer wants them.
  nlohmann::json remoteBlock{{"enabled", RemoteEnabled(c)},
                             {"last_heartbeat_at", When(st.LastHeartbeatAt)},
                             {"last_heartbeat_error", st.LastHeartbeatError},
                             {"last_backup_at", When(st.LastBackupAt)},
                             {"last_backup_error", st.LastBackupError}};
  nlohmann::json backupBlock{{"last_at", When(st.LastLocalBackupAt)},
                             {"last_error", st.LastLocalBackupError},
                             {"dir", c.core.Config().BackupPath()},
                             {"external", nlohmann::json{{"configured", ExternalConfigured(c)},
                                                         {"last_at", When(st.LastExternalBackupAt)},
                                                         {"last_error", st.LastExternalBackupError}}}};
  return {std::move(remoteBlock), std::move(backupBlock)};
}

}  // namespace

// Const because only the context behind the reference c_ changes, not this object; that lets the
// service be offered as const and still take its runner.
void backups::setRunner(std::shared_ptr<remote::Runner> runner) const { c_.runner = std::move(runner); }

const std::shared_ptr<remote::Runner>& backups::runner() const { return c_.runner; }

void SetBackupRunner(Core& s, std::shared_ptr<remote::Runner> runner) {
  s.Service<backups>().setRunner(std::move(runner));
}

int Errors5xx1h(const Core& s, Clock::time_point now) {
  // Whole minutes since the epoch. With a = 1000 the loop accepts minutes 941 to 1000.
  const std::int64_t a = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  const std::array<errorBucket, 60> copy = s.serverErrorMinutes();
  int total = 0;
  for (const errorBucket& b : copy) {
    // The minute check is what ages errors out: a bucket keeps its old count until it is used
    // again. The upper bound leaves out buckets later than `now`.
    if (b.minute > a - 60 && b.minute <= a) total += b.count;
  }
  return total;
}

std::pair<nlohmann::json, nlohmann::json> backups::health() const { return BackupHealthOf(c_); }

BackupCard backups::card(Clock::time_point now) const {
  const backupContext& bc = c_;
  const remote::Status st = ReadStatus(bc);
  BackupCard c;
  const bool never = st.LastLocalBackupAt == Clock::time_point{};
  if (never) {
    c.Last = "nunca";
  } else {
    // Converted only after the `never` check, or the epoch would be printed as a real date.
    const timezone::LocalTime t = CardZone(bc).ToLocal(st.LastLocalBackupAt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", t.Day, t.Month, t.Year, t.Hour, t.Minute);
    c.Last = buf;
  }
  c.Fresh = !never && now - st.LastLocalBackupAt < kFresh;
  // The order matters: when sending is turned off, errors left in the status are not shown. With
  // it on, a missing first heartbeat counts as an error.
  if (!RemoteEnabled(bc)) {
    c.Remote = "desligado";
  } else if (!st.LastBackupError.empty() || !st.LastHeartbeatError.empty() ||
             st.LastHeartbeatAt == Clock::time_point{}) {
    c.Remote = "erro";
  } else {
    c.Remote = "enviado";
  }
  if (!ExternalConfigured(bc)) {
    c.External = "não configurado";
  } else if (!st.LastExternalBackupError.empty()) {
    c.External = "erro";
  } else if (st.LastExternalBackupAt != Clock::time_point{}) {
    c.External = "copiado";
  } else {
    c.External = "pendente";
  }
  return c;
}

namespace {

// The outcome of a manual run, once it has ended.
struct manualRun {
  // Guards `done`, which the scheduler's task writes and the waiting request reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The dashboard's text for the last run's outcome.
std::string RunMessage(const backupContext& c) {
  // Needs a runner, which backupNow has checked before calling.
  const remote::Status st = c.runner->Status();
  // A failed local backup ends the message here, since the external copy and the upload are
  // reported only as additions to a finished one.
  if (!st.LastLocalBackupError.empty()) return "Falha no backup: " + st.LastLocalBackupError;
  std::string message = "Backup concluído: " + std::filesystem::path(st.LastLocalBackupPath).filename().string();
  if (ExternalConfigured(c)) {
    message += st.LastExternalBackupError.empty() ? "; cópia externa verificada"
                                                  : "; cópia externa falhou: " + st.LastExternalBackupError;
  }
  if (RemoteEnabled(c)) message += st.LastBackupError.empty() ? "; enviado" : "; falha: " + st.LastBackupError;
  return message;
}

}  // namespace

void backupNow(const backupContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string message;
  if (!c.runner) {
    message = "Backup indisponível.";
  } else {
    // The run belongs to the server, not to the request: a browser that
    // gives up does not cancel it, and the server's stop does. The answer
    // waits a while for it and otherwise says it goes on.
    auto run = std::make_shared<manualRun>();
    bool started = true;
    try {
      // The task captures the runner and the run state by value. The handler may return on timeout
      // long before the task ends, so neither may depend on its stack.
      c.core.Scheduler().Spawn("backup-now", [runner = c.runner, run](std::stop_token stop) {
        // Signals from a destructor so that the waiter also wakes when BackupNow throws; otherwise
        // the request would sit out its whole wait.
        struct Signal {
          manualRun& run;
          ~Signal() {
            {
              std::lock_guard lock(run.mu);
              run.done = true;
            }
            run.cv.notify_all();
          }
        } signal{*run};
        // The outcome is read back from the status; the returned text adds nothing.
        (void)runner->BackupNow(stop);
      });
    } catch (const std::logic_error&) {
      started = false;  // the server is stopping
    }
    bool done = false;
    if (started) {
      std::unique_lock lock(run->mu);
      // The predicate form also handles a run that ended before the wait began, and ignores
      // spurious wakeups. It gives false only if the run is still going when the time is up.
      done = run->cv.wait_for(lock, c.backupWait, [&] { return run->done; });
    }
    if (!started) {
      message = "Backup indisponível.";
    } else if (done) {
      message = RunMessage(c);
    } else {
      message = "O backup está em andamento e continua em segundo plano; o resultado aparecerá no painel.";
    }
  }
  // The text holds spaces, accents and semicolons, so it must be escaped to survive as one query
  // value. Status 303 makes the browser fetch the dashboard with GET, so reloading does not post
  // again.
  httpd::Redirect(w, r, "/admin?ok=backup&message=" + httpd::QueryEscape(message), 303);
}

void backups::setWait(std::chrono::milliseconds wait) const { c_.backupWait = wait; }

void registerBackupState(Registrar& r) {
  Core& s = r.Core();
  // The registrar takes ownership because `offered`, the route and the lambdas below keep
  // references to this context. The wait stays at its default of 20 s.
  auto& c = r.Own(std::make_unique<backupContext>(backupContext{s, nullptr}));
  backups& offered = r.Own(std::make_unique<backups>(c));
  r.Provide(offered);
  r.Route("POST", "/admin/backup/agora", AccessAdmin, handlerOf(c, backupNow, s.StoreErrors())).policy.audit = "backup.now";
  // The start page's backup card, for administrators only.
  r.Extend<signin::dashboardCards>(20, signin::dashboardCard{.key = "Backup",
                                             .data = [&s, &offered](const httpd::Request&, const store::User& user,
                                                          std::int64_t) -> nlohmann::json {
                                               // Null means no card for this user.
                                               if (user.Role != store::RoleAdmin) return nullptr;
                                               const BackupCard card = offered.card(s.Env().now());
                                               return {{"Last", card.Last},
                                                       {"Fresh", card.Fresh},
                                                       {"Remote", card.Remote},
                                                       {"External", card.External}};
                                             }});
  r.Health([&c](httpd::Request&) {
    auto [remoteBlock, backupBlock] = BackupHealthOf(c);
    return nlohmann::json{{"remote", std::move(remoteBlock)}, {"backup", std::move(backupBlock)}};
  });
}

}  // namespace corvanel::web::backup
