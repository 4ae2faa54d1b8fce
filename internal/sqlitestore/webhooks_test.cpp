// Webhook endpoints and the outbox: limits, deduplication, what the worker is
// offered, how attempts are recorded, resends, expiry and purging.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Each test starts from one establishment and uses the small helpers here to create endpoints,
// queue messages and read back what the store kept. Time is passed in rather than read: store
// calls take `clock`, which a test moves forward by hand, so due times, ages and stamps can be
// compared exactly. A typical path is endpoint(), enqueue(), a recorded attempt built by failure()
// or written out in place, and then checks through the store's own reads. Where a test needs a
// state the store's calls do not give, or the raw column value, it goes to the tables with SQL.
class WebhookStoreTest : public StoreTest {
 protected:
  // Some tests insert raw rows with establishment_id 1, so this must stay the first establishment
  // created in a test.
  void SetUp() override { est = store.establishments.CreateEstablishment("Casa", "casa").ID; }

  // An `in` of 0 means the fixture's own establishment. Each endpoint gets the same name, URL and
  // sealed secret, which later checks compare literally.
  std::int64_t endpoint(std::vector<std::string> events, bool active = true, std::int64_t in = 0) {
    store::WebhookEndpoint e{.Name = "Destino", .URL = "https://example.com/hook", .Events = std::move(events),
                             .Active = active, .SecretSealed = "v1:sealed"};
    // The call fills in the endpoint it is given, so the id is read from `e` afterwards.
    store.webhooks.CreateWebhookEndpoint(in ? in : est, e, clock);
    return e.ID;
  }
  // Queues one message for one endpoint (or the subscribers) and returns its
  // delivery id, 0 when none was made.
  std::int64_t enqueue(std::string_view event, std::optional<std::int64_t> to = std::nullopt,
                       std::string dedupe = "", std::string message = "msg_1") {
    // Only the first created delivery is returned. With two subscribers the second is created as
    // well, and a test that needs both ids must call EnqueueWebhook itself.
    auto r = store.webhooks.EnqueueWebhook(est, {message, std::string(event), "{}", std::move(dedupe)}, to, clock);
    return r.Created.empty() ? 0 : r.Created.front();
  }
  // Reads the column directly, so the check does not depend on how the store maps a delivery.
  std::string status(std::int64_t delivery) {
    return text("SELECT status FROM webhook_deliveries WHERE id = " + std::to_string(delivery));
  }
  // Keeps the order in which the store offers the deliveries, so comparing the vectors also checks
  // priority.
  std::vector<std::int64_t> dueIDs(int limit = 64) {
    std::vector<std::int64_t> out;
    for (const auto& d : store.webhooks.DueWebhookDeliveries(clock, limit)) out.push_back(d.ID);
    return out;
  }
  // An HTTP 500 answer at the current clock. For a final failure the tests pass `{}` as `next` and
  // set Final themselves.
  store::WebhookAttempt failure(std::int64_t delivery, std::int64_t ep, Time next) {
    return {.DeliveryID = delivery, .EndpointID = ep, .At = clock, .Status = 500, .Error = "O destino respondeu HTTP 500.",
            .DurationMS = 12, .NextAttemptAt = next};
  }

  std::int64_t est = 0;
};

TEST_F(WebhookStoreTest, EndpointLifecycle) {
  // CreatedBy = 1 below refers to this user.
  exec("INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (1, 'Ana', 'a@x.br', 'x', 'admin')");
  clock += 123456us;  // finer than a stamp keeps
  store::WebhookEndpoint e{.Name = "ERP", .URL = "https://erp.example.com/in", .Events = {"order.created", "bill.closed"},
                           .AllowLAN = true, .SecretSealed = "v1:abc", .CreatedBy = 1};
  store.webhooks.CreateWebhookEndpoint(est, e, clock);
  EXPECT_GT(e.ID, 0);
  // Creation writes the establishment and the stamps back into the caller's struct, besides the
  // id.
  EXPECT_EQ(e.EstablishmentID, est);
  // The 123456 microseconds are cut to 123 milliseconds in the struct too, not just in the table.
  // Otherwise the whole-struct comparison below would fail.
  EXPECT_EQ(e.CreatedAt, parseTime("2025-03-09T12:00:00.123Z"));
  EXPECT_EQ(e.UpdatedAt, e.CreatedAt);
  EXPECT_EQ(e.SecretRotatedAt, e.CreatedAt);
  // The list is stored with a comma at both ends, so every name stands between two commas.
  EXPECT_EQ(text("SELECT events FROM webhook_endpoints"), ",order.created,bill.closed,");
  EXPECT_EQ(store.webhooks.WebhookEndpoint(est, e.ID), e);
  EXPECT_TRUE(e.Subscribed("bill.closed"));
  // "bill" is a prefix of "bill.closed" and must not count as subscribed.
  EXPECT_FALSE(e.Subscribed("bill"));

  // Pausing by hand keeps a "gone" reason; resuming clears it.
  exec("UPDATE webhook_endpoints SET paused_reason = 'gone', active = 0");
  // The reason was set by SQL just above; a second pause must leave it in place.
  store.webhooks.SetWebhookEndpointActive(est, e.ID, false, clock + 1s);
  EXPECT_EQ(store.webhooks.WebhookEndpoint(est, e.ID).PausedReason, "gone");
  e.Name = "ERP 2";
  e.Events = {};
  e.Active = true;
  // This edit covers three things at once: a new name, an empty event list, and the resume through
  // Active that clears the reason.
  store.webhooks.UpdateWebhookEndpoint(est, e, clock + 2s);
  auto got = store.webhooks.WebhookEndpoint(est, e.ID);
  EXPECT_EQ(got.Name, "ERP 2");
  EXPECT_TRUE(got.Events.empty());
  EXPECT_TRUE(got.Active);
  EXPECT_EQ(got.PausedReason, "");
  // The clock already holds 12:00:00.123456, so two seconds later is stored as 12:00:02.123.
  EXPECT_EQ(got.UpdatedAt, parseTime("2025-03-09T12:00:02.123Z"));
  EXPECT_EQ(got.SecretSealed, "v1:abc") << "editing keeps the secret";

  store.webhooks.SetWebhookSecret(est, e.ID, "v1:new", clock + 3s);
  got = store.webhooks.WebhookEndpoint(est, e.ID);
  EXPECT_EQ(got.SecretSealed, "v1:new");
  // Replacing the secret stamps the rotation and the update with the same time.
  EXPECT_EQ(got.SecretRotatedAt, got.UpdatedAt);

  // Another establishment's id is not found by any operation.
  const auto other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  EXPECT_THROW(store.webhooks.WebhookEndpoint(other, e.ID), NotFound);
  EXPECT_THROW(store.webhooks.UpdateWebhookEndpoint(other, e, clock), NotFound);
  EXPECT_THROW(store.webhooks.SetWebhookEndpointActive(other, e.ID, true, clock), NotFound);
  EXPECT_THROW(store.webhooks.SetWebhookSecret(other, e.ID, "v1:x", clock), NotFound);
  EXPECT_THROW(store.webhooks.DeleteWebhookEndpoint(other, e.ID), NotFound);

  // A stored stamp that does not parse fails the read with its step.
  exec("UPDATE webhook_endpoints SET last_success_at = 'ontem'");
  // A try block instead of EXPECT_THROW, because the message is checked as well.
  try {
    store.webhooks.WebhookEndpoints(est);
    ADD_FAILURE();
  } catch (const std::exception& err) {
    // rfind with position 0 tests for a prefix. The rest of the message comes from the time parser
    // and is left open.
    EXPECT_EQ(std::string(err.what()).rfind("list webhook endpoints: parse webhook time: ", 0), 0u) << err.what();
  }
  // Puts a readable value back for the calls that follow.
  exec("UPDATE webhook_endpoints SET last_success_at = NULL");

  // Deleting the endpoint deletes its deliveries.
  enqueue("ping", e.ID);
  store.webhooks.DeleteWebhookEndpoint(est, e.ID);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM webhook_deliveries"), 0);
  // Deleting twice is an error, not a silent success.
  EXPECT_THROW(store.webhooks.DeleteWebhookEndpoint(est, e.ID), NotFound);
}

// The limit is counted per establishment, and passing it raises a WebhookError with a code that
// callers can tell apart from a database failure.
TEST_F(WebhookStoreTest, TenEndpointsPerEstablishment) {
  for (int i = 0; i < WebhookEndpointLimit; ++i) endpoint({"order.created"});
  try {
    // One more than the limit.
    endpoint({"order.created"});
    ADD_FAILURE();
  } catch (const WebhookError& e) {
    EXPECT_EQ(e.Code, "limit");
    EXPECT_STREQ(e.what(), "webhook: limit");
  }
  // The literal 10 pins the value of the constant, so changing WebhookEndpointLimit fails here on
  // purpose; it also shows that the refused endpoint left no row.
  EXPECT_EQ(store.webhooks.WebhookEndpoints(est).size(), 10u);
  EXPECT_GT(endpoint({"order.created"}, true, store.establishments.CreateEstablishment("Outra", "outra").ID), 0);
}

TEST_F(WebhookStoreTest, SubscriptionMatchesWholeNames) {
  // "bill.payment_voided" starts with "bill.payment", so a plain substring search would wrongly
  // match the shorter name.
  const auto a = endpoint({"bill.payment_voided", "order.created"});
  const auto b = endpoint({"bill.payment"}, false);
  const auto other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  endpoint({"bill.payment"}, true, other);

  EXPECT_TRUE(store.webhooks.WebhookSubscribed(est, "order.created"));
  EXPECT_FALSE(store.webhooks.WebhookSubscribed(est, "bill.payment")) << "only the inactive endpoint and a longer name";
  EXPECT_FALSE(store.webhooks.WebhookSubscribed(est, "order"));
  EXPECT_FALSE(store.webhooks.WebhookSubscribed(est, ""));
  EXPECT_FALSE(store.webhooks.WebhookSubscribed(est, "order.created,bill.payment_voided"));
  // The fixture's establishment is missing here because its only "bill.payment" endpoint is
  // inactive.
  EXPECT_EQ(store.webhooks.WebhookEstablishments("bill.payment"), std::vector<std::int64_t>{other});
  EXPECT_EQ(store.webhooks.WebhookEstablishments("order.created"), std::vector<std::int64_t>{est});

  // Broadcast reaches active subscribers only; a named endpoint gets the
  // message whatever its state or subscriptions.
  EXPECT_EQ(enqueue("bill.payment"), 0);
  EXPECT_GT(enqueue("order.created"), 0);
  // Endpoint b is inactive but named, so it gets a delivery.
  EXPECT_GT(enqueue("bill.payment", b), 0);
  // Endpoint a is active but not subscribed to this event; being named is enough.
  EXPECT_GT(enqueue("waitlist.updated", a), 0);
  try {
    // Naming an endpoint of another establishment is an error, unlike a broadcast without
    // subscribers, which just creates nothing.
    enqueue("ping", store.webhooks.WebhookEndpoints(other).front().ID);
    ADD_FAILURE();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "no rows in result set");
  }
}

TEST_F(WebhookStoreTest, EnqueueDeduplicatesAndCapsPendingDeliveries) {
  const auto a = endpoint({"order.updated"});
  const auto b = endpoint({"order.updated"});
  // One broadcast with one key creates a delivery for both endpoints, so the key cannot be unique
  // across the establishment.
  const auto first = store.webhooks.EnqueueWebhook(
      est, {"msg_1", "order.updated", "{\"v\":1}", "order.updated:order:42:7"}, std::nullopt, clock);
  ASSERT_EQ(first.Created.size(), 2u);
  EXPECT_TRUE(first.Full.empty());
  // The deliveries come back in the order the endpoints were created, which is why the first is
  // expected to belong to a.
  const auto d = store.webhooks.WebhookDelivery(est, first.Created[0]);
  EXPECT_EQ(d.EndpointID, a);
  EXPECT_EQ(d.EndpointName, "Destino");
  EXPECT_EQ(d.Status, "pending");
  EXPECT_EQ(d.Payload, "{\"v\":1}");
  EXPECT_EQ(d.NextAttemptAt, clock);
  EXPECT_EQ(d.CreatedAt, clock);

  // The same key again: nothing new. Without a key: always a new row.
  EXPECT_TRUE(
      store.webhooks
          .EnqueueWebhook(est, {"msg_2", "order.updated", "{}", "order.updated:order:42:7"}, std::nullopt, clock)
          .Created.empty());
  EXPECT_GT(enqueue("order.updated", a), 0);
  EXPECT_GT(enqueue("order.updated", a), 0);
  // An empty key is stored as NULL, and rows with NULL do not collide with one another.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM webhook_deliveries WHERE dedupe_key IS NULL"), 2);

  // A message the table refuses fails instead of being silently skipped.
  EXPECT_THROW(store.webhooks.EnqueueWebhook(est, {"", "order.updated", "{}", "k"}, std::nullopt, clock),
               DatabaseError);

  // Endpoint a reaches exactly 5000 pending deliveries: it is skipped and
  // reported, b still gets the message; at 4999 a new one fits.
  exec("WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
       "INSERT INTO webhook_deliveries (establishment_id, endpoint_id, message_id, event, payload, next_attempt_at, "
       "created_at) SELECT " + std::to_string(est) + ", " + std::to_string(a) +
       ", 'msg_x', 'order.updated', '{}', '2025-03-09T12:00:00.000Z', '2025-03-09T12:00:00.000Z' FROM n");
  // Endpoint a already had three pending deliveries, one from the broadcast and two named. The
  // query counts from 4 to 4999, which adds 4996 rows, and 3 + 4996 = 4999.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM webhook_deliveries WHERE status = 'pending' AND endpoint_id = " +
                   std::to_string(a)), 4999);
  // This takes a from 4999 to 5000, the last one that fits.
  auto r = store.webhooks.EnqueueWebhook(est, {"msg_3", "order.updated", "{}", ""}, std::nullopt, clock);
  EXPECT_EQ(r.Created.size(), 2u);
  EXPECT_TRUE(r.Full.empty());
  // Now a is at 5000. A full endpoint is listed in Full instead of raising an error, so the others
  // are still served.
  r = store.webhooks.EnqueueWebhook(est, {"msg_4", "order.updated", "{}", ""}, std::nullopt, clock);
  EXPECT_EQ(r.Full, std::vector<std::int64_t>{a});
  ASSERT_EQ(r.Created.size(), 1u);
  EXPECT_EQ(store.webhooks.WebhookDelivery(est, r.Created[0]).EndpointID, b);
  // The skipped message left the count as it was.
  EXPECT_EQ(store.webhooks.WebhookEndpoint(est, a).Pending, 5000);
}

// Timeline from the start: `older` at 0 s, `newer` and `pausedEvent` at 1 s, `ping` at 2 s. Each
// step below finishes or delays one delivery and looks at what takes its place.
TEST_F(WebhookStoreTest, DueOffersOnePerEndpointTestMessagesFirst) {
  const auto a = endpoint({"order.created"});
  const auto paused = endpoint({"order.created"});
  const auto older = enqueue("order.created", a);
  clock += 1s;
  const auto newer = enqueue("order.created", a);
  const auto pausedEvent = enqueue("order.created", paused);
  clock += 1s;
  const auto ping = enqueue("ping", a);
  // Paused only after its delivery was queued, so there is a pending row that must be held back.
  store.webhooks.SetWebhookEndpointActive(est, paused, false, clock);

  // a: its ping first; the paused endpoint: nothing.
  auto due = store.webhooks.DueWebhookDeliveries(clock, 64);
  // Endpoint a has three deliveries due, yet one is offered: a single call never gives two for the
  // same endpoint.
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].ID, ping);
  // Address and sealed secret come with the due delivery, so sending needs no second read of the
  // endpoint.
  EXPECT_EQ(due[0].URL, "https://example.com/hook");
  EXPECT_EQ(due[0].SecretSealed, "v1:sealed");
  EXPECT_TRUE(due[0].Active);

  // A paused endpoint is offered its test message, ahead of other endpoints.
  const auto pausedPing = enqueue("ping", paused);
  store.webhooks.RecordWebhookAttempt(
      {.DeliveryID = ping, .EndpointID = a, .At = clock, .Status = 200, .Delivered = true});
  // The paused endpoint's ping comes before `older`, although `older` was queued two seconds
  // earlier.
  EXPECT_EQ(dueIDs(), (std::vector<std::int64_t>{pausedPing, older}));
  // The limit cuts the list after ordering, so the test message is the one that survives.
  EXPECT_EQ(dueIDs(1), std::vector<std::int64_t>{pausedPing});

  // Not yet due: the next attempt time, counting only offerable deliveries.
  store.webhooks.RecordWebhookAttempt(
      {.DeliveryID = pausedPing, .EndpointID = paused, .At = clock, .Status = 200, .Delivered = true});
  store.webhooks.RecordWebhookAttempt(failure(older, a, clock + 10s));
  // A delivery waiting for its retry does not block its endpoint; `newer` moves up meanwhile.
  EXPECT_EQ(dueIDs(), std::vector<std::int64_t>{newer});
  // The clock stands at 12:00:02, so 12:00:05 would be the earliest future time if a paused
  // endpoint's delivery were counted.
  exec("UPDATE webhook_deliveries SET next_attempt_at = '2025-03-09T12:00:05.000Z' WHERE id = " +
       std::to_string(pausedEvent));
  EXPECT_EQ(store.webhooks.NextWebhookAttempt(clock), clock + 10s) << "the paused endpoint's delivery does not count";
  // Only times strictly after the given one count. At exactly clock + 10s `older` is already due,
  // and nothing lies beyond it.
  EXPECT_EQ(store.webhooks.NextWebhookAttempt(clock + 10s), std::nullopt);
}

// Follows one endpoint through failure, recovery and shutdown, with two more deliveries showing
// what an attempt does to its neighbours.
TEST_F(WebhookStoreTest, RecordingAttempts) {
  const auto a = endpoint({"order.created"});
  const auto d = enqueue("order.created", a);
  const auto backlog = enqueue("order.created", a);
  clock += 1s;

  // A failure: pending with its next time, the endpoint's streak and error.
  // No answer: no status.
  auto f = failure(d, a, clock + 10s);
  // Zero stands for no HTTP answer. It is stored as NULL and read back as 0, as the two checks
  // below show.
  f.Status = 0;
  f.Error = std::string(300, 'x');
  store.webhooks.RecordWebhookAttempt(f);
  auto got = store.webhooks.WebhookDelivery(est, d);
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.Attempts, 1);
  EXPECT_EQ(got.NextAttemptAt, clock + 10s);
  EXPECT_EQ(got.LastAttemptAt, clock);
  EXPECT_EQ(got.LastStatus, 0);
  EXPECT_EQ(scalar("SELECT last_status IS NULL FROM webhook_deliveries WHERE id = " + std::to_string(d)), 1);
  EXPECT_EQ(got.LastError, std::string(300, 'x')) << "300 characters kept whole";
  EXPECT_EQ(got.LastDurationMS, 12);
  auto ep = store.webhooks.WebhookEndpoint(est, a);
  EXPECT_EQ(ep.FailureStreak, 1);
  EXPECT_EQ(ep.LastFailureAt, clock);
  // A failed attempt that will be retried still counts as pending, so both deliveries are
  // included.
  EXPECT_EQ(ep.Pending, 2);

  // 301 characters (counted as code points) become 299 and an ellipsis.
  store.webhooks.RecordWebhookAttempt(failure(backlog, a, clock + 1h));
  // "é" takes two bytes, so this text has 302 bytes but 301 code points. The result is 299 letters
  // plus the ellipsis, 300 code points in all.
  f = failure(d, a, clock + 1h);
  f.Error = std::string(300, 'x') + "é";
  store.webhooks.RecordWebhookAttempt(f);
  EXPECT_EQ(store.webhooks.WebhookDelivery(est, d).LastError, std::string(299, 'x') + "…");
  EXPECT_EQ(store.webhooks.WebhookEndpoint(est, a).LastError, std::string(299, 'x') + "…");

  // Success after failures: streak reset and the backlog due at once.
  clock += 1s;
  // The streak stands at three failures by now. This success clears it and pulls `backlog`, which
  // was an hour away, to the current clock.
  store.webhooks.RecordWebhookAttempt(
      {.DeliveryID = d, .EndpointID = a, .At = clock, .Status = 204, .DurationMS = 5, .Delivered = true});
  got = store.webhooks.WebhookDelivery(est, d);
  EXPECT_EQ(got.Status, "delivered");
  // A finished delivery has no next attempt, so it cannot be offered again.
  EXPECT_EQ(got.NextAttemptAt, std::nullopt);
  EXPECT_EQ(got.DeliveredAt, clock);
  EXPECT_EQ(got.LastError, "");
  ep = store.webhooks.WebhookEndpoint(est, a);
  EXPECT_EQ(ep.FailureStreak, 0);
  EXPECT_EQ(ep.LastSuccessAt, clock);
  EXPECT_EQ(store.webhooks.WebhookDelivery(est, backlog).NextAttemptAt, clock);

  // Success with streak 0 moves nothing.
  const auto later = enqueue("order.created", a);
  store.webhooks.RecordWebhookAttempt(failure(later, a, clock + 1h));
  // The failure just recorded raised the streak. Forcing it to 0 sets up a success that ends no
  // streak, and `later` must then keep its own retry time.
  exec("UPDATE webhook_endpoints SET failure_streak = 0");
  store.webhooks.RecordWebhookAttempt(
      {.DeliveryID = backlog, .EndpointID = a, .At = clock, .Status = 200, .Delivered = true});
  EXPECT_EQ(store.webhooks.WebhookDelivery(est, later).NextAttemptAt, clock + 1h);

  // 410: failed for good and the endpoint paused as gone.
  auto gone = failure(later, a, {});
  gone.Status = 410;
  // Final ends the delivery and PauseEndpoint stops the endpoint; the attempt carries both flags
  // along with the status.
  gone.Final = gone.PauseEndpoint = true;
  store.webhooks.RecordWebhookAttempt(gone);
  EXPECT_EQ(status(later), "failed");
  ep = store.webhooks.WebhookEndpoint(est, a);
  EXPECT_FALSE(ep.Active);
  EXPECT_EQ(ep.PausedReason, "gone");
  // Two deliveries were delivered and the third has failed for good, so nothing is left waiting.
  EXPECT_EQ(ep.Pending, 0);
}

// A resend makes a new delivery and leaves the original alone. It is refused while the original is
// pending or the endpoint is paused.
TEST_F(WebhookStoreTest, Resend) {
  const auto a = endpoint({"order.created"});
  const auto d = enqueue("order.created", std::nullopt, "order.created:order:1", "msg_orig");
  // Expects the resend to be refused with this code; the message of a missing refusal names the
  // code, since the helper is used more than once.
  auto refused = [&](std::int64_t id, const char* code) {
    try {
      store.webhooks.ResendWebhookDelivery(est, id, clock);
      ADD_FAILURE() << code;
    } catch (const WebhookError& e) {
      EXPECT_EQ(e.Code, code);
    }
  };
  refused(d, "pending");
  auto f = failure(d, a, {});
  // Final turns the pending delivery into a failed one, which may be resent.
  f.Final = true;
  store.webhooks.RecordWebhookAttempt(f);

  // Moves the clock so that the copy's times cannot be mistaken for the original's.
  clock += 1min;
  const auto copy = store.webhooks.ResendWebhookDelivery(est, d, clock);
  EXPECT_NE(copy.ID, d);
  // The copy keeps the message id, so the receiver can recognise the same message under a new
  // delivery id.
  EXPECT_EQ(copy.MessageID, "msg_orig");
  EXPECT_EQ(copy.Status, "pending");
  EXPECT_EQ(copy.Attempts, 0);
  EXPECT_EQ(copy.NextAttemptAt, clock);
  EXPECT_EQ(copy.CreatedAt, clock);
  EXPECT_EQ(copy.ResendOf, d);
  EXPECT_EQ(copy.EndpointName, "Destino");
  // The copy carries no key. With the original's key it would collide with the original.
  EXPECT_EQ(scalar("SELECT dedupe_key IS NULL FROM webhook_deliveries WHERE id = " + std::to_string(copy.ID)), 1);
  EXPECT_EQ(status(d), "failed") << "the original stays as it was";
  EXPECT_NE(store.webhooks.ResendWebhookDelivery(est, d, clock).ID, copy.ID) << "a second resend is a second copy";

  store.webhooks.SetWebhookEndpointActive(est, a, false, clock);
  refused(d, "paused");
  EXPECT_THROW(
      store.webhooks.ResendWebhookDelivery(store.establishments.CreateEstablishment("Outra", "outra").ID, d, clock),
      NotFound);
}

// Expiry turns old pending deliveries into failed ones and purging removes finished ones, so the
// second half builds on the states left by the first.
TEST_F(WebhookStoreTest, ExpireAndPurge) {
  const auto a = endpoint({"order.created"});
  const auto b = endpoint({"order.created"});
  const auto plain = enqueue("order.created", a);
  const auto withError = enqueue("order.created", a);
  const auto excluded = enqueue("order.created", a);
  const auto finished = enqueue("order.created", a);
  // Gives this delivery an error text of its own before it expires.
  store.webhooks.RecordWebhookAttempt(failure(withError, a, clock + 10s));
  store.webhooks.RecordWebhookAttempt(
      {.DeliveryID = finished, .EndpointID = a, .At = clock, .Status = 200, .Delivered = true});
  clock += 1h;
  const auto young = enqueue("order.created", a);

  // Takes `plain` and `withError`. `young` was created exactly at the cutoff and stays, so only
  // strictly older deliveries expire.
  EXPECT_EQ(store.webhooks.ExpireWebhookDeliveries(clock, {excluded}), 2);
  // The expiry text is used where there was no error yet; `withError` keeps the more telling
  // answer from its last attempt.
  EXPECT_EQ(store.webhooks.WebhookDelivery(est, plain).LastError, std::string(WebhookExpiredText));
  EXPECT_EQ(store.webhooks.WebhookDelivery(est, plain).NextAttemptAt, std::nullopt);
  EXPECT_EQ(store.webhooks.WebhookDelivery(est, withError).LastError, "O destino respondeu HTTP 500.");
  EXPECT_EQ(status(excluded), "pending");
  EXPECT_EQ(status(young), "pending");
  EXPECT_EQ(status(finished), "delivered");
  EXPECT_EQ(store.webhooks.ExpireWebhookDeliveries(clock, {}), 1) << "an empty exclusion list excludes nothing";

  // Purge: finished older than the cutoff go; then each endpoint keeps its
  // newest finished ones; pending ones always stay.
  for (int i = 0; i < 3; ++i) {
    // Finished now, so these three are too young for the age rule and only the keep count of 2 can
    // remove one.
    auto id = enqueue("order.created", b);
    store.webhooks.RecordWebhookAttempt(
        {.DeliveryID = id, .EndpointID = b, .At = clock, .Status = 200, .Delivered = true});
  }
  // a: plain, withError, excluded, finished are finished and an hour old; young pending.
  EXPECT_EQ(store.webhooks.PurgeWebhookDeliveries(clock - 1s, 2), 4 + 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM webhook_deliveries WHERE endpoint_id = " + std::to_string(a)), 1);
  EXPECT_EQ(status(young), "pending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM webhook_deliveries WHERE endpoint_id = " + std::to_string(b)), 2);
  // The three ids are consecutive, so a smallest id one below the largest means that the oldest
  // was removed.
  EXPECT_EQ(scalar("SELECT MIN(id) FROM webhook_deliveries WHERE endpoint_id = " + std::to_string(b)),
            scalar("SELECT MAX(id) - 1 FROM webhook_deliveries WHERE endpoint_id = " + std::to_string(b)))
      << "the newest kept";
  // A second run with the same limits finds nothing more to remove.
  EXPECT_EQ(store.webhooks.PurgeWebhookDeliveries(clock - 1s, 2), 0);
}

// A purged delivery's dedupe key stays in the ledger, whether the delivery
// went for its age or for its endpoint's count, so the same event offered
// again is still not queued; the ledger forgets a key after 90 days, and a
// key is per endpoint.
TEST_F(WebhookStoreTest, DedupeOutlivesThePurge) {
  const auto a = endpoint({"bill.closed"});
  // Its id is not needed: it serves to show that a key blocks one endpoint and not the other.
  endpoint({"bill.closed"});  // b, which never had the keys
  // Queues a keyed message for endpoint a and records its success at once, since only finished
  // deliveries can be purged.
  const auto delivered = [&](const std::string& key) {
    const auto id = enqueue("bill.closed", a, key);
    store.webhooks.RecordWebhookAttempt(
        {.DeliveryID = id, .EndpointID = a, .At = clock, .Status = 200, .Delivered = true});
    return id;
  };
  const Time start = clock;
  ASSERT_NE(delivered("bill.closed:7"), 0);
  // 31 days on, the first delivery is past the purge age while those queued next are new.
  clock = start + 31 * 24h;
  for (const auto* key : {"k1", "k2", "k3"}) ASSERT_NE(delivered(key), 0);
  const auto pending = enqueue("bill.closed", a, "still-pending");

  // Age takes the first; the count (keep 2) takes k1; the pending one stays.
  EXPECT_EQ(store.webhooks.PurgeWebhookDeliveries(clock - store::WebhookPurgeAge, 2), 2);
  EXPECT_EQ(status(pending), "pending");
  // Five keys have been used, but only the two purged ones are in the ledger. The others are still
  // held by their delivery rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM webhook_dedupe"), 2);
  // The ledger keeps the time the delivery was created, not the time of the purge.
  EXPECT_EQ(text("SELECT created_at FROM webhook_dedupe WHERE dedupe_key = 'bill.closed:7'"), stamp(start));
  for (const auto* key : {"bill.closed:7", "k1"}) {
    auto r = store.webhooks.EnqueueWebhook(est, {"msg_again", "bill.closed", "{}", key}, std::nullopt, clock);
    EXPECT_EQ(r.Created.size(), 1u) << key << ": only endpoint b, which never had it, gets a delivery";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM webhook_deliveries WHERE endpoint_id = " + std::to_string(a) +
                     " AND dedupe_key = '" + key + "'"),
              0)
        << key;
    EXPECT_EQ(enqueue("bill.closed", a, key), 0) << key << ": named endpoint too";
  }
  EXPECT_NE(enqueue("bill.closed", a), 0) << "a message without a key is never held back";
  EXPECT_NE(enqueue("bill.closed", a, "new-key"), 0);

  // 91 days after the purge both keys are past 90 days and leave the ledger;
  // the event may then be queued again.
  clock += 91 * 24h;
  // The keep count of 2000 is far above what exists here, so age alone decides.
  store.webhooks.PurgeWebhookDeliveries(clock - store::WebhookPurgeAge, 2000);
  // Counts just the two keys, because k2 and k3 are 91 days old by now and leave their delivery
  // rows in this same purge.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM webhook_dedupe WHERE endpoint_id = " + std::to_string(a) +
                   " AND dedupe_key IN ('bill.closed:7', 'k1')"),
            0);
  EXPECT_NE(enqueue("bill.closed", a, "bill.closed:7"), 0);
}

// Listing is newest first, with an optional endpoint filter; the second half covers finding the
// bill of an order.
TEST_F(WebhookStoreTest, DeliveryListingAndOrderBill) {
  endpoint({"order.created"});
  const auto b = endpoint({"order.created"});
  std::vector<std::int64_t> ids;
  // Each round creates one delivery per endpoint, so `ids` holds six: a, b, a, b, a, b.
  for (int i = 0; i < 3; ++i) {
    auto r = store.webhooks.EnqueueWebhook(est, {"msg_" + std::to_string(i), "order.created", "{}", ""}, std::nullopt,
                                           clock);
    ids.insert(ids.end(), r.Created.begin(), r.Created.end());
  }
  // All six share one creation time, so the id decides the order. The newest four are ids[5] down
  // to ids[2].
  auto list = store.webhooks.WebhookDeliveries(est, std::nullopt, 4);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.front().ID, ids.back());
  EXPECT_EQ(list.back().ID, ids[2]);
  list = store.webhooks.WebhookDeliveries(est, b, 50);
  ASSERT_EQ(list.size(), 3u);
  for (const auto& d : list) EXPECT_EQ(d.EndpointID, b);
  EXPECT_TRUE(
      store.webhooks.WebhookDeliveries(store.establishments.CreateEstablishment("Outra", "outra").ID, std::nullopt, 50)
          .empty());
  EXPECT_THROW(store.webhooks.WebhookDelivery(est + 1, ids[0]), NotFound);

  exec("INSERT INTO tables (establishment_id, label, public_token) VALUES (1, '1', 'tok')");
  exec("INSERT INTO bills (establishment_id, table_id) VALUES (1, 1)");
  // Order 1 has a bill and order 2 has none. An order without a bill gives an empty result, while
  // the missing order 3 is an error.
  exec("INSERT INTO orders (establishment_id, table_id, bill_id) VALUES (1, 1, 1), (1, 1, NULL)");
  EXPECT_EQ(store.webhooks.WebhookOrderBill(est, 1), 1);
  EXPECT_EQ(store.webhooks.WebhookOrderBill(est, 2), std::nullopt);
  try {
    store.webhooks.WebhookOrderBill(est, 3);
    ADD_FAILURE();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "webhook order bill: no rows in result set");
  }
}

}  // namespace
}  // namespace corvanel::store::sqlite
