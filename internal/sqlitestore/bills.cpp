// The write side of bills: opening (by staff, or by a table's order through
// the order-created hook), changes, discounts, payments and voids, closing,
// cancelling, expiry and the guest's payment preferences.
//
// Each operation checks its inputs before any database work, then runs in
// one write transaction and ends by loading the bill again inside it: the
// returned view carries the new totals and change sequence, and a write
// that would leave a bill whose totals cannot be worked out fails there and
// rolls back instead of committing.

#include "sqlitestore/bills.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <string>
#include <utility>

#include "bills/bills.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "sqlitestore/cash.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// Refuses an input under the Invalid code and names the field at fault. It does not return, so the
// code after a check can rely on the value having passed.
[[noreturn]] void invalidBill(const char* field) { throw BillError(std::string(store::billcode::Invalid), field); }

// The match is exact: another letter case or an empty method is refused.
bool paymentMethod(std::string_view m) {
  return m == "cash" || m == "pix" || m == "debit" || m == "credit" || m == "voucher" || m == "other";
}

// What a guest may ask for is a smaller set than what staff record: "card" stands in place of
// debit and credit, and an empty method is accepted as no preference.
bool requestedMethod(std::string_view m) { return m.empty() || m == "pix" || m == "card" || m == "cash"; }

// A write transaction on the writer (or a savepoint of the unit of work open
// on this thread), begun with `step` in front of a failure.
struct BillTx {
  // The writer is taken in the initialiser list and the transaction begins in the body, so that a
  // failing begin carries the step. Since tx is declared after conn, it is destroyed first, while
  // the connection is still held.
  explicit BillTx(Context& ctx, std::string_view step = "begin bill") : ctx(ctx), conn(ctx.Write()) {
    withStep(step, [&] { tx.emplace(conn); });
  }
  // The instant the operation stores: the caller's, never earlier than the
  // clock once the writer was held (Context::WriteInstant).
  Time At(Time given) const { return ctx.WriteInstant(given); }
  void Commit(std::string_view step) {
    withStep(step, [&] { tx->Commit(); });
  }
  db::Conn& c() { return conn; }

  Context& ctx;
  StoreConn conn;
  std::optional<WriteTx> tx;
};

// Runs one write statement with `step` in front of a failure; returns the
// number of rows it changed.
template <class Bind>
int write(db::Conn& conn, std::string_view step, const char* sql, Bind&& bind) {
  // Preparing, binding and running all happen inside the step, so a failure in any of them carries
  // it. An update that matches no row is not an error here, which is why callers establish
  // beforehand that the bill exists.
  return withStep(step, [&] {
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    return st->exec();
  });
}

}  // namespace

// ---- Shared functions ----

std::pair<std::string, bool> billText(std::string_view text, std::size_t max) { return storeText(text, max); }

// Builds a fresh input from the checked fields instead of changing the caller's. The first bad
// field ends the check, so a refusal names one field even when several are wrong.
store::BillPaymentInput billPaymentInput(const store::BillPaymentInput& in) {
  store::BillPaymentInput out;
  if (!paymentMethod(in.Method)) invalidBill("method");
  out.Method = in.Method;
  // A payment needs at least one cent, while a tip of 0 passes the check below.
  if (in.AmountCents < 1 || in.AmountCents > bills::MaxMoneyCents) invalidBill("amountCents");
  out.AmountCents = in.AmountCents;
  if (in.TipCents < 0 || in.TipCents > bills::MaxMoneyCents) invalidBill("tipCents");
  out.TipCents = in.TipCents;
  // The range is checked for every method, although only cash keeps the value: a pix payment with
  // -1 tendered is refused, one with 5000 passes and has the amount dropped.
  if (in.TenderedCents && (*in.TenderedCents < 0 || *in.TenderedCents > bills::MaxMoneyCents)) {
    invalidBill("tenderedCents");
  }
  // Only cash is handed over; a tendered amount of 0 means none was said.
  if (in.Method == "cash" && in.TenderedCents && *in.TenderedCents != 0) out.TenderedCents = in.TenderedCents;
  // tendered ≥ amount + tip, compared without forming the sum.
  if (out.TenderedCents &&
      (*out.TenderedCents < out.TipCents || *out.TenderedCents - out.TipCents < out.AmountCents)) {
    // With an amount of 1000 and a tip of 100, a tendered 1100 leaves 1000 after the tip and
    // passes; 1099 leaves 999 and is refused.
    invalidBill("tenderedCents");
  }
  auto [payer, payerOK] = billText(in.Payer, store::BillPayerMax);
  if (!payerOK) invalidBill("payer");
  out.Payer = std::move(payer);
  // Spaces around the id are trimmed before the length and character checks, while a space inside
  // it is refused. An empty id passes, because the loop has nothing to look at.
  const std::string_view txid = netutil::TrimSpace(in.TxID);
  if (txid.size() > store::BillTxIDMax) invalidBill("txid");
  // The ranges are spelled out so that only ASCII letters and digits count, whatever the locale.
  for (const char ch : txid) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) invalidBill("txid");
  }
  out.TxID = std::string(txid);
  return out;
}

// Checks that the bill's running sums and the cash side can still take this payment. The view must
// have been loaded before the payment is inserted, since its amount and tip are added to the
// view's totals here.
void billPaymentFits(db::Conn& conn, std::int64_t establishmentID, const store::BillView& bill,
                     const store::BillPaymentInput& in, Time at) {
  auto tooLarge = [](const char* field) { throw BillError(std::string(store::billcode::TooLarge), field); };
  bills::Sum paid(bill.Totals.PaidCents);
  paid += in.AmountCents;
  if (paid.Over()) tooLarge("amountCents");
  bills::Sum tips(bill.Totals.TipCents);
  tips += in.TipCents;
  if (tips.Over()) tooLarge("tipCents");
  const CashPaymentJoin cash = cashPaymentJoin(conn, establishmentID, at);
  // Tried first without the tip and then with it, so the refusal names the field that goes over:
  // an amount that fits alone but not with its tip is reported as tipCents.
  if (!cash.Fits(in.Method, in.AmountCents, 0)) tooLarge("amountCents");
  if (!cash.Fits(in.Method, in.AmountCents, in.TipCents)) tooLarge("tipCents");
}

// Steps an already bound statement to its end and collects its first column. CloseBill uses it for
// a SELECT and also for an UPDATE with RETURNING, where the stepping is what performs the update.
std::vector<std::int64_t> billIDs(SQLite::Statement& st) {
  std::vector<std::int64_t> ids;
  while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
  return ids;
}

// Returns the bill's table, which CloseBill needs to find the calls to complete. A bill of another
// establishment gives NotFound just like a missing one, while a finished bill gives NotOpen. Call
// it inside the write transaction, so that the status it saw still holds when the caller writes.
std::int64_t billRequireOpen(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID) {
  auto [status, table] = withStep("find bill", [&] {
    db::Stmt st = conn.Prepare("SELECT status, table_id FROM bills WHERE establishment_id = ? AND id = ?");
    st->bind(1, establishmentID);
    st->bind(2, billID);
    if (!st->executeStep()) throw NotFound();
    return std::make_pair(st->getColumn(0).getString(), st->getColumn(1).getInt64());
  });
  if (status != store::BillOpen) throw BillError(std::string(store::billcode::NotOpen));
  return table;
}

// The user must belong to the establishment, be active and not be deleted. Otherwise this throws
// NotFound, the same error as for a missing bill.
void billActor(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID) {
  withStep("bill actor", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT 1 FROM users WHERE establishment_id = ? AND id = ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, userID);
    if (!st->executeStep()) throw NotFound();
  });
}

// updated_at is the time ExpireBills measures from, so a touch also restarts the bill's expiry
// period. Payments need it because they are written to bill_payments and leave the bill's own row
// as it was.
void billTouch(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID, Time now) {
  write(conn, "touch bill", "UPDATE bills SET updated_at = ? WHERE establishment_id = ? AND id = ?",
        [&](SQLite::Statement& st) {
          st.bind(1, stamp(now));
          st.bind(2, establishmentID);
          st.bind(3, billID);
        });
}

// Closing, cancelling and expiry all end a bill here, which copies the totals of the given view
// into the final_ columns. The view therefore decides what is kept: load it in the same
// transaction, after any change that should count. An empty closedBy means no user ended the bill,
// as in expiry.
void billFinish(db::Conn& conn, const store::BillView& view, std::string_view status, std::string_view reason,
                std::optional<std::int64_t> closedBy, Time now) {
  db::Stmt st = withStep("finish bill", [&] {
    return conn.Prepare(
        "UPDATE bills SET status = ?1, closed_at = ?2, closed_by = ?3, close_reason = ?4, updated_at = ?2, "
        "final_subtotal_cents = ?5, final_discount_cents = ?6, final_service_cents = ?7, final_couvert_cents = ?8, "
        "final_total_cents = ?9, final_paid_cents = ?10, final_tip_cents = ?11 "
        "WHERE establishment_id = ?12 AND id = ?13 AND status = 'open'");
  });
  const std::string when = stamp(now);
  st->bind(1, std::string(status));
  // Parameter 2 fills both closed_at and updated_at, so the two are equal on a finished bill.
  st->bind(2, when);
  bindOptional(*st, 3, closedBy);
  st->bind(4, std::string(reason));
  const store::BillTotals& t = view.Totals;
  st->bind(5, t.SubtotalCents);
  st->bind(6, t.DiscountCents);
  st->bind(7, t.ServiceCents);
  st->bind(8, t.CouvertCents);
  st->bind(9, t.TotalCents);
  st->bind(10, t.PaidCents);
  st->bind(11, t.TipCents);
  st->bind(12, view.EstablishmentID);
  st->bind(13, view.ID);
  // The WHERE clause asks for status 'open' again, so a bill that is already finished matches no
  // row and its final figures are not overwritten.
  affected(*st);
}

// Finds the table's open bill or creates one, then attaches the table's orders to it. People,
// opener and settings count only for a new bill; an existing one keeps its own. It begins no
// transaction itself, so that OpenBill and the order hook can each run it inside theirs.
billEnsured billEnsure(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID, int people,
                       std::optional<std::int64_t> openedBy, const store::BillSettings& settings, Time now) {
  std::int64_t billID = billOpenID(conn, establishmentID, tableID);
  // billOpenID gives 0 when the table has no open bill.
  const bool created = billID == 0;
  const std::string when = stamp(now);
  if (created) {
    // The switch is tested only when a bill would be created, so bills already open keep taking
    // orders after it is turned off. Nothing has been written at this point, which lets
    // billLinkOrder catch the refusal and carry on.
    if (!settings.BillsEnabled) throw BillError(std::string(store::billcode::BillsDisabled));
    write(conn, "create bill",
          "INSERT INTO bills (establishment_id, table_id, people, service_bp, service_enabled, couvert_unit_cents, "
          "couvert_label, couvert_enabled, opened_at, opened_by, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?9)",
          [&](SQLite::Statement& st) {
            st.bind(1, establishmentID);
            st.bind(2, tableID);
            st.bind(3, people);
            // The rates, the couvert price and its label are copied into the bill's row, so the
            // bill holds the values that applied when it was opened.
            st.bind(4, settings.ServicePercentBP);
            // The default alone is not enough: with a rate of 0 the service charge starts switched
            // off. The couvert follows the same rule with its price.
            st.bind(5, settings.ServiceDefaultOn && settings.ServicePercentBP > 0 ? 1 : 0);
            st.bind(6, settings.CouvertCents);
            st.bind(7, settings.CouvertLabel);
            st.bind(8, settings.CouvertDefaultOn && settings.CouvertCents > 0 ? 1 : 0);
            st.bind(9, when);
            bindOptional(st, 10, openedBy);
          });
    // Read straight after the INSERT, because another insert on this connection would replace the
    // value.
    billID = conn->getLastInsertRowid();
  }
  const int adopted = withStep("adopt bill orders",
                              [&] { return orderrows::adoptTableOrders(conn, establishmentID, tableID, billID); });
  // A new bill already has this time from its INSERT. An existing one is touched only when it
  // gained orders, so opening it again with nothing to adopt does not put off its expiry.
  if (!created && adopted > 0) billTouch(conn, establishmentID, billID, now);
  return {.ID = billID, .Created = created, .Linked = adopted};
}

// Runs on the connection it is handed and begins no transaction, so an exception from here reaches
// the code that is creating the order.
void billLinkOrder(db::Conn& conn, OrderDraft& draft) {
  // An accepted web order's bill is the web-order store's business.
  if (draft.Context && draft.Context->WebAccept) return;
  // Normalised on a copy, which leaves the draft's settings as they were.
  store::BillSettings settings = draft.Settings;
  store::NormalizeBillSettings(settings);
  std::int64_t billID = 0;
  try {
    // A bill opened by an order starts with one person and no opener; UpdateBill can change the
    // number of people later.
    billID = billEnsure(conn, draft.Establishment, draft.Table, 1, std::nullopt, settings, draft.Now).ID;
  } catch (const BillError& e) {
    if (e.Code == store::billcode::BillsDisabled) return;  // the order goes without a bill
    // Only the disabled case is absorbed; another bill refusal must not let the order pass as if
    // it had been linked.
    throw;
  }
  // Each order stays within the money limit, but several together could
  // pass it and leave a bill that can no longer be shown, paid or closed:
  // refuse the order that would.
  try {
    (void)billSummary(conn, draft.Establishment, billID);
  } catch (const BillTotalsError&) {
    // The caller is placing an order, so the bill's failure is turned into an order refusal.
    throw OrderError(std::string(store::ordercode::Invalid));
  }
}

void registerBillOrderHooks(OrderHookSubscription& hooks) { hooks.AddOrderCreated(billLinkOrder); }

void BillArea::JoinOrderEvents(int phase) {
  OrderHookSubscription hooks = ctx_.OrderHooks().Subscribe("bills", phase);
  registerBillOrderHooks(hooks);
}

// ---- Operations ----

store::OpenedBill BillArea::OpenBill(std::int64_t establishmentID, std::int64_t tableID, int people,
                                     std::optional<std::int64_t> userID, Time now) {
  if (people < 1 || people > store::BillMaxPeople) invalidBill("people");
  BillTx tx(ctx_);
  // From here on only this instant is used. A caller that waited for the writer could otherwise
  // store a time earlier than that of a write which finished before its own.
  now = tx.At(now);
  db::Conn& c = tx.c();
  // Staff name the table themselves, so it must exist in the establishment, be active and not be
  // deleted. The order hook does no such check and uses the draft's table.
  withStep("bill table", [&] {
    db::Stmt st = c.Prepare(
        "SELECT 1 FROM tables WHERE establishment_id = ? AND id = ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, tableID);
    if (!st->executeStep()) throw NotFound();
  });
  const store::BillSettings settings = billSettings(c, establishmentID);
  if (userID) billActor(c, establishmentID, *userID);
  // Opening a table that already has a bill is not an error: that bill comes back with Created
  // false, and the people passed here are ignored.
  const billEnsured ensured = billEnsure(c, establishmentID, tableID, people, userID, settings, now);
  store::BillView view = billLoad(c, establishmentID, ensured.ID);
  tx.Commit("commit bill");
  return {.Bill = std::move(view), .Created = ensured.Created, .Linked = ensured.Linked};
}

store::BillView BillArea::UpdateBill(std::int64_t establishmentID, std::int64_t billID, const store::BillPatch& patch,
                                     Time now) {
  if (patch.People && (*patch.People < 1 || *patch.People > store::BillMaxPeople)) invalidBill("people");
  BillTx tx(ctx_);
  now = tx.At(now);
  db::Conn& c = tx.c();
  billRequireOpen(c, establishmentID, billID);
  // An empty patch writes nothing and leaves updated_at alone, so it does not postpone expiry; the
  // bill must still be open, and its view is returned.
  if (patch.People || patch.ServiceEnabled || patch.CouvertEnabled) {
    write(c, "change bill",
          "UPDATE bills SET people = COALESCE(?1, people), service_enabled = COALESCE(?2, service_enabled), "
          "couvert_enabled = COALESCE(?3, couvert_enabled), updated_at = ?4 WHERE establishment_id = ?5 AND id = ?6",
          [&](SQLite::Statement& st) {
            if (patch.People) {
              st.bind(1, *patch.People);
            } else {
              // Binding without a value gives NULL, and COALESCE then keeps the column. A patch
              // with only People = 4 changes that number and leaves both switches as they are.
              st.bind(1);
            }
            if (patch.ServiceEnabled) {
              // Switching off binds 0, not NULL, which keeps "turn it off" apart from "not
              // mentioned".
              st.bind(2, *patch.ServiceEnabled ? 1 : 0);
            } else {
              st.bind(2);
            }
            if (patch.CouvertEnabled) {
              st.bind(3, *patch.CouvertEnabled ? 1 : 0);
            } else {
              st.bind(3);
            }
            st.bind(4, stamp(now));
            st.bind(5, establishmentID);
            st.bind(6, billID);
          });
  }
  store::BillView view = billLoad(c, establishmentID, billID);
  tx.Commit("commit bill");
  return view;
}

store::BillView BillArea::SetBillDiscount(std::int64_t establishmentID, std::int64_t billID,
                                          std::int64_t discountCents, std::string_view reason, std::int64_t userID,
                                          Time now) {
  if (discountCents < 0 || discountCents > bills::MaxMoneyCents) invalidBill("discountCents");
  // Named variables, not a structured binding: lambdas below capture them.
  auto checked = billText(reason, store::BillReasonMax);
  std::string& text = checked.first;
  // A reason is required only for a discount above 0, but one that billText rejects is refused
  // even when the discount is being cleared.
  if (!checked.second || (discountCents > 0 && text.empty())) invalidBill("reason");
  BillTx tx(ctx_);
  now = tx.At(now);
  db::Conn& c = tx.c();
  billRequireOpen(c, establishmentID, billID);
  billActor(c, establishmentID, userID);
  // A discount of 0 clears the discount with its reason and author.
  if (discountCents == 0) text.clear();
  // The amount replaces the earlier discount and is not added to it: 500 followed by 300 leaves
  // 300.
  write(c, "discount bill",
        "UPDATE bills SET discount_cents = ?, discount_reason = ?, discount_by = ?, updated_at = ? "
        "WHERE establishment_id = ? AND id = ?",
        [&](SQLite::Statement& st) {
          st.bind(1, discountCents);
          st.bind(2, text);
          bindOptional(st, 3, discountCents > 0 ? std::optional<std::int64_t>(userID) : std::nullopt);
          st.bind(4, stamp(now));
          st.bind(5, establishmentID);
          st.bind(6, billID);
        });
  store::BillView view = billLoad(c, establishmentID, billID);
  tx.Commit("commit bill");
  return view;
}

std::pair<store::BillView, store::BillPayment> BillArea::AddBillPayment(std::int64_t establishmentID,
                                                                        std::int64_t billID,
                                                                        const store::BillPaymentInput& input,
                                                                        std::int64_t userID, Time now) {
  // From here on only the checked copy is used, so what is compared with the balance is also what
  // gets stored.
  const store::BillPaymentInput in = billPaymentInput(input);
  BillTx tx(ctx_);
  now = tx.At(now);
  db::Conn& c = tx.c();
  billRequireOpen(c, establishmentID, billID);
  billActor(c, establishmentID, userID);
  {
    const store::BillView before = billLoad(c, establishmentID, billID);
    // An amount equal to the balance is accepted; the tip is outside it.
    if (before.Totals.BalanceCents < in.AmountCents) {
      // The refusal carries the balance so the caller can show what is still due: with 3000 open,
      // an amount of 3001 is refused with 3000, while 3000 plus any accepted tip gets past this
      // check.
      throw BillError(std::string(store::billcode::OverBalance), "", before.Totals.BalanceCents);
    }
    billPaymentFits(c, establishmentID, before, in, now);
  }
  write(c, "create bill payment",
        "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, tendered_cents, "
        "payer, txid, received_at, received_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        [&](SQLite::Statement& st) {
          st.bind(1, billID);
          st.bind(2, establishmentID);
          st.bind(3, in.Method);
          st.bind(4, in.AmountCents);
          st.bind(5, in.TipCents);
          bindOptional(st, 6, in.TenderedCents);
          st.bind(7, in.Payer);
          st.bind(8, in.TxID);
          st.bind(9, stamp(now));
          st.bind(10, userID);
        });
  // Taken right after the INSERT, to find this payment again among those of the reloaded view.
  const std::int64_t paymentID = c->getLastInsertRowid();
  billTouch(c, establishmentID, billID, now);
  store::BillView view = billLoad(c, establishmentID, billID);
  // The returned payment comes from the reloaded bill, so the caller gets it as it was stored and
  // not as it was sent.
  auto it = std::find_if(view.Payments.begin(), view.Payments.end(),
                         [&](const store::BillPayment& p) { return p.ID == paymentID; });
  // This comes before the commit, so a payment missing from the view is rolled back rather than
  // kept unseen.
  if (it == view.Payments.end()) throw NotFound();
  // Copied out because the iterator points into the view, which is moved into the result below.
  store::BillPayment payment = *it;
  tx.Commit("commit bill payment");
  return {std::move(view), std::move(payment)};
}

store::BillView BillArea::VoidBillPayment(std::int64_t establishmentID, std::int64_t billID, std::int64_t paymentID,
                                          std::string_view reason, std::int64_t userID, Time now) {
  const auto checked = billText(reason, store::BillReasonMax);  // captured below: no structured binding
  const std::string& text = checked.first;
  if (!checked.second || text.empty()) invalidBill("reason");
  BillTx tx(ctx_);
  now = tx.At(now);
  db::Conn& c = tx.c();
  billRequireOpen(c, establishmentID, billID);
  billActor(c, establishmentID, userID);
  // Reading the state first tells a missing payment from one already voided; the UPDATE alone
  // would change no row in both cases. The bill is part of the search, so a payment of another
  // bill is not found.
  const bool voided = withStep("find bill payment", [&] {
    db::Stmt st = c.Prepare(
        "SELECT voided_at IS NOT NULL FROM bill_payments WHERE establishment_id = ? AND bill_id = ? AND id = ?");
    st->bind(1, establishmentID);
    st->bind(2, billID);
    st->bind(3, paymentID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt() != 0;
  });
  if (voided) throw BillError(std::string(store::billcode::AlreadyVoided));
  // The row stays, marked with time, user and reason. CancelBill counts only payments without
  // voided_at, so voiding the last live one makes the bill cancellable.
  write(c, "void bill payment",
        "UPDATE bill_payments SET voided_at = ?, voided_by = ?, void_reason = ? "
        "WHERE establishment_id = ? AND bill_id = ? AND id = ? AND voided_at IS NULL",
        [&](SQLite::Statement& st) {
          st.bind(1, stamp(now));
          st.bind(2, userID);
          st.bind(3, text);
          st.bind(4, establishmentID);
          st.bind(5, billID);
          st.bind(6, paymentID);
        });
  billTouch(c, establishmentID, billID, now);
  store::BillView view = billLoad(c, establishmentID, billID);
  tx.Commit("commit bill payment");
  return view;
}

store::BillClosure BillArea::CloseBill(std::int64_t establishmentID, std::int64_t billID, std::int64_t userID,
                                       Time now) {
  store::BillClosure closure;
  // Declared outside the transaction's block because the calls are read only after it has
  // committed and given back the writer.
  std::vector<std::pair<std::int64_t, std::int64_t>> completed;  // (establishment, call)
  {
    BillTx tx(ctx_);
    now = tx.At(now);
    db::Conn& c = tx.c();
    const std::int64_t tableID = billRequireOpen(c, establishmentID, billID);
    billActor(c, establishmentID, userID);
    const store::BillView view = billLoad(c, establishmentID, billID);
    // The balance must be exactly 0, so a negative one blocks closing as well as an unpaid rest.
    if (view.Totals.BalanceCents != 0) {
      throw BillError(std::string(store::billcode::Balance), "", view.Totals.BalanceCents);
    }
    // The ids are gathered before any order is closed, so the query is finished when closeOrder
    // starts changing the rows it selected from. Only 'ready' orders are delivered here; this loop
    // leaves other states alone.
    const std::vector<std::int64_t> ready = withStep("list ready orders", [&] {
      db::Stmt st = c.Prepare(
          "SELECT id FROM orders WHERE establishment_id = ? AND bill_id = ? AND status = 'ready' ORDER BY id");
      st->bind(1, establishmentID);
      st->bind(2, billID);
      return billIDs(*st);
    });
    const std::string when = stamp(now);
    const OrderHookRegistry& hooks = ctx_.OrderHooks();
    for (const std::int64_t orderID : ready) {
      // Closing runs with the order hooks and inside this transaction, so an exception for one
      // order undoes the orders before it and leaves the bill open.
      orderrows::closeOrder(c, hooks, store::OrderContext{},
                            {.Kind = orderrows::CloseKind::Bill,
                             .Establishment = establishmentID,
                             .Order = orderID,
                             .Status = store::OrderDelivered,
                             .Reason = "bill_closed",
                             .ClosedBy = userID,
                             .Now = now});
      closure.Orders.push_back(loadOrder(c, establishmentID, orderID));
    }
    // Stores the totals of the very view whose balance was found to be 0 above.
    billFinish(c, view, store::BillClosed, "", userID, now);
    std::vector<std::int64_t> calls = withStep("complete bill calls", [&] {
      db::Stmt st = c.Prepare(
          "UPDATE calls SET status = 'done', completed_at = ?1, completed_by = ?2 "
          "WHERE establishment_id = ?3 AND table_id = ?4 AND type = 'bill' "
          "AND status IN ('pending', 'acknowledged') RETURNING id");
      st->bind(1, when);
      st->bind(2, userID);
      st->bind(3, establishmentID);
      st->bind(4, tableID);
      return billIDs(*st);
    });
    // SQLite does not promise an order for rows from RETURNING, so sorting gives the caller a
    // stable one.
    std::sort(calls.begin(), calls.end());
    for (const std::int64_t id : calls) completed.emplace_back(establishmentID, id);
    closure.Bill = billLoad(c, establishmentID, billID);
    tx.Commit("commit bill");
  }
  // The bill is closed: a failure to read the calls must not report the
  // closure as failed (a retry would only find the bill no longer open).
  try {
    // On failure Calls is not filled, but the closed bill and its orders are still returned.
    closure.Calls = calls_.ClosedViews(completed);
  } catch (const std::exception& e) {
    logging::Error("Falha ao carregar os chamados da conta fechada", {{"bill_id", billID}, {"error", e.what()}});
  }
  return closure;
}

store::BillView BillArea::CancelBill(std::int64_t establishmentID, std::int64_t billID, std::string_view reason,
                                     std::int64_t userID, Time now) {
  const auto checked = billText(reason, store::BillReasonMax);  // captured below: no structured binding
  const std::string& text = checked.first;
  if (!checked.second || text.empty()) invalidBill("reason");
  BillTx tx(ctx_);
  now = tx.At(now);
  db::Conn& c = tx.c();
  billRequireOpen(c, establishmentID, billID);
  billActor(c, establishmentID, userID);
  std::int64_t live = 0;
  try {
    db::Stmt st = c.Prepare(
        "SELECT COUNT(*) FROM bill_payments WHERE establishment_id = ? AND bill_id = ? AND voided_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, billID);
    // COUNT gives one row even when nothing matches, so the result of the step needs no check.
    st->executeStep();
    live = st->getColumn(0).getInt64();
  } catch (...) {
    passError();
  }
  // Voided payments do not count, so a bill whose payments were all voided can be cancelled.
  if (live > 0) throw BillError(std::string(store::billcode::HasPayments));
  // Must come before the billLoad below: the totals that billFinish keeps are then those of the
  // bill after its orders were released.
  withStep("release bill orders", [&] { return orderrows::releaseBillOrders(c, establishmentID, billID); });
  billFinish(c, billLoad(c, establishmentID, billID), store::BillCancelled, text, userID, now);
  store::BillView view = billLoad(c, establishmentID, billID);
  tx.Commit("commit bill");
  return view;
}

std::vector<store::BillView> BillArea::ExpireBills(Time now) {
  BillTx tx(ctx_);
  now = tx.At(now);
  db::Conn& c = tx.c();
  // The expiry hours come from each establishment's document: its
  // bill_expire_hours taken as an integer when at least 1 (at most 720),
  // else 12.
  const std::vector<std::pair<std::int64_t, std::int64_t>> due = withStep("list expired bills", [&] {
    // The times are compared as text, which works because the format has a fixed width. At 12:00
    // with 12 hours, a bill last updated before 00:00 is due and one updated at exactly 00:00 is
    // not. A setting of 1000 counts as 720, and one of 0 or a missing one as 12.
    db::Stmt st = c.Prepare(
        "SELECT b.establishment_id, b.id FROM bills b JOIN establishments e ON e.id = b.establishment_id "
        "WHERE b.status = 'open' AND b.updated_at < strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '-' || "
        "(CASE WHEN json_valid(e.settings_json) "
        "AND CAST(json_extract(e.settings_json, '$.bill_expire_hours') AS INTEGER) >= 1 "
        "THEN MIN(CAST(json_extract(e.settings_json, '$.bill_expire_hours') AS INTEGER), 720) ELSE 12 END) "
        "|| ' hours') ORDER BY b.id");
    st->bind(1, stamp(now));
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    while (st->executeStep()) rows.emplace_back(st->getColumn(0).getInt64(), st->getColumn(1).getInt64());
    // The whole list is read before the first bill changes, since expiring a bill alters the
    // status this query filters on.
    return rows;
  });
  std::vector<store::BillView> expired;
  for (const auto& [establishmentID, billID] : due) {
    // Each bill expires on its own: one that cannot be read or written is
    // rolled back, logged and left open, and the sweep goes on.
    withStep("begin bill expiry", [&] { c.Exec("SAVEPOINT bill_expire"); });
    try {
      // There is no balance check: an unpaid bill expires too, with its totals kept and no user as
      // closer.
      billFinish(c, billLoad(c, establishmentID, billID), store::BillExpired, "", std::nullopt, now);
      // Loaded before the savepoint is released, so a bill that cannot be read after the change is
      // still undone.
      store::BillView view = billLoad(c, establishmentID, billID);
      withStep("end bill expiry", [&] { c.Exec("RELEASE bill_expire"); });
      expired.push_back(std::move(view));
    } catch (const std::exception& e) {
      // ROLLBACK TO undoes the changes but keeps the savepoint open, so it takes the RELEASE to
      // remove it; without that, the next bill's savepoint would nest inside this one.
      withStep("undo bill expiry", [&] { c.Exec("ROLLBACK TO bill_expire; RELEASE bill_expire"); });
      logging::Error("Falha ao expirar contas",
                     {{"bill_id", billID}, {"establishment_id", establishmentID}, {"error", e.what()}});
    }
  }
  // The savepoints only become lasting with this commit; if it fails, none of the bills has
  // expired and no list is returned.
  tx.Commit("commit expired bills");
  return expired;
}

store::BillView BillArea::SetBillPreferences(std::int64_t establishmentID, std::int64_t tableID,
                                             std::string_view method, int split, Time now) {
  // An empty method and a split of 0 are both accepted.
  if (!requestedMethod(method)) invalidBill("method");
  if (split < 0 || split > store::BillMaxSplit) invalidBill("split");
  BillTx tx(ctx_);
  now = tx.At(now);
  db::Conn& c = tx.c();
  const std::int64_t billID = billOpenID(c, establishmentID, tableID);
  // Stating a preference does not open a bill, unlike placing an order.
  if (billID == 0) throw BillError(std::string(store::billcode::NoBill));
  // Both values are replaced together, so passing only a method sets the split back to 0. The new
  // updated_at makes this count as activity for the expiry.
  write(c, "bill preferences",
        "UPDATE bills SET requested_method = ?, requested_split = ?, updated_at = ? "
        "WHERE establishment_id = ? AND id = ?",
        [&](SQLite::Statement& st) {
          st.bind(1, std::string(method));
          st.bind(2, split);
          st.bind(3, stamp(now));
          st.bind(4, establishmentID);
          st.bind(5, billID);
        });
  store::BillView view = billLoad(c, establishmentID, billID);
  tx.Commit("commit bill");
  return view;
}

}  // namespace corvanel::store::sqlite
