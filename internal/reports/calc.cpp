#include "reports/calc.h"

#include <algorithm>
#include <numeric>

namespace corvanel::reports {
namespace {

// Products of cents and basis points or of two amounts exceed 64 bits.
using Wide = __int128;

}  // namespace

std::vector<ABCEntry> ABC(const std::vector<std::int64_t>& values, std::int64_t thresholdA,
                          std::int64_t thresholdB) {
  if (thresholdA < 0) thresholdA = 0;
  if (thresholdB < thresholdA) thresholdB = thresholdA;

  std::vector<std::int64_t> v(values.size());
  Wide total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    v[i] = std::max<std::int64_t>(values[i], 0);
    total += v[i];
  }

  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });

  auto share = [&](Wide part) { return static_cast<std::int64_t>((part * 10000 + total / 2) / total); };

  std::vector<ABCEntry> out(v.size());
  Wide before = 0;
  for (std::size_t r = 0; r < order.size(); ++r) {
    std::size_t i = order[r];
    ABCEntry& e = out[i];
    e.Rank = static_cast<int>(r + 1);
    if (total == 0) {
      e.Class = "C";
      continue;
    }
    if (before * 10000 < total * thresholdA) {
      e.Class = "A";
    } else if (before * 10000 < total * thresholdB) {
      e.Class = "B";
    } else {
      e.Class = "C";
    }
    e.ShareBP = share(v[i]);
    e.CumulativeBP = share(before + v[i]);
    before += v[i];
  }
  return out;
}

ServiceSplit ServiceShares(std::int64_t serviceCents, std::int64_t totalCents,
                           const std::vector<std::int64_t>& paymentCents) {
  ServiceSplit out;
  out.Shares.assign(paymentCents.size(), 0);
  if (serviceCents <= 0 || totalCents <= 0) return out;
  if (totalCents < serviceCents) {
    out.Unassigned = serviceCents;
    return out;
  }
  Wide paid = 0;
  std::int64_t given = 0;
  for (std::size_t i = 0; i < paymentCents.size(); ++i) {
    if (paymentCents[i] > 0) paid += paymentCents[i];
    if (paid > totalCents) paid = totalCents;
    auto target = static_cast<std::int64_t>(Wide{serviceCents} * paid / totalCents);
    out.Shares[i] = target - given;
    given = target;
  }
  out.Unassigned = serviceCents - given;
  return out;
}

bool VisitCounter::Order(std::int64_t table, Time at) {
  bool same = open_ && lastTable_ == table && !billAsked_ && at - lastAt_ <= gap_;
  if (!same) ++visits_;
  lastTable_ = table;
  lastAt_ = at;
  open_ = true;
  billAsked_ = false;
  return !same;
}

void VisitCounter::Bill(std::int64_t table) {
  if (open_ && lastTable_ == table) {
    billAsked_ = true;
    return;
  }
  lastTable_ = table;
  open_ = false;
  billAsked_ = false;
}

std::optional<std::int64_t> AverageCents(std::int64_t totalCents, std::int64_t count) {
  if (count <= 0) return std::nullopt;
  // Unsigned magnitude, so the most negative total divides too.
  std::uint64_t abs = totalCents < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(totalCents)
                                     : static_cast<std::uint64_t>(totalCents);
  auto n = static_cast<std::uint64_t>(count);
  std::uint64_t q = abs / n;
  if (2 * (abs % n) >= n) ++q;
  return totalCents < 0 ? static_cast<std::int64_t>(std::uint64_t{0} - q) : static_cast<std::int64_t>(q);
}

}  // namespace corvanel::reports
