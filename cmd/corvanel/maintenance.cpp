#include "maintenance.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "config/config.h"
#include "config/envfile.h"
#include "config/flagset.h"
#include "db/db.h"
#include "medialock/medialock.h"
#include "uploads/uploads.h"

namespace corvanel::app {
namespace {

// Every upload path a record refers to: the logos and covers of the
// establishments and the images and videos of the menu items, as stored
// (relative to the uploads folder).
std::map<std::string, bool> ReferencedUploads(db::Reader& reader) {
  std::map<std::string, bool> refs;
  db::Conn conn = reader.Acquire();
  auto stmt = conn.Prepare(
      "SELECT logo_path FROM establishments WHERE logo_path IS NOT NULL AND logo_path <> '' "
      "UNION ALL SELECT cover_path FROM establishments WHERE cover_path IS NOT NULL AND cover_path <> '' "
      "UNION ALL SELECT image_path FROM menu_items WHERE image_path IS NOT NULL AND image_path <> '' "
      "UNION ALL SELECT video_path FROM menu_items WHERE video_path IS NOT NULL AND video_path <> ''");
  while (stmt->executeStep()) refs[stmt->getColumn(0).getString()] = true;
  return refs;
}

void PrintSummary(std::ostream& out, const uploads::PruneSummary& s) {
  out << fmt::format("Uploads: verificados={} referenciados={} órfãos={} bytes={} simulação={}\n", s.Scanned,
                     s.Referenced, s.Removed, s.Bytes, s.DryRun ? "true" : "false");
}

}  // namespace

void UploadsCommand(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty() || args[0] != "prune") {
    throw std::runtime_error("uso: corvanel uploads prune -env corvanel.env [-dry-run]");
  }
  std::vector<std::string> rest = config::LoadEnvArgs(std::vector<std::string>(args.begin() + 1, args.end()));
  config::Config cfg = config::Defaults();
  bool dryRun = false;
  config::FlagSet fs("uploads prune");
  fs.BoolVar(dryRun, "dry-run", "Mostrar arquivos órfãos sem remover");
  config::Flags(fs, cfg);
  if (!fs.Parse(rest).empty()) throw std::runtime_error("argumentos inesperados");
  cfg.ValidateCommand(false);

  struct stat st {};
  if (::stat(cfg.DB.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + cfg.DB);
  }
  auto database = db::Open(cfg.DB);
  filelock::Release media = medialock::Acquire(medialock::Context{}, cfg.UploadsPath());
  std::map<std::string, bool> referenced = ReferencedUploads(database->Reader());
  uploads::Service files(cfg.UploadsPath());
  try {
    PrintSummary(out, files.Prune(std::stop_token{}, referenced, dryRun));
  } catch (const uploads::PruneError& e) {
    PrintSummary(out, e.summary);
    throw;
  }
}

}  // namespace corvanel::app
