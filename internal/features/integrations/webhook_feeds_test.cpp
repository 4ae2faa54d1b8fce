// The webhook feeds through the whole server: guest orders, their updates,
// waiter calls and bill actions become outbox deliveries in the feeds' order
// and with their dedupe keys, delivered signed to a receiver on loopback;
// nothing with webhooks off; no guest's personal data in a body.

#include "features/integrations/webhook_feeds.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calls/service.h"
#include "features/calls/calls.h"
#include "features/integrations/integrations_internal.h"
#include "features/integrations/webhooks_module.h"
#include "features/orders/orders.h"
#include "httpd/values.h"
#include "orders/service.h"
#include "store/settings.h"
#include "store/waitlist.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "waitlist/waitlist_events.h"
#include "web/core.h"
#include "web/hooks.h"
#include "webhooks/signature.h"
#include "webhooks/testing_test.h"

namespace corvanel::web::integrations {
namespace {

using testing::liveServerTest;
using webhooks::testing::Eventually;
using Rows = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// AddDestination subscribes to each of these names and the webhooks-off test stores the same list.
// An event left out here would have no listener, so its payload would not even be built and a test
// waiting for its row would fail.
const std::vector<std::string> kEvents = {"order.created",       "order.updated", "order.ready",     "order.delivered",
                                          "order.cancelled",     "call.created",  "call.updated",    "bill.opened",
                                          "bill.updated",        "bill.payment",  "bill.closed",     "bill.cancelled",
                                          "bill.payment_voided", "bill.expired",  "waitlist.updated"};

// SetUp only prepares data and settings; each test calls Start itself, so a test can still change
// cfg before the server reads it. After a change that goes through a service, call Settle before
// reading rows, because the hooks run on another thread.
class WebhookFeedsTest : public liveServerTest {
 protected:
  // The webhook module's context, as its registration built it.
  const webhooksContext& Hooks() { return web::testing::Owned<webhooksContext>(*srv); }
  webhooks::testing::Receiver rx;
  // Members are initialised in the order they are declared, so rx has to stay above port, whose
  // initialiser calls it.
  int port = rx.Listen();
  store::Table table;
  std::int64_t item = 0;

  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    cfg.Webhooks = true;
    // webhookLAN hands the worker the CIDRs of the establishment's active networks. This row puts
    // the receiver's loopback address among them, to go with the allow_lan field that
    // AddDestination sends.
    st.establishments.AddNetwork(casa.ID, "Loopback", "127.0.0.1/32");
    table = st.Areas().tables.CreateTable(casa.ID, "7");
    st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
      s.OrdersEnabled = true;
      s.WaitlistEnabled = true;
    });
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
         std::to_string(casa.ID) + ", (SELECT MAX(id) FROM menu_categories), 'Pastel', 700)");
    // Reads back the ID of the 700-cent item inserted just above; GuestOrder orders this one.
    item = database->Writer().Acquire()->execAndGet("SELECT MAX(id) FROM menu_items").getInt64();
  }

  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }

  // A destination made through the admin page, listening to every feed event;
  // returns its raw signing secret.
  std::string AddDestination() {
    const Login admin = SignIn("admin");
    httpd::Values v;
    v.Add("csrf_token", admin.session.CSRFToken);
    for (auto [k, val] : Rows{{"name", "Painel"},
                              {"url", "http://127.0.0.1:" + std::to_string(port) + "/hook"},
                              {"allow_lan", "1"},
                              {"active", "1"}}) {
      v.Add(k, val);
    }
    // The field is repeated, one value per event, rather than sent as one joined list.
    for (const auto& e : kEvents) v.Add("events", e);
    auto res =
        Do("POST", "/admin/integracoes",
           std::string(kHTTPS) + "Content-Type: application/x-www-form-urlencoded\r\n" + admin.Cookie(), v.Encode());
    EXPECT_EQ(res.status, 303) << res.body;
    const auto loc = std::string(res.header.Get("Location"));
    // The redirect carries the reveal key. "revelar=" is 8 characters long, so the key starts 8
    // past the match, and 26 characters are taken.
    const auto key = loc.substr(loc.find("revelar=") + 8, 26);
    // webhookTakeReveal gives an entry out once and erases it, so the secret is cut from this
    // single response instead of asking for the page again.
    const auto page = Do("GET", "/admin/integracoes?revelar=" + key, std::string(kHTTPS) + admin.Cookie()).body;
    const std::string marker = "id=\"webhook-secret\" type=\"text\" value=\"";
    // Points just past the marker, at the first character of the value; the secret then runs up to
    // the next double quote.
    const auto at = page.find(marker) + marker.size();
    return page.substr(at, page.find('"', at) - at);
  }

  // Waits until the hook runner has run every accepted job.
  void Settle() { srv->EventHooks().waitIdle(); }

  // The queued deliveries as (event, dedupe key), oldest first.
  Rows Deliveries() {
    Rows out;
    // Row IDs give the order of queueing, which the tests compare by index. A missing dedupe key
    // reads as an empty string.
    SQLite::Statement q(*database->Writer().Acquire(),
                        "SELECT event, COALESCE(dedupe_key, '') FROM webhook_deliveries ORDER BY id");
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return out;
  }
  // The payload of the newest delivery of `event`.
  nlohmann::json Payload(const std::string& event) {
    // When an event has several rows the highest ID wins: after payments p1 and p2 are queued, the
    // payload of bill.payment is that of p2.
    SQLite::Statement q(*database->Writer().Acquire(),
                        "SELECT payload FROM webhook_deliveries WHERE event = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, event);
    // With no delivery of the event the result is a null JSON value.
    return q.executeStep() ? nlohmann::json::parse(q.getColumn(0).getString()) : nlohmann::json();
  }

  store::OrderView GuestOrder(const std::string& note = "") {
    // Orders one unit of item through the service, as a guest holding the table's public token, so
    // the feed is reached by the server's own hook and not by a direct call.
    return srv->Service<corvanel::orders::Service>().Request(
        store::OrderContext{.ClientID = "c"}, table.PublicToken,
        store::OrderInput{.Items = {{.ItemID = item, .Quantity = 1}}, .Note = note});
  }
};

// Rows only accumulate in this test, so each index builds on the count before it: 2 rows after the
// first order, 3 after the second and 6 after the status changes.
TEST_F(WebhookFeedsTest, OrdersOpenTheirBillOnceAndFollowTheirStatus) {
  Start();
  const std::string secret = AddDestination();
  ASSERT_EQ(secret.substr(0, 6), "whsec_");

  const store::OrderView first = GuestOrder("sem cebola, Maria 11 99999-0000");
  Settle();
  const Rows afterFirst = Deliveries();
  ASSERT_EQ(afterFirst.size(), 2u);
  EXPECT_EQ(afterFirst[0].first, "bill.opened");
  // rfind with position 0 is a "starts with" check. The test does not know the bill's ID, so it
  // compares the prefix alone.
  EXPECT_EQ(afterFirst[0].second.rfind("bill.opened:bill:", 0), 0u);
  const std::string o1 = std::to_string(first.ID);
  EXPECT_EQ(afterFirst[1], (std::pair<std::string, std::string>{"order.created", "order.created:order:" + o1}));
  // The order's payload names its bill, and none of the guest's note.
  const nlohmann::json created = Payload("order.created");
  EXPECT_TRUE(created["data"]["order"]["billId"].is_number()) << created.dump();
  EXPECT_EQ(created.dump().find("cebola"), std::string::npos);
  EXPECT_EQ(created.dump().find("99999"), std::string::npos);

  // Both reach the receiver, signed with the destination's secret.
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() >= 2; }));
  std::string raw(32, '\0');
  {
    const std::string b64 = secret.substr(6);
    // The 32 secret bytes are 44 base64 characters with one "=" at the end, and 44 / 4 * 3 gives a
    // 33-byte buffer. EVP_DecodeBlock counts the padding as a zero byte and returns 33, hence the
    // check for at least 32 and the cut to 32 below.
    std::string out(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GE(n, 32);
    raw = out.substr(0, 32);
  }
  for (const auto& seen : rx.Requests()) {
    // The key of the signature is the decoded bytes, not the "whsec_" text. ID, timestamp and body
    // are taken exactly as received, so a body serialised anew on the way would not match.
    EXPECT_EQ(seen.signature, webhooks::Sign(raw, seen.id, std::stoll(seen.timestamp), seen.body));
  }

  // A second order of the same bill: no second bill.opened.
  const store::OrderView second = GuestOrder();
  Settle();
  Rows rows = Deliveries();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].first, "order.created");

  // Delivered: order.updated, then order.delivered; the same version again
  // adds nothing; a later version one more order.updated only.
  corvanel::orders::Service& svc = srv->Service<corvanel::orders::Service>();
  store::OrderView delivered = second;
  delivered.Status = "delivered";
  // The version is set by hand, clear of the stored one, because it ends the order.updated key. If
  // the second order had version 5, the keys would end in :15 here and in :16 for the later
  // change.
  delivered.ChangeSeq = second.ChangeSeq + 10;
  svc.Changed("pending", delivered);
  // Builds the same two keys as the call before, and a key already queued for the destination adds
  // no row.
  svc.Changed("pending", delivered);
  Settle();
  store::OrderView later = delivered;
  later.ChangeSeq = delivered.ChangeSeq + 1;
  // The status is still delivered, but the order.delivered key holds no version and would equal
  // the one already queued. Only order.updated, whose key ends in the new version, can add a row.
  svc.Changed("delivered", later);
  Settle();
  rows = Deliveries();
  const std::string o2 = std::to_string(second.ID);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3].second, "order.updated:order:" + o2 + ":" + std::to_string(delivered.ChangeSeq));
  EXPECT_EQ(rows[4].second, "order.delivered:order:" + o2);
  EXPECT_EQ(rows[5].second, "order.updated:order:" + o2 + ":" + std::to_string(later.ChangeSeq));

  // An order kind outside the three queues nothing.
  webhookOrderEvent(Hooks(), "deleted", later);
  // No Settle is needed: the feed was called directly, so it ran to its end on this thread.
  EXPECT_EQ(Deliveries().size(), 6u);
}

TEST_F(WebhookFeedsTest, BillPaymentsGoOncePerPaymentInIdOrder) {
  Start();
  AddDestination();
  const Login waiter = SignIn("waiter");
  const store::OpenedBill opened = st.Areas().bills.OpenBill(casa.ID, table.ID, 2, waiter.user.ID, environment.now());
  const std::int64_t bill = opened.Bill.ID;
  exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + std::to_string(casa.ID) +
       ", (SELECT MAX(id) FROM menu_categories), 'Prato', 10000)");
  // Each order is one item of 700 cents, 1400 in all, which is more than the 100 + 200 + 300 = 600
  // cents paid below.
  GuestOrder();
  GuestOrder();
  Settle();
  // Empties the outbox so that the payment rows start at index 0. It has to follow Settle, or a
  // hook still running could add an order row after the delete.
  exec("DELETE FROM webhook_deliveries");

  // Records a cash payment and returns its ID. The payer's name is filled in so that the later
  // search for it in the payload proves something.
  auto pay = [&](std::int64_t cents) {
    return st.Areas()
        .bills
        .AddBillPayment(casa.ID, bill,
                        store::BillPaymentInput{.Method = "cash", .AmountCents = cents, .Payer = "Joana Pagadora"},
                        waiter.user.ID, environment.now())
        .second.ID;
  };
  const std::int64_t p1 = pay(100);
  const std::int64_t p2 = pay(200);
  const std::string b = std::to_string(bill);
  // The payment's ID stands where bill.updated has the bill's version. For bill 4 and payment 9
  // the key is "bill.payment:bill:4:payment:9".
  auto key = [&](const char* event, std::int64_t p) {
    return std::string(event) + ":bill:" + b + ":payment:" + std::to_string(p);
  };
  webhookBillEvent(Hooks(), "payment", casa.ID, bill);
  Rows rows = Deliveries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, key("bill.payment", p1));
  EXPECT_EQ(rows[1].second, key("bill.payment", p2));
  // The newest row is p2's, which confirms the ascending order from the payload side as well.
  EXPECT_EQ(Payload("bill.payment")["data"]["payment"]["id"], p2);
  EXPECT_EQ(Payload("bill.payment").dump().find("Joana"), std::string::npos);

  const std::int64_t p3 = pay(300);
  // Offers p1, p2 and p3 again; the keys of the first two are already queued, so one row is added.
  webhookBillEvent(Hooks(), "payment", casa.ID, bill);
  rows = Deliveries();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].second, key("bill.payment", p3));

  st.Areas().bills.VoidBillPayment(casa.ID, bill, p1, "engano", waiter.user.ID, environment.now());
  webhookBillEvent(Hooks(), "payment_void", casa.ID, bill);
  // The repeat finds the key of p1 taken. The payments p2 and p3 are not voided, so neither call
  // offers them, and the two calls add one row together.
  webhookBillEvent(Hooks(), "payment_void", casa.ID, bill);
  rows = Deliveries();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].second, key("bill.payment_voided", p1));
  EXPECT_EQ(Payload("bill.payment_voided")["data"]["payment"]["id"], p1);
  // The reason given for the void stays out of the payload, like the payer's name.
  EXPECT_EQ(Payload("bill.payment_voided").dump().find("engano"), std::string::npos);

  // Actions outside the table and missing bills queue nothing, silently.
  const std::string logBefore = logw.Text();
  // "Closed" shows that the match is case-sensitive, and the empty string that there is no default
  // action.
  for (const char* action : {"moved", "", "paid", "Closed"}) webhookBillEvent(Hooks(), action, casa.ID, bill);
  webhookBillEvent(Hooks(), "closed", casa.ID, bill + 1000);
  EXPECT_EQ(Deliveries().size(), 4u);
  // The search starts at the old length of the log, so only lines written since then count.
  EXPECT_EQ(logw.Text().find("Webhooks: falha", logBefore.size()), std::string::npos)
      << logw.Text().substr(logBefore.size());

  // The other actions carry the bill's version.
  const store::BillView now = st.Areas().bills.Bill(casa.ID, bill);
  webhookBillEvent(Hooks(), "updated", casa.ID, bill);
  webhookBillEvent(Hooks(), "expired", casa.ID, bill);
  rows = Deliveries();
  ASSERT_EQ(rows.size(), 6u) << logw.Text().substr(logBefore.size());
  EXPECT_EQ(rows[4].second, "bill.updated:bill:" + b + ":" + std::to_string(now.ChangeSeq));
  // The feed goes by the action it is given and does not ask whether the bill really expired. This
  // key has no version, unlike bill.updated above it.
  EXPECT_EQ(rows[5].second, "bill.expired:bill:" + b);
  EXPECT_FALSE(Payload("bill.updated")["data"].contains("payment"));
}

TEST_F(WebhookFeedsTest, CallsAndClosedBillsReachTheReceiver) {
  Start();
  AddDestination();
  const Login waiter = SignIn("waiter");
  corvanel::calls::Service& calls = srv->Service<corvanel::calls::Service>();
  const store::Call call = calls.Request(table.PublicToken, store::CallWaiter, nullptr).first;
  Settle();
  // The Settle before this lets the job of the new call finish, so call.created is queued before
  // the call changes.
  calls.Acknowledge(casa.ID, call.ID, waiter.user.ID);
  Settle();
  const std::string c = std::to_string(call.ID);
  Rows rows = Deliveries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"call.created", "call.created:call:" + c}));
  EXPECT_EQ(rows[1].first, "call.updated");
  // The version at the end is not known here, so the check stops at the colon before it.
  EXPECT_EQ(rows[1].second.rfind("call.updated:call:" + c + ":", 0), 0u);

  // Both deliveries must have arrived before the delete further down, which would take away a row
  // not yet sent.
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() >= 2; }));

  // A bill closed through the staff API brings bill.closed.
  const store::OpenedBill opened = st.Areas().bills.OpenBill(casa.ID, table.ID, 1, waiter.user.ID, environment.now());
  Settle();
  exec("DELETE FROM webhook_deliveries");
  const auto res = Do("POST", "/api/bills/" + std::to_string(opened.Bill.ID) + "/close",
                      std::string(kHTTPS) + waiter.Cookie() + "X-CSRF-Token: " + waiter.session.CSRFToken +
                          "\r\nContent-Type: application/json\r\n",
                      "{}");
  // Integer division accepts any 2xx answer: 200 / 100 and 204 / 100 are both 2.
  ASSERT_EQ(res.status / 100, 2) << res.status << " " << res.body;
  Settle();
  rows = Deliveries();
  ASSERT_FALSE(rows.empty());
  // Closing may queue other bill events first, so only the last row is compared.
  EXPECT_EQ(rows.back(),
            (std::pair<std::string, std::string>{"bill.closed", "bill.closed:bill:" + std::to_string(opened.Bill.ID)}));
  // The receiver also holds the two call deliveries, so the bodies are searched for the event name
  // instead of being counted.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& seen : rx.Requests()) {
      if (seen.body.find("\"bill.closed\"") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(WebhookFeedsTest, NothingWithWebhooksOff) {
  cfg.Webhooks = false;
  Start();
  // Stored directly, without the admin page. The sealed secret is a dummy, which does no harm
  // because nothing is sent and so nothing opens it.
  store::WebhookEndpoint e{.Name = "Painel",
                           .URL = "http://127.0.0.1:" + std::to_string(port) + "/hook",
                           .Events = kEvents,
                           .AllowLAN = true,
                           .SecretSealed = "x"};
  st.webhooks.CreateWebhookEndpoint(casa.ID, e, environment.now());
  const Login waiter = SignIn("waiter");
  const store::OrderView order = GuestOrder();
  store::OrderView done = order;
  done.Status = "delivered";
  // A new version gives the change a dedupe key of its own, so an empty outbox cannot be explained
  // by a duplicate.
  ++done.ChangeSeq;
  srv->Service<corvanel::orders::Service>().Changed("pending", done);
  srv->Service<corvanel::calls::Service>().Request(table.PublicToken, store::CallWaiter, nullptr);
  Settle();
  const store::BillView bill = st.Areas().bills.OpenBill(casa.ID, table.ID, 1, waiter.user.ID, environment.now()).Bill;
  // These calls bypass the event hooks and so check that the feed itself obeys the setting.
  for (const char* action : {"opened", "payment", "closed"}) webhookBillEvent(Hooks(), action, casa.ID, bill.ID);
  EXPECT_TRUE(Deliveries().empty());
}

// The waitlist feed: bursts of changes of a watched establishment become one
// snapshot per 2-second window; a watch follows the destinations.
TEST_F(WebhookFeedsTest, WaitlistChangesAreGroupedIntoSnapshots) {
  Start();
  AddDestination();
  auto join = [&](int party) {
    // The entry is stored before the change is published. The event carries only the
    // establishment's ID, and the snapshot reads the queue from the store when the window ends.
    st.waitlist.CreateWaitlistEntry(
        casa.ID,
        store::WaitlistInput{
            .Source = "staff", .PartySize = party, .Name = "Rosa", .Phone = "11999990000", .Consent = true},
        environment.now());
    srv->Bus().Publish(corvanel::waitlist::WaitlistChanged{.establishmentID = casa.ID});
  };
  auto snapshots = [&] {
    int n = 0;
    for (const auto& [event, key] : Deliveries()) n += event == "waitlist.updated";
    return n;
  };
  // Another establishment's change opens no window.
  srv->Bus().Publish(corvanel::waitlist::WaitlistChanged{.establishmentID = casa.ID + 1000});

  // Taken before the first join, so the window opens at this moment or just after it.
  const auto first = std::chrono::steady_clock::now();
  join(2);
  join(3);
  join(4);
  // 1.5 seconds is inside the 2-second window, with half a second to spare for a slow machine.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(snapshots(), 0);  // the window is still open
  ASSERT_TRUE(Eventually([&] { return snapshots() == 1; }));
  const nlohmann::json one = Payload("waitlist.updated");
  EXPECT_EQ(one["data"]["waitlist"]["waiting"], 3) << one.dump();
  EXPECT_EQ(one["data"]["waitlist"]["entries"].size(), 3u);
  EXPECT_EQ(one.dump().find("Rosa"), std::string::npos);
  EXPECT_EQ(one.dump().find("99999"), std::string::npos);
  // The version is read from the payload itself, which ties key and body together: establishment 1
  // at version 7 gives "waitlist.updated:waitlist:1:7".
  EXPECT_EQ(Deliveries().back().second, "waitlist.updated:waitlist:" + std::to_string(casa.ID) + ":" +
                                            std::to_string(one["data"]["waitlist"]["version"].get<std::int64_t>()));

  // Three seconds after the start the first window is over, so this join opens a second one
  // instead of joining the first.
  std::this_thread::sleep_until(first + 3s);
  join(2);
  ASSERT_TRUE(Eventually([&] { return snapshots() == 2; }));
  // A snapshot is the whole queue, not the change alone: the 3 earlier groups plus this one make
  // 4.
  EXPECT_EQ(Payload("waitlist.updated")["data"]["waitlist"]["waiting"], 4);

  // Once no destination listens, the sync removes the watch.
  st.webhooks.DeleteWebhookEndpoint(casa.ID, st.webhooks.WebhookEndpoints(casa.ID).front().ID);
  // Called directly, so the test need not wait for the minute job. An empty stop token never asks
  // to stop.
  webhookSyncWatches(Hooks(), {});
  {
    std::lock_guard lock(Hooks().state.mu);
    EXPECT_TRUE(Hooks().state.watches.empty());
  }
}

// A snapshot holds at most 200 entries, every called group first.
TEST_F(WebhookFeedsTest, WaitlistSnapshotKeepsCalledGroupsFirst) {
  Start();
  AddDestination();
  std::vector<store::WaitlistEntry> entries;
  for (int i = 0; i < 210; ++i) {
    entries.push_back(
        st.waitlist
            .CreateWaitlistEntry(casa.ID, store::WaitlistInput{.Source = "staff", .PartySize = 2}, environment.now())
            .Entry);
  }
  // The last 60 to join are called.
  for (int i = 150; i < 210; ++i) {
    // Indexes 150 to 209 are 60 groups, which leaves 150 waiting.
    st.waitlist.ChangeWaitlistEntry(casa.ID, entries[i].ID, store::WaitlistAction{.Kind = "call"}, environment.now());
  }
  webhookWaitlist(Hooks(), casa.ID);
  const nlohmann::json body = Payload("waitlist.updated");
  const auto& w = body["data"]["waitlist"];
  EXPECT_EQ(w["waiting"], 150);
  EXPECT_EQ(w["called"], 60);
  // The 60 called groups leave room for 140 of the 150 waiting ones, so 10 are cut. The two counts
  // above still cover the whole queue.
  ASSERT_EQ(w["entries"].size(), 200u);
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(w["entries"][i]["status"], "called") << i;
  EXPECT_EQ(w["entries"][60]["status"], "waiting");
  EXPECT_EQ(w["entries"][60]["position"], 1);
  // Positions count waiting groups only. Index 60 is position 1, so index 199 is 199 - 59 = 140.
  EXPECT_EQ(w["entries"][199]["position"], 140);
}

// Closing the server closes the watches: an open window is emitted at once;
// afterwards a sync adds no watch.
TEST_F(WebhookFeedsTest, ClosingEmitsTheOpenWindowThenWatchesNothing) {
  Start();
  AddDestination();
  {
    std::lock_guard lock(Hooks().state.mu);
    // The watch is there as soon as the destination is saved, with no tick in between; without it
    // the change published below would open no window.
    EXPECT_EQ(Hooks().state.watches.size(), 1u);
  }
  st.waitlist.CreateWaitlistEntry(casa.ID, store::WaitlistInput{.Source = "staff", .PartySize = 2}, environment.now());
  srv->Bus().Publish(corvanel::waitlist::WaitlistChanged{.establishmentID = casa.ID});
  http->Shutdown(httpd::Clock::now() + 5s);
  http.reset();
  // Ends the worker's task, which collects the open windows and emits them before it returns. The
  // row can therefore be read right after Close, without waiting out the 2 seconds.
  srv->Close();
  const Rows rows = Deliveries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "waitlist.updated");
  // The destination still listens, so the store still names this establishment; the sync stops at
  // the module's closing flag before it adds a watch.
  webhookSyncWatches(Hooks(), {});
  std::lock_guard lock(Hooks().state.mu);
  EXPECT_TRUE(Hooks().state.watches.empty());
}

}  // namespace
}  // namespace corvanel::web::integrations
