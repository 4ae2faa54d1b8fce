#pragma once
// Schema migrations: numbered SQL files built into the program as
// "migrations/NNNN_name.sql", applied in version order, each once, each in its
// own immediate transaction on the writer, and recorded in the table
// schema_migrations (version, name, applied_at).

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::db {

class Writer;

// One migration file.
struct Migration {
  std::int64_t version = 0;  // the number before the first "_" of the name; 0 when not a number
  std::string path;          // "migrations/0001_init.sql"
  std::string_view sql;      // the whole script
};

// A failed MigrateUpTo. The versions applied before the failure stay applied
// and are listed in `applied`.
class MigrationError : public std::runtime_error {
 public:
  MigrationError(const std::string& message, std::vector<std::int64_t> applied)
      : std::runtime_error(message), applied(std::move(applied)) {}
  std::vector<std::int64_t> applied;
};

// The embedded files matching "migrations/*.sql", sorted by version. They are
// present only in executables that link corvanel_migrations_files.
std::vector<Migration> EmbeddedMigrations();

// Applies, in version order, every migration up to `target` that the database
// has not recorded, and returns the versions applied by this call. Versions
// 15 and 49 (rebuilds of users) and 68 (of customer_accounts) run with
// foreign keys off and must pass PRAGMA foreign_key_check. Throws MigrationError ("migration table: …" or
// "migration migrations/NNNN_x.sql: …").
std::vector<std::int64_t> MigrateUpTo(Writer& writer,
                                      std::int64_t target = std::numeric_limits<std::int64_t>::max());

// The same over a given set of files (sorted here by version); tests use it.
std::vector<std::int64_t> MigrateUpTo(Writer& writer, std::int64_t target, std::span<const Migration> files);

// The versions of the embedded files that the database has not recorded, in
// ascending order (every version when schema_migrations does not exist; it is
// not created here). Throws the database's error.
std::vector<std::int64_t> Pending(Writer& writer);
std::vector<std::int64_t> Pending(Writer& writer, std::span<const Migration> files);

}  // namespace corvanel::db
