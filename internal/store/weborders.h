#pragma once
// Web orders: orders a customer places from the public menu for pickup at
// the counter or for delivery. Until staff accept it, a web order is only
// this record with the cart as priced at checkout; acceptance creates a
// kitchen order for it on the establishment's hidden technical table, and
// from then on its progress is read from that kitchen order. Pages and rules
// show the display state (State below); the store works with the stored
// status ("received", "accepted", "rejected", "expired").
//
// Personal data: Name, Phone, the four address fields and Note are the
// customer's. They are kept only with consent (ConsentAt) and erased at
// EraseAfter, a configured time after the web order ends.
//
// Failures throw (store/errors.h): WebOrderError with a code (the input field
// for "invalid", the open balance for "over_balance"), NotFound for a web
// order, payment, courier or user that is not the establishment's,
// CustomerAccountGone for the submitter's account erased meanwhile, otherwise
// the database's failure with the failing step's words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reports/filter.h"
#include "store/bills.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store {

// Stored statuses of a web order.
inline constexpr std::string_view WebOrderReceived = "received";
inline constexpr std::string_view WebOrderAccepted = "accepted";
inline constexpr std::string_view WebOrderRejected = "rejected";
inline constexpr std::string_view WebOrderExpired = "expired";

// Display states beyond the stored ones (see State).
inline constexpr std::string_view WebOrderPreparing = "preparing";
inline constexpr std::string_view WebOrderReady = "ready";
inline constexpr std::string_view WebOrderDispatched = "dispatched";
inline constexpr std::string_view WebOrderDelivered = "delivered";
inline constexpr std::string_view WebOrderCancelled = "cancelled";

// The codes of WebOrderError.
namespace webordercode {
inline constexpr std::string_view Invalid = "invalid";
inline constexpr std::string_view CartAlreadyOrdered = "cart_already_ordered";
inline constexpr std::string_view State = "state";
inline constexpr std::string_view PriceChanged = "price_changed";
inline constexpr std::string_view HasPayments = "has_payments";
inline constexpr std::string_view NotAccepted = "not_accepted";
inline constexpr std::string_view OverBalance = "over_balance";
inline constexpr std::string_view Full = "full";
inline constexpr std::string_view TooMany = "too_many";
}  // namespace webordercode

// One cart line as priced at checkout. Stored as a JSON array of objects in
// the web order (keys itemId, quantity, optionIds, note, name,
// unitPriceCents, options); also the base of the checkout's quote lines.
struct WebOrderLine {
  std::int64_t ItemID = 0;
  int Quantity = 0;                      // 1 to 20
  std::vector<std::int64_t> OptionIDs;   // chosen menu options
  std::string Note;                      // at most 500 characters
  std::string Name;                      // item name at checkout, never blank
  std::int64_t UnitPriceCents = 0;       // options included, not negative
  std::vector<OrderItemOption> Options;  // the chosen options as the kitchen order records them

  bool operator==(const WebOrderLine&) const = default;
};

// One web order as the store returns it. Never written as JSON itself: the
// web layer builds its own forms from it.
struct WebOrder {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string PublicToken;                     // the tracking token: 26 characters of lowercase base32
  std::string Mode;                            // "pickup" or "delivery"
  std::string Status;                          // stored status: "received", "accepted", "rejected" or "expired"
  std::optional<std::int64_t> OrderID;         // the kitchen order created at acceptance
  std::optional<std::int64_t> BillID;          // the bill holding the payments, created at the first payment
  std::vector<WebOrderLine> Lines;             // the cart as priced at checkout
  std::string Note;                            // the customer's note for the whole order
  std::int64_t SubtotalCents = 0;              // the lines' unit price × quantity at checkout
  std::int64_t DeliveryFeeCents = 0;           // the district's fee; 0 for pickup
  std::int64_t TotalCents = 0;                 // subtotal plus delivery fee
  std::string PaymentMethod;                   // "cash", "card" or "pix", as the customer said
  std::optional<std::int64_t> ChangeForCents;  // cash: the amount the customer will hand over
  int PrepMinutes = 0;                         // promised at submission
  int DeliveryMinutes = 0;                     // the district's, promised at submission
  std::string District;                        // empty for pickup
  std::string Name;                            // customer name
  std::string Phone;                           // 10 or 11 digits
  std::string Street;                          // the delivery address; empty for pickup
  std::string HouseNumber;
  std::string Complement;
  std::string Reference;
  std::optional<Time> ConsentAt;  // consent to the use of the personal data
  Time CheckoutAt{};              // prices and availability fixed; the kitchen order is created as of it
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> AcceptedAt;
  std::optional<std::int64_t> AcceptedBy;  // absent for automatic acceptance
  std::string AcceptedByName;              // empty when there is none
  std::optional<Time> DispatchedAt;        // a delivery left with a courier
  std::optional<std::int64_t> DispatchedBy;
  std::optional<std::int64_t> CourierID;  // the courier carrying it
  std::string CourierName;                // empty when none
  std::optional<Time> ClosedAt;           // rejected, expired, delivered or cancelled
  std::optional<std::int64_t> ClosedBy;
  std::string CloseNote;           // reason or note given when it ended
  std::optional<Time> EraseAfter;  // personal data due for erasure
  std::optional<Time> ErasedAt;
  std::optional<OrderView> Order;     // the kitchen order with its items, loaded with the record
  std::vector<BillPayment> Payments;  // every payment of its bill in receipt order, voided ones
                                      // included; empty when there is no bill
};

// What the web layer hands to CreateWebOrder.
struct WebOrderInput {
  std::string Mode;
  std::vector<WebOrderLine> Lines;
  std::vector<std::string> CartLineIDs;  // the customer's cart lines this order consumes
  std::string Note;
  std::int64_t SubtotalCents = 0;
  std::int64_t DeliveryFeeCents = 0;
  std::string PaymentMethod;
  std::optional<std::int64_t> ChangeForCents;
  int PrepMinutes = 0;
  int DeliveryMinutes = 0;
  std::string District;
  std::string Name;
  std::string Phone;
  std::string Street;
  std::string HouseNumber;
  std::string Complement;
  std::string Reference;
  bool Consent = false;
  Time CheckoutAt{};  // the epoch means "now"
  // The load limits, checked in the creating transaction (0: none): "full"
  // while MaxReceived or more web orders of the establishment wait for
  // acceptance, else "too_many" while the phone has MaxOpenPerPhone or more
  // open ones (WebOrderLoad's counts).
  std::int64_t MaxReceived = 0;
  std::int64_t MaxOpenPerPhone = 0;
};

// One courier change of a web order. JSON keys id, fromName, toName,
// changedByName, changedAt, reason.
struct WebOrderCourierChange {
  std::int64_t ID = 0;
  std::string FromName;
  std::string ToName;
  std::string ChangedByName;
  Time ChangedAt{};
  std::string Reason;

  bool operator==(const WebOrderCourierChange&) const = default;
};

// A notice to a courier that an order entered or left the courier's queue.
// JSON keys id, orderId, label, direction, createdAt.
struct WebOrderCourierNotice {
  std::int64_t ID = 0;
  std::int64_t OrderID = 0;  // the web order
  std::string Label;
  std::string Direction;  // "received" or "removed"
  std::string CreatedAt;  // the stored time text

  bool operator==(const WebOrderCourierNotice&) const = default;
};

// One number on the pickup board. JSON keys number, channel, readyAt (left
// out when absent); OrderID is not serialised.
struct PickupNumber {
  std::int64_t OrderID = 0;
  std::int64_t Number = 0;
  std::string Channel;
  std::optional<Time> ReadyAt;

  bool operator==(const PickupNumber&) const = default;
};

// The numbers the pickup TV shows.
struct PickupBoard {
  std::vector<PickupNumber> Preparing;
  std::vector<PickupNumber> Ready;

  bool operator==(const PickupBoard&) const = default;
};

// One row of the order report by channel. Not serialised as JSON.
struct OrderChannelRow {
  std::string Channel;
  std::int64_t Orders = 0;
  std::int64_t Delivered = 0;
  std::int64_t Cancelled = 0;
  std::int64_t Open = 0;
  std::int64_t RevenueCents = 0;
  std::int64_t DeliveryFeeCents = 0;

  bool operator==(const OrderChannelRow&) const = default;
};

// A target of the minute's housekeeping that failed and was rolled back
// alone; the rest of the run went on.
struct WebOrderMaintenanceFailure {
  std::int64_t EstablishmentID = 0;
  std::int64_t WebOrderID = 0;
  std::string Step;  // "expire web order" or "erase web order"
  std::string Error;

  bool operator==(const WebOrderMaintenanceFailure&) const = default;
};

// What one housekeeping run did.
struct WebOrderMaintenance {
  std::vector<std::int64_t> Establishments;  // where web orders expired, each once, in order of first expiry
  std::vector<WebOrderMaintenanceFailure> Failures;
};

// The submission load of an establishment, for its limits.
struct WebOrderLoad {
  std::int64_t Received = 0;  // web orders waiting for acceptance
  std::int64_t Open = 0;      // of one phone: received, or accepted with a kitchen order still open
};

// The web order that holds a kitchen order.
struct WebOrderLink {
  std::int64_t WebOrderID = 0;
  std::optional<std::int64_t> CourierID;
};

// ---- Pure functions of a loaded record ----

// The display state, in this order: a stored "expired", "received" or
// "rejected" as it is; with the kitchen order loaded, its "cancelled" or
// "delivered", else "dispatched" for a delivery with DispatchedAt, else
// "ready", "preparing" or (any other kitchen status) "accepted"; without
// it, "delivered" when ClosedAt is set, else "accepted".
std::string_view State(const WebOrder& w);

// The display state is "received", "accepted", "preparing", "ready" or "dispatched".
bool Open(const WebOrder& w);

// The kitchen order's daily number when it is loaded, else 0.
std::int64_t Number(const WebOrder& w);

// Amounts. Every sum is checked against the money limit: a figure past it
// comes back as ±bills::OverLimitCents, never wrapped.
// The items' value: with the kitchen order loaded, unit price × quantity over
// its lines that are not cancelled; without it, SubtotalCents.
std::int64_t ItemsCents(const WebOrder& w);
// 0 in the states "expired", "rejected" and "cancelled"; else ItemsCents plus DeliveryFeeCents.
std::int64_t DueCents(const WebOrder& w);
// AmountCents, and TipCents, over the payments that are not voided.
std::int64_t PaidCents(const WebOrder& w);
std::int64_t TipCents(const WebOrder& w);
// DueCents minus PaidCents; negative when more was paid than is due.
std::int64_t BalanceCents(const WebOrder& w);
// The change to take along for an open cash order whose customer asked for
// change: ChangeForCents minus the balance, while something is still to be
// paid and the amount asked for covers it; 0 otherwise (once the order ended
// there is nothing to take along).
std::int64_t ChangeToBringCents(const WebOrder& w);

// The personal data was erased (ErasedAt is set).
bool Erased(const WebOrder& w);

// The public label of a channel order: "Retirada", "Entrega" or "Balcão" for
// pickup, delivery and counter, followed by " #<number>" when the number is
// above 0; empty for any other channel. Every order read shows it in place of
// the technical table's label.
std::string WebOrderLabel(std::string_view channel, std::int64_t number);

// The report label of the row's channel: "Mesa", "Retirada (pela web)",
// "Balcão", "Entrega (pela web)"; any other channel as it is.
std::string Label(const OrderChannelRow& row);

// ---- The store ----

// The web orders' store; the web layer depends on it alone. Every change is
// one write transaction: a refused or failed operation leaves nothing behind.
// "state" is the refusal of a change the web order's state forbids.
class WebOrderStore {
 public:
  virtual ~WebOrderStore() = default;

  // Joins the order events (inside an order's write transaction) with the
  // daily number of channel orders and the settling of an acceptance, the
  // closing of the web order of a kitchen order that ends, and the couriers'
  // rule.
  // Its module calls it while it registers, at the phase the module list
  // gives; std::logic_error when the area joined already or the events are
  // sealed.
  virtual void JoinOrderEvents(int phase) = 0;

  // Accepts a received web order: creates its kitchen order on the
  // technical table as of its checkout, with the context's request values.
  // The accepting user is absent for automatic acceptance.
  virtual store::WebOrder AcceptWebOrder(const OrderContext& ctx, std::int64_t establishmentID, std::int64_t webOrderID,
                                         std::optional<std::int64_t> userID, Time now) = 0;

  // Registers a payment, creating the web order's bill at the first one;
  // returns the web order and the new payment.
  virtual std::pair<store::WebOrder, BillPayment> AddWebOrderPayment(std::int64_t establishmentID,
                                                                     std::int64_t webOrderID,
                                                                     const BillPaymentInput& input, std::int64_t userID,
                                                                     Time now) = 0;

  // Cancels an accepted web order through its kitchen order.
  virtual store::WebOrder CancelWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                         std::string_view reason, Time now) = 0;

  // The ids of the list that an earlier web order already consumed.
  virtual std::vector<std::string> ConfirmedWebCartLines(std::int64_t establishmentID,
                                                         const std::vector<std::string>& cartLineIDs) = 0;

  // Checks and stores a submission as "received"; reads the customer account
  // and the guest's language from the context. The input's load limits are
  // counted in the same write transaction ("full", "too_many").
  virtual store::WebOrder CreateWebOrder(const OrderContext& ctx, std::int64_t establishmentID,
                                         const WebOrderInput& input, Time now) = 0;

  // The courier's own delivery from the courier board.
  virtual store::WebOrder DeliverCourierWebOrder(std::int64_t establishmentID, std::int64_t webOrderID,
                                                 std::int64_t courierID, Time now) = 0;

  // Staff deliver the web order through its kitchen order.
  virtual store::WebOrder DeliverWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                          Time now) = 0;

  // Removes one notice of the courier; whether one was removed.
  virtual bool DismissWebOrderCourierNotice(std::int64_t establishmentID, std::int64_t courierID,
                                            std::int64_t noticeID) = 0;

  // Removes the courier's notices up to this id; whether one was removed.
  virtual bool DismissWebOrderCourierNoticesThrough(std::int64_t establishmentID, std::int64_t courierID,
                                                    std::int64_t highestNoticeID) = 0;

  // Sends a delivery out with a courier.
  virtual store::WebOrder DispatchWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                           std::int64_t courierID, Time now) = 0;

  // The deliveries out with a courier (with this one only, when given).
  virtual std::vector<store::WebOrder> DispatchedWebOrders(std::int64_t establishmentID,
                                                           std::optional<std::int64_t> courierID) = 0;

  // The per-minute housekeeping of every establishment: expires the orders
  // not accepted in time and erases the personal data that is due (with the
  // kitchen order's note, account link and print jobs). Returns
  // the establishments where web orders expired and the targets that failed
  // (each rolled back alone, the rest committed).
  virtual WebOrderMaintenance MaintainWebOrders(Time now) = 0;

  // The order report by channel over the filter's period.
  virtual std::vector<OrderChannelRow> OrderReportByChannel(const reports::ReportFilter& filter) = 0;

  // The numbers the pickup TV shows.
  virtual store::PickupBoard PickupBoard(std::int64_t establishmentID) = 0;

  // Deletes old closed web orders of every establishment.
  virtual void PurgeWebOrders(Time now) = 0;

  // Hands a dispatched delivery to another courier; `expectedCourierID`, when
  // given, must be the current one.
  virtual store::WebOrder ReassignWebOrderCourier(std::int64_t establishmentID, std::int64_t webOrderID,
                                                  std::int64_t userID, std::int64_t courierID,
                                                  std::optional<std::int64_t> expectedCourierID,
                                                  std::string_view reason, Time now) = 0;

  // Refuses a received web order.
  virtual store::WebOrder RejectWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                         std::string_view reason, Time now) = 0;

  // Pauses or resumes web ordering with the message customers see.
  virtual void SetWebOrdersPause(std::int64_t establishmentID, bool paused, std::string_view message) = 0;

  // Voids a payment of the web order's bill.
  virtual store::WebOrder VoidWebOrderPayment(std::int64_t establishmentID, std::int64_t webOrderID,
                                              std::int64_t paymentID, std::string_view reason, std::int64_t userID,
                                              Time now) = 0;

  // One web order of the establishment.
  virtual store::WebOrder WebOrder(std::int64_t establishmentID, std::int64_t webOrderID) = 0;

  // The web order with this tracking token, of any establishment.
  virtual store::WebOrder WebOrderByToken(std::string_view token) = 0;

  // The courier changes of a web order.
  virtual std::vector<WebOrderCourierChange> WebOrderCourierHistory(std::int64_t establishmentID,
                                                                    std::int64_t webOrderID) = 0;

  // The courier's notices.
  virtual std::vector<WebOrderCourierNotice> WebOrderCourierNotices(std::int64_t establishmentID,
                                                                    std::int64_t courierID) = 0;

  // The received web orders and the open ones of this phone.
  virtual store::WebOrderLoad WebOrderLoad(std::int64_t establishmentID, std::string_view phone) = 0;

  // The web orders of the staff board since the instant.
  virtual std::vector<store::WebOrder> WebOrders(std::int64_t establishmentID, Time since) = 0;
};

// Finds the web order of a kitchen order, for the order-follow hook.
class WebOrderLinkStore {
 public:
  virtual ~WebOrderLinkStore() = default;

  // The web order holding the kitchen order, with its courier; NotFound
  // when none does.
  virtual store::WebOrderLink WebOrderLinkForOrder(std::int64_t establishmentID, std::int64_t orderID) = 0;
};

}  // namespace corvanel::store
