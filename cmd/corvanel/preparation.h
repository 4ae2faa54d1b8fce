#pragma once
// The preparation every database command shares: configuration, options,
// validation, the ownership lock, logging, the database, the pre-migration
// copy and the migrations.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "filelock/filelock.h"

namespace corvanel::app {

// The values a command's own options fill.
struct CommandValues {
  bool zip = false;
  std::string establishment, slug, name, email, to;
};

// What the preparation holds for the command; released in reverse order
// (database, then the lock taken for pending migrations, then the serve/migrate lock).
struct Prepared {
  config::Config cfg;
  CommandValues values;
  std::vector<std::string> positional;
  filelock::Release ownLock;      // serve and migrate: for the whole command
  filelock::Release pendingLock;  // other commands, only when migrations were pending
  std::unique_ptr<db::DB> database;
  std::vector<std::int64_t> applied;
};


// Runs the preparation for `command` with its option arguments. `serveMode`
// requires a public URL; `takeLock` takes the ownership lock for the whole
// command (serve and migrate), otherwise only when migrations are pending.
std::unique_ptr<Prepared> Prepare(const std::string& command, const std::vector<std::string>& args, bool serveMode,
                                  bool takeLock);

}  // namespace corvanel::app
