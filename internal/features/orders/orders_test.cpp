// The order service inside the real server: a guest's order reaches the hub,
// the order hooks the modules registered ("created") and the staff's push
// subscriptions; a staff order is not pushed; an order that becomes ready
// gets its ready notice and the "ready" hooks.

#include "features/orders/orders.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::orders {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

// The order hooks that ran, as "event:order id", in order.
std::mutex hookMu;
std::vector<std::string> hookRuns;

class OrdersModuleTest : public liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    // Added for this test's server only: other fixtures replace the list.
    modulesBefore = testing::testModules().size();
    testing::testModules().push_back([](Registrar& r) {
      r.Bus().Subscribe<events::Later<store::OrderView>>([](const events::Later<store::OrderView>& e) {
        std::lock_guard lock(hookMu);
        hookRuns.push_back(e.name + ":" + std::to_string(e.event.ID));
      });
    });
    {
      std::lock_guard lock(hookMu);
      hookRuns.clear();
    }
    table = st.Areas().tables.CreateTable(casa.ID, "2");
    st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
         std::to_string(casa.ID) + ", (SELECT MAX(id) FROM menu_categories), 'Pastel', 700)");
    item = Scalar("SELECT MAX(id) FROM menu_items");
  }

  void TearDown() override {
    liveServerTest::TearDown();
    testing::testModules().resize(modulesBefore);
  }

  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::vector<std::string> hooks() {
    std::lock_guard lock(hookMu);
    return hookRuns;
  }
  template <class F>
  static bool Eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  store::OrderInput cart() { return store::OrderInput{.Items = {{.ItemID = item, .Quantity = 1}}}; }

  store::Table table;
  std::int64_t item = 0;
  std::size_t modulesBefore = 0;
};

TEST_F(OrdersModuleTest, OrdersReachTheHubTheHooksAndThePush) {
  Start();
  const Login waiter = SignIn("waiter");
  // One push subscription: its delivery fails (no real push service), which
  // its failure count shows.
  exec("INSERT INTO push_subscriptions (establishment_id, user_id, endpoint, p256dh, auth) VALUES (" +
       std::to_string(casa.ID) + ", " + std::to_string(waiter.user.ID) + ", 'https://push.invalid/a', 'x', 'y')");
  const char* failures = "SELECT failures FROM push_subscriptions";
  auto sub = srv->Hub()->Subscribe(casa.ID);
  corvanel::orders::Service& svc = srv->Service<corvanel::orders::Service>();

  const store::OrderView guest = svc.Request(store::OrderContext{.ClientID = "c"}, table.PublicToken, cart());
  std::shared_ptr<const realtime::Event> ev;
  ASSERT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Event);
  EXPECT_EQ(ev->Kind, "order");
  EXPECT_EQ(realtime::RecordOf<store::OrderView>(*ev)->ID, guest.ID);
  EXPECT_TRUE(Eventually([&] { return hooks() == std::vector<std::string>{"created:" + std::to_string(guest.ID)}; }));
  EXPECT_TRUE(Eventually([&] { return Scalar(failures) == 1; }));

  const store::OrderView staff = svc.RequestStaff(casa.ID, table.ID, waiter.user.ID, cart());
  ASSERT_TRUE(Eventually([&] { return hooks().size() == 2; }));
  EXPECT_EQ(hooks().back(), "created:" + std::to_string(staff.ID));

  store::OrderView ready = staff;
  ready.Status = "ready";
  svc.Changed("preparing", ready);
  const std::string id = std::to_string(staff.ID);
  EXPECT_TRUE(Eventually([&] {
    return hooks() == std::vector<std::string>{"created:" + std::to_string(guest.ID), "created:" + id, "updated:" + id,
                                              "ready:" + id};
  }));
  // Two notices in all: the guest's new order and the ready order.
  EXPECT_TRUE(Eventually([&] { return Scalar(failures) == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Scalar(failures), 2);
}


// The service announces a new order once the unit it was created in
// committed, and neither announces nor runs the hooks of one that a unit
// rolled back.
TEST_F(OrdersModuleTest, NewOrdersAreAnnouncedOnlyOnceCommitted) {
  Start();
  const Login waiter = SignIn("waiter");
  auto sub = srv->Hub()->Subscribe(casa.ID);
  corvanel::orders::Service& svc = srv->Service<corvanel::orders::Service>();
  store::UnitOfWork& work = st.Areas().work;
  std::shared_ptr<const realtime::Event> ev;

  EXPECT_TRUE(testing::ranInRolledBackUnit(work, [&] {
    svc.Request(store::OrderContext{.ClientID = "c"}, table.PublicToken, cart());
    svc.RequestStaff(casa.ID, table.ID, waiter.user.ID, cart());
  }));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 0);
  EXPECT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Empty);

  store::OrderView created;
  work.Run([&] {
    created = svc.RequestStaff(casa.ID, table.ID, waiter.user.ID, cart());
    EXPECT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Empty) << "nothing before the commit";
  });
  ASSERT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Event);
  EXPECT_EQ(realtime::RecordOf<store::OrderView>(*ev)->ID, created.ID);
  EXPECT_TRUE(Eventually([&] { return !hooks().empty(); }));
  EXPECT_EQ(hooks(), std::vector<std::string>{"created:" + std::to_string(created.ID)});
}

}  // namespace
}  // namespace corvanel::web::orders
