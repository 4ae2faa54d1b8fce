#include "db/migrate.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "db/db.h"
#include "embed/embed.h"

namespace corvanel::db {

namespace {

constexpr std::string_view kPrefix = "migrations/";

// The rebuilds of a table that others reference (users in 15 and 49,
// customer_accounts in 68): they drop and recreate it, which SQLite allows
// only with foreign keys off. The table's name, or null for other versions.
const char* rebuiltTable(std::int64_t version) {
  if (version == 15 || version == 49) return "users";
  if (version == 68) return "customer_accounts";
  return nullptr;
}
bool runsWithoutForeignKeys(std::int64_t version) { return rebuiltTable(version) != nullptr; }

// The number before the first "_" of the file name; 0 when it is not a number.
std::int64_t versionOf(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string_view head = name.substr(0, name.find('_'));
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (ec != std::errc() || end != head.data() + head.size()) return 0;
  return v;
}

std::vector<Migration> sortedByVersion(std::span<const Migration> files) {
  std::vector<Migration> out(files.begin(), files.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

// The current UTC time in RFC 3339 with up to nine fractional digits,
// trailing zeros dropped (no fraction at all when it is zero).
std::string appliedAt() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos > 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// Switches foreign keys back on; used on failure paths, where the first error
// is the one reported.
void restoreForeignKeys(Conn& conn) noexcept {
  try {
    conn.Exec("PRAGMA foreign_keys=ON");
  } catch (...) {
  }
}

}  // namespace

std::vector<Migration> EmbeddedMigrations() {
  std::vector<Migration> out;
  for (const embed::File& f : embed::List(kPrefix)) {
    std::string_view rest = f.path.substr(kPrefix.size());
    if (rest.find('/') != std::string_view::npos || !rest.ends_with(".sql")) continue;
    out.push_back(Migration{versionOf(f.path), std::string(f.path), f.data});
  }
  return sortedByVersion(out);
}

std::vector<std::int64_t> MigrateUpTo(Writer& writer, std::int64_t target) {
  std::vector<Migration> files;
  try {
    files = EmbeddedMigrations();
  } catch (const std::exception& e) {
    throw MigrationError(e.what(), {});
  }
  return MigrateUpTo(writer, target, files);
}

std::vector<std::int64_t> MigrateUpTo(Writer& writer, std::int64_t target, std::span<const Migration> files) {
  std::vector<std::int64_t> applied;
  try {
    Conn conn = writer.Acquire();
    conn.Exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "version INTEGER PRIMARY KEY, name TEXT, applied_at TEXT)");
  } catch (const std::exception& e) {
    throw MigrationError(std::string("migration table: ") + e.what(), applied);
  }

  for (const Migration& m : sortedByVersion(files)) {
    if (m.version > target) break;

    std::optional<Conn> conn;
    try {
      conn.emplace(writer.Acquire());
      if (runsWithoutForeignKeys(m.version)) conn->Exec("PRAGMA foreign_keys=OFF");
    } catch (const std::exception& e) {
      if (conn) restoreForeignKeys(*conn);
      throw MigrationError(e.what(), applied);
    }

    std::optional<Tx> tx;
    try {
      tx.emplace(*conn);
    } catch (const std::exception& e) {
      restoreForeignKeys(*conn);
      throw MigrationError(e.what(), applied);
    }

    bool skipped = false;
    try {
      {
        auto count = conn->Prepare("SELECT COUNT(*) FROM schema_migrations WHERE version = ?");
        count->bind(1, m.version);
        count->executeStep();
        skipped = count->getColumn(0).getInt64() != 0;
      }  // reset here: a script may drop tables, which needs no statement running
      if (!skipped) {
        (*conn)->exec(std::string(m.sql));
        if (runsWithoutForeignKeys(m.version)) {
          SQLite::Statement check(**conn, "PRAGMA foreign_key_check");
          if (check.executeStep()) {
            throw std::runtime_error(std::string("foreign key violation after rebuilding ") + rebuiltTable(m.version));
          }
        }
        auto record = conn->Prepare("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)");
        record->bind(1, m.version);
        record->bind(2, m.path);
        record->bind(3, appliedAt());
        record->exec();
      }
    } catch (const std::exception& e) {
      tx.reset();  // rolls back
      restoreForeignKeys(*conn);
      throw MigrationError("migration " + m.path + ": " + e.what(), applied);
    }

    try {
      tx->Commit();
    } catch (const std::exception& e) {
      tx.reset();
      restoreForeignKeys(*conn);
      throw MigrationError(e.what(), applied);
    }
    tx.reset();
    if (!skipped) applied.push_back(m.version);

    try {
      conn->Exec("PRAGMA foreign_keys=ON");
    } catch (const std::exception& e) {
      throw MigrationError(e.what(), applied);
    }
  }
  return applied;
}

std::vector<std::int64_t> Pending(Writer& writer) { return Pending(writer, EmbeddedMigrations()); }

std::vector<std::int64_t> Pending(Writer& writer, std::span<const Migration> files) {
  std::vector<std::int64_t> recorded;
  {
    Conn conn = writer.Acquire();
    auto exists = conn.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
    exists->executeStep();
    if (exists->getColumn(0).getInt64() != 0) {
      auto versions = conn.Prepare("SELECT version FROM schema_migrations");
      while (versions->executeStep()) recorded.push_back(versions->getColumn(0).getInt64());
    }
  }
  std::sort(recorded.begin(), recorded.end());
  std::vector<std::int64_t> pending;
  for (const Migration& m : files) {
    if (!std::binary_search(recorded.begin(), recorded.end(), m.version)) pending.push_back(m.version);
  }
  std::sort(pending.begin(), pending.end());
  return pending;
}

}  // namespace corvanel::db
