#pragma once
// Fixtures of the backup tests: a real migrated database in a temporary
// folder, files and trees, and ZIP archives read and made with libzip.

#include <sys/stat.h>
#include <zip.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"

namespace corvanel::backup::testing {

namespace fs = std::filesystem;

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every entry below `dir`: "name/" for folders, "name" → content for files.
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFile(e.path().string());
    }
  }
  return out;
}

// The names directly in `dir`, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The name of establishment 1 in the database file at `path`.
inline std::string EstablishmentName(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT name FROM establishments WHERE id = 1").getString();
}

// A stopped server's data: a migrated database with one establishment and
// an uploads folder beside it.
struct Site {
  db::TempDir tmp;
  std::string dbPath = tmp / "data/corvanel.db";
  std::string uploads = tmp / "data/uploads";
  std::unique_ptr<db::DB> database;

  explicit Site(const std::string& name = "Bar do Zé") {
    database = db::OpenMigrated(dbPath);
    database->Writer().Transaction([&](db::Conn& c) {
      SQLite::Statement st(*c, "INSERT INTO establishments (id, name, slug) VALUES (1, ?, 'bar')");
      st.bind(1, name);
      st.exec();
    });
  }

  void Rename(const std::string& name) {
    database->Writer().Transaction([&](db::Conn& c) {
      SQLite::Statement st(*c, "UPDATE establishments SET name = ? WHERE id = 1");
      st.bind(1, name);
      st.exec();
    });
  }

  // Stops "the server": closes every connection so a restore may run.
  void Stop() {
    if (database) database->Close();
    database.reset();
  }
};

struct ZipEntry {
  std::string name;
  std::string content;
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attr = 0;
  zip_uint16_t method = 0;
};

// The entries of the ZIP at `path`, in archive order.
inline std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << path;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    ZipEntry e;
    e.name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attr);
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    e.method = st.comp_method;
    if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
      char buf[4096];
      zip_int64_t n;
      while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.content.append(buf, static_cast<std::size_t>(n));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

// Writes a ZIP with `entries` (names ending in "/" become folders; `attr`
// with opsys Unix carries a file mode in its upper 16 bits).
inline void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  fs::create_directories(fs::path(path).parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    zip_file_set_external_attributes(za, idx, 0, e.opsys, e.attr);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// A small SQLite file whose index disagrees with its table, so that
// PRAGMA integrity_check reports "row 8 missing from index ti".
inline void MakeCorruptDatabase(const std::string& path) {
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA page_size=4096; CREATE TABLE t (x TEXT); CREATE INDEX ti ON t (x)");
    SQLite::Transaction tx(db);
    for (int i = 0; i < 50; ++i) {
      SQLite::Statement st(db, "INSERT INTO t VALUES (?)");
      char buf[8];
      std::snprintf(buf, sizeof buf, "v%05d", i);
      st.bind(1, buf);
      st.exec();
    }
    tx.commit();
  }
  std::string bytes = ReadFile(path);
  auto at = bytes.find("v00007", 2 * 4096);  // in the index's page
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5] = '8';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace corvanel::backup::testing
