#pragma once
// Outgoing webhooks, the persistent side: the destinations ("endpoints") an
// administrator registers per establishment, and the durable outbox of
// deliveries, one row per event and endpoint. Feeds enqueue messages right
// after the change they report is stored; the delivery worker reads what is
// due, sends it and records every attempt; the admin page lists, edits and
// resends; an hourly task purges old deliveries. Pending deliveries survive
// restarts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records_store.h"

namespace corvanel::store {

// Endpoints one establishment may have.
inline constexpr int WebhookEndpointLimit = 10;
// Pending deliveries one endpoint may hold; further events are not queued.
inline constexpr int WebhookPendingLimit = 5000;
// Age past which the daily purge deletes finished deliveries.
inline constexpr auto WebhookPurgeAge = std::chrono::hours(24 * 30);
// How long a purged delivery's dedupe key still keeps its event from being
// queued again for the same endpoint, counted from the delivery's creation.
inline constexpr auto WebhookDedupeAge = std::chrono::hours(24 * 90);
// Characters of an error text kept with a delivery and its endpoint.
inline constexpr int WebhookErrorLimit = 300;
// The text a delivery gets when it expires without a successful attempt.
inline constexpr std::string_view WebhookExpiredText = "Prazo de entrega esgotado sem resposta de sucesso.";

// Delivery states.
inline constexpr std::string_view WebhookPending = "pending";
inline constexpr std::string_view WebhookDelivered = "delivered";
inline constexpr std::string_view WebhookFailed = "failed";

// A destination. SecretSealed is the signing secret in sealed form: it must
// never be written to a page, a JSON answer or a log.
struct WebhookEndpoint {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;                 // 1 to 60 characters
  std::string URL;                  // 10 to 2048 characters
  std::vector<std::string> Events;  // subscribed event names
  bool Active = true;
  std::string PausedReason;  // "" (not paused, or paused by hand) or "gone" (paused after an answer 410)
  bool AllowLAN = false;     // admits addresses of the establishment's authorised networks
  std::string SecretSealed;
  Time SecretRotatedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<std::int64_t> CreatedBy;  // the user who created it; absent once that user is deleted
  std::optional<Time> LastSuccessAt;
  std::optional<Time> LastFailureAt;
  std::string LastError;
  int FailureStreak = 0;  // consecutive failed attempts; 0 after a success
  int Pending = 0;        // pending deliveries, counted when the row is read

  // True when Events holds exactly `event`.
  bool Subscribed(std::string_view event) const {
    for (const auto& e : Events) {
      if (e == event) return true;
    }
    return false;
  }

  bool operator==(const WebhookEndpoint&) const = default;
};

// One message for one endpoint.
struct WebhookDelivery {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t EndpointID = 0;
  std::string EndpointName;  // empty when the endpoint row is missing
  std::string MessageID;     // the webhook-id header: the same on every attempt and on a resend
  std::string Event;
  std::string Payload;  // the exact body that is sent
  std::string Status;   // WebhookPending, WebhookDelivered or WebhookFailed
  int Attempts = 0;
  std::optional<Time> NextAttemptAt;  // set exactly while pending
  std::optional<Time> LastAttemptAt;
  int LastStatus = 0;  // HTTP status of the last answer; 0 when no answer came
  std::string LastError;
  std::int64_t LastDurationMS = 0;
  Time CreatedAt{};
  std::optional<Time> DeliveredAt;
  std::optional<std::int64_t> ResendOf;  // the delivery this one resends

  bool operator==(const WebhookDelivery&) const = default;
};

// A due delivery with what the worker needs of its endpoint. SecretSealed is
// never to be written out.
struct WebhookDue : WebhookDelivery {
  std::string URL;
  bool AllowLAN = false;
  bool Active = false;
  std::string SecretSealed;
};

// A message to enqueue.
struct WebhookMessage {
  std::string MessageID;
  std::string Event;
  std::string Payload;
  std::string DedupeKey;  // empty: none (the test message and resends)
};

// What EnqueueWebhook did, each list in target order.
struct WebhookEnqueued {
  std::vector<std::int64_t> Created;  // ids of the new deliveries
  std::vector<std::int64_t> Full;     // endpoints skipped for holding WebhookPendingLimit pending deliveries
};

// The outcome of one delivery attempt.
struct WebhookAttempt {
  std::int64_t DeliveryID = 0;
  std::int64_t EndpointID = 0;
  Time At{};
  int Status = 0;  // HTTP status; 0 when no answer came
  std::string Error;
  std::int64_t DurationMS = 0;
  bool Delivered = false;
  bool Final = false;   // failed for good (ignored when Delivered)
  Time NextAttemptAt{};  // when neither Delivered nor Final
  bool PauseEndpoint = false;
};

// The stored events text as a list: split at commas, empty pieces dropped
// (",order.created,bill.closed," gives two names, "," and ",," none).
inline std::vector<std::string> WebhookEventsList(std::string_view stored) {
  std::vector<std::string> out;
  while (!stored.empty()) {
    const auto comma = stored.find(',');
    const auto piece = stored.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    stored.remove_prefix(comma + 1);
  }
  return out;
}

// The list as stored: the names joined by commas with a comma at each end
// (an empty list gives ",,").
inline std::string WebhookEventsText(const std::vector<std::string>& events) {
  std::string out = ",";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += events[i];
  }
  return out + ",";
}

// Webhook endpoints and the delivery outbox. est is the establishment id;
// every operation is scoped to it except DueWebhookDeliveries,
// NextWebhookAttempt, RecordWebhookAttempt, ExpireWebhookDeliveries,
// PurgeWebhookDeliveries and WebhookEstablishments, which work across all
// establishments. "Subscribed" means the stored events text holds the name
// between commas. Failures carry the step words named below; a missing record
// is NotFound; an unreadable stored time adds "parse webhook time".
class WebhookStore {
 public:
  virtual ~WebhookStore() = default;

  // Inserts the endpoint (name, URL, events, active, allow-LAN, sealed
  // secret, CreatedBy) with its three times at `now`, and fills its ID,
  // EstablishmentID and times (at millisecond precision). WebhookError
  // "limit" when the establishment already has WebhookEndpointLimit.
  virtual void CreateWebhookEndpoint(std::int64_t est, store::WebhookEndpoint& endpoint, Time now) = 0;

  // Deletes the endpoint and, with it, its deliveries.
  virtual void DeleteWebhookEndpoint(std::int64_t est, std::int64_t id) = 0;

  // At most one delivery per endpoint among the pending ones due at `now`:
  // its test message ("ping") first, else its earliest due, lowest id first;
  // an inactive endpoint is offered only its test messages. The result is
  // ordered test messages first, then by due time and id, at most `limit`.
  virtual std::vector<store::WebhookDue> DueWebhookDeliveries(Time now, int limit) = 0;

  // Queues the message in one transaction, for the named endpoint whatever
  // its state (NotFound, bare, when the establishment has no such endpoint),
  // or else for every active endpoint subscribed to the message's event. An
  // endpoint already holding WebhookPendingLimit pending deliveries gets
  // nothing and is listed in Full; one that already has a delivery with the
  // message's dedupe key gets nothing either, and so does one whose purged
  // deliveries left that key in the dedupe ledger. New deliveries are due at `now`.
  virtual store::WebhookEnqueued EnqueueWebhook(std::int64_t est, const store::WebhookMessage& message,
                                                std::optional<std::int64_t> endpointID, Time now) = 0;

  // Fails every pending delivery created before `cutoff` whose id is not in
  // `excluded`, with WebhookExpiredText where it had no error text yet.
  // Returns how many.
  virtual std::int64_t ExpireWebhookDeliveries(Time cutoff, const std::vector<std::int64_t>& excluded) = 0;

  // The earliest next attempt later than `now` among pending deliveries
  // whose endpoint is active or whose event is "ping"; none when there is none.
  virtual std::optional<Time> NextWebhookAttempt(Time now) = 0;

  // Deletes finished deliveries created before `cutoff`, then every
  // endpoint's finished deliveries beyond its `keep` newest (by id), in one
  // transaction. Pending deliveries stay. The dedupe keys of the deleted
  // deliveries move to the dedupe ledger in that transaction, and ledger keys
  // older than WebhookDedupeAge are dropped; `cutoff` is taken as the purge's
  // time less WebhookPurgeAge. Returns how many deliveries were deleted.
  virtual std::int64_t PurgeWebhookDeliveries(Time cutoff, int keep) = 0;

  // Records one attempt in one transaction: the delivery becomes delivered,
  // failed (Final) or stays pending until NextAttemptAt; the error text is
  // cut to WebhookErrorLimit characters. A success resets the endpoint's
  // failure streak and, when it was above 0, makes the endpoint's later
  // pending deliveries due at At; a failure raises the streak, keeps the
  // error and, with PauseEndpoint, pauses the endpoint as "gone".
  virtual void RecordWebhookAttempt(const store::WebhookAttempt& attempt) = 0;

  // Queues a copy of a finished delivery (same endpoint, message id, event
  // and payload; no dedupe key; due at `now`; ResendOf the original) and
  // returns it. WebhookError "pending" while the delivery is pending,
  // "paused" when its endpoint is not active.
  virtual store::WebhookDelivery ResendWebhookDelivery(std::int64_t est, std::int64_t id, Time now) = 0;

  // Pauses or resumes the endpoint; resuming clears PausedReason.
  virtual void SetWebhookEndpointActive(std::int64_t est, std::int64_t id, bool active, Time now) = 0;

  // Replaces the sealed secret; the rotation time becomes `now`.
  virtual void SetWebhookSecret(std::int64_t est, std::int64_t id, std::string_view sealed, Time now) = 0;

  // Writes name, URL, events, allow-LAN and active of the endpoint with
  // endpoint.ID; being active clears PausedReason. Secret and health stay.
  virtual void UpdateWebhookEndpoint(std::int64_t est, const store::WebhookEndpoint& endpoint, Time now) = 0;

  // The establishment's deliveries, of one endpoint when given, newest first,
  // at most `limit`.
  virtual std::vector<store::WebhookDelivery> WebhookDeliveries(std::int64_t est,
                                                                std::optional<std::int64_t> endpointID,
                                                                int limit) = 0;

  virtual store::WebhookDelivery WebhookDelivery(std::int64_t est, std::int64_t id) = 0;

  // One endpoint with its pending count.
  virtual store::WebhookEndpoint WebhookEndpoint(std::int64_t est, std::int64_t id) = 0;

  // The establishment's endpoints by ascending id, with their pending counts.
  virtual std::vector<store::WebhookEndpoint> WebhookEndpoints(std::int64_t est) = 0;

  // Ids of the establishments with an active endpoint subscribed to `event`,
  // ascending.
  virtual std::vector<std::int64_t> WebhookEstablishments(std::string_view event) = 0;

  // The bill of the establishment's order `orderID`, none when it has none;
  // NotFound when the order does not exist.
  virtual std::optional<std::int64_t> WebhookOrderBill(std::int64_t est, std::int64_t orderID) = 0;

  // True when the establishment has an active endpoint subscribed to `event`.
  virtual bool WebhookSubscribed(std::int64_t est, std::string_view event) = 0;
};

}  // namespace corvanel::store
