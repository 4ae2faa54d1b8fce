// The order service on a real database: a guest order is published on the
// hub, queued for the hooks as "created" and announced by push; a staff order
// is not pushed; a change that makes an order ready runs the ready followers
// once; a refused cart publishes nothing.

#include "orders/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/bus.h"
#include "push/notice.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "sqlitestore/order_test_util.h"
#include "store/errors.h"

namespace corvanel::orders {
namespace {

// Runs the service against the base fixture's database with a real bus and hub. svc.Work stays
// null, so announcements are made at once and a test can check `effects` straight after the call.
class ServiceTest : public store::sqlite::OrderStoreTest {
 protected:
  void SetUp() override {
    // The base setup has to run first: the lines below use its establishment, table and store.
    OrderStoreTest::SetUp();
    store.tables.UpdateTable(est, table.ID, "2", true);  // the notices say "Mesa " and the label
    item = newItem("Pastel", 700);
    author = newUser("Bia");
    svc.Tables = &store.tables;
    svc.Orders = &store.orders;
    // Reads the fixture's clock at each call, so a test can compare CreatedAt with `clock`
    // exactly.
    svc.Now = [this] { return clock; };
    // The followers record what they were asked, in order; the push notices
    // as the push service would send them.
    Connect(bus, hub,
            {.Hooks = [this](std::string_view event,
                             const store::OrderView&) { effects.push_back("hooks " + std::string(event)); },
             .NewOrder =
                 [this](const store::OrderView& v) {
                   effects.push_back("push " + nlohmann::json::parse(push::OrderNotice(false, v.ID, v.Status,
                                                                                        v.TableLabel))["title"]
                                                   .get<std::string>());
                 },
             .Ready =
                 [this](const store::OrderView& v) {
                   effects.push_back("push " + nlohmann::json::parse(push::OrderNotice(true, v.ID, v.Status,
                                                                                        v.TableLabel))["title"]
                                                   .get<std::string>());
                   effects.push_back("hooks ready");
                 }});
    bus.Seal();
    sub = hub.Subscribe(est);
  }

  // The order events published since the last call.
  std::vector<std::shared_ptr<const realtime::Event>> events() {
    // Drains the subscription until TryReceive reports something other than an event. Calling
    // events() and ignoring the result therefore discards what was published so far.
    std::vector<std::shared_ptr<const realtime::Event>> out;
    std::shared_ptr<const realtime::Event> ev;
    while (sub->TryReceive(ev) == realtime::Subscription::Status::Event) out.push_back(ev);
    return out;
  }

  std::int64_t item = 0, author = 0;
  // Declaration order matters here: members are destroyed in reverse, so the service goes before
  // the bus it refers to, and the bus before the hub its handler refers to.
  realtime::Hub hub;
  events::Bus bus;
  Service svc{bus};
  std::shared_ptr<realtime::Subscription> sub;
  std::vector<std::string> effects;
};

TEST_F(ServiceTest, GuestOrderIsPublishedQueuedAndPushed) {
  // The context names a staff author and the cart an allergy on purpose; the checks below show
  // that neither survives a guest request, while the client id does.
  const store::OrderView o = svc.Request(store::OrderContext{.StaffAuthor = author, .ClientID = "cli"},
                                         table.PublicToken,
                                         cart({{.ItemID = item, .Quantity = 2}}, "  sem pressa \n", "amendoim"));
  EXPECT_EQ(o.Note, "sem pressa");
  EXPECT_EQ(o.Allergy, "");
  EXPECT_EQ(o.Source, "table");  // a guest request never makes a staff order
  EXPECT_EQ(o.ClientID, "cli");
  EXPECT_EQ(o.CreatedAt, clock);

  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Kind, "order");
  ASSERT_TRUE(realtime::RecordOf<store::OrderView>(*evs[0]));
  EXPECT_EQ(realtime::RecordOf<store::OrderView>(*evs[0])->ID, o.ID);
  EXPECT_EQ(evs[0]->ChangeSeq, o.ChangeSeq);
  EXPECT_EQ(evs[0]->TableID, table.ID);
  // The order of the two entries is checked too: Connect subscribes the hooks before the push
  // notice.
  EXPECT_EQ(effects, (std::vector<std::string>{"hooks created", "push Novo pedido — Mesa 2"}));
}

TEST_F(ServiceTest, GuestCartShapeIsMeasuredAsSent) {
  // With a space on each side the note measures 1002 and is refused for a guest, while the bare
  // 1000 letters pass in the next call. This shows that the guest check runs before trimming.
  const std::string note(1000, 'n');
  EXPECT_EQ(store::sqlite::orderRefusal([&] {
              svc.Request({}, table.PublicToken, cart({{.ItemID = item, .Quantity = 1}}, " " + note + " "));
            }).first,
            "invalid");
  // A guest's allergy of any length is dropped before the shape is checked.
  svc.Request({}, table.PublicToken, cart({{.ItemID = item, .Quantity = 1}}, note, std::string(500, 'a')));
  // Staff notes are trimmed first.
  const store::OrderView s = svc.RequestStaff(est, table.ID, author,
                                              cart({{.ItemID = item, .Quantity = 1}}, " " + note + " ", "  nozes "));
  // The same padded note that was refused for a guest is accepted here, because RequestStaff cuts
  // it back to 1000 before the check.
  EXPECT_EQ(s.Note, note);
  EXPECT_EQ(s.Allergy, "nozes");
}

TEST_F(ServiceTest, StaffOrderIsPublishedWithoutPush) {
  const store::OrderView o = svc.RequestStaff(est, table.ID, author, cart({{.ItemID = item, .Quantity = 1}}));
  EXPECT_EQ(o.Source, "staff");
  // The author passed to RequestStaff also comes back as the one who confirmed the order.
  EXPECT_EQ(o.ConfirmedBy, author);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(effects, (std::vector<std::string>{"hooks created"}));
}

TEST_F(ServiceTest, ChangedRunsTheReadyFollowersOnlyWhenTheOrderBecameReady) {
  store::OrderView o = svc.RequestStaff(est, table.ID, author, cart({{.ItemID = item, .Quantity = 1}}));
  // Throws away the creation's event, as the next line does with its effects, so the counts below
  // cover only the changes.
  events();
  effects.clear();

  // Only the copy in memory is altered. Changed judges by the previous status and the view it is
  // given, so no stored change is needed.
  o.Status = "ready";
  // Comparing addresses proves that Changed hands back the caller's own view and not a copy.
  EXPECT_EQ(&svc.Changed("preparing", o), &o);
  EXPECT_EQ(effects, (std::vector<std::string>{"hooks updated", "push Pedido pronto — Mesa 2", "hooks ready"}));
  effects.clear();
  svc.Changed("ready", o);  // still ready: notified, not announced as ready again
  EXPECT_EQ(effects, (std::vector<std::string>{"hooks updated"}));
  svc.Publish(o);
  EXPECT_EQ(effects, (std::vector<std::string>{"hooks updated", "hooks updated"}));
  // Two calls of Changed and one of Publish make three hub events: the ready flag affects the
  // followers, not the hub.
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(ServiceTest, FailuresPublishNothing) {
  struct Case {
    std::string name;
    std::function<void()> fn;
  };
  // `off` keeps the values from before the update below, so the case that passes a table looks it
  // up again to get the inactive state.
  const store::Table off = store.tables.CreateTable(est, "Mesa 3");
  store.tables.UpdateTable(est, off.ID, off.Label, false);
  const std::vector<Case> cases = {
      {"empty cart", [&] { svc.Request({}, table.PublicToken, cart({})); }},
      {"unknown token",
       [&] { svc.Request({}, "aaaaaaaaaaaaaaaaaaaaaaaaaa", cart({{.ItemID = item, .Quantity = 1}})); }},
      {"inactive table", [&] { svc.Request({}, off.PublicToken, cart({{.ItemID = item, .Quantity = 1}})); }},
      {"inactive table for staff",
       [&] { svc.RequestStaff(est, off.ID, author, cart({{.ItemID = item, .Quantity = 1}})); }},
      {"empty cart, table looked up", [&] { svc.Request({}, table, cart({})); }},
      {"inactive table looked up",
       [&] { svc.Request({}, store.tables.Table(est, off.ID), cart({{.ItemID = item, .Quantity = 1}})); }},
      {"missing item", [&] { svc.Request({}, table.PublicToken, cart({{.ItemID = item + 100, .Quantity = 1}})); }},
      {"too many units",
       [&] {
         // Two lines of the same item with 20 each, 40 units in all.
         svc.Request({}, table.PublicToken, cart({{.ItemID = item, .Quantity = 20}, {.ItemID = item, .Quantity = 20}}));
       }},
  };
  // events() empties the subscription for the next case, but `effects` is not cleared, so a stray
  // effect would also fail the cases after it.
  for (const Case& c : cases) {
    EXPECT_ANY_THROW(c.fn()) << c.name;
    EXPECT_TRUE(events().empty()) << c.name;
    EXPECT_TRUE(effects.empty()) << c.name;
  }
  // The loop accepts any exception; these two calls pin the type for an inactive table, once by
  // token and once by a table already looked up.
  EXPECT_THROW(svc.Request({}, off.PublicToken, cart({{.ItemID = item, .Quantity = 1}})), store::NotFound);
  EXPECT_THROW(svc.Request({}, store.tables.Table(est, off.ID), cart({{.ItemID = item, .Quantity = 1}})),
               store::NotFound);
  // Counts the rows as well, so a failure that stored an order without announcing it would be
  // caught.
  EXPECT_EQ(count("orders"), 0);
}

}  // namespace
}  // namespace corvanel::orders
