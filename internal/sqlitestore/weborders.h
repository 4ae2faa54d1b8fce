#pragma once
// The SQLite area of web orders, st.webOrders (weborders.cpp: the row
// reader, reads, the boards' batched details and creation;
// weborders_accept.cpp: acceptance into the kitchen through CreateOrder on
// the hidden technical table of kind 'web', the order hooks, the daily
// numbers and the write transaction the later operations run in, webWrite;
// weborders_lifecycle.cpp: reject, dispatch, courier swaps, delivery and
// cancellation through changeOrder, and the courier rule;
// weborders_payments.cpp: the web order's bill, born closed with frozen
// totals; weborders_housekeeping.cpp: the pause, expiry and erasure one
// target per savepoint (an erasure also clears the kitchen order's note and
// account link and deletes its print jobs), the purge, the pickup board and
// the report by channel) and the functions those operations share. The
// rules it runs inside its transactions are weborders/rules.h; the web
// layer is features/weborders. Reads run in one
// read-only transaction on the reader pool; writes in one immediate
// transaction on the writer, rolled back on every way out that does not
// commit.
//
// Name, phone, address and note are the customer's personal data: no error
// text or log line of these files carries them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "sqlitestore/context.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/orders.h"
#include "store/weborders.h"

namespace SQLite {
class Statement;
}

namespace corvanel::store::sqlite {

class WebOrderArea : protected Area, public store::WebOrderStore, public store::WebOrderLinkStore {
 public:
  // Acceptance creates its kitchen order through `orders`.
  WebOrderArea(Context& ctx, OrderArea& orders) : Area(ctx), orders_(orders) {}

  void JoinOrderEvents(int phase) override;

  // WebOrderStore: reads and creation (weborders.cpp)
  std::vector<std::string> ConfirmedWebCartLines(std::int64_t establishmentID,
                                                 const std::vector<std::string>& cartLineIDs) override;
  store::WebOrder CreateWebOrder(const OrderContext& ctx, std::int64_t establishmentID,
                                 const store::WebOrderInput& input, Time now) override;
  std::vector<store::WebOrder> DispatchedWebOrders(std::int64_t establishmentID,
                                                   std::optional<std::int64_t> courierID) override;
  store::WebOrder WebOrder(std::int64_t establishmentID, std::int64_t webOrderID) override;
  store::WebOrder WebOrderByToken(std::string_view token) override;
  store::WebOrderLoad WebOrderLoad(std::int64_t establishmentID, std::string_view phone) override;
  std::vector<store::WebOrder> WebOrders(std::int64_t establishmentID, Time since) override;
  // (weborders_accept.cpp)
  store::WebOrder AcceptWebOrder(const OrderContext& ctx, std::int64_t establishmentID, std::int64_t webOrderID,
                                 std::optional<std::int64_t> userID, Time now) override;

  // (weborders_lifecycle.cpp)
  store::WebOrder CancelWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                 std::string_view reason, Time now) override;
  store::WebOrder DeliverCourierWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t courierID,
                                         Time now) override;
  store::WebOrder DeliverWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                  Time now) override;
  bool DismissWebOrderCourierNotice(std::int64_t establishmentID, std::int64_t courierID,
                                    std::int64_t noticeID) override;
  bool DismissWebOrderCourierNoticesThrough(std::int64_t establishmentID, std::int64_t courierID,
                                            std::int64_t highestNoticeID) override;
  store::WebOrder DispatchWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                   std::int64_t courierID, Time now) override;
  store::WebOrder ReassignWebOrderCourier(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                          std::int64_t courierID, std::optional<std::int64_t> expectedCourierID,
                                          std::string_view reason, Time now) override;
  store::WebOrder RejectWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                 std::string_view reason, Time now) override;
  std::vector<WebOrderCourierChange> WebOrderCourierHistory(std::int64_t establishmentID,
                                                            std::int64_t webOrderID) override;
  std::vector<WebOrderCourierNotice> WebOrderCourierNotices(std::int64_t establishmentID,
                                                            std::int64_t courierID) override;
  // (weborders_payments.cpp)
  std::pair<store::WebOrder, BillPayment> AddWebOrderPayment(std::int64_t establishmentID, std::int64_t webOrderID,
                                                             const BillPaymentInput& input, std::int64_t userID,
                                                             Time now) override;
  store::WebOrder VoidWebOrderPayment(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t paymentID,
                                      std::string_view reason, std::int64_t userID, Time now) override;
  // (weborders_housekeeping.cpp)
  store::WebOrderMaintenance MaintainWebOrders(Time now) override;
  std::vector<OrderChannelRow> OrderReportByChannel(const reports::ReportFilter& filter) override;
  store::PickupBoard PickupBoard(std::int64_t establishmentID) override;
  void PurgeWebOrders(Time now) override;
  void SetWebOrdersPause(std::int64_t establishmentID, bool paused, std::string_view message) override;

  // WebOrderLinkStore (weborders.cpp)
  store::WebOrderLink WebOrderLinkForOrder(std::int64_t establishmentID, std::int64_t orderID) override;

  // The establishment's technical table of web orders (the one of kind 'web'
  // with the lowest id), created on first use in a transaction of its own
  // (weborders_accept.cpp). It stays even when the operation that asked for
  // it fails afterwards.
  std::int64_t ensureWebTable(std::int64_t establishmentID, Time now);

  // Runs `body` on the web order of the establishment inside one write
  // transaction: loads it (NotFound when there is none), runs the body,
  // loads it again and commits (weborders_accept.cpp). A throwing body
  // writes nothing.
  store::WebOrder webWrite(std::int64_t establishmentID, std::int64_t webOrderID,
                           const std::function<void(db::Conn&, const store::WebOrder&)>& body);

  // Runs `body` inside one read transaction on a reader (or the unit of work
  // open on this thread) and returns what it returns (weborders.cpp).
  template <class F>
  decltype(auto) webRead(F&& body) {
    StoreConn conn = ctx_.Read();
    // A connection handed back inside a transaction is rolled back, so every
    // early way out ends the read transaction.
    if (!conn.Joined()) withReadStep("begin web order read", [&] { conn.Exec("BEGIN"); });
    db::Conn& c = conn;
    auto result = body(c);
    if (!conn.Joined()) withReadStep("commit web order read", [&] { conn.Exec("COMMIT"); });
    return result;
  }

  // Runs between the cancel's first look at the web order and the closing of
  // its kitchen order; empty outside tests.
  std::function<void()> cancelSeam;

 private:
  static void withReadStep(std::string_view step, const std::function<void()>& fn);

  // The common road of delivery and cancellation (weborders_lifecycle.cpp):
  // reads the web order, runs `precheck` on it, then delivers or cancels its
  // kitchen order through the order state machine with the web order's close
  // record; the state machine's conflict is WebOrderError "state".
  store::WebOrder webOrderChange(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                 bool deliver, std::string_view note, bool assignedOnly,
                                 const std::function<void(const store::WebOrder&)>& precheck, Time now);
  store::WebOrder deliverWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                  bool courier, Time now);
  bool dismissWebOrderCourierNotices(std::int64_t establishmentID, std::int64_t courierID, std::int64_t noticeID,
                                     bool through);

  OrderArea& orders_;
};

// ---- Shared by the web-order operations (weborders.cpp) ----

// The web-order columns in record order (41: the table's columns, then the
// accepting user's and the courier's names, each of the same establishment);
// followed by a clause on w.
#define WEB_ORDER_SELECT                                                                                     \
  "SELECT w.id, w.establishment_id, w.public_token, w.mode, w.status, w.order_id, w.bill_id, w.items_json, " \
  "w.note, w.subtotal_cents, w.delivery_fee_cents, w.total_cents, w.payment_method, w.change_for_cents, "    \
  "w.prep_minutes, w.delivery_minutes, w.district, w.customer_name, w.customer_phone, w.address_street, "    \
  "w.address_number, w.address_complement, w.address_reference, w.consent_at, w.checkout_at, w.created_at, " \
  "w.updated_at, w.accepted_at, w.accepted_by, w.dispatched_at, w.dispatched_by, w.closed_at, w.closed_by, " \
  "w.close_note, w.erase_after, w.erased_at, w.client_lang, w.customer_account_id, w.courier_id, "           \
  "COALESCE(au.name, ''), COALESCE(cu.name, '') FROM web_orders w "                                          \
  "LEFT JOIN users au ON au.id = w.accepted_by AND au.establishment_id = w.establishment_id "                \
  "LEFT JOIN users cu ON cu.id = w.courier_id AND cu.establishment_id = w.establishment_id "

// Reads the current row of a WEB_ORDER_SELECT statement, without kitchen order
// or payments. Lines that do not read fail with "parse web order items", an
// instant with "parse web order time".
store::WebOrder scanWebOrder(SQLite::Statement& st);

// Loads the kitchen order (with items and options) and the bill's payments of
// every web order of the list, in a few statements whatever its length: a
// kitchen order or bill that no longer exists leaves Order absent or
// Payments empty.
void webOrderDetails(db::Conn& conn, std::int64_t establishmentID, std::vector<store::WebOrder>& orders);

// The full read of one web order inside the caller's transaction; NotFound
// ("find web order") when the establishment has none with this id.
store::WebOrder webOrderLoad(db::Conn& conn, std::int64_t establishmentID, std::int64_t webOrderID);

// Checks a submission and normalises it in place; the first broken rule is
// WebOrderError "invalid" with its field.
void webOrderCheck(store::WebOrderInput& input);

// The stored cart lines (JSON array with the keys itemId, quantity,
// optionIds, note, name, unitPriceCents, options) and back. Null option lists
// read as empty ones.
std::string webLinesJSON(const std::vector<store::WebOrderLine>& lines);
std::vector<store::WebOrderLine> webLinesFromJSON(std::string_view text);

// ---- Acceptance and the order hooks (weborders_accept.cpp) ----

// The label of a technical table created with this token.
std::string webTableLabel(std::string_view token);

// The establishment's hidden technical table, which web orders and the iFood
// mirror share: the first table of kind 'web' by id, else a new inactive one
// with a fresh public token (retried on a duplicate token at most 3 times),
// inside the caller's write transaction.
std::int64_t webTechnicalTable(db::Conn& conn, std::int64_t establishmentID, Time now);

// The stamp at which a web order closed at `at` becomes erasable: `at` plus
// the establishment's "web_orders_erase_hours" (24 when the stored document
// holds no number there; clamped to 0..720).
std::string webEraseAfter(db::Conn& conn, std::int64_t establishmentID, Time at);

// Cancels the web order's closed bill with `note` (or "Pedido pela web
// cancelado.") unless it still has a payment that is not voided.
void webCancelBill(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID, std::string_view note, Time at);

// Gives the new kitchen order of a channel other than the table its daily
// number: the next of its service day (the day of its creation instant in the
// establishment's zone, before the day-start hour the day before).
void numberOrder(db::Conn& conn, const OrderDraft& draft);

// The web orders' order hooks: the created hook numbers channel orders and
// settles an acceptance; the closed hook closes the web order of a kitchen
// order that ends; the courier rule. WebOrderArea::JoinOrderEvents
// subscribes them.
void registerWebOrderHooks(OrderHookSubscription& hooks);

// ---- Lifecycle and couriers (weborders_lifecycle.cpp) ----

// A staff reason as stored: cleaned like every web-order text (control
// characters to blanks, runs of white space to one, trimmed) without a cut;
// empty or over 200 code points is WebOrderError "invalid"/"reason". Callers
// check it before any transaction.
std::string webReason(std::string_view reason);

// The names of the dispatching staff member and of the courier, inside the
// caller's transaction: NotFound ("web order dispatcher") unless the actor is
// an active, not deleted user of the establishment who is not a courier;
// WebOrderError "invalid"/"courierId" unless the courier is an active, not
// deleted courier of it.
std::pair<std::string, std::string> webDispatchUserNames(db::Conn& conn, std::int64_t establishmentID,
                                                         std::int64_t actorID, std::int64_t courierID);

// Installs the courier rule of the order state machine: a courier may only
// deliver the kitchen order of a delivery dispatched with him.
void registerWebOrderCourierRule(OrderHookSubscription& hooks);

// ---- Payments (weborders_payments.cpp) ----

// ---- Housekeeping, pickup board and report (weborders_housekeeping.cpp) ----

}  // namespace corvanel::store::sqlite
