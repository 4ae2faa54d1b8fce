#pragma once
// Anonymous menu-view counts and the compliance retention's store side.
//
// Every successful opening of the guest menu adds one to an hourly counter
// of its establishment, split by origin ("table": a table's QR link; "link":
// the establishment's menu link). Nothing about the visitor is stored: no
// cookie, address, device or table. The hourly retention deletes counts
// older than kMenuViewKeepDays and visitor presence sessions older than
// kVisitorPresenceKeepDays; the privacy page states the same two terms from
// these constants.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// Days an hourly menu count is kept.
inline constexpr int kMenuViewKeepDays = 400;
// Days a visitor presence session (client_presence_sessions) is kept.
inline constexpr int kVisitorPresenceKeepDays = 31;

// The hour key of `t`: its UTC hour as "YYYY-MM-DDTHH" (2025-03-01T14 for any
// instant from 14:00:00 to 14:59:59 UTC). Keys sort as text in time order.
inline std::string MenuViewHourKey(Time t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(t - day).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long long>(hour));
  return buf;
}

// One stored count.
struct MenuViewHour {
  Time Hour{};         // the start of the UTC hour
  std::string Source;  // "table" or "link"
  std::int64_t Views = 0;

  bool operator==(const MenuViewHour&) const = default;
};

// The hourly menu counts. Failures carry their step words.
class MenuViewStore {
 public:
  virtual ~MenuViewStore() = default;

  // Adds one "link" opening to the hour of `at` for the establishment with
  // this slug; nothing (and no error) when none has it. One insert-or-add
  // statement in the writer's group commit; when its turn on the writer
  // comes after `deadline`, nothing is written and it throws. Step "count
  // menu view".
  virtual void CountMenuViewBySlug(std::string_view slug, Time at, std::chrono::steady_clock::time_point deadline) = 0;

  // The same with source "table" for the establishment of the active, not
  // deleted table with this public token; nothing for any other token.
  virtual void CountMenuViewByTableToken(std::string_view token, Time at,
                                         std::chrono::steady_clock::time_point deadline) = 0;

  // The establishment's rows whose hour key is at least the key of `from`
  // and below the key of `to`, by hour key, then source. Steps "list menu
  // views" and "parse menu view hour".
  virtual std::vector<MenuViewHour> MenuViews(std::int64_t establishmentID, Time from, Time to) = 0;

  // Deletes every establishment's rows whose hour key is below the key of
  // `before`. Step "purge menu views".
  virtual void PurgeMenuViews(Time before) = 0;
};

// What TruncateLogAfterErasure did.
enum class LogTruncation {
  Nothing,    // no erasure since the last truncation
  Truncated,  // the log was copied into the database file and truncated
  Busy,       // readers still used older pages: the log is not truncated yet
};

// What the privacy pages and the compliance retention read and delete.
class ComplianceStore {
 public:
  virtual ~ComplianceStore() = default;

  // Deletes the visitor presence sessions issued before `before` (compared
  // as Julian day numbers); returns how many went. Step "purge client
  // presence".
  virtual std::int64_t PurgeClientPresence(Time before) = 0;

  // The establishment when exactly one exists; NotFound with none or with
  // more than one. Step "count establishments".
  virtual store::Establishment SoleEstablishment() = 0;

  // When an area erased personal data since the last truncation (the web
  // orders' and the waitlist's erasure, a survey customer's or a customer
  // account's deletion), copies the write-ahead log into the database file
  // and truncates the log, so the erased bytes leave the disk; Nothing
  // otherwise. Busy, or a thrown failure, leaves the erasure due for the next
  // call. Step "truncate write-ahead log".
  virtual LogTruncation TruncateLogAfterErasure() = 0;
};

}  // namespace corvanel::store
