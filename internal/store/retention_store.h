#pragma once
// The daily history retention: an optional store operation that the web
// server's maintenance loop runs once per local calendar day when the store
// value provides it (found with dynamic_cast on the store).

#include "store/records_store.h"

namespace corvanel::store {

class HistoryRetention {
 public:
  virtual ~HistoryRetention() = default;

  // Deletes what every establishment's retention periods let go as of `now`:
  // finished calls beyond history_months, and audit entries and closed orders
  // beyond the security section's months (1 to 120 count; anything else keeps
  // them), writing one "retention.purge" audit entry per purge that deleted
  // rows; then refreshes the query statistics and truncates the write-ahead
  // log. Months are calendar months back from `now` on the UTC calendar, a day
  // past the month's end rolling forward (31 March minus one month is 3
  // March). Failures of the establishment list or of a calls deletion end the
  // run at once; the others are collected while the run goes on and thrown
  // together at the end (one failure as it is, several as one
  // std::runtime_error whose text joins theirs with line feeds). What was
  // deleted before a failure stays deleted.
  virtual void MaintainHistory(Time now) = 0;
};

}  // namespace corvanel::store
