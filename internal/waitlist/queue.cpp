// The order of the waiting queue and of the called groups.

#include "waitlist/queue.h"

#include <algorithm>

namespace corvanel::waitlist {

namespace {

// Whether waiting entry a ranks before b: with priority on the higher level,
// then the earlier join, then the lower id. A pending priority request does
// not count.
bool before(bool priorityEnabled, const store::WaitlistEntry& a, const store::WaitlistEntry& b) {
  if (priorityEnabled && a.Priority != b.Priority) return a.Priority > b.Priority;
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
  return a.ID < b.ID;
}

// Whether called entry a was called before b; an entry without a call instant
// is placed by its id.
bool calledBefore(const store::WaitlistEntry& a, const store::WaitlistEntry& b) {
  if (a.CalledAt && b.CalledAt && *a.CalledAt != *b.CalledAt) return *a.CalledAt < *b.CalledAt;
  return a.ID < b.ID;
}

}  // namespace

Ranking Rank(const std::vector<store::WaitlistEntry>& entries, bool priorityEnabled) {
  Ranking r;
  for (const store::WaitlistEntry& e : entries) {
    if (e.Status == store::WaitlistStatus::Waiting) {
      r.Waiting.push_back(Ranked{e});
    } else if (e.Status == store::WaitlistStatus::Called) {
      r.Called.push_back(e);
    }
  }
  std::stable_sort(r.Waiting.begin(), r.Waiting.end(),
                   [priorityEnabled](const Ranked& a, const Ranked& b) { return before(priorityEnabled, a, b); });
  for (std::size_t i = 0; i < r.Waiting.size(); ++i) {
    r.Waiting[i].Position = static_cast<int>(i) + 1;
    r.Waiting[i].Ahead = static_cast<int>(i);
  }
  std::stable_sort(r.Called.begin(), r.Called.end(), calledBefore);
  return r;
}

}  // namespace corvanel::waitlist
