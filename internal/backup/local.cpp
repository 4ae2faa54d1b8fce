// Local backups: the database copy by VACUUM INTO, the uploads copy, the
// ZIP form, the names by stamp and retention.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <time.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <vector>

#include "backup/backup.h"
#include "backup/internal.h"
#include "config/paths.h"
#include "platform/fs.h"
#include "spreadsheet/zip_times.h"

namespace corvanel::backup {
namespace detail {
namespace {

// Makes a local backup and thins out old ones. BackupTo stages a database copy and an uploads copy
// in a folder under the destination, checks the database, picks a stamp free for its names, then
// renames the result into place, either as one ZIP or as a .db with an uploads folder beside it.
// Names carry the stamp that prune later reads back to group and order backups, so Stamp,
// validStamp and StampOfEntry have to agree on its form. Work goes on under staging names until
// the renames, and retention runs last, once the new backup is in place.
bool Digits(const std::string& s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Expects characters already checked by Digits. With "20260305-170409", from 4 and n 2, it yields
// 3.
int Num(const std::string& s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The suffix number of a valid stamp; 1 when it has none.
std::int64_t SuffixOf(const std::string& stamp) {
  // A plain stamp has 15 characters and the dash is at index 15, so the number starts at 16:
  // "20260305-170409-10" gives 10.
  if (stamp.size() <= 16) return 1;
  std::int64_t n = 1;
  std::from_chars(stamp.data() + 16, stamp.data() + stamp.size(), n);
  return n;
}

// The text between `prefix` and `suffix` of `name`, or "" when it has not both.
std::string Between(const std::string& name, std::string_view prefix, std::string_view suffix) {
  // The size test stops prefix and suffix from overlapping in a short name, which would make the
  // substr length wrap around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return "";
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

bool IsRegularFile(const std::string& path) {
  // lstat does not follow links, so a link to a regular file gives false.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stamp that names the backup entry `name` in `dir`, or "".
std::string StampOfEntry(const std::string& dir, const std::string& name, bool folder) {
  for (std::string_view prefix : {"corvanel-", "zev-"}) {
    std::string stamp;
    if (!folder) {
      stamp = Between(name, std::string(prefix) + "backup-", ".zip");
      if (stamp.empty()) stamp = Between(name, prefix, ".db");
    } else if (name.starts_with("uploads-")) {
      std::string rest = name.substr(8);
      // An uploads folder takes a stamp only from a .db of the same stamp beside it. A lone folder
      // gets "" and so is left alone by prune.
      if (!rest.empty() && IsRegularFile(dir + "/" + std::string(prefix) + rest + ".db")) stamp = rest;
    }
    if (!stamp.empty()) return stamp;
  }
  return "";
}

// Called by libzip during zip_close. A nonzero result cancels the write; the exception is turned
// into that result because it must not pass through C code.
int Cancelled(zip_t*, void* state) {
  try {
    CheckContext(*static_cast<const Context*>(state));
    return 0;
  } catch (const ContextEnded&) {
    return 1;
  }
}

// Adds a folder before its contents and descends at once, so entries follow the order of
// ListSorted at each level. File data is read later, when the archive is closed.
void AddEntries(const Context& ctx, zip_t* za, const std::string& dir, const std::string& rel,
                const std::string& skip) {
  for (const std::string& name : ListSorted(dir)) {
    CheckContext(ctx);
    const std::string path = dir + "/" + name;
    // The archive's own path may lie inside the folder being packed, as it does for BackupTo.
    if (path == skip) continue;
    const std::string entry = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ThrowErrno(errno, "lstat " + path);
    zip_int64_t idx;
    if (S_ISDIR(st.st_mode)) {
      idx = zip_dir_add(za, entry.c_str(), ZIP_FL_ENC_GUESS);
    } else if (S_ISREG(st.st_mode)) {
      zip_source_t* source = zip_source_file(za, path.c_str(), 0, 0);
      if (source == nullptr) throw std::runtime_error("zip " + path + ": " + zip_strerror(za));
      idx = zip_file_add(za, entry.c_str(), source, ZIP_FL_ENC_GUESS);
      // libzip owns the source only after a successful add; on failure it still belongs to this
      // function.
      if (idx < 0) zip_source_free(source);
      if (idx >= 0 && zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) idx = -1;
    } else {
      // Links, sockets and the like stop the backup instead of being left out silently.
      throw std::runtime_error("arquivo não regular: " + path);
    }
    if (idx < 0) throw std::runtime_error("zip " + entry + ": " + zip_strerror(za));
    const auto i = static_cast<zip_uint64_t>(idx);
    // No file mode; the entry's time is cleared once the archive is written.
    if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0) != 0) {
      throw std::runtime_error("zip " + entry + ": " + zip_strerror(za));
    }
    if (S_ISDIR(st.st_mode)) AddEntries(ctx, za, path, entry, skip);
  }
}

}  // namespace

std::string ZipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool validStamp(const std::string& s) {
  // The length test comes first because Digits and the index 8 read do not check bounds.
  if (s.size() < 15 || !Digits(s, 0, 8) || s[8] != '-' || !Digits(s, 9, 6)) return false;
  const int year = Num(s, 0, 4), month = Num(s, 4, 2), day = Num(s, 6, 2);
  const int hour = Num(s, 9, 2), minute = Num(s, 11, 2), second = Num(s, 13, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const int days = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day > days || hour > 23 || minute > 59 || second > 59) return false;
  if (s.size() == 15) return true;
  // Each number has one accepted spelling: "-02" fails on its leading zero here and "-1" on the n
  // >= 2 test below, as the first backup of a second carries no suffix.
  if (s[15] != '-' || s.size() == 16 || s[16] == '0') return false;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data() + 16, s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n >= 2;
}

void prune(const std::string& dir, int keep) {
  std::map<std::string, std::vector<std::string>> groups;  // stamp → entry names
  for (const std::string& name : ListSorted(dir)) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) ThrowErrno(errno, "lstat " + dir + "/" + name);
    if (S_ISLNK(st.st_mode)) continue;
    std::string stamp = StampOfEntry(dir, name, S_ISDIR(st.st_mode));
    if (stamp.empty() || !validStamp(stamp)) continue;
    groups[stamp].push_back(name);
  }
  std::vector<const std::pair<const std::string, std::vector<std::string>>*> order;
  for (const auto& g : groups) order.push_back(&g);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    // The first 15 characters are fixed-width and sort as text. Suffixes need a numeric
    // comparison, since as text "-10" would come before "-9".
    int c = a->first.compare(0, 15, b->first, 0, 15);
    if (c != 0) return c > 0;
    return SuffixOf(a->first) > SuffixOf(b->first);
  });
  // With keep 2 and five stamps, indexes 2 to 4 are removed, the oldest ones.
  for (std::size_t i = static_cast<std::size_t>(keep); i < order.size(); ++i) {
    for (const std::string& name : order[i]->second) {
      std::error_code ec;
      std::filesystem::remove_all(dir + "/" + name, ec);
      if (ec) throw std::system_error(ec, "remove " + dir + "/" + name);
    }
  }
}

void archive(const Context& ctx, const std::string& folder, const std::string& zipPath) {
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (za == nullptr) throw std::runtime_error("zip " + zipPath + ": " + ZipErrorText(code));
  try {
    AddEntries(ctx, za, folder, "", zipPath);
    // Reading and compressing happen inside zip_close, so a cancel during that long step is
    // noticed through this callback.
    zip_register_cancel_callback_with_state(za, Cancelled, nullptr, const_cast<Context*>(&ctx));
    if (zip_close(za) != 0) {
      std::string text = zip_strerror(za);
      // A cancelled close also ends up here; this check reports it as the ended context and not as
      // a ZIP error.
      CheckContext(ctx);
      throw std::runtime_error("zip " + zipPath + ": " + text);
    }
  } catch (...) {
    // A failed zip_close leaves the handle open, so it is discarded on this path too.
    zip_discard(za);
    throw;
  }
  // Entries carry no time: both date and time fields are 0.
  spreadsheet::ClearZipTimes(zipPath);
}

}  // namespace detail

using namespace detail;

void IntegrityCheck(const std::string& path) {
  const std::string uri = SQLiteURI(config::AbsPath(path), "mode=ro");
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<SQLite::Statement> query;
  bool row = false;
  try {
    db = std::make_unique<SQLite::Database>(uri, SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    query = std::make_unique<SQLite::Statement>(*db, "PRAGMA integrity_check");
    row = query->executeStep();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("verificar integridade: ") + e.what());
  }
  int ok = 0;
  // A sound database gives exactly one row, "ok". Any other text is thrown at once, so the message
  // names the first problem, and no rows at all also counts as failure.
  while (row) {
    std::string text = query->getColumn(0).getString();
    if (text != "ok") throw std::runtime_error("integridade inválida: " + text);
    ++ok;
    row = query->executeStep();
  }
  if (ok != 1) throw std::runtime_error("integridade inválida: resultado inesperado");
}

std::string BackupTo(db::Writer& writer, const std::string& uploadsDir, const std::string& destDir, bool zip, int keep,
                     Clock now) {
  return BackupTo(Context{}, writer, uploadsDir, destDir, zip, keep, std::move(now));
}

std::string BackupTo(const Context& ctx, db::Writer& writer, const std::string& uploadsDir, const std::string& destDir,
                     bool zip, int keep, Clock now) {
  // Held until the function returns, across the copying, the renames and the retention.
  filelock::Release media = medialock::Acquire(ctx, uploadsDir);
  if (keep < 0) throw std::runtime_error("retenção inválida");

  const std::string dest = config::AbsPath(destDir);
  std::string uploads;
  if (!uploadsDir.empty()) {
    uploads = config::AbsPath(uploadsDir);
    if (Inside(uploads, dest)) throw std::runtime_error("o destino do backup deve ficar fora do diretório de uploads");
  }

  platform::MakeDirs(dest, 0700);
  SweepLeftovers(dest);
  // Staging lies under the destination so that the final step is a rename and not another copy.
  StagingDir staging(dest, ".backup-");
  const std::string stagedDB = staging / "corvanel.db";
  const std::string stagedUploads = staging / "uploads";

  try {
    db::Conn conn = writer.Acquire();
    SQLite::Statement vacuum(*conn, "VACUUM INTO ?");
    vacuum.bind(1, stagedDB);
    vacuum.exec();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("backup do banco: ") + e.what());
  }
  // SQLite creates the copy with its default mode; it holds personal data.
  if (::chmod(stagedDB.c_str(), 0600) != 0) ThrowErrno(errno, "chmod " + stagedDB);
  IntegrityCheck(stagedDB);

  bool copiedUploads = false;
  if (!uploads.empty()) {
    struct stat st {};
    if (::stat(uploads.c_str(), &st) == 0) {
      CopyTree(ctx, uploads, stagedUploads, 0700);
      copiedUploads = true;
    } else if (errno != ENOENT) {
      ThrowErrno(errno, "stat " + uploads);
    }
  }

  const std::string stamp = Stamp(now());
  std::string finalPath, finalUploads;
  // Tries the plain stamp, then "-2", "-3" and so on, until every name this form needs is free, so
  // a .db and its uploads folder share one stamp.
  for (long n = 1;; ++n) {
    const std::string s = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    finalPath = dest + "/" + (zip ? "corvanel-backup-" + s + ".zip" : "corvanel-" + s + ".db");
    finalUploads = !zip && copiedUploads ? dest + "/uploads-" + s : "";
    bool taken = false;
    for (const std::string& candidate : {finalPath, finalUploads}) {
      if (candidate.empty()) continue;
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) == 0) {
        taken = true;
      } else if (errno != ENOENT) {
        ThrowErrno(errno, "lstat " + candidate);
      }
    }
    if (!taken) break;
  }

  if (zip) {
    // Gives the ZIP its "uploads/" entry even when no uploads were copied.
    platform::MakeDirs(stagedUploads, 0700);
    const std::string stagedZip = staging / "backup.zip";
    archive(ctx, staging.Path(), stagedZip);
    if (::chmod(stagedZip.c_str(), 0600) != 0) ThrowErrno(errno, "chmod " + stagedZip);
    // The data is flushed before the rename, so the final name does not appear ahead of its
    // contents.
    SyncPath(stagedZip, false);
    RenameNoReplace(stagedZip, finalPath);
  } else {
    if (copiedUploads) {
      struct stat st {};
      if (::lstat(finalUploads.c_str(), &st) == 0 || errno != ENOENT) {
        throw std::runtime_error("destino já existe: " + finalUploads);
      }
      // The uploads go first and the .db last. If the second step fails, the folder just placed is
      // removed again.
      RenameNoReplace(stagedUploads, finalUploads);
    }
    try {
      SyncPath(stagedDB, false);
      RenameNoReplace(stagedDB, finalPath);
    } catch (...) {
      if (copiedUploads) {
        std::error_code ec;
        std::filesystem::remove_all(finalUploads, ec);
      }
      throw;
    }
  }
  SyncPath(dest, true);

  // Zero turns retention off; passed on to prune it would remove every backup, the new one
  // included.
  if (keep == 0) return finalPath;
  try {
    prune(dest, keep);
  } catch (const std::exception& e) {
    // The backup itself is complete here, so the error carries its path along with the cause.
    throw RetentionError(finalPath, e.what());
  }
  return finalPath;
}

}  // namespace corvanel::backup
