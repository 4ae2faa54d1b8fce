// Table moves through the real server: who may move, every refusal (which
// changes, publishes and audits nothing), and what a transfer and a merge
// publish and audit, in order.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/features/floor_testing.h"
#include "env/system.h"
#include "features/bills/bills_web.h"
#include "features/floor/floor.h"
#include "features/floor/floor_internal.h"
#include "testing/web/owned.h"

namespace corvanel::web::floor {
namespace {

using namespace std::chrono_literals;

// Drives the floor's moves against a running test server and compares four things: the HTTP
// answer, the database, the audit entries and the events on open streams. Tests set up tables and
// orders first and open their streams afterwards, so that the events they read belong to the move.
// The helpers build request bodies, look up a table's open bill and collect events up to a named
// last one. The final two tests call the module's commands directly inside an outer unit of work,
// to show that a rollback also holds back what would have been published.
class FloorMovesTest : public FloorServerTest {
 protected:
  // The smallest body of a transfer or merge. Some tests insert a padding member right after its
  // opening brace.
  std::string Move(std::int64_t from, std::int64_t to) {
    return R"({"fromTableId":)" + id(from) + R"(,"toTableId":)" + id(to) + "}";
  }
  // Gives 0 when the table has no open bill, so tests can compare numbers without handling a null
  // row.
  std::int64_t BillOf(std::int64_t table) {
    return Scalar("SELECT COALESCE(MAX(id), 0) FROM bills WHERE status = 'open' AND table_id = " + id(table));
  }
  // The named events of a stream until `last` (included), as "name data".
  static std::vector<std::string> Until(sseClient& c, const std::string& last) {
    std::vector<std::string> out;
    // Five seconds without an event end the loop. If `last` does not come, the list is just
    // shorter and the caller's comparison fails, so the test does not hang.
    while (auto ev = c.NextEvent(5s)) {
      out.push_back(ev->name + " " + ev->data);
      if (ev->name == last) break;
    }
    return out;
  }
  static std::vector<std::string> Names(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    // Cuts at the first space, since the data after the name may contain spaces of its own.
    for (const std::string& e : events) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
};

TEST_F(FloorMovesTest, OnlyManagersMoveWhenSoSetAndTheItemsListStaysOpen) {
  Start();
  // Both settings exclude the waiter, but they act on different things: the first blocks the
  // moves, the second merely hides prices in the items list.
  Settings([](store::Settings& s) {
    s.FloorMovesRole = "manager";
    s.FloorAmountsRole = "manager";
  });
  const Login waiter = SignIn("waiter");
  const Login manager = SignIn("manager");
  const store::Table one = Table("Mesa 1"), two = Table("Mesa 2");
  Order(one.ID, 2);

  // The split gets a body without items or people and still answers 403, which shows that
  // permission is checked before the content.
  for (const char* path : {"/api/floor/transfer", "/api/floor/merge", "/api/floor/split"}) {
    auto res = Staff(waiter, "POST", path, Move(one.ID, two.ID));
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body,
              R"({"code":"forbidden","error":"Só gerente ou administrador pode transferir, juntar ou dividir mesas."})"
              "\n");
  }
  auto res = Staff(waiter, "GET", "/api/floor/tables/" + id(one.ID) + "/items");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  json items = json::parse(res.body);
  EXPECT_EQ(items["billId"], BillOf(one.ID));
  ASSERT_EQ(items["items"].size(), 1u);
  EXPECT_EQ(items["items"][0]["quantity"], 2);
  EXPECT_EQ(items["items"][0]["options"], json::array());
  // The price must be missing altogether for a role that may not see amounts, not present with an
  // empty value.
  EXPECT_FALSE(items["items"][0].contains("unitPriceCents"));
  // The manager reads the same line with its price: 5000 for one unit, not 10000 for the two
  // ordered.
  items = json::parse(Staff(manager, "GET", "/api/floor/tables/" + id(one.ID) + "/items").body);
  EXPECT_EQ(items["items"][0]["unitPriceCents"], 5000);
  EXPECT_EQ(Staff(waiter, "GET", "/api/floor/tables/abc/items").body, R"({"error":"Mesa não encontrada."})" "\n");

  res = Staff(manager, "POST", "/api/floor/transfer", Move(one.ID, two.ID));
  ASSERT_EQ(res.status, 200) << res.body;
  // Parsing into ordered_json and dumping again keeps the members' order, so the order is tested
  // too. The bill is looked up at the destination after the move.
  EXPECT_EQ(nlohmann::ordered_json::parse(res.body)["move"].dump(),
            R"({"kind":"transfer","from":{"id":)" + id(one.ID) + R"(,"label":"Mesa 1"},"to":{"id":)" + id(two.ID) +
                R"(,"label":"Mesa 2"},"billId":)" + id(BillOf(two.ID)) +
                R"(,"movedOrders":1,"newOrders":0,"movedItems":0,"movedCalls":0,"closedCalls":0,"movedPayments":0})");
}

TEST_F(FloorMovesTest, RefusalsChangePublishAndAuditNothing) {
  Start();
  const Login waiter = SignIn("waiter");
  // The first two tables get orders and so count as occupied; the other two stay free. Together
  // they allow each refusal that depends on origin or destination.
  const store::Table one = Table("Mesa 1"), busy = Table("Mesa 2"), free = Table("Mesa 3"), free2 = Table("Mesa 4");
  const store::OrderView o = Order(one.ID);
  Order(busy.ID);
  const std::int64_t bill = BillOf(one.ID);
  // Opened once the orders exist, so any event it receives would come from a request that should
  // have been refused.
  auto events = Events(waiter);

  const std::string missing = R"({"code":"invalid","error":"Informe a mesa de origem e a mesa de destino."})";
  const std::string tooLarge = R"({"code":"invalid","error":"Corpo da requisição ilegível ou grande demais."})";
  // A fragment that starts with a comma, to be appended after the `people` member of the split
  // body.
  const std::string item = R"(,"items":[{"orderItemId":)" + id(o.Items[0].ID) + R"(,"quantity":0}])";
  struct refusal {
    std::string path, body;
    int status;
    std::string want;
  };
  // The cases run from missing ids and wrong types, through refusals that depend on the state of
  // the tables, to bodies over the limit. In the last two the padding alone is as long as the
  // limit, so the whole body surely exceeds it. All share the same tables, which works because no
  // case may change anything.
  const refusal cases[] = {
      {"transfer", "{}", 400, missing},
      {"transfer", R"({"fromTableId":0,"toTableId":)" + id(free.ID) + "}", 400, missing},
      {"merge", R"({"fromTableId":-1,"toTableId":)" + id(free.ID) + "}", 400, missing},
      {"split", R"({"fromTableId":)" + id(one.ID) + "}", 400, missing},
      {"transfer", R"({"fromTableId":"1","toTableId":2})", 400, R"({"code":"invalid","error":"JSON inválido."})"},
      {"transfer", Move(one.ID, one.ID), 400,
       R"({"code":"same_table","error":"Escolha uma mesa de destino diferente da mesa de origem."})"},
      {"transfer", Move(one.ID, busy.ID), 409,
       R"({"code":"dest_busy","error":"A mesa de destino está ocupada. Para unir os dois grupos, use Juntar."})"},
      {"merge", Move(one.ID, free.ID), 409,
       R"({"code":"dest_free","error":"A mesa de destino está livre. Para mudar o grupo de mesa, use Transferir."})"},
      {"transfer", Move(free.ID, free2.ID), 409,
       R"({"code":"source_free","error":"A mesa de origem não tem conta nem pedido em aberto."})"},
      {"transfer", Move(free.ID, 99999), 404, R"({"error":"Mesa não encontrada."})"},
      {"split", R"({"fromTableId":)" + id(one.ID) + R"(,"toTableId":)" + id(free.ID) + R"(,"people":1)" + item + "}",
       400,
       R"({"code":"invalid","field":"people","error":"Informe quantas pessoas mudam de mesa; pelo menos uma precisa ficar."})"},
      {"transfer", Move(one.ID, free.ID).insert(1, R"("pad":")" + std::string(4096, 'x') + R"(",)"), 400, tooLarge},
      {"split", Move(one.ID, free.ID).insert(1, R"("pad":")" + std::string(32768, 'x') + R"(",)"), 400, tooLarge},
  };
  for (const refusal& c : cases) {
    auto res = Staff(waiter, "POST", "/api/floor/" + c.path, c.body);
    // The body is cut to 80 characters in the failure message; otherwise the padded cases would
    // flood the output.
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(res.body, c.want + "\n") << c.path << " " << c.body.substr(0, 80);
  }
  // A transfer body of exactly 4096 bytes is read.
  std::string fits = Move(one.ID, one.ID);
  // The 9 is the length of the wrapping: seven characters for "pad":" and two for the closing
  // quote and comma. A body of 35 characters gets 4096 - 35 - 9 = 4052 fillers and ends at exactly
  // 4096.
  fits.insert(1, R"("pad":")" + std::string(4096 - fits.size() - 9, 'x') + R"(",)");
  ASSERT_EQ(fits.size(), 4096u);
  EXPECT_EQ(Staff(waiter, "POST", "/api/floor/transfer", fits).status, 400);
  // A body over the limit answers 400 as well, so the status proves nothing alone; the code
  // same_table shows that the ids were read.
  EXPECT_NE(Staff(waiter, "POST", "/api/floor/transfer", fits).body.find("same_table"), std::string::npos);

  // After all refusals the bill and the order are still at their table, no stay was recorded and
  // the audit is empty.
  EXPECT_EQ(BillOf(one.ID), bill);
  EXPECT_EQ(Scalar("SELECT table_id FROM orders WHERE id = " + id(o.ID)), one.ID);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM table_stays"), 0);
  EXPECT_TRUE(Audit().empty());
  // Absence can only be shown by waiting; 200 ms without an event count as silence.
  EXPECT_FALSE(events->NextEvent(200ms));
}

TEST_F(FloorMovesTest, SplitRefusalsOfTheBills) {
  Start();
  const Login waiter = SignIn("waiter");
  const store::Table one = Table("Mesa 1"), free = Table("Mesa 2");
  const store::OrderView o = Order(one.ID, 2);
  const std::int64_t bill = BillOf(one.ID);
  // Three people let one leave and two stay, so the split is not refused for its number of people
  // and reaches the checks on the bill.
  exec("UPDATE bills SET people = 3 WHERE id = " + id(bill));
  const std::string split = R"({"fromTableId":)" + id(one.ID) + R"(,"toTableId":)" + id(free.ID) +
                            R"(,"people":1,"items":[{"orderItemId":)" + id(o.Items[0].ID) + R"(,"quantity":1}]})";

  // Paid beyond what would stay at the origin.
  st.Areas().bills.AddBillPayment(casa.ID, bill, {.Method = "pix", .AmountCents = 8000}, waiter.user.ID,
                                  env::SystemNow());
  // Two units at 5000 make 10000. When one unit leaves, 5000 of items stay against 8000 paid,
  // about 3000 too much, leaving aside anything added to the item price.
  auto res = Staff(waiter, "POST", "/api/floor/split", split);
  EXPECT_EQ(res.status, 409) << res.body;
  const json overpaid = json::parse(res.body);
  EXPECT_EQ(overpaid["code"], "overpaid");
  // Just the sign is checked: a negative balance means more was paid than would remain.
  EXPECT_LT(overpaid["balanceCents"].get<std::int64_t>(), 0);

  // A bill would have to open at the free destination while bills are off.
  exec("UPDATE bill_payments SET voided_at = '2025-01-01T00:00:00.000Z'");
  // With the payment voided the split is no longer overpaid, so the same body now meets the next
  // obstacle.
  Settings([](store::Settings& s) { s.BillsEnabled = false; });
  res = Staff(waiter, "POST", "/api/floor/split", split);
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(json::parse(res.body)["code"], "bills_disabled");
  EXPECT_TRUE(Audit().empty());
}

TEST_F(FloorMovesTest, TransferPublishesInOrderAndAudits) {
  Start();
  const Login waiter = SignIn("waiter");
  // Both tables are in the same sector, so the panel filtered by it sees the events of origin and
  // destination alike.
  const std::int64_t sector = st.Areas().sectors.CreateSector(casa.ID, "Varanda").ID;
  const store::Table one = Table("Mesa 1", sector), two = Table("Mesa 2", sector);
  Order(one.ID);
  const std::int64_t bill = BillOf(one.ID);
  // Written straight to the database, so the call exists without a request from a guest. It gives
  // the move a pending call to carry over.
  exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" + id(casa.ID) + ", " +
       id(one.ID) + ", 'waiter', 'pending', '2025-03-09T19:00:00.000Z')");
  // Three listeners with different rights to the same move: staff without filter, staff filtered
  // by sector, and a guest at the origin.
  auto plain = Events(waiter);
  auto filtered = Events(waiter, "?setor=" + id(sector));
  auto guest = GuestEvents(one);

  auto res = Staff(waiter, "POST", "/api/floor/transfer", Move(one.ID, two.ID));
  ASSERT_EQ(res.status, 200) << res.body;
  // The bill keeps its id when it changes table; a transfer opens no new one.
  EXPECT_EQ(BillOf(two.ID), bill);

  const std::vector<std::string> seen = Until(*plain, "floor");
  // The first bill event shows the bill open at the destination, the second tells that it left the
  // origin. The closing floor event must come last, as Until stops there.
  EXPECT_EQ(Names(seen), (std::vector<std::string>{"order", "call", "bill", "bill", "floor"}));
  ASSERT_EQ(seen.size(), 5u);
  // substr(5) drops the name and its space, "bill ", and leaves the JSON.
  EXPECT_EQ(json::parse(seen[2].substr(5))["tableId"], two.ID);
  EXPECT_EQ(json::parse(seen[2].substr(5))["status"], "open");
  // The event for the origin names the old table and carries zero amounts, not those of the moved
  // bill.
  EXPECT_EQ(seen[3], R"(bill {"billId":)" + id(bill) + R"(,"tableId":)" + id(one.ID) +
                         R"(,"status":"moved","totalCents":0,"balanceCents":0})");
  EXPECT_EQ(seen[4], R"(floor {"kind":"transfer","tableIds":[)" + id(one.ID) + "," + id(two.ID) + "]}");
  // The sector's panel reloads its queue before the floor event.
  EXPECT_EQ(Names(Until(*filtered, "floor")),
            (std::vector<std::string>{"order", "call", "bill", "bill", "snapshot", "floor"}));
  // The origin's guests drop the bill, then reload.
  EXPECT_EQ(Names(Until(*guest, "snapshot")), (std::vector<std::string>{"bill", "snapshot"}));

  // One order and one call went along. The entry is filed under the origin's id and, being a
  // transfer, has no payments or people.
  EXPECT_EQ(Audit(), (std::vector<std::string>{"floor.transfer|" + id(one.ID) + "|de=Mesa 1 para=Mesa 2 conta=" +
                                               id(bill) + " pedidos=1 chamados=1"}));
}

TEST_F(FloorMovesTest, MergeOfTwoBilledTablesPublishesTheCancelledBill) {
  Start();
  const Login manager = SignIn("manager");
  const store::Table one = Table("Mesa 1"), two = Table("Mesa 2");
  Order(one.ID);
  Order(two.ID);
  // Both ids are taken before the merge, because BillOf finds open bills and the origin's is
  // cancelled by it.
  const std::int64_t source = BillOf(one.ID), dest = BillOf(two.ID);
  auto plain = Events(manager);

  auto res = Staff(manager, "POST", "/api/floor/merge", Move(one.ID, two.ID));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body)["move"]["billId"], dest);

  std::vector<std::string> bills;
  // Other events are passed over; each bill is reduced to "id:status" so that order and outcome
  // compare in one step.
  for (const std::string& e : Until(*plain, "floor")) {
    if (e.starts_with("bill ")) {
      const json b = json::parse(e.substr(5));
      bills.push_back(std::to_string(b["billId"].get<std::int64_t>()) + ":" + b["status"].get<std::string>());
    }
  }
  // The surviving bill comes first, then the cancelled one. No "moved" event follows as in a
  // transfer: floorMove sends that when none of the changed bills stays at the origin.
  EXPECT_EQ(bills, (std::vector<std::string>{id(dest) + ":open", id(source) + ":cancelled"}));
  // The two people are those of both bills together, one from each table.
  EXPECT_EQ(Audit(), (std::vector<std::string>{"floor.merge|" + id(one.ID) + "|de=Mesa 1 para=Mesa 2 conta=" +
                                               id(dest) + " pedidos=1 chamados=0 pagamentos=0 pessoas=2"}));
}

TEST_F(FloorMovesTest, AMoveRolledBackWithItsUnitOfWorkPublishesNothing) {
  // What the move publishes on the bus, counted.
  auto published = std::make_shared<std::atomic<int>>(0);
  // The extra module has to be in the list before Start(), which sets up the server with it. The
  // lambdas hold the counter by shared pointer, so it lives as long as any subscription.
  testing::testModules().push_back([published](Registrar& r) {
    r.Bus().Subscribe<bills::BillChanged>([published](const bills::BillChanged&) { ++*published; });
    r.Bus().Subscribe<bills::BillLeftTable>([published](const bills::BillLeftTable&) { ++*published; });
    r.Bus().Subscribe<TablesMoved>([published](const TablesMoved&) { ++*published; });
  });
  Start();
  // Taken out again at once, so that servers started by later tests do not get this subscriber.
  testing::testModules().pop_back();
  const Login manager = SignIn("manager");
  const store::Table one = Table("Mesa 1"), two = Table("Mesa 2");
  const store::OrderView o = Order(one.ID);
  const std::int64_t bill = BillOf(one.ID);
  // The context the running server uses, which lets the test call floorMove without a request and
  // wrap it in a unit of its own.
  const floorContext& c = testing::Owned<floorContext>(*srv);
  const auto transfer = [&] {
    return floorMove(c, casa.ID, [&](store::FloorStore& floor) {
      return floor.TransferTable(casa.ID, one.ID, two.ID, manager.user.ID, env::SystemNow());
    });
  };
  // The order placed above may have published bill events already, so the checks compare with this
  // count and not with zero.
  const int before = *published;

  bool moved = false;
  // floorMove's own unit runs inside this one. Its write succeeds, then the outer unit fails, and
  // both the write and its pending publications must be dropped.
  EXPECT_THROW(st.Areas().work.Run([&] {
                 transfer();
                 moved = true;
                 throw std::runtime_error("a later step failed");
               }),
               std::runtime_error);
  // Shows that the transfer itself went through and the exception was the one thrown on purpose;
  // without this, an early failure would pass the test too.
  EXPECT_TRUE(moved);
  EXPECT_EQ(BillOf(one.ID), bill);
  EXPECT_EQ(Scalar("SELECT table_id FROM orders WHERE id = " + id(o.ID)), one.ID);
  EXPECT_EQ(*published, before);

  // The same call with no unit around it commits and publishes, which shows that the dropped
  // attempt left nothing in its way.
  transfer();
  EXPECT_EQ(BillOf(two.ID), bill);
  EXPECT_EQ(*published, before + 3);  // the bill at its new table, its leaving the origin, the move
}

// The plan and options commands announce FloorChanged once their write
// committed, and nothing when a unit around them rolls the write back.
TEST_F(FloorMovesTest, PlanAndOptionsCommandsAnnounceOnlyCommittedChanges) {
  auto notices = std::make_shared<std::vector<std::string>>();
  // Subscribes before Start() for the reason given in the previous test, but records the kind of
  // each notice instead of counting.
  testing::testModules().push_back([notices](Registrar& r) {
    r.Bus().Subscribe<FloorChanged>([notices](const FloorChanged& e) { notices->push_back(e.notice.kind); });
  });
  Start();
  testing::testModules().pop_back();
  const Login manager = SignIn("manager");
  const floorContext& c = testing::Owned<floorContext>(*srv);
  // `name` serves both as trace label and as the notice kind expected; `changed` asks the store
  // whether the write is there.
  struct commandCase {
    const char* name;
    std::function<void()> run;
    std::function<bool()> changed;
  };
  // Each command writes a value that its check can recognise: 12 columns for the plan without
  // sector, 90 minutes for the options.
  const std::vector<commandCase> cases = {
      {"layout",
       [&] { floorSaveLayout(c, casa.ID, store::FloorPlanInput{.Cols = 12, .Rows = 8}, manager.user.ID, env::SystemNow()); },
       [&] { return Scalar("SELECT COUNT(*) FROM floor_plans WHERE sector_id IS NULL AND grid_cols = 12") == 1; }},
      {"options",
       [&] {
         floorSaveOptions(c, casa.ID,
                          store::FloorSettings{.FloorMovesRole = "manager", .FloorAmountsRole = "none", .FloorAlertMinutes = 90});
       },
       [&] { return st.Areas().establishments.Settings(casa.ID).FloorAlertMinutes == 90; }},
  };
  for (const commandCase& k : cases) {
    SCOPED_TRACE(k.name);
    // The case before ended with a committed run, whose notice would otherwise still be in the
    // list.
    notices->clear();
    // The command completes and then the unit around it fails, so this tests the rollback and not
    // a refusal by the command.
    EXPECT_THROW(st.Areas().work.Run([&] {
                   k.run();
                   throw std::runtime_error("a later step failed");
                 }),
                 std::runtime_error);
    EXPECT_FALSE(k.changed());
    EXPECT_TRUE(notices->empty());

    // Run again outside the unit, the command must leave its change and exactly one notice of its
    // own kind.
    k.run();
    EXPECT_TRUE(k.changed());
    EXPECT_EQ(*notices, std::vector<std::string>{k.name});
  }
}

}  // namespace
}  // namespace corvanel::web::floor
