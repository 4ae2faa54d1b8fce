#pragma once
// The waiting queue's order and the list of called groups. Pure.

#include <vector>

#include "store/waitlist.h"

namespace corvanel::waitlist {

// A waiting entry with its place in the queue.
struct Ranked : store::WaitlistEntry {
  int Position = 0;  // 1 for the first group
  int Ahead = 0;     // waiting groups ranked before it: Position - 1
};

struct Ranking {
  std::vector<Ranked> Waiting;               // in queue order
  std::vector<store::WaitlistEntry> Called;  // in call order
};

// Splits the open entries (as the store lists them: by join instant, then id)
// into the waiting queue and the called groups; other states are dropped.
// Waiting: with priority on the higher level first, then the earlier join,
// then the lower id. Called: the earlier call when both have one and they
// differ, else the lower id.
Ranking Rank(const std::vector<store::WaitlistEntry>& entries, bool priorityEnabled);

}  // namespace corvanel::waitlist
