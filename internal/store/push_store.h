#pragma once
// What the staff push notices read of calls and orders, and the store's
// query for calls that have waited too long.

#include <cstdint>
#include <string>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// A waiter call as a notice shows it.
struct PushCall {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string TableLabel;
  std::string ButtonLabel;
};

// An order as a notice shows it.
struct PushOrder {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Status;  // the order's status at the moment of the notice
  std::string TableLabel;
};

class LatePushCallStore {
 public:
  virtual ~LatePushCallStore() = default;

  // The pending calls of every establishment created at or before `now`
  // minus the establishment's late_minutes.
  virtual std::vector<PushCall> LatePushCalls(Time now) = 0;
};

}  // namespace corvanel::store
