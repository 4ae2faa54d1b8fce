// Restore of a backup over the live database and uploads, with rollback.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include "backup/backup.h"
#include "backup/internal.h"
#include "config/config.h"
#include "config/flagset.h"
#include "config/paths.h"
#include "logging/logging.h"
#include "platform/fs.h"

namespace corvanel::backup {
namespace detail {
namespace {

constexpr const char* kRunning =
    "o servidor Corvanel está em execução; pare o serviço antes de restaurar (corvanel service stop)";

struct Zip {
  zip_t* za = nullptr;
  ~Zip() {
    if (za != nullptr) zip_discard(za);
  }
};

// Copies the open entry `f` into the new file `path`. Throws the first error
// of the copy, closing the entry (its CRC-32 check) and closing the file.
void ExtractFile(const Context& ctx, zip_file_t* f, const std::string& path) {
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    zip_fclose(f);
    ThrowErrno(err, "open " + path);
  }
  std::string failure;
  int sysErr = 0;
  auto buf = std::make_unique<char[]>(1 << 20);
  try {
    for (;;) {
      CheckContext(ctx);
      zip_int64_t n = zip_fread(f, buf.get(), 1 << 20);
      if (n < 0) {
        failure = std::string("zip ") + path + ": " + zip_file_strerror(f);
        break;
      }
      if (n == 0) break;
      const char* p = buf.get();
      auto left = static_cast<std::size_t>(n);
      while (left > 0 && sysErr == 0) {
        ssize_t w = ::write(out, p, left);
        if (w < 0) {
          if (errno != EINTR) sysErr = errno;
          continue;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      if (sysErr != 0) break;
    }
  } catch (...) {
    zip_fclose(f);
    ::close(out);
    throw;
  }
  int closeEntry = zip_fclose(f);
  if (failure.empty() && sysErr == 0 && closeEntry != 0) failure = "zip " + path + ": " + ZipErrorText(closeEntry);
  int closeFile = ::close(out) != 0 ? errno : 0;
  if (!failure.empty()) throw std::runtime_error(failure);
  if (sysErr != 0) ThrowErrno(sysErr, "write " + path);
  if (closeFile != 0) ThrowErrno(closeFile, "close " + path);
}

// The Unix file type of an entry made on a Unix-like system, or 0.
mode_t UnixType(zip_uint8_t opsys, zip_uint32_t attr) {
  if (opsys != ZIP_OPSYS_UNIX && opsys != ZIP_OPSYS_OS_X) return 0;
  return static_cast<mode_t>(attr >> 16) & S_IFMT;
}

}  // namespace

void extractBackup(const Context& ctx, const std::string& zipPath, const std::string& staging) {
  int code = 0;
  Zip zip;
  zip.za = zip_open(zipPath.c_str(), ZIP_RDONLY, &code);
  if (zip.za == nullptr) throw std::runtime_error("zip " + zipPath + ": " + ZipErrorText(code));

  std::set<std::string> seen;
  bool hasDB = false;
  const zip_int64_t count = zip_get_num_entries(zip.za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    CheckContext(ctx);
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip.za, idx, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw std::runtime_error(std::string("zip ") + zipPath + ": " + zip_strerror(zip.za));
    const std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(zip.za, idx, 0, &opsys, &attr) != 0) {
      throw std::runtime_error(std::string("zip ") + zipPath + ": " + zip_strerror(zip.za));
    }
    const mode_t type = UnixType(opsys, attr);

    if (name.find_first_of("\\:") != std::string::npos || name.rfind("/", 0) == 0 || type == S_IFLNK) {
      throw std::runtime_error("entrada ZIP inválida: " + name);
    }
    std::string trimmed = name;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string clean = config::CleanPath(name);
    const bool folder = (!name.empty() && name.back() == '/') || type == S_IFDIR ||
                        (type == 0 && opsys == ZIP_OPSYS_DOS && (attr & 0x10) != 0);
    const bool isDB = clean == "corvanel.db" || clean == "zev.db";
    const bool isUploads = clean == "uploads" || clean.rfind("uploads/", 0) == 0;
    // The database must be a file and the uploads root a folder, or the
    // staged tree would not be what the restore reads.
    if (clean != trimmed || !(isDB || isUploads) || (isDB && folder) || (clean == "uploads" && !folder)) {
      throw std::runtime_error("entrada ZIP inválida: " + name);
    }
    if (clean == "zev.db") clean = "corvanel.db";
    if (!seen.insert(clean).second) throw std::runtime_error("entrada ZIP duplicada: " + name);

    const std::string target = staging + "/" + clean;
    if (folder) {
      platform::MakeDirs(target, 0700);
      continue;
    }
    if (type != 0 && type != S_IFREG) throw std::runtime_error("entrada ZIP não regular: " + name);
    platform::MakeDirs(config::DirPath(target), 0700);
    zip_file_t* f = zip_fopen_index(zip.za, idx, 0);
    if (f == nullptr) throw std::runtime_error(std::string("zip ") + name + ": " + zip_strerror(zip.za));
    ExtractFile(ctx, f, target);
    if (clean == "corvanel.db") hasDB = true;
  }
  if (!hasDB) throw std::runtime_error("ZIP sem corvanel.db");
}

void probeRestoreLock(const std::string& dbPath) {
  const std::string uri = SQLiteURI(config::AbsPath(dbPath), "mode=rw");
  std::unique_ptr<SQLite::Database> db;
  try {
    // No busy wait: a held lock must fail at once, not be waited for.
    db = std::make_unique<SQLite::Database>(uri, SQLite::OPEN_READWRITE | SQLite::OPEN_URI, 0);
    db->exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(kRunning) + ": " + e.what());
  }
  db->exec("ROLLBACK");
}

}  // namespace detail

using namespace detail;

namespace {

constexpr const char* kUsage = "uso: corvanel restore <backup.db|backup.zip> [uploads-dir]";

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) ThrowErrno(errno, "stat " + path);
  return false;
}

bool HasZipExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".zip";
}

// The instant in UTC as RFC 3339 with up to nine fraction digits, trailing
// zeros dropped.
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// A text in double quotes with backslash escapes.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void AppendLog(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) ThrowErrno(errno, "open " + path);
  const char* p = line.data();
  std::size_t left = line.size();
  int err = 0;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ThrowErrno(err, "write " + path);
}

// The previous database files moved into the rollback folder, and how to
// put them back.
class Rollback {
 public:
  explicit Rollback(std::string folder) : folder_(std::move(folder)) {}
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  // Nothing of the previous database kept: the empty folder goes.
  ~Rollback() {
    if (moves_.empty()) ::rmdir(folder_.c_str());
  }

  const std::string& Folder() const { return folder_; }
  // Whether any file of the previous database was moved into the folder.
  bool Kept() const { return !moves_.empty(); }

  // Moves `from` into the folder as `name`; false when `from` does not exist.
  bool Move(const std::string& from, const std::string& name) {
    const std::string to = folder_ + "/" + name;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      if (errno == ENOENT) return false;
      ThrowErrno(errno, "rename " + from + " " + to);
    }
    moves_.push_back({from, to});
    return true;
  }

  // Moves every file back, the last first, and returns the failures.
  std::vector<std::string> Undo() {
    std::vector<std::string> failures;
    std::vector<std::pair<std::string, std::string>> left;
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      if (::rename(it->second.c_str(), it->first.c_str()) != 0) {
        failures.push_back(it->first + ": " + std::strerror(errno));
        left.push_back(*it);
      }
    }
    moves_ = std::move(left);
    return failures;
  }

 private:
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> moves_;  // (live path, path in the folder)
};

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

void RestoreCommand(const std::vector<std::string>& args, std::chrono::system_clock::time_point start,
                    const OwnDatabaseFunc& ownDatabase) {
  config::Config cfg = config::Defaults();
  config::FlagSet fs("restore");
  config::Flags(fs, cfg);
  std::vector<std::string> rest = fs.Parse(args);
  if (rest.empty() || rest.size() > 2) throw std::runtime_error(kUsage);
  RestoreBackup(rest[0], rest.size() == 2 ? rest[1] : "", start, cfg, ownDatabase,
                std::cout);
}

void RestoreBackup(const std::string& source, const std::string& uploadsArg,
                   std::chrono::system_clock::time_point start, const config::Config& cfg,
                   const OwnDatabaseFunc& ownDatabase, std::ostream& out, const RestoreHooks& hooks) {
  const Context ctx;
  const std::string dbPath = config::AbsPath(cfg.DB);
  const std::string dbDir = config::DirPath(dbPath);
  const std::string dbName = BaseName(dbPath);
  const std::string uploads = config::AbsPath(cfg.UploadsPath());
  auto fault = [&](std::string_view step) {
    if (hooks.fault) hooks.fault(step);
  };

  // A running server is kept out by the ownership lock below and by the
  // write-lock probe before the live files move. The database file itself is
  // never opened here outside SQLite: on Linux SQLite's locks are fcntl
  // locks, which closing any other descriptor of the file would drop, and an
  // exclusive open proves nothing there.
  (void)Exists(dbPath);
  filelock::Release owner = ownDatabase(dbPath);
  filelock::Release media = medialock::Acquire(ctx, uploads);
  if (Inside(uploads, dbPath)) throw std::runtime_error("o diretório de uploads não pode conter o banco");
  const bool dbExists = Exists(dbPath);

  platform::MakeDirs(dbDir, 0700);
  SweepLeftovers(dbDir);
  StagingDir staging(dbDir, ".restore-");
  const std::string stagedDB = staging / "corvanel.db";

  std::string uploadsSource;
  if (HasZipExtension(source)) {
    if (!uploadsArg.empty()) throw std::runtime_error("o ZIP já contém os uploads; não informe uploads-dir");
    extractBackup(ctx, source, staging.Path());
    struct stat st {};
    if (::lstat((staging / "uploads").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) uploadsSource = staging / "uploads";
  } else {
    CopyFile(source, stagedDB);
    uploadsSource = uploadsArg;
  }
  IntegrityCheck(stagedDB);
  const std::string preparedUploads = staging / "prepared-uploads";
  if (!uploadsSource.empty()) CopyTree(ctx, uploadsSource, preparedUploads, 0700);

  if (dbExists) probeRestoreLock(dbPath);

  const std::string stamp = Stamp(start);
  const std::string rollbackDir = UniquePath(dbDir, "restore-prev-" + stamp, "");
  if (::mkdir(rollbackDir.c_str(), 0700) != 0) ThrowErrno(errno, "mkdir " + rollbackDir);
  Rollback rollback(rollbackDir);

  // Puts the previous database back after a failure and rethrows it; when
  // that fails too, says where the previous files are. `removeNew`: the new
  // database may have been (partly) written at the live path.
  auto undo = [&](bool removeNew, const std::vector<std::string>& earlierFailures) {
    if (removeNew) {
      std::error_code ec;
      std::filesystem::remove(dbPath, ec);
    }
    std::vector<std::string> failures = earlierFailures;
    for (auto& f : rollback.Undo()) failures.push_back(std::move(f));
    if (failures.empty()) {
      ::rmdir(rollbackDir.c_str());
      throw;
    }
    std::string cause;
    try {
      throw;
    } catch (const std::exception& e) {
      cause = e.what();
    }
    throw std::runtime_error(cause + "; restauração não desfeita por completo, arquivos anteriores em " + rollbackDir +
                             ": " + Join(failures));
  };

  try {
    fault("move database");
    for (const char* suffix : {"", "-wal", "-shm"}) rollback.Move(dbPath + suffix, dbName + suffix);
    SyncPath(rollbackDir, true);
  } catch (...) {
    undo(false, {});
  }

  try {
    fault("copy database");
    CopyFile(stagedDB, dbPath);
    SyncPath(dbDir, true);
  } catch (...) {
    undo(true, {});
  }

  if (!uploadsSource.empty()) {
    std::string previousUploads;
    bool movedUploads = false;
    try {
      fault("move uploads");
      previousUploads =
          UniquePath(config::DirPath(uploads), BaseName(uploads) + ".restore-prev-" + stamp, "");
      if (::rename(uploads.c_str(), previousUploads.c_str()) == 0) {
        movedUploads = true;
      } else if (errno != ENOENT) {
        ThrowErrno(errno, "rename " + uploads + " " + previousUploads);
      }
    } catch (...) {
      undo(true, {});
    }
    try {
      fault("copy uploads");
      CopyTree(ctx, preparedUploads, uploads, 0755);
    } catch (...) {
      std::vector<std::string> failures;
      std::error_code ec;
      std::filesystem::remove_all(uploads, ec);
      if (movedUploads && ::rename(previousUploads.c_str(), uploads.c_str()) != 0) {
        failures.push_back("uploads anteriores em " + previousUploads + ": " + std::strerror(errno));
      }
      undo(true, failures);
    }
  }

  // Where no database existed nothing was set aside, and the empty rollback
  // folder goes at the end: the log line and the message name no folder.
  const std::string kept = rollback.Kept() ? rollbackDir : std::string();
  const std::string logPath = dbDir + "/restore.log";
  try {
    AppendLog(logPath, RFC3339Nano(start) + " origem=" + Quote(source) + " anterior=" + Quote(kept) + "\n");
  } catch (const std::exception& e) {
    logging::Warn("Backup restaurado, mas restore.log não foi gravado", {{"path", logPath}, {"error", e.what()}});
  }
  if (kept.empty()) {
    out << "Backup restaurado. Não havia banco anterior.\n";
  } else {
    out << "Backup restaurado. Banco anterior: " << kept << "\n";
  }
}

}  // namespace corvanel::backup
