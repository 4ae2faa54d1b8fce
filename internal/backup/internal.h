#pragma once
// Pieces shared by the backup, the external copy and the restore, and the
// steps their tests reach directly. Not for use outside this package.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "backup/backup.h"

namespace corvanel::backup::detail {

// Throws ContextEnded when `ctx` was stopped or its deadline has passed.
void CheckContext(const Context& ctx);

// Throws std::system_error for `err` with the text "<what>: <reason>".
[[noreturn]] void ThrowErrno(int err, const std::string& what);

// Flushes the file or folder at `path` to disk. Throws std::system_error.
void SyncPath(const std::string& path, bool directory);

// rename(2), refusing to replace an existing `to` where the file system can
// tell (RENAME_NOREPLACE). Throws std::system_error.
void RenameNoReplace(const std::string& from, const std::string& to);

// Whether `target` is `base` or lies inside it, by their cleaned absolute
// paths; false when one cannot be expressed relative to the other.
bool Inside(const std::string& base, const std::string& target);

// The names in `dir` in byte order, without "." and "..". Throws
// std::system_error.
std::vector<std::string> ListSorted(const std::string& dir);

// The text of a libzip error code.
std::string ZipErrorText(int code);

// The last element of a "/"-separated path.
std::string BaseName(const std::string& path);

// "file:" URI of an absolute path for sqlite3_open_v2 with SQLITE_OPEN_URI:
// every byte but letters, digits, "-._~/" percent-encoded, then `query`.
std::string SQLiteURI(const std::string& absPath, const std::string& query);

// A private folder "<dir>/<prefix>XXXXXX" (0700) made for one run. While the
// object lives it holds an exclusive flock on the folder, so that
// SweepLeftovers of another process leaves it alone; destroying it removes
// the folder with its content.
class StagingDir {
 public:
  StagingDir(const std::string& dir, const std::string& prefix);
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int fd_ = -1;  // open on the folder, holding the flock
};

// The backup stamp of `t` in the local zone: "YYYYMMDD-HHMMSS".
std::string Stamp(std::chrono::system_clock::time_point t);

// Whether `s` is a stamp, optionally followed by "-N" with N ≥ 2 written
// without sign or leading zeros.
bool validStamp(const std::string& s);

// Removes every backup in `dir` but the newest `keep` (≥ 1). A backup is the
// group of entries that share one stamp: "corvanel-backup-S.zip",
// "corvanel-S.db" and its folder "uploads-S", and the same with the older
// prefix "zev-". Throws the first removal's or the listing's error.
void prune(const std::string& dir, int keep);

// Writes every entry below `folder` (but `zipPath`) into a new ZIP at
// `zipPath`: names relative to `folder` in walk order, folders as "name/",
// files deflated, no file mode. Throws std::runtime_error, ContextEnded.
void archive(const Context& ctx, const std::string& folder, const std::string& zipPath);

// Extracts the database and uploads entries of the ZIP at `zipPath` into
// `staging`, refusing every other name, absolute or climbing paths, links
// and duplicates ("entrada ZIP inválida: …", "entrada ZIP duplicada: …",
// "entrada ZIP não regular: …", "ZIP sem corvanel.db").
void extractBackup(const Context& ctx, const std::string& zipPath, const std::string& staging);

// Throws "o servidor Corvanel está em execução; pare o serviço antes de
// restaurar (corvanel service stop): …" when a connection holds, or is about
// to take, the write lock of the database at `dbPath`.
void probeRestoreLock(const std::string& dbPath);

}  // namespace corvanel::backup::detail
