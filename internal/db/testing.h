#pragma once
// For tests and benchmarks: a private temporary folder, removed with its
// contents when the object is destroyed, and a migrated database opened in
// one without running the migrations again in every test process.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "db/db.h"
#include "db/migrate.h"

namespace corvanel::db {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvanel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens the database file at `path` (which must not exist yet) migrated to
// the newest version. Running the embedded migrations costs a sanitizer
// build about half a second, and nearly every test process needs a fresh
// migrated database, so the first process migrates one file, keeps a copy in
// the temporary folder named after the migrations' contents, and later
// processes copy it. The copy is published with a rename, so a process never
// sees half a file; any failure falls back to migrating in place.
inline std::unique_ptr<DB> OpenMigrated(const std::string& path) {
  namespace fs = std::filesystem;
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over every migration's name and text
  for (const Migration& m : EmbeddedMigrations()) {
    for (std::string_view part : {std::string_view(m.path), std::string_view("\n"), std::string_view(m.sql)}) {
      for (unsigned char c : part) hash = (hash ^ c) * 1099511628211ull;
    }
  }
  char name[64];
  std::snprintf(name, sizeof name, "corvanel-migrated-%016llx.db", static_cast<unsigned long long>(hash));
  const fs::path cached = fs::temp_directory_path() / name;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (fs::copy_file(cached, path, ec)) {
    auto d = Open(path);
    MigrateUpTo(d->Writer());  // nothing left to apply; keeps the check that the copy is current
    return d;
  }
  fs::remove(path, ec);
  {
    auto d = Open(path);
    MigrateUpTo(d->Writer());
    d->Writer().Acquire().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  if (!fs::exists(path + "-wal", ec) || fs::file_size(path + "-wal", ec) == 0) {
    const fs::path part = cached.string() + "." + std::to_string(::getpid()) + ".part";
    if (fs::copy_file(path, part, fs::copy_options::overwrite_existing, ec)) fs::rename(part, cached, ec);
    if (ec) fs::remove(part, ec);
  }
  return Open(path);
}

}  // namespace corvanel::db
