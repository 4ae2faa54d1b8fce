#pragma once
// The SQLite area of bills (bills_read.cpp: views and lists; bills.cpp:
// opening, changes, payments, closing, cancelling, expiry and the order's
// bill link) and the bill functions that the table moves (floor_moves.cpp)
// and other stores share. Functions that take a connection work inside the
// transaction the caller holds on it. Used by the package's .cpp files and by
// whoever builds areas.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/context.h"
#include "store/bills.h"
#include "store/settings_sections_ops.h"

namespace SQLite {
class Statement;
}

namespace corvanel::store::sqlite {

struct OrderDraft;  // order_hooks.h

class BillArea : protected Area, public store::BillStore {
 public:
  // The completed bill calls of a closure are read through `calls`.
  BillArea(Context& ctx, CallArea& calls) : Area(ctx), calls_(calls) {}

  void JoinOrderEvents(int phase) override;

  // BillStore (reads in bills_read.cpp, writes in bills.cpp)
  std::pair<store::BillView, store::BillPayment> AddBillPayment(std::int64_t establishmentID, std::int64_t billID,
                                                                const store::BillPaymentInput& input,
                                                                std::int64_t userID, Time now) override;
  store::BillView Bill(std::int64_t establishmentID, std::int64_t billID) override;
  std::vector<store::BillSummary> Bills(std::int64_t establishmentID, std::string_view status, int limit) override;
  store::BillView CancelBill(std::int64_t establishmentID, std::int64_t billID, std::string_view reason,
                             std::int64_t userID, Time now) override;
  store::BillClosure CloseBill(std::int64_t establishmentID, std::int64_t billID, std::int64_t userID,
                               Time now) override;
  std::vector<store::BillView> ExpireBills(Time now) override;
  store::OpenedBill OpenBill(std::int64_t establishmentID, std::int64_t tableID, int people,
                             std::optional<std::int64_t> userID, Time now) override;
  store::BillView SetBillDiscount(std::int64_t establishmentID, std::int64_t billID, std::int64_t discountCents,
                                  std::string_view reason, std::int64_t userID, Time now) override;
  store::BillView SetBillPreferences(std::int64_t establishmentID, std::int64_t tableID, std::string_view method,
                                     int split, Time now) override;
  std::optional<store::BillView> TableBill(std::int64_t establishmentID, std::int64_t tableID) override;
  store::BillView UpdateBill(std::int64_t establishmentID, std::int64_t billID, const store::BillPatch& patch,
                             Time now) override;
  store::BillView VoidBillPayment(std::int64_t establishmentID, std::int64_t billID, std::int64_t paymentID,
                                  std::string_view reason, std::int64_t userID, Time now) override;

 private:
  CallArea& calls_;
};

// ---- Reading (bills_read.cpp) ----

// A bill whose totals cannot be worked out from its stored amounts (a
// negative amount, or a sum past the money limit); its text names the bill
// (and the item) and the cause.
class BillTotalsError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The label of bill b at table t: the table's label, or for the technical
// web-order table the channel's word, " #" and the daily number of the bill's
// first order ("Retirada #12"), "Pedido pela web" without an order.
#define BILL_TABLE_LABEL                                                                           \
  "CASE WHEN t.kind = 'web' THEN COALESCE((SELECT CASE fo.channel WHEN 'pickup' THEN 'Retirada' "  \
  "WHEN 'delivery' THEN 'Entrega' ELSE 'Balcão' END || ' #' || fo.daily_number FROM orders fo "   \
  "WHERE fo.bill_id = b.id AND fo.establishment_id = b.establishment_id ORDER BY fo.id LIMIT 1), " \
  "'Pedido pela web') ELSE t.label END"

// The bill columns in the order billScan reads them (30 columns: the row
// joined with its table, the label worked out for the technical web-order
// table, then the seven frozen totals); followed by further columns, if any,
// and a clause on b (bills) and t (tables).
#define BILL_COLUMNS                                                                                                \
  "SELECT b.id, b.establishment_id, b.table_id, " BILL_TABLE_LABEL                                                  \
  ", "                                                                                                              \
  "t.sector_id, b.status, b.people, b.service_bp, b.service_enabled, b.couvert_unit_cents, b.couvert_label, "       \
  "b.couvert_enabled, b.discount_cents, b.discount_reason, b.requested_method, b.requested_split, b.opened_at, "    \
  "b.opened_by, b.updated_at, b.closed_at, b.closed_by, b.close_reason, b.change_seq, b.final_subtotal_cents, "     \
  "b.final_discount_cents, b.final_service_cents, b.final_couvert_cents, b.final_total_cents, b.final_paid_cents, " \
  "b.final_tip_cents"
#define BILL_FROM "FROM bills b JOIN tables t ON t.id = b.table_id AND t.establishment_id = b.establishment_id "
inline constexpr int BillColumnCount = 30;

// Fills `bill` from the current row of `st`, whose first columns are
// BILL_COLUMNS; returns the frozen totals when the bill has left "open" and
// carries them, else nothing. A stored instant that does not read fails with
// "parse bill time".
std::optional<store::BillTotals> billScan(SQLite::Statement& st, store::Bill& bill);

// The totals of `bill` from its live subtotal, paid amount and tips
// (bills::Compute). An amount that cannot be worked out is BillTotalsError
// "totais da conta <id>: <cause>".
store::BillTotals billTotals(std::int64_t subtotalCents, std::int64_t paidCents, std::int64_t tipCents,
                             const store::Bill& bill);

// The live rows of a bill that its totals are worked out from: the lines of
// its items that are not cancelled on orders that are not cancelled, and the
// amounts and tips of its payments not voided. Summed in C++ with the bill
// arithmetic (billLiveTotals), never with SQL's SUM, which fails the whole
// statement with "integer overflow" past int64.
struct billLive {
  std::vector<bills::Line> lines;
  std::vector<std::int64_t> amounts;
  std::vector<std::int64_t> tips;
};

// The live rows of the establishment's open bills (no `billID`), or of the
// one bill, by bill id; a bill without items or payments has no entry.
std::map<std::int64_t, billLive> billLiveRows(db::Conn& conn, std::int64_t establishmentID,
                                             std::optional<std::int64_t> billID);

// The totals of `bill` from its live rows (bills::Subtotal, bills::Add,
// billTotals): BillTotalsError "totais da conta <id>: <cause>" when they
// cannot be worked out.
store::BillTotals billLiveTotals(const billLive& live, const store::Bill& bill);

// Every payment (voided ones included) of the establishment's bills among
// `billIDs`, by bill, each bill's in receipt order (time, then id); a bill
// without payments, or not the establishment's, has no entry. One statement
// whatever the number of bills.
std::map<std::int64_t, std::vector<store::BillPayment>> billPayments(db::Conn& conn, std::int64_t establishmentID,
                                                                     const std::vector<std::int64_t>& billIDs);

// The bill view of the establishment, in four queries (row, items, options,
// payments). NotFound ("find bill") when there is none; corrupt amounts fail
// the whole load with BillTotalsError, the bill (and item) named.
store::BillView billLoad(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID);

// The summary of one bill without items or payments, its subtotal the
// running one (billRunningSubtotal): what order creation checks a bill with.
// Runs on the writer. NotFound ("find bill") when there is none;
// BillTotalsError as billLoad.
store::BillSummary billSummary(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID);

// The open bill's subtotal as bills.live_subtotal_cents keeps it (the
// triggers of its lines and orders move it with every write). While it is
// unknown, the sum of the bill's live lines, written back for the next
// reader; bills::AmountTooLarge when that sum passes the money limit.
// Runs on the writer. NotFound ("bill running subtotal") when there is no
// such bill.
std::int64_t billRunningSubtotal(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID);

// The id of the table's open bill, 0 when it has none.
std::int64_t billOpenID(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID);

// The establishment's bill settings: the stored document over the bill
// section's defaults (a document that does not read gives the defaults),
// normalised. NotFound ("bill settings") for an unknown establishment.
store::BillSettings billSettings(db::Conn& conn, std::int64_t establishmentID);

// A stored instant of a nullable column: nothing stays nothing.
std::optional<Time> billTime(const std::optional<std::string>& text);

// ---- Writing (bills.cpp) ----

// The table's open bill, or a new one from `settings` when bills are enabled
// (else BillError "bills_disabled"); then the table's open orders without a
// bill join it, which touches an existing bill.
struct billEnsured {
  std::int64_t ID = 0;   // the bill
  bool Created = false;  // opened by this call
  int Linked = 0;        // orders that joined it
};
billEnsured billEnsure(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID, int people,
                       std::optional<std::int64_t> openedBy, const store::BillSettings& settings, Time now);

// The table of the establishment's bill; NotFound ("find bill") without it,
// BillError "not_open" when it is no longer open.
std::int64_t billRequireOpen(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID);

// NotFound ("bill actor") unless the user is an active, not archived account
// of the establishment.
void billActor(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID);

// Sets the bill's updated_at to `now`.
void billTouch(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID, Time now);

// Ends the open bill of `view` with `status` and `reason`, freezing the
// view's totals. NotFound when the bill is no longer open.
void billFinish(db::Conn& conn, const store::BillView& view, std::string_view status, std::string_view reason,
                std::optional<std::int64_t> closedBy, Time now);

// The text without surrounding white space, and whether it may be stored:
// at most `max` code points and no control character (U+0000–U+001F,
// U+007F–U+009F). The trimmed text may be empty.
std::pair<std::string, bool> billText(std::string_view text, std::size_t max);

// The payment as it is stored: checked field by field (BillError "invalid"
// with the first field at fault), the tendered amount kept only for cash
// and when not 0, payer and reference trimmed.
store::BillPaymentInput billPaymentInput(const store::BillPaymentInput& input);

// Refuses a payment (normalised by billPaymentInput) of the open bill
// `bill`, received at `at`, that would take a total it joins past the money
// limit: the bill's paid or tip sum, or a cash register figure
// (cashPaymentJoin). BillError "too_large" with field "amountCents" when the
// amount alone does it, else "tipCents".
void billPaymentFits(db::Conn& conn, std::int64_t establishmentID, const store::BillView& bill,
                     const store::BillPaymentInput& in, Time at);

// The single integer column of every row of the bound statement, in order.
std::vector<std::int64_t> billIDs(SQLite::Statement& st);

// The order-created hook: puts the new order on its table's bill (opening
// one, 1 person, no user) unless the order comes from a web order's
// acceptance; with bills switched off the order is created without a bill.
// OrderError "invalid" when the bill's totals with the new order cannot be
// worked out (they would pass the money limit).
void billLinkOrder(db::Conn& conn, OrderDraft& draft);

}  // namespace corvanel::store::sqlite
