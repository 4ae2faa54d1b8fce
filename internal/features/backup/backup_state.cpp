#include "features/backup/backup_state.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "httpd/values.h"
#include "netutil/text.h"
#include "remote/heartbeat.h"
#include "remote/runner.h"
#include "timezone/timezone.h"
#include "web/module.h"
#include "web/server.h"

namespace corvanel::web {

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kFresh = std::chrono::hours(36);

remote::Status ReadStatus(Server& s) { return backupRunnerOf(s) ? backupRunnerOf(s)->Status() : remote::Status{}; }

bool RemoteEnabled(const Server& s) {
  return !netutil::TrimSpace(s.config.RemoteURL).empty() && !s.config.RemoteToken.empty();
}

bool ExternalConfigured(const Server& s) { return !s.config.BackupExternalDir.empty(); }

// An instant of the status, or null for "never".
nlohmann::json When(Clock::time_point t) {
  if (t == Clock::time_point{}) return nullptr;
  return remote::FormatInstant(remote::Instant::UTC(t));
}

// The zone the card shows times in: the scheduler's, which is the
// establishment's.
timezone::Zone CardZone(Server& s) {
  if (backupRunnerOf(s)) {
    if (auto z = timezone::Zone::Load(backupRunnerOf(s)->Location)) return *z;
  }
  if (auto z = timezone::Zone::Load("America/Sao_Paulo")) return *z;
  return timezone::Zone::UTC();
}

}  // namespace

namespace {

// The backup module's state: the backup scheduler, set once before serving;
// null when the program runs without one.
struct backupState {
  std::shared_ptr<remote::Runner> runner;
};

}  // namespace

std::shared_ptr<remote::Runner>& backupRunnerOf(Server& s) { return s.Service<backupState>().runner; }

void SetBackupRunner(Server& s, std::shared_ptr<remote::Runner> runner) { backupRunnerOf(s) = std::move(runner); }

int Errors5xx1h(Server& s, Clock::time_point now) {
  const std::int64_t a = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  std::array<errorBucket, 60> copy;
  {
    std::lock_guard lock(s.errorMu);
    copy = s.errorMinutes;
  }
  int total = 0;
  for (const errorBucket& b : copy) {
    if (b.minute > a - 60 && b.minute <= a) total += b.count;
  }
  return total;
}

std::pair<nlohmann::json, nlohmann::json> backupHealth(Server& s) {
  const remote::Status st = ReadStatus(s);
  // nlohmann::json keeps keys sorted, as the answer wants them.
  nlohmann::json remoteBlock{{"enabled", RemoteEnabled(s)},
                             {"last_heartbeat_at", When(st.LastHeartbeatAt)},
                             {"last_heartbeat_error", st.LastHeartbeatError},
                             {"last_backup_at", When(st.LastBackupAt)},
                             {"last_backup_error", st.LastBackupError}};
  nlohmann::json backupBlock{{"last_at", When(st.LastLocalBackupAt)},
                             {"last_error", st.LastLocalBackupError},
                             {"dir", s.config.BackupPath()},
                             {"external", nlohmann::json{{"configured", ExternalConfigured(s)},
                                                         {"last_at", When(st.LastExternalBackupAt)},
                                                         {"last_error", st.LastExternalBackupError}}}};
  return {std::move(remoteBlock), std::move(backupBlock)};
}

BackupCard backupCard(Server& s, Clock::time_point now) {
  const remote::Status st = ReadStatus(s);
  BackupCard c;
  const bool never = st.LastLocalBackupAt == Clock::time_point{};
  if (never) {
    c.Last = "nunca";
  } else {
    const timezone::LocalTime t = CardZone(s).ToLocal(st.LastLocalBackupAt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", t.Day, t.Month, t.Year, t.Hour, t.Minute);
    c.Last = buf;
  }
  c.Fresh = !never && now - st.LastLocalBackupAt < kFresh;
  if (!RemoteEnabled(s)) {
    c.Remote = "desligado";
  } else if (!st.LastBackupError.empty() || !st.LastHeartbeatError.empty() ||
             st.LastHeartbeatAt == Clock::time_point{}) {
    c.Remote = "erro";
  } else {
    c.Remote = "enviado";
  }
  if (!ExternalConfigured(s)) {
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

void backupNow(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string message;
  if (!backupRunnerOf(s)) {
    message = "Backup indisponível.";
  } else {
    // The outcome is read back from the status; the returned text adds nothing.
    (void)backupRunnerOf(s)->BackupNow(r.cancel);
    const remote::Status st = backupRunnerOf(s)->Status();
    if (!st.LastLocalBackupError.empty()) {
      message = "Falha no backup: " + st.LastLocalBackupError;
    } else {
      message = "Backup concluído: " + std::filesystem::path(st.LastLocalBackupPath).filename().string();
      if (ExternalConfigured(s)) {
        message += st.LastExternalBackupError.empty() ? "; cópia externa verificada"
                                                      : "; cópia externa falhou: " + st.LastExternalBackupError;
      }
      if (RemoteEnabled(s)) {
        message += st.LastBackupError.empty() ? "; enviado" : "; falha: " + st.LastBackupError;
      }
    }
  }
  httpd::Redirect(w, r, "/admin?ok=backup&message=" + httpd::QueryEscape(message), 303);
}

void registerBackupState(Registrar& r) {
  r.Own(std::make_unique<backupState>());
  r.Route("POST", "/admin/backup/agora", AccessAdmin, backupNow).policy.audit = "backup.now";
  r.Health([](Server& s, httpd::Request&) {
    auto [remoteBlock, backupBlock] = backupHealth(s);
    return nlohmann::json{{"remote", std::move(remoteBlock)}, {"backup", std::move(backupBlock)}};
  });
}

}  // namespace corvanel::web
