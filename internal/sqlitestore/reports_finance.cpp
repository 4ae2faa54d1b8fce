// The finance report: payments by method and by staff member, the closed
// bills' figures, each staff member's share of the service charge, the
// discounts, the voided payments and the bills that ended cancelled or expired
// with money open. Its ten steps read in one read transaction, so every figure
// comes from one snapshot. Money rows are streamed and added up here with the
// bill arithmetic's checked sum (SQL's SUM would fail the whole report with
// "integer overflow" past int64).

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "reports/calc.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/cash.h"
#include "sqlitestore/reports_query.h"
#include "store/cash.h"

namespace corvanel::store::sqlite {

namespace {

// The most rows each detail list shows.
constexpr std::int64_t listLimit = 500;

// A staff row while the payment and service passes run.
struct staffSums {
  FinanceStaffRow row;
  bills::Sum amount;
  bills::Sum tip;
  bills::Sum service;
};

// The staff row of `id`, created with `name` on first sight.
staffSums& staffRow(std::map<std::int64_t, staffSums>& staff, std::int64_t id, std::string_view name) {
  auto [it, added] = staff.try_emplace(id);
  if (added) {
    it->second.row.UserID = id;
    it->second.row.Name = std::string(name);
  }
  return it->second;
}

// The report's steps, on one connection inside its read transaction.
class financeRun {
 public:
  financeRun(db::Conn& conn, const OrderReportArgs& args) : conn_(conn), args_(args) {}

  store::FinanceReport Run() {
    methods();
    closedBills();
    staffPayments();
    serviceShares();
    sortStaff();
    discounts();
    voids();
    voidList();
    unpaid();
    unpaidList();
    return std::move(r_);
  }

 private:
  // Prepares `sql` with the period arguments (and the list limit as ?6 when
  // it names one) and calls `row` for each row; every failure is `step`.
  template <class Row>
  void each(const char* step, const char* sql, Row&& row) {
    withStep(step, [&] {
      db::Stmt st = conn_.Prepare(sql);
      args_.bind(*st);
      if (st->getBindParameterCount() >= 6) st->bind(6, listLimit);
      while (st->executeStep()) row(*st);
    });
  }

  // 1. Payments not voided received in the period, per method.
  void methods() {
    std::array<std::int64_t, CashMethods.size()> count{};
    std::array<bills::Sum, CashMethods.size()> amount;
    std::array<bills::Sum, CashMethods.size()> tip;
    each("finance methods", reportsql::kFinanceMethods, [&](SQLite::Statement& st) {
      r_.HasData = true;
      const std::string_view method = st.getColumn(0).getText();
      const auto it = std::find(CashMethods.begin(), CashMethods.end(), method);
      if (it == CashMethods.end()) return;  // the table admits only the six
      const auto i = static_cast<std::size_t>(it - CashMethods.begin());
      ++count[i];
      amount[i] += st.getColumn(1).getInt64();
      tip[i] += st.getColumn(2).getInt64();
    });
    for (std::size_t i = 0; i < CashMethods.size(); ++i) {
      r_.Methods.push_back(FinanceMethodRow{.Method = std::string(CashMethods[i]),
                                            .Payments = count[i],
                                            .AmountCents = amount[i].Clamped(),
                                            .TipCents = tip[i].Clamped()});
    }
  }

  // 2. Bills closed in the period.
  void closedBills() {
    FinanceBills& f = r_.Bills;
    bills::Sum subtotal, discount, service, couvert, total, partyTotal, delivery;
    each("finance bills", reportsql::kFinanceBills, [&](SQLite::Statement& st) {
      const std::int64_t sub = st.getColumn(0).getInt64();
      const std::int64_t disc = st.getColumn(1).getInt64();
      const std::int64_t serv = st.getColumn(2).getInt64();
      const std::int64_t couv = st.getColumn(3).getInt64();
      const std::int64_t tot = st.getColumn(4).getInt64();
      const std::int64_t people = st.getColumn(5).getInt64();
      ++f.Closed;
      subtotal += sub;
      discount += disc;
      service += serv;
      couvert += couv;
      total += tot;
      if (sub > 0 || tot > 0) {
        ++f.Charged;
        f.People += people;
        if (people >= 2) {
          ++f.PartyBills;
          f.PartyPeople += people;
          partyTotal += tot;
        }
      }
      if (serv > 0) ++f.WithService;
      if (disc > 0) ++f.WithDiscount;
      if (couv > 0) {
        ++f.WithCouvert;
        f.CouvertPeople += people;
      }
      if (!st.getColumn(6).isNull()) {
        ++f.WebBills;
        delivery += st.getColumn(6).getInt64();
      }
    });
    f.SubtotalCents = subtotal.Clamped();
    f.DiscountCents = discount.Clamped();
    f.ServiceCents = service.Clamped();
    f.CouvertCents = couvert.Clamped();
    f.TotalCents = total.Clamped();
    f.PartyTotalCents = partyTotal.Clamped();
    f.DeliveryCents = delivery.Clamped();
    if (f.Closed > 0) r_.HasData = true;
  }

  // 3. The payments of step 1 per receiving user.
  void staffPayments() {
    each("finance staff", reportsql::kFinanceStaff, [&](SQLite::Statement& st) {
      staffSums& s = staffRow(staff_, st.getColumn(0).getInt64(), st.getColumn(1).getText());
      ++s.row.Payments;
      s.amount += st.getColumn(2).getInt64();
      s.tip += st.getColumn(3).getInt64();
    });
  }

  // 4. Each closed bill's service charge shared among its payments (not
  // voided, received whenever), in receive order.
  void serviceShares() {
    struct payment {
      std::int64_t user = 0;
      std::string name;
      std::int64_t amount = 0;
    };
    std::int64_t bill = 0;
    std::int64_t service = 0;
    std::int64_t total = 0;
    std::vector<payment> payments;
    bills::Sum unassigned;
    auto share = [&] {
      if (bill == 0) return;
      std::vector<std::int64_t> amounts;
      amounts.reserve(payments.size());
      for (const payment& p : payments) amounts.push_back(p.amount);
      const reports::ServiceSplit split = reports::ServiceShares(service, total, amounts);
      for (std::size_t i = 0; i < payments.size(); ++i) {
        staffRow(staff_, payments[i].user, payments[i].name).service += split.Shares[i];
      }
      unassigned += split.Unassigned;
    };
    each("finance service", reportsql::kFinanceService, [&](SQLite::Statement& st) {
      const std::int64_t id = st.getColumn(0).getInt64();
      if (id != bill) {
        share();
        bill = id;
        service = st.getColumn(1).getInt64();
        total = st.getColumn(2).getInt64();
        payments.clear();
      }
      if (st.getColumn(3).isNull()) return;  // a bill without payments
      payments.push_back(payment{st.getColumn(4).getInt64(), st.getColumn(5).getString(), st.getColumn(6).getInt64()});
    });
    share();
    r_.ServiceUnassignedCents = unassigned.Clamped();
  }

  // 5. Service plus tips descending, then amount descending, name, user id.
  void sortStaff() {
    struct ranked {
      FinanceStaffRow row;
      std::int64_t earned = 0;  // service + tips
    };
    std::vector<ranked> rows;
    rows.reserve(staff_.size());
    for (auto& [id, s] : staff_) {
      s.row.AmountCents = s.amount.Clamped();
      s.row.TipCents = s.tip.Clamped();
      s.row.ServiceCents = s.service.Clamped();
      bills::Sum earned = s.service;
      earned += s.tip;
      rows.push_back(ranked{std::move(s.row), earned.Clamped()});
    }
    std::sort(rows.begin(), rows.end(), [](const ranked& a, const ranked& b) {
      if (a.earned != b.earned) return a.earned > b.earned;
      if (a.row.AmountCents != b.row.AmountCents) return a.row.AmountCents > b.row.AmountCents;
      if (a.row.Name != b.row.Name) return a.row.Name < b.row.Name;
      return a.row.UserID < b.row.UserID;
    });
    for (ranked& x : rows) r_.Staff.push_back(std::move(x.row));
  }

  // 6. Discounts of bills closed in the period, per user who gave them.
  void discounts() {
    struct giver {
      FinanceDiscountRow row;
      bills::Sum discount;
    };
    std::map<std::int64_t, giver> givers;
    each("finance discounts", reportsql::kFinanceDiscounts, [&](SQLite::Statement& st) {
      const std::int64_t id = st.getColumn(0).getInt64();
      auto [it, added] = givers.try_emplace(id);
      if (added) {
        it->second.row.UserID = id;
        it->second.row.Name = st.getColumn(1).getString();
      }
      ++it->second.row.Bills;
      it->second.discount += st.getColumn(2).getInt64();
    });
    for (auto& [id, g] : givers) {
      g.row.DiscountCents = g.discount.Clamped();
      r_.Discounts.push_back(std::move(g.row));
    }
    std::sort(r_.Discounts.begin(), r_.Discounts.end(), [](const FinanceDiscountRow& a, const FinanceDiscountRow& b) {
      if (a.DiscountCents != b.DiscountCents) return a.DiscountCents > b.DiscountCents;
      if (a.Name != b.Name) return a.Name < b.Name;
      return a.UserID < b.UserID;
    });
  }

  // 7. Every payment voided in the period, whether or not its bill closed.
  void voids() {
    bills::Sum amount, tip;
    each("finance voids", reportsql::kFinanceVoids, [&](SQLite::Statement& st) {
      ++r_.Voids.Count;
      amount += st.getColumn(0).getInt64();
      tip += st.getColumn(1).getInt64();
    });
    r_.Voids.AmountCents = amount.Clamped();
    r_.Voids.TipCents = tip.Clamped();
    if (r_.Voids.Count > 0) r_.HasData = true;
  }

  // 8. The latest voids of the period.
  void voidList() {
    each("finance void list", reportsql::kFinanceVoidList, [&](SQLite::Statement& st) {
      r_.Voids.Rows.push_back(FinanceVoidRow{.PaymentID = st.getColumn(0).getInt64(),
                                             .BillID = st.getColumn(1).getInt64(),
                                             .TableLabel = st.getColumn(2).getString(),
                                             .Method = st.getColumn(3).getString(),
                                             .AmountCents = st.getColumn(4).getInt64(),
                                             .TipCents = st.getColumn(5).getInt64(),
                                             .ReceivedAt = cashParse(st.getColumn(6).getString()),
                                             .VoidedAt = cashParse(st.getColumn(7).getString()),
                                             .ReceivedByName = st.getColumn(8).getString(),
                                             .VoidedByName = st.getColumn(9).getString(),
                                             .Reason = st.getColumn(10).getString()});
    });
  }

  // 9. Cancelled and expired bills of the period.
  void unpaid() {
    FinanceUnpaid& u = r_.Unpaid;
    bills::Sum cancelled, expiredTotal, expiredPaid, expiredUnpaid;
    each("finance unpaid", reportsql::kFinanceUnpaid, [&](SQLite::Statement& st) {
      const bool expired = std::string_view(st.getColumn(0).getText()) == "expired";
      const std::int64_t total = st.getColumn(1).getInt64();
      const std::int64_t paid = st.getColumn(2).getInt64();
      const bool empty = total == 0 && paid == 0;
      if (!expired) {
        ++u.Cancelled;
        if (empty) ++u.CancelledEmpty;
        cancelled += total;
        return;
      }
      ++u.Expired;
      if (empty) ++u.ExpiredEmpty;
      expiredTotal += total;
      expiredPaid += paid;
      if (total > paid) {
        bills::Sum open(total);
        open -= paid;
        expiredUnpaid += open;
      }
    });
    u.CancelledCents = cancelled.Clamped();
    u.ExpiredTotalCents = expiredTotal.Clamped();
    u.ExpiredPaidCents = expiredPaid.Clamped();
    u.ExpiredUnpaidCents = expiredUnpaid.Clamped();
    if (u.Cancelled > 0 || u.Expired > 0) r_.HasData = true;
  }

  // 10. The latest of those bills with money, the closer's name empty when
  // missing.
  void unpaidList() {
    each("finance unpaid list", reportsql::kFinanceUnpaidList, [&](SQLite::Statement& st) {
      const std::int64_t total = st.getColumn(6).getInt64();
      const std::int64_t paid = st.getColumn(7).getInt64();
      bills::Sum open(total);
      open -= paid;
      r_.Unpaid.Rows.push_back(FinanceUnpaidRow{.BillID = st.getColumn(0).getInt64(),
                                                .Status = st.getColumn(1).getString(),
                                                .TableLabel = st.getColumn(2).getString(),
                                                .OpenedAt = cashParse(st.getColumn(3).getString()),
                                                .ClosedAt = cashParse(st.getColumn(4).getString()),
                                                .People = st.getColumn(5).getInt64(),
                                                .TotalCents = total,
                                                .PaidCents = paid,
                                                .UnpaidCents = paid < total ? open.Clamped() : 0,
                                                .ClosedByName = st.getColumn(8).getString(),
                                                .Reason = st.getColumn(9).getString()});
    });
  }

  db::Conn& conn_;
  const OrderReportArgs& args_;
  store::FinanceReport r_;
  std::map<std::int64_t, staffSums> staff_;  // staff rows by user id, sorted once at the end
};

}  // namespace

store::FinanceReport ReportArea::FinanceReport(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  try {
    StoreConn conn = ctx_.Read();
    return readTransaction(conn, nullptr, nullptr, [&] { return financeRun(conn, args).Run(); });
  } catch (...) {
    passError();
  }
}

std::map<std::int64_t, std::int64_t> ReportArea::StaffOrderRevenue(const reports::ReportFilter& filter) {
  // The staff-order report sums the same lines of the same orders per
  // author; an author with no delivered order has nothing to show.
  return withStep("staff order revenue", [&] {
    std::map<std::int64_t, std::int64_t> out;
    for (const StaffOrderReportRow& row : staffOrders_.OrderReportByStaff(filter)) {
      if (row.Delivered > 0) out[row.UserID] = row.RevenueCents;
    }
    return out;
  });
}

}  // namespace corvanel::store::sqlite
