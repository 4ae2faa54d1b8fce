#include "remote_wiring.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "backup/backup.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/db.h"
#include "env/system.h"
#include "features/backup/backup_state.h"
#include "logging/logging.h"
#include "remote/runner.h"
#include "sqlitestore/store.h"
#include "timezone/timezone.h"
#include "web/server.h"

namespace corvanel::app {

remote::Heartbeat BuildHeartbeat(db::DB& database, store::sqlite::Store& st,
                                 std::chrono::steady_clock::time_point start, const remote::Runner* runner,
                                 web::Server* srv, const config::Config& cfg) {
  remote::Heartbeat h;
  h.Version = cfg.Version;
  h.UptimeS = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // Each figure is best effort: a failed read leaves it empty or zero.
  try {
    if (auto first = st.establishments.FirstEstablishment()) h.Establishment = first->second;
  } catch (const std::exception&) {
  }
  try {
    h.OpenCalls = st.calls.CountOpenCalls();
  } catch (const std::exception&) {
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(database.Path(), ec);
  if (!ec) h.DBBytes = static_cast<std::int64_t>(size);
  if (runner) {
    const auto at = runner->Status().LastLocalBackupAt;
    if (at != std::chrono::system_clock::time_point{}) h.LastBackupAt = remote::Instant::UTC(at);
  }
  if (srv) h.Errors5xx1h = web::backup::Errors5xx1h(*srv, srv->Env().now());
  return h;
}

std::string BackupZone(store::sqlite::Store& st) {
  const auto first = st.establishments.FirstEstablishment();
  if (!first) return kDefaultBackupZone;
  const std::string name = st.establishments.Settings(first->first).Timezone;
  if (!timezone::Zone::Load(name)) throw std::runtime_error(fmt::format("unknown time zone {}", name));
  return name;
}

std::shared_ptr<remote::Runner> NewBackupRunner(db::DB& database, store::sqlite::Store& st,
                                                std::shared_ptr<const remote::Client> client, web::Server* srv,
                                                const config::Config& cfg) {
  auto runner = std::make_shared<remote::Runner>();
  runner->Now = env::SystemNow;
  runner->BackupHour = cfg.BackupHour;
  runner->Client = std::move(client);
  runner->Location = BackupZone(st);
  // Beside the database, like installation.id: the daily run's progress
  // survives a restart, so a crash loop after the backup hour backs up once.
  runner->ProgressFile = config::JoinPath({config::DirPath(cfg.DB), "backup-progress.json"});
  const std::string uploads = cfg.UploadsPath();
  const std::string dest = cfg.BackupPath();
  const int keep = cfg.BackupKeep;
  runner->BackupFunc = [&database, uploads, dest, keep](std::stop_token stop) -> std::string {
    backup::Context ctx;
    ctx.stop = stop;
    try {
      return backup::BackupTo(ctx, database.Writer(), uploads, dest, /*zip=*/true, keep, env::SystemNow);
    } catch (const backup::RetentionError& e) {
      // The backup was written; only pruning older ones failed. It counts,
      // and the pruning failure is logged.
      logging::Warn("Falha na retenção de backups", {{"error", e.what()}});
      return e.Path();
    }
  };
  if (!cfg.BackupExternalDir.empty()) {
    const std::string external = cfg.BackupExternalDir;
    runner->ExternalBackupFunc = [external, keep](std::stop_token stop, const std::string& path) -> std::string {
      backup::Context ctx;
      ctx.stop = stop;
      try {
        return backup::PublishExternal(ctx, path, external, keep);
      } catch (const backup::RetentionError& e) {
        logging::Warn("Falha na retenção da cópia externa", {{"error", e.what()}});
        return e.Path();
      }
    };
  }
  const auto start = std::chrono::steady_clock::now();
  std::weak_ptr<remote::Runner> weak = runner;
  runner->HeartbeatFunc = [&database, &st, start, weak, srv, cfg](std::stop_token) {
    auto self = weak.lock();
    return BuildHeartbeat(database, st, start, self.get(), srv, cfg);
  };
  return runner;
}

}  // namespace corvanel::app
