// The kitchen mirror of an iFood ticket through the program's real routes and
// jobs: staff order actions refuse it, the order expiry leaves it open, and
// the kitchen display shows its texts escaped while the ticket keeps them as
// received.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>

#include "env/system.h"
#include "ifoodformats/instant.h"
#include "store/ifood_tickets_store.h"
#include "testing/features/kitchen_testing.h"
#include "web/maintenance.h"

namespace corvanel::web::ifood {
namespace {

using namespace std::chrono_literals;

// Checks how an iFood ticket's kitchen order behaves outside the iFood module, using the running
// server's routes and jobs. Mirror writes the ticket straight through the store, so no order
// announcement is published and the tests read the result by request or by SQL. The upsert it
// returns links both sides: Kitchen is the order staff see and Ticket the stored original. Status
// reads the order row directly, independent of any screen.
class IFoodMirrorTest : public testing::kitchenDisplayTest {
 protected:
  store::IFoodUpsert Mirror(const std::string& note = "") {
    store::IFoodTicket t;
    t.EstablishmentID = casa.ID;
    t.MerchantID = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
    t.ExternalID = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
    t.DisplayID = "9911";
    t.Type = "TAKEOUT";
    t.Status = "CONFIRMED";
    t.Note = note;
    // The note is set on the ticket and on its item, so one argument tests both texts on their way
    // to the display.
    t.Items = {store::IFoodTicketItem{
        .Name = "Pastel", .Quantity = 1, .UnitPriceCents = 900, .TotalCents = 900, .Note = note}};
    t.SubtotalCents = t.TotalCents = t.PendingCents = 900;
    t.CreatedAt = *corvanel::ifood::ParseRFC3339("2026-12-16T05:00:00Z");
    t.ExternalAt = t.CreatedAt;
    return st.ifoodTickets.UpsertIFoodTicket(t, env::SystemNow());
  }
  std::string Status(std::int64_t order) {
    return database->Writer()
        .Acquire()
        ->execAndGet("SELECT status FROM orders WHERE id = " + std::to_string(order))
        .getString();
  }
};

TEST_F(IFoodMirrorTest, StaffActionsRefuseTheMirrorAndTheExpiryLeavesItOpen) {
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
  Start();
  const std::int64_t order = Mirror().Kitchen->ID;
  const Login waiter = SignIn();
  for (const char* action : {"deliver", "cancel", "confirm"}) {
    auto res = Do("POST", "/api/orders/" + std::to_string(order) + "/" + action,
                  std::string(kHTTPS) + waiter.Cookie() + "X-CSRF-Token: " + waiter.session.CSRFToken +
                      "\r\nContent-Type: application/json\r\n",
                  "{}");
    // The request has a valid session, CSRF token and JSON body, so the 409 comes from the order
    // itself and not from an access check.
    EXPECT_EQ(res.status, 409) << action << ": " << res.body;
    EXPECT_EQ(res.body, "{\"error\":\"Pedido indisponível para esta ação.\"}\n") << action;
  }
  std::stop_source stop;
  // The jobs are called directly with a time seven hours ahead, instead of waiting for the
  // server's schedule.
  for (const Job& expire : srv->Extensions<expiryJobs>()) expire(stop.get_token(), env::SystemNow() + 7h);
  EXPECT_EQ(Status(order), "pending") << "only the ticket ends its mirror";
}

TEST_F(IFoodMirrorTest, TheKitchenDisplayShowsTicketTextsEscaped) {
  const std::string note = "<b>x</b>\x1b";
  Start();
  const store::IFoodUpsert r = Mirror(note);
  ASSERT_TRUE(r.Kitchen);
  const std::string device = RoomSession();
  auto snap = Do("GET", "/api/kds/" + kitchen + "/orders", std::string(kHTTPS) + device);
  ASSERT_EQ(snap.status, 200) << snap.body;
  EXPECT_NE(snap.body.find(R"(\u003cb\u003ex\u003c/b\u003e\u001b)"), std::string::npos) << snap.body;
  EXPECT_EQ(snap.body.find("<b>"), std::string::npos) << snap.body;
  const store::IFoodTicket stored = st.ifoodTickets.IFoodTicket(casa.ID, r.Ticket.ID);
  EXPECT_EQ(stored.Note, note) << "stored as received";
  EXPECT_EQ(stored.Items[0].Note, note);
}

}  // namespace
}  // namespace corvanel::web::ifood
