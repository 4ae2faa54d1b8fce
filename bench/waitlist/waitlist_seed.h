#pragma once
// The database of the waitlist benchmarks (bench/waitlist/waitlist_bench.cpp
// and the ticket server of bench/waitlist_ticket.sh): one establishment
// (waitlist on, São Paulo time), 20 tables in 3 sectors with a few open calls
// and orders, 40 open entries (30 waiting, 10 called with their deadlines
// ahead), 200 entries closed on the service day and 3,000 seated entries over
// the 30 days before.
//
// Everything is laid out around one instant as if it were 20:00 of the
// service day in São Paulo: the service day began 20 hours before it, the
// day's closed entries joined from 8 hours before it and the open ones in the
// 80 minutes before it. At kWaitlistSeedNow (20:00 in São Paulo) those are
// exactly midnight and noon; at another instant the windows keep their
// lengths, so the snapshot at that instant has the same open entries, closed
// entries of the day and pace figures. The day's entries carry the service
// date of the instant.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store::sqlite {
class Store;
}

namespace corvanel::bench {

// The instant of every store benchmark run: 2026-12-12 20:00 in São Paulo
// (UTC-3 all year).
inline constexpr store::Time kWaitlistSeedNow =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 12} + std::chrono::hours(23);

// The establishment's time zone and its settings document as seeded.
inline constexpr const char* kWaitlistZone = "America/Sao_Paulo";
inline constexpr const char* kWaitlistSettings =
    "{\"waitlist_enabled\":true,\"timezone\":\"America/Sao_Paulo\", \"waitlist_max_size\": 500}";

// What the seed made.
struct WaitlistSeed {
  std::int64_t establishment = 0;
  std::vector<std::int64_t> tables;  // the 20 tables, "Mesa 1" first
  std::int64_t user = 0;             // the waiter who called, seated and closed the entries
  store::Time now{};                 // the instant the seed is laid out around
  std::string today;                 // its service date, "YYYY-MM-DD"
};

// Seeds the migrated, empty database at `path`, whose store is `st`, around
// `now`. With `analyze` the planner statistics the server's periodic PRAGMA
// optimize gathers are written as well. Leaves the write-ahead log
// checkpointed. Failures are thrown.
WaitlistSeed SeedWaitlist(store::sqlite::Store& st, const std::string& path, store::Time now, bool analyze = true);

// The instant as the store writes it: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string WaitlistStamp(store::Time t);

}  // namespace corvanel::bench
