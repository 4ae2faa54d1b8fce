#pragma once
// What the report queries of this package share (reports_*.cpp only): the
// selection of a period's rows, the SQL of a time span, and running a
// statement with its failures wrapped as the reports wrap them.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/db.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/report_queries.h"
#include "sqlitestore/reports_sql.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {

// Runs `fn()`; a failure is wrapped with `step`, or passed on without step
// words when `step` is null.
template <class F>
decltype(auto) reportStep(const char* step, F&& fn) {
  if (step != nullptr) return withStep(step, std::forward<F>(fn));
  try {
    return fn();
  } catch (...) {
    passError();
  }
}

// `sql` prepared on `conn` with the period arguments bound as ?1 to ?5.
inline db::Stmt reportStatement(db::Conn& conn, const char* sql, const OrderReportArgs& args, const char* step) {
  return reportStep(step, [&] {
    db::Stmt st = conn.Prepare(sql);
    args.bind(*st);
    return st;
  });
}

// The next row of `st`; a failure of the result set is wrapped as its query.
inline bool reportNext(db::Stmt& st, const char* step) {
  return reportStep(step, [&] { return st->executeStep(); });
}

// A nullable REAL (or integer) column.
inline std::optional<double> reportSeconds(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

// The local clock hour (0-23) of instants in one zone, with the zone's
// offset looked up once per UTC hour: a zone never changes its offset twice
// within an hour, so when an hour's first and last milliseconds share an
// offset every instant between has it. Hours with a change in them are
// converted instant by instant. One per report run.
class reportHours {
 public:
  explicit reportHours(const timezone::Zone& zone) : zone_(zone) {}

  int Hour(Time t) {
    const auto hour = std::chrono::floor<std::chrono::hours>(t);
    auto [it, added] = offsets_.try_emplace(hour.time_since_epoch().count(), 0);
    if (added) {
      const int first = zone_.OffsetAt(hour);
      const int last = zone_.OffsetAt(hour + std::chrono::hours(1) - std::chrono::milliseconds(1));
      it->second = first == last ? first : changing;
    }
    if (it->second == changing) return zone_.ToLocal(t).Hour;
    const auto local = std::chrono::floor<std::chrono::hours>(t + std::chrono::seconds(it->second));
    const auto h = local.time_since_epoch().count() % 24;
    return static_cast<int>(h < 0 ? h + 24 : h);
  }

 private:
  static constexpr int changing = 1 << 30;  // no offset is this large
  const timezone::Zone& zone_;
  std::unordered_map<std::int64_t, int> offsets_;  // UTC hour → offset in seconds, or `changing`
};

// A date as the reports key it, "YYYY-MM-DD".
inline std::string reportDate(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace corvanel::store::sqlite
