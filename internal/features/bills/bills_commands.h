#pragma once
// The bills module's commands: every change of a bill that its screens show
// goes through one of them. Each runs its store write in the store's unit of
// work and announces the change (BillChanged on the server's bus) once that
// unit commits: inside a caller's unit, after the caller's commit; a write
// that rolls back announces nothing. A command returns after its
// announcement ran, so a handler's audit entry and answer follow it as
// before. Store failures are thrown unchanged.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/bills.h"
#include "store/unit_of_work.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::bills {

class billCommands {
 public:
  billCommands(Core& core, store::BillStore& bills, store::UnitOfWork& work)
      : core_(core), bills_(bills), work_(work) {}

  // OpenBill: a new bill is announced as "opened"; an open bill that
  // adopted unbilled orders changed its total and is announced as "updated";
  // an open bill returned as it was is not announced.
  store::OpenedBill Open(std::int64_t establishmentID, std::int64_t tableID, int people, std::int64_t userID,
                         store::Time now) const;
  // UpdateBill, announced when the patch sets anything.
  store::BillView Update(std::int64_t establishmentID, std::int64_t billID, const store::BillPatch& patch,
                         store::Time now) const;
  // SetBillDiscount.
  store::BillView Discount(std::int64_t establishmentID, std::int64_t billID, std::int64_t discountCents,
                           const std::string& reason, std::int64_t userID, store::Time now) const;
  // AddBillPayment, announced as "payment".
  std::pair<store::BillView, store::BillPayment> AddPayment(std::int64_t establishmentID, std::int64_t billID,
                                                            const store::BillPaymentInput& input,
                                                            std::int64_t userID, store::Time now) const;
  // VoidBillPayment, announced as "payment_void".
  store::BillView VoidPayment(std::int64_t establishmentID, std::int64_t billID, std::int64_t paymentID,
                              const std::string& reason, std::int64_t userID, store::Time now) const;
  // CloseBill: the bill, then the orders the close delivered (in the
  // store's order) through the order service, then the calls it completed
  // through the call service.
  store::BillClosure Close(std::int64_t establishmentID, std::int64_t billID, std::int64_t userID,
                           store::Time now) const;
  // CancelBill.
  store::BillView Cancel(std::int64_t establishmentID, std::int64_t billID, const std::string& reason,
                         std::int64_t userID, store::Time now) const;
  // SetBillPreferences (the guest's method and split).
  store::BillView SetPreferences(std::int64_t establishmentID, std::int64_t tableID, const std::string& method,
                                 int parts, store::Time now) const;
  // ExpireBills, each expired bill announced as "expired" in the order
  // returned. The store expires them in its own transactions.
  std::vector<store::BillView> Expire(store::Time now) const;

  // Announces a change that another module's command made to a bill: under
  // `event`, or, when `event` is empty, the name the bill's status implies
  // ("closed", "cancelled", "expired", else "updated"). Queued for after
  // the unit of work open on this thread commits and dropped with it;
  // published at once when none is open.
  void Announce(std::string_view event, const store::BillSummary& bill) const;

 private:
  Core& core_;
  store::BillStore& bills_;
  store::UnitOfWork& work_;
};

}  // namespace corvanel::web::bills
