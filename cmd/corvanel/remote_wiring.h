#pragma once
// The serving process's remote backup: the heartbeat record built from the
// database, the scheduler and the web server, and the scheduler's set-up.

#include <chrono>
#include <memory>
#include <string>

#include "remote/heartbeat.h"

namespace corvanel::config {
struct Config;
}
namespace corvanel::db {
class DB;
}
namespace corvanel::remote {
class Client;
class Runner;
}
namespace corvanel::store::sqlite {
class Store;
}
namespace corvanel::web {
class Server;
}

namespace corvanel::app {

// The zone used when no establishment exists yet: the program never reads
// the machine's own zone.
inline constexpr const char* kDefaultBackupZone = "America/Sao_Paulo";

// This installation's heartbeat (its establishment and open calls read
// through `st`), with installation_id, sent_at and
// heartbeat_interval_s left for the client to fill. `runner` and `srv` may be
// null (the remote test action has neither): no last backup, no 5xx count.
remote::Heartbeat BuildHeartbeat(db::DB& database, store::sqlite::Store& st,
                                 std::chrono::steady_clock::time_point start, const remote::Runner* runner,
                                 web::Server* srv, const config::Config& cfg);

// The zone of the daily backup hour: that of the establishment with the
// lowest id, or kDefaultBackupZone when none exists. Throws when the named
// zone cannot be loaded.
std::string BackupZone(store::sqlite::Store& st);

// The scheduler of the serving process, wired to the local backup, the
// external copy (when configured), the remote client (may be null) and the
// heartbeat builder; not started. `database` and `st` must outlive it.
std::shared_ptr<remote::Runner> NewBackupRunner(db::DB& database, store::sqlite::Store& st,
                                                std::shared_ptr<const remote::Client> client, web::Server* srv,
                                                const config::Config& cfg);

}  // namespace corvanel::app
