// The bills module's commands (bills_commands.h) and the one place that
// publishes BillChanged.

#include "features/bills/bills_commands.h"

#include "calls/service.h"
#include "events/bus.h"
#include "features/bills/bills_web.h"
#include "features/calls/calls.h"
#include "features/orders/orders.h"
#include "web/core.h"

namespace corvanel::web::bills {

namespace {

// The hook event name a bill's status implies.
std::string_view statusEvent(const store::BillSummary& bill) {
  // For these three statuses the stored status text doubles as the event name. The returned view
  // may point into the bill itself, so it must not outlive `bill`.
  if (bill.Status == store::BillClosed || bill.Status == store::BillCancelled || bill.Status == store::BillExpired) {
    return bill.Status;
  }
  return "updated";
}

}  // namespace

void BillChanges::Announce(std::string_view event, const store::BillSummary& bill) const {
  commands_.Announce(event, bill);
}

// Looks the BillChanges service up in the core on each call, so it has to be registered there
// before a bill change is announced this way.
void billPublishEvent(Core& core, std::string_view event, const store::BillSummary& bill) {
  core.Service<BillChanges>().Announce(event, bill);
}

void billCommands::Announce(std::string_view event, const store::BillSummary& bill) const {
  // Copied into an owned string because the callback below can run after the caller's `event` and
  // `bill` are gone. An explicit name wins over the status: "payment" on a closed bill stays
  // "payment", while an empty name gives "closed".
  const std::string name(event.empty() ? statusEvent(bill) : event);
  // The event holds its own copy of the bill as it stood at this call, so later changes in the
  // same unit don't alter it. Only the core is held by reference and must still exist when the
  // callback runs.
  work_.AfterCommit(
      [&core = core_, changed = BillChanged{.event = name, .bill = bill}] { core.Bus().Publish(changed); });
}

store::OpenedBill billCommands::Open(std::int64_t establishmentID, std::int64_t tableID, int people,
                                     std::int64_t userID, store::Time now) const {
  // Store call and announcement share one unit: if OpenBill throws, the lambda ends before
  // anything is queued.
  return work_.Run([&] {
    store::OpenedBill opened = bills_.OpenBill(establishmentID, tableID, people, userID, now);
    // Created is tested first, so a new bill that also linked 3 orders gives one "opened" and no
    // second event.
    if (opened.Created) {
      Announce("opened", opened.Bill.Summary());
    } else if (opened.Linked > 0) {
      Announce({}, opened.Bill.Summary());
    }
    return opened;
  });
}

store::BillView billCommands::Update(std::int64_t establishmentID, std::int64_t billID, const store::BillPatch& patch,
                                     store::Time now) const {
  return work_.Run([&] {
    store::BillView bill = bills_.UpdateBill(establishmentID, billID, patch, now);
    // A patch with none of these fields still goes through UpdateBill and returns its view, but
    // stays silent.
    if (patch.People || patch.ServiceEnabled || patch.CouvertEnabled) Announce({}, bill.Summary());
    return bill;
  });
}

store::BillView billCommands::Discount(std::int64_t establishmentID, std::int64_t billID, std::int64_t discountCents,
                                       const std::string& reason, std::int64_t userID, store::Time now) const {
  return work_.Run([&] {
    store::BillView bill = bills_.SetBillDiscount(establishmentID, billID, discountCents, reason, userID, now);
    Announce({}, bill.Summary());
    return bill;
  });
}

std::pair<store::BillView, store::BillPayment> billCommands::AddPayment(std::int64_t establishmentID,
                                                                        std::int64_t billID,
                                                                        const store::BillPaymentInput& input,
                                                                        std::int64_t userID, store::Time now) const {
  return work_.Run([&] {
    std::pair<store::BillView, store::BillPayment> paid =
        bills_.AddBillPayment(establishmentID, billID, input, userID, now);
    // Named explicitly, since the status of a bill that is still open would only yield "updated".
    // The event carries the bill's summary; the payment itself goes back to the caller alone.
    Announce("payment", paid.first.Summary());
    return paid;
  });
}

store::BillView billCommands::VoidPayment(std::int64_t establishmentID, std::int64_t billID, std::int64_t paymentID,
                                          const std::string& reason, std::int64_t userID, store::Time now) const {
  return work_.Run([&] {
    store::BillView bill = bills_.VoidBillPayment(establishmentID, billID, paymentID, reason, userID, now);
    Announce("payment_void", bill.Summary());
    return bill;
  });
}

store::BillClosure billCommands::Close(std::int64_t establishmentID, std::int64_t billID, std::int64_t userID,
                                       store::Time now) const {
  return work_.Run([&] {
    store::BillClosure closure = bills_.CloseBill(establishmentID, billID, userID, now);
    // Queued before the callback below, which keeps the bill's event ahead of those for its orders
    // and calls.
    Announce({}, closure.Bill.Summary());
    // Both lists are copied because `closure` is returned to the caller while the callback may
    // still be waiting for an outer commit. Empty lists publish nothing.
    work_.AfterCommit([&core = core_, delivered = closure.Orders, completed = closure.Calls] {
      for (const store::OrderView& o : delivered) core.Service<corvanel::orders::Service>().Publish(o);
      for (const store::CallView& call : completed) {
        core.Service<corvanel::calls::Service>().Notify(call, corvanel::calls::Change::Completed);
      }
    });
    return closure;
  });
}

store::BillView billCommands::Cancel(std::int64_t establishmentID, std::int64_t billID, const std::string& reason,
                                     std::int64_t userID, store::Time now) const {
  return work_.Run([&] {
    store::BillView bill = bills_.CancelBill(establishmentID, billID, reason, userID, now);
    Announce({}, bill.Summary());
    return bill;
  });
}

store::BillView billCommands::SetPreferences(std::int64_t establishmentID, std::int64_t tableID,
                                             const std::string& method, int parts, store::Time now) const {
  return work_.Run([&] {
    store::BillView bill = bills_.SetBillPreferences(establishmentID, tableID, method, parts, now);
    // The caller supplies a table, not a bill; the event describes whichever bill the store
    // returned for it.
    Announce({}, bill.Summary());
    return bill;
  });
}

std::vector<store::BillView> billCommands::Expire(store::Time now) const {
  // No Run here, as the store commits these itself. With no unit open on the thread, each Announce
  // below therefore publishes immediately, and a throw from ExpireBills skips them all.
  std::vector<store::BillView> expired = bills_.ExpireBills(now);
  for (const store::BillView& bill : expired) Announce({}, bill.Summary());
  return expired;
}

}  // namespace corvanel::web::bills
