#pragma once
// The domain event of the waitlist: one establishment's queue changed (an
// entry joined, changed, closed or was erased, or the queue's state moved).
// It carries no entry: every listener reads the queue again.

#include <cstdint>

namespace corvanel::waitlist {

struct WaitlistChanged {
  std::int64_t establishmentID = 0;
};

}  // namespace corvanel::waitlist
