// Payments on a web order's bill: the bill opened on the technical table at
// the first payment with the web order's totals frozen, and voids.
//
// The cash register and the finance reports read payments only from
// bill_payments, so a web order's payments live on a bill of its own. That
// bill is born closed: its subtotal and total are frozen from the kitchen
// items and the delivery fee when it is created and never change; only its
// paid and tip sums follow the live payments. Each operation is one write
// transaction (webWrite), so the balance a payment is checked against is
// read in the same transaction as the insert.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "bills/bills.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"
#include "store/settings_sections_guest.h"

namespace corvanel::store::sqlite {

namespace {

// Whether a web order in this display state takes a new payment; "received"
// is refused apart, as not accepted yet.
bool payableState(std::string_view state) {
  return state == WebOrderAccepted || state == WebOrderPreparing || state == WebOrderReady ||
         state == WebOrderDispatched || state == WebOrderDelivered;
}

// The web order's bill, created closed at its first payment: on the kitchen
// order's (technical) table, one person, no service, cover charge or
// discount, with the subtotal of the kitchen items that are not cancelled
// and the total with the delivery fee frozen as of now, and linked from the
// kitchen order and the web order. An existing bill is returned untouched.
// `w` is the web order loaded in the caller's transaction, with its kitchen
// order.
std::int64_t webBillEnsure(db::Conn& conn, const store::WebOrder& w, std::int64_t userID, Time now) {
  if (w.BillID) return *w.BillID;
  // Without its kitchen order a web order has nothing to bill.
  if (!w.Order) throw WebOrderError(std::string(webordercode::State));
  std::vector<bills::Line> lines;
  for (const store::OrderItemView& item : w.Order->Items) {
    if (item.Status == OrderCancelled) continue;
    lines.push_back({.UnitPriceCents = item.UnitPriceCents, .Quantity = item.Quantity});
  }
  const std::string at = stamp(now);
  const std::int64_t bill = withStep("create web bill", [&] {
    // Checked sums: a figure past the money limit fails here, never stored.
    const std::int64_t subtotal = bills::Subtotal(lines);
    const std::int64_t total = bills::Add(subtotal, w.DeliveryFeeCents);
    db::Stmt st = conn.Prepare(
        "INSERT INTO bills (establishment_id, table_id, status, people, service_bp, service_enabled, "
        "couvert_unit_cents, couvert_label, couvert_enabled, opened_at, opened_by, updated_at, closed_at, closed_by, "
        "close_reason, final_subtotal_cents, final_discount_cents, final_service_cents, final_couvert_cents, "
        "final_total_cents, final_paid_cents, final_tip_cents, final_delivery_cents) "
        "VALUES (?1, ?2, 'closed', 1, 0, 0, 0, '', 0, ?3, NULL, ?4, ?4, ?5, '', ?6, 0, 0, 0, ?7, 0, 0, ?8)");
    st->bind(1, w.EstablishmentID);
    st->bind(2, w.Order->TableID);
    st->bind(3, stamp(w.AcceptedAt.value_or(w.CreatedAt)));
    st->bind(4, at);
    st->bind(5, userID);
    st->bind(6, subtotal);
    st->bind(7, total);
    st->bind(8, w.DeliveryFeeCents);
    st->exec();
    return conn->getLastInsertRowid();
  });
  withStep("link web bill", [&] { return orderrows::setBill(conn, w.EstablishmentID, w.Order->ID, bill); });
  withStep("link web bill", [&] {
    db::Stmt st =
        conn.Prepare("UPDATE web_orders SET bill_id = ?, updated_at = ? WHERE establishment_id = ? AND id = ?");
    st->bind(1, bill);
    st->bind(2, at);
    st->bind(3, w.EstablishmentID);
    st->bind(4, w.ID);
    st->exec();
  });
  return bill;
}

// Sets the bill's paid and tip sums to those of its live payments, summed
// with the checked arithmetic (SQL's SUM would fail past int64 rather than at
// the money limit).
void webBillTotals(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID, Time now) {
  withStep("web bill totals", [&] {
    bills::Sum paid;
    bills::Sum tips;
    {
      db::Stmt st = conn.Prepare(
          "SELECT amount_cents, tip_cents FROM bill_payments "
          "WHERE establishment_id = ? AND bill_id = ? AND voided_at IS NULL");
      st->bind(1, establishmentID);
      st->bind(2, billID);
      while (st->executeStep()) {
        paid += st->getColumn(0).getInt64();
        tips += st->getColumn(1).getInt64();
      }
    }
    db::Stmt st = conn.Prepare(
        "UPDATE bills SET final_paid_cents = ?, final_tip_cents = ?, updated_at = ? "
        "WHERE establishment_id = ? AND id = ?");
    st->bind(1, paid.Cents());
    st->bind(2, tips.Cents());
    st->bind(3, stamp(now));
    st->bind(4, establishmentID);
    st->bind(5, billID);
    st->exec();
  });
}

}  // namespace

std::pair<store::WebOrder, BillPayment> WebOrderArea::AddWebOrderPayment(std::int64_t establishmentID,
                                                                         std::int64_t webOrderID,
                                                                         const BillPaymentInput& input,
                                                                         std::int64_t userID, Time now) {
  const store::BillPaymentInput in = billPaymentInput(input);
  std::int64_t paymentID = 0;
  store::WebOrder after = webWrite(establishmentID, webOrderID, [&](db::Conn& c, const store::WebOrder& w) {
    now = ctx_.WriteInstant(now);
    const std::string_view state = store::State(w);
    if (state == WebOrderReceived) throw WebOrderError(std::string(webordercode::NotAccepted));
    if (!payableState(state) || !w.Order) throw WebOrderError(std::string(webordercode::State));
    billActor(c, establishmentID, userID);
    // What is still due: the live kitchen items and the fee, less the live
    // payments; tips stay outside it. An amount equal to it is accepted.
    const std::int64_t balance = store::BalanceCents(w);
    if (in.AmountCents > balance) {
      throw WebOrderError(std::string(webordercode::OverBalance), "", std::max<std::int64_t>(balance, 0));
    }
    // The bill's paid and tip sums and the cash register's figures stay
    // within the money limit (BillError "too_large"), as on a table bill.
    store::BillView sums;
    sums.Totals.PaidCents = store::PaidCents(w);
    sums.Totals.TipCents = store::TipCents(w);
    billPaymentFits(c, establishmentID, sums, in, now);

    const std::int64_t bill = webBillEnsure(c, w, userID, now);
    paymentID = withStep("create web payment", [&] {
      db::Stmt st = c.Prepare(
          "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, tendered_cents, "
          "payer, txid, received_at, received_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      st->bind(1, bill);
      st->bind(2, establishmentID);
      st->bind(3, in.Method);
      st->bind(4, in.AmountCents);
      st->bind(5, in.TipCents);
      bindOptional(*st, 6, in.TenderedCents);
      st->bind(7, in.Payer);
      st->bind(8, in.TxID);
      st->bind(9, stamp(now));
      st->bind(10, userID);
      st->exec();
      return c->getLastInsertRowid();
    });
    webBillTotals(c, establishmentID, bill, now);
  });
  // The reloaded payment carries its change.
  auto it = std::find_if(after.Payments.begin(), after.Payments.end(),
                         [&](const store::BillPayment& p) { return p.ID == paymentID; });
  if (it == after.Payments.end()) throw NotFound();
  store::BillPayment payment = *it;
  return {std::move(after), std::move(payment)};
}

store::WebOrder WebOrderArea::VoidWebOrderPayment(std::int64_t establishmentID, std::int64_t webOrderID,
                                                  std::int64_t paymentID, std::string_view reason, std::int64_t userID,
                                                  Time now) {
  const std::string text = webReason(reason);
  return webWrite(establishmentID, webOrderID, [&](db::Conn& c, const store::WebOrder& w) {
    now = ctx_.WriteInstant(now);
    // A web order without a bill never had a payment.
    if (!w.BillID) throw NotFound();
    const std::int64_t bill = *w.BillID;
    billActor(c, establishmentID, userID);
    const bool voided = withStep("find web payment", [&] {
      db::Stmt st = c.Prepare(
          "SELECT voided_at IS NOT NULL FROM bill_payments WHERE establishment_id = ? AND bill_id = ? AND id = ?");
      st->bind(1, establishmentID);
      st->bind(2, bill);
      st->bind(3, paymentID);
      if (!st->executeStep()) throw NotFound();
      return st->getColumn(0).getInt() != 0;
    });
    if (voided) throw BillError(std::string(store::billcode::AlreadyVoided));
    withStep("void web payment", [&] {
      db::Stmt st = c.Prepare(
          "UPDATE bill_payments SET voided_at = ?, voided_by = ?, void_reason = ? "
          "WHERE establishment_id = ? AND bill_id = ? AND id = ? AND voided_at IS NULL");
      st->bind(1, stamp(now));
      st->bind(2, userID);
      st->bind(3, text);
      st->bind(4, establishmentID);
      st->bind(5, bill);
      st->bind(6, paymentID);
      st->exec();
    });
    webBillTotals(c, establishmentID, bill, now);
    // A cancelled web order's bill ends with its last live payment.
    if (store::State(w) == WebOrderCancelled) webCancelBill(c, establishmentID, bill, w.CloseNote, now);
  });
}

}  // namespace corvanel::store::sqlite
