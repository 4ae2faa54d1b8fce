#pragma once
// Calculations that report figures share and that must match the cash
// register to the cent: the ABC curve of sold items, the split of a bill's
// service charge among its payments, the counting of guest visits and the
// rounding of average tickets. All pure; VisitCounter is a value owned by one
// report run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::reports {

// One ranked item of an ABC curve.
struct ABCEntry {
  int Rank = 0;                  // 1-based place in the ranking, largest value first
  std::int64_t ShareBP = 0;      // the item's share of the total, basis points
  std::int64_t CumulativeBP = 0; // share of this item and all ranked above it
  std::string Class;             // "A", "B" or "C"
};

// Ranks `values` (largest first, ties in input order; negatives count as 0)
// and classes each by the share of the items ranked above it: "A" below
// `thresholdA`, "B" below `thresholdB`, "C" otherwise (basis points; A below 0
// counts as 0, B below A as A). Shares round halves up. A total of 0 gives
// every item "C" with zero shares. Entry i describes values[i].
std::vector<ABCEntry> ABC(const std::vector<std::int64_t>& values, std::int64_t thresholdA, std::int64_t thresholdB);

// The split of a bill's service charge among its payments.
struct ServiceSplit {
  std::vector<std::int64_t> Shares;  // one per payment, same order, never negative
  std::int64_t Unassigned = 0;       // service left to no payment
};

// Each payment's part of `serviceCents`, in proportion to how much of
// `totalCents` it settled (payments beyond the total get 0). Shares plus the
// remainder always equal the service. A service or total not above 0 assigns
// nothing and leaves nothing; a total below the service leaves it all.
ServiceSplit ServiceShares(std::int64_t serviceCents, std::int64_t totalCents,
                           const std::vector<std::int64_t>& paymentCents);

// Counts guest visits from one table's orders and bill requests at a time.
// Feed it table by table, each table's events in time order.
class VisitCounter {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  // `gap`: the longest pause between two orders of one visit.
  explicit VisitCounter(Duration gap) : gap_(gap) {}

  // An order of `table` at `at`; true when it starts a new visit (another
  // table, the first order, a bill request since the last order, or a pause
  // longer than the gap).
  bool Order(std::int64_t table, Time at);
  // A bill request of `table`: its next order starts a new visit.
  void Bill(std::int64_t table);
  std::int64_t Visits() const { return visits_; }

 private:
  Duration gap_;
  std::int64_t visits_ = 0;
  std::int64_t lastTable_ = 0;  // table of the last event fed
  Time lastAt_{};               // time of the last order fed
  bool open_ = false;           // an order was fed and no bill request reset the table since
  bool billAsked_ = false;      // a bill request came for lastTable_ after its last order
};

// `totalCents` ÷ `count` rounded half away from zero; nothing when the count
// is not above 0. 1000/3 is 333, 1001/2 is 501, −1001/2 is −501.
std::optional<std::int64_t> AverageCents(std::int64_t totalCents, std::int64_t count);

}  // namespace corvanel::reports
