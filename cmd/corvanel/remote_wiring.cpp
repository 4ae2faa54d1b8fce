#include "remote_wiring.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "backup/backup.h"
#include "config/config.h"
#include "db/db.h"
#include "logging/logging.h"
#include "remote/runner.h"
#include "store/store.h"
#include "timezone/timezone.h"
#include "web/backup_state.h"

namespace corvanel::app {

namespace {

struct FirstEstablishment {
  std::int64_t id = 0;
  std::string name;
};

// The establishment with the lowest id; nothing when there is none.
std::optional<FirstEstablishment> First(db::DB& database) {
  db::Conn conn = database.Reader().Acquire();
  auto st = conn.Prepare("SELECT id, name FROM establishments ORDER BY id LIMIT 1");
  if (!st->executeStep()) return std::nullopt;
  return FirstEstablishment{st->getColumn(0).getInt64(), st->getColumn(1).getString()};
}

std::int64_t OpenCalls(db::DB& database) {
  db::Conn conn = database.Reader().Acquire();
  auto st = conn.Prepare("SELECT COUNT(*) FROM calls WHERE status IN ('pending', 'acknowledged')");
  return st->executeStep() ? st->getColumn(0).getInt64() : 0;
}

}  // namespace

remote::Heartbeat BuildHeartbeat(db::DB& database, std::chrono::steady_clock::time_point start,
                                 const remote::Runner* runner, web::Server* srv, const config::Config& cfg) {
  remote::Heartbeat h;
  h.Version = cfg.Version;
  h.UptimeS = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // Each figure is best effort: a failed read leaves it empty or zero.
  try {
    if (auto first = First(database)) h.Establishment = first->name;
  } catch (const std::exception&) {
  }
  try {
    h.OpenCalls = OpenCalls(database);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(database.Path(), ec);
  if (!ec) h.DBBytes = static_cast<std::int64_t>(size);
  if (runner) {
    const auto at = runner->Status().LastLocalBackupAt;
    if (at != std::chrono::system_clock::time_point{}) h.LastBackupAt = remote::Instant::UTC(at);
  }
  if (srv) h.Errors5xx1h = web::Errors5xx1h(*srv);
  return h;
}

std::string BackupZone(db::DB& database, store::EstablishmentStore& est) {
  std::optional<FirstEstablishment> first = First(database);
  if (!first) return kDefaultBackupZone;
  const std::string name = est.Settings(first->id).Timezone;
  if (!timezone::Zone::Load(name)) throw std::runtime_error(fmt::format("unknown time zone {}", name));
  return name;
}

std::shared_ptr<remote::Runner> NewBackupRunner(db::DB& database, store::EstablishmentStore& est,
                                                std::shared_ptr<const remote::Client> client, web::Server* srv,
                                                const config::Config& cfg) {
  auto runner = std::make_shared<remote::Runner>();
  runner->BackupHour = cfg.BackupHour;
  runner->Client = std::move(client);
  runner->Location = BackupZone(database, est);
  const std::string uploads = cfg.UploadsPath();
  const std::string dest = cfg.BackupPath();
  const int keep = cfg.BackupKeep;
  runner->BackupFunc = [&database, uploads, dest, keep](std::stop_token stop) -> std::string {
    backup::Context ctx;
    ctx.stop = stop;
    try {
      return backup::BackupTo(ctx, database.Writer(), uploads, dest, /*zip=*/true, keep);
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
  runner->HeartbeatFunc = [&database, start, weak, srv, cfg](std::stop_token) {
    auto self = weak.lock();
    return BuildHeartbeat(database, start, self.get(), srv, cfg);
  };
  return runner;
}

}  // namespace corvanel::app
