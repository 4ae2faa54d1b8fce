#pragma once
// The catalogue of events an endpoint can subscribe to, in the order the
// admin page shows them. "ping", the test message sent to one endpoint, is
// an event type but not part of the catalogue.

#include <span>
#include <string_view>

namespace corvanel::webhooks {

struct EventInfo {
  std::string_view Name;   // the event type, e.g. "order.created"
  std::string_view Group;  // the admin page's heading for it
  std::string_view Label;
  std::string_view Help;
};

inline constexpr std::string_view EventOrderCreated = "order.created";
inline constexpr std::string_view EventOrderUpdated = "order.updated";
inline constexpr std::string_view EventOrderReady = "order.ready";
inline constexpr std::string_view EventOrderDelivered = "order.delivered";
inline constexpr std::string_view EventOrderCancelled = "order.cancelled";
inline constexpr std::string_view EventCallCreated = "call.created";
inline constexpr std::string_view EventCallUpdated = "call.updated";
inline constexpr std::string_view EventBillOpened = "bill.opened";
inline constexpr std::string_view EventBillUpdated = "bill.updated";
inline constexpr std::string_view EventBillPayment = "bill.payment";
inline constexpr std::string_view EventBillPaymentVoided = "bill.payment_voided";
inline constexpr std::string_view EventBillClosed = "bill.closed";
inline constexpr std::string_view EventBillCancelled = "bill.cancelled";
inline constexpr std::string_view EventBillExpired = "bill.expired";
inline constexpr std::string_view EventWaitlistUpdated = "waitlist.updated";
inline constexpr std::string_view EventPing = "ping";

// The 15 catalogue entries, in order.
std::span<const EventInfo> Events();

// The catalogue entry named `name`; null for "ping" and unknown names.
const EventInfo* FindEvent(std::string_view name);

}  // namespace corvanel::webhooks
