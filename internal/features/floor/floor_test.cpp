// The floor through the real server: the layout API and its refusals, the
// live snapshot by role, the turnover page and the floor options, and the
// `floor_resync` event on guest and staff streams.

#include <chrono>
#include <string>

#include "features/floor/floor.h"
#include "testing/features/floor_testing.h"
#include "features/guest/presence.h"
#include "realtime/hub.h"
#include "store/instant.h"

namespace corvanel::web::floor {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Drives the floor feature through a started server, over HTTP and the event streams, and compares
// replies, events, audit rows and database counts with literal values. Each server test calls
// Start before it signs anyone in, and adds its tables and bills next, through helpers or plain
// SQL. A stream is opened before the action whose event it must show, since the tests read
// whatever comes next. Refusals are checked for their message and, where a save was tried, for
// having changed nothing.
class FloorTest : public FloorServerTest {};

// The value 2.25 is exact in binary, so it tells rounding half up ("2,3") from rounding half to
// even ("2,2"). The case 1.5 / 7 is about 0.214 and gives the "0,2" that the turnover page shows
// per day.
TEST(FloorDecimal, RoundsToTenthsWithAComma) {
  const std::pair<double, const char*> cases[] = {
      {2.25, "2,3"}, {1, "1,0"}, {1.5, "1,5"}, {1.5 / 7, "0,2"}, {0, "0,0"}, {12.04, "12,0"}, {0.05, "0,1"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(floorDecimal(in), want) << in;
}

TEST_F(FloorTest, LayoutOfANewEstablishmentAndRefusedSaves) {
  Start();
  const Login m = SignIn("manager");
  const std::int64_t salao = st.Areas().sectors.CreateSector(casa.ID, "Salão").ID;
  const std::int64_t varanda = st.Areas().sectors.CreateSector(casa.ID, "Varanda").ID;
  const store::Table a = Table("A1", salao), b = Table("A2", salao), v = Table("V1", varanda);
  // A table without a sector is the fourth one in the layout. The expected sector list ends with
  // an entry of null id and empty name for such tables.
  const store::Table loose = Table("Sem");

  auto res = Staff(m, "GET", "/api/floor/layout");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  const ojson layout = ojson::parse(res.body);
  // No plan is saved yet, so 12 by 8 is the default grid of each sector.
  EXPECT_EQ(layout["sectors"], ojson::parse(R"([{"id":)" + id(salao) + R"(,"name":"Salão","cols":12,"rows":8},)" +
                                           R"({"id":)" + id(varanda) + R"(,"name":"Varanda","cols":12,"rows":8},)" +
                                           R"({"id":null,"name":"","cols":12,"rows":8}])"));
  ASSERT_EQ(layout["tables"].size(), 4u);
  // The ordered JSON type keeps the keys as they arrived, so comparing the dump fixes their order
  // as well as the defaults: null position, 2 by 2, rectangular, no seats.
  EXPECT_EQ(layout["tables"][0].dump(), R"({"id":)" + id(a.ID) + R"(,"label":"A1","sectorId":)" + id(salao) +
                                            R"(,"sectorName":"Salão","x":null,"y":null,"w":2,"h":2,"shape":"rect","seats":0})");
  EXPECT_EQ(layout["limits"].dump(), R"({"minGrid":4,"maxGrid":40,"maxSize":6,"maxSeats":99})");

  // Opened ahead of the refused saves, so that an event sent by one of them would be read first
  // further down and fail the name check or hide there as a duplicate of the valid save.
  auto events = Events(m);
  // Table A1 at column 0, row 0, two by two, covers columns 0 and 1 of rows 0 and 1. The overlap
  // case adds A2 at 1,1 with the same size, so both claim the cell at column 1, row 1.
  const std::string tbl = [&](std::int64_t t, int x) {
    return R"({"id":)" + id(t) + R"(,"x":)" + std::to_string(x) + R"(,"y":0,"w":2,"h":2,"shape":"rect","seats":4})";
  }(a.ID, 0);
  // One refused request: its body, its header lines and the exact JSON expected back, without the
  // final newline.
  struct refusal {
    std::string body, headers, want;
  };
  const std::string sector = R"({"sectorId":)" + id(salao);
  std::string oversized = sector + R"(,"cols":12,"rows":8,"pad":"")" + "}";
  // The text ends in two quotes and a brace, so size minus 2 falls between the quotes and the
  // padding goes inside the string. The body stays valid JSON of 524289 bytes, one more than 512
  // KiB, so only its size can be the reason for the refusal.
  oversized.insert(oversized.size() - 2, std::string(524289 - oversized.size(), 'x'));
  // Each body has one thing wrong: 41 columns against a maximum of 40, a plain text content type,
  // a second JSON value after the first, a fractional x, the size, a table of another sector (V1
  // is in Varanda), and two tables sharing a cell.
  const refusal cases[] = {
      {sector + R"(,"cols":41,"rows":8,"tables":[]})", kJSON,
       R"({"code":"invalid","field":"cols","error":"Informe de 4 a 40 colunas."})"},
      {sector + R"(,"cols":12,"rows":8,"tables":[]})", "Content-Type: text/plain\r\n",
       R"({"code":"invalid","error":"Envie os dados como application/json."})"},
      {sector + R"(,"cols":12,"rows":8} {})", kJSON, R"({"code":"invalid","error":"JSON inválido."})"},
      {sector + R"(,"cols":12,"rows":8,"tables":[{"id":)" + id(a.ID) + R"(,"x":1.5,"y":0,"w":2,"h":2,"shape":"rect"}]})",
       kJSON, R"({"code":"invalid","error":"JSON inválido."})"},
      {oversized, kJSON,
       R"({"code":"invalid","error":"Corpo da requisição ilegível ou grande demais."})"},
      {sector + R"(,"cols":12,"rows":8,"tables":[{"id":)" + id(v.ID) + R"(,"x":null,"y":null,"w":2,"h":2,"shape":"rect"}]})",
       kJSON,
       R"({"code":"invalid","field":"table","error":"A planta só aceita mesas ativas deste setor. Recarregue a página."})"},
      {sector + R"(,"cols":12,"rows":8,"tables":[)" + tbl + "," +
           R"({"id":)" + id(b.ID) + R"(,"x":1,"y":1,"w":2,"h":2,"shape":"rect","seats":0}]})",
       kJSON, R"({"code":"invalid","field":"overlap","error":"Há mesas sobrepostas."})"},
  };
  for (const refusal& c : cases) {
    res = Staff(m, "POST", "/api/floor/layout", c.body, c.headers);
    // The body is cut to 120 characters so that a failure of the oversized case does not print
    // half a megabyte.
    EXPECT_EQ(res.status, 400) << c.body.substr(0, 120);
    // The reply ends in a newline, which the expected texts leave out.
    EXPECT_EQ(res.body, c.want + "\n") << c.body.substr(0, 120);
  }
  // A refusal must leave no partial save behind: no plan, no table position and no audit row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM floor_plans"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM floor_tables"), 0);
  EXPECT_TRUE(Audit().empty());
  // Nothing was published: the next event is the one of a valid save.
  ASSERT_EQ(Staff(m, "POST", "/api/floor/layout", sector + R"(,"cols":12,"rows":8,"tables":[]})").status, 200);
  auto ev = events->NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "floor");
  (void)loose;
}

TEST_F(FloorTest, SaveOfTheNoSectorPlanPublishesAuditsAndUnplacesLeftOutTables) {
  Start();
  const Login admin = SignIn("admin");
  const Login waiter = SignIn("waiter");
  std::vector<store::Table> t;
  for (const char* label : {"1", "2", "3", "4", "5"}) t.push_back(Table(label));
  auto staff = Events(waiter);
  // A placed table is two columns wide and three rows high. At x 0, 2 and 4 the tables take
  // columns 0-1, 2-3 and 4-5, so they touch without overlapping.
  auto place = [&](const store::Table& table, int x) {
    return R"({"id":)" + id(table.ID) + R"(,"x":)" + std::to_string(x) + R"(,"y":0,"w":2,"h":3,"shape":"round","seats":6})";
  };
  // Null x and y together mean that the table is listed but still waits for a place.
  auto loose = [&](const store::Table& table) {
    return R"({"id":)" + id(table.ID) + R"(,"x":null,"y":null,"w":1,"h":1,"shape":"rect","seats":2})";
  };
  const std::string body = R"({"sectorId":null,"cols":12,"rows":8,"tables":[)" + place(t[0], 0) + "," + place(t[1], 2) +
                           "," + place(t[2], 4) + "," + loose(t[3]) + "," + loose(t[4]) + "]}";
  auto res = Staff(admin, "POST", "/api/floor/layout", body);
  ASSERT_EQ(res.status, 200) << res.body;
  ojson saved = ojson::parse(res.body);
  EXPECT_EQ(saved["tables"][2]["x"], 4);
  EXPECT_EQ(saved["tables"][3]["x"], nullptr);
  EXPECT_EQ(saved["sectors"].back()["id"], nullptr);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM floor_plans WHERE sector_id IS NULL"), 1);
  // Tables without a place get a row too: three placed and two loose make five.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM floor_tables"), 5);
  auto ev = staff->NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "floor");
  EXPECT_EQ(ev->data, R"({"kind":"layout","tableIds":[]})");
  // The audit text counts the same five tables as 3 placed and 2 to place.
  EXPECT_EQ(Audit(), (std::vector<std::string>{
                         "floor.layout|0|setor=sem setor grade=12x8 posicionadas=3 a_posicionar=2"}));

  // A later save listing fewer tables unplaces the others, keeping their look.
  res = Staff(admin, "POST", "/api/floor/layout", R"({"sectorId":null,"cols":12,"rows":8,"tables":[)" + place(t[0], 0) + "]}");
  ASSERT_EQ(res.status, 200) << res.body;
  saved = ojson::parse(res.body);
  // Table "2" stood at x 2 after the first save. Only its position is cleared; the size 2 by 3,
  // the round shape and the 6 seats remain.
  EXPECT_EQ(saved["tables"][1].dump(), R"({"id":)" + id(t[1].ID) +
                                            R"(,"label":"2","sectorId":null,"sectorName":"","x":null,"y":null,"w":2,"h":3,"shape":"round","seats":6})");

  // A waiter may not read or save the plan.
  EXPECT_EQ(Staff(waiter, "GET", "/api/floor/layout").status, 403);
  // The body is the one the admin saved with success, so the 403 can come only from the role.
  EXPECT_EQ(Staff(waiter, "POST", "/api/floor/layout", body).status, 403);
}

TEST_F(FloorTest, SnapshotByRole) {
  Start();
  const Login admin = SignIn("admin");
  const Login manager = SignIn("manager");
  const Login waiter = SignIn("waiter");
  const store::Table one = Table("Mesa 1"), free = Table("Mesa 2");
  Order(one.ID, 2);  // opens the bill: R$ 100,00 due
  // One call is pending and the other already acknowledged. The snapshot must still report the
  // bill as requested, so acknowledging a bill call does not clear that flag.
  exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" + id(casa.ID) + ", " +
       id(one.ID) + ", 'waiter', 'pending', '2025-03-09T19:00:00.000Z'), (" + id(casa.ID) + ", " + id(one.ID) +
       ", 'bill', 'acknowledged', '2025-03-09T19:00:00.000Z')");
  // Both roles are set to manager, which puts the waiter below the line and the manager on it. The
  // same snapshot can then be compared from both sides.
  Settings([](store::Settings& s) {
    s.FloorMovesRole = "manager";
    s.FloorAmountsRole = "manager";
    s.FloorAlertMinutes = 45;
  });

  auto snapshot = [&](const Login& who) {
    auto res = Staff(who, "GET", "/api/floor");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    return ojson::parse(res.body);
  };
  const ojson w = snapshot(waiter);
  // The waiter has none of the three permissions, yet still gets the snapshot with status 200.
  EXPECT_EQ(w["permissions"].dump(), R"({"amounts":false,"move":false,"layout":false})");
  EXPECT_EQ(w["alertMinutes"], 45);
  EXPECT_TRUE(w["serverTime"].is_string());
  EXPECT_EQ(w["billsEnabled"], true);
  const ojson& t1 = w["tables"][0];
  EXPECT_EQ(t1["label"], "Mesa 1");
  EXPECT_EQ(t1["pendingOrders"], 1);
  EXPECT_EQ(t1["waiterCalls"], 1);
  EXPECT_EQ(t1["billRequested"], true);
  // A table counts as occupied from the moment its open bill began.
  EXPECT_EQ(t1["occupiedSince"], t1["bill"]["openedAt"]);
  // The state goes to everyone; amounts are absent, not null.
  EXPECT_EQ(t1["bill"]["state"], "due");
  EXPECT_FALSE(t1["bill"].contains("totalCents"));
  EXPECT_FALSE(t1["bill"].contains("balanceCents"));
  // Mesa 2 has no bill and no place on the plan, so these fields are present with null, unlike the
  // amounts above, which are left out.
  EXPECT_EQ(w["tables"][1]["bill"], nullptr);
  EXPECT_EQ(w["tables"][1]["occupiedSince"], nullptr);
  EXPECT_EQ(w["tables"][1]["x"], nullptr);

  const ojson m = snapshot(manager);
  EXPECT_EQ(m["permissions"].dump(), R"({"amounts":true,"move":true,"layout":true})");
  // R$ 100,00 is 10000 in cents, and nothing is paid yet, so total and balance agree.
  EXPECT_EQ(m["tables"][0]["bill"]["totalCents"], 10000);
  EXPECT_EQ(m["tables"][0]["bill"]["balanceCents"], 10000);

  // The value "none" hides the amounts from the admin as well, not only from the lower roles.
  Settings([](store::Settings& s) { s.FloorAmountsRole = "none"; });
  EXPECT_FALSE(snapshot(admin)["tables"][0]["bill"].contains("paidCents"));
  EXPECT_EQ(Staff(waiter, "GET", "/painel/salao").status, 200);
  (void)free;
}

// The turnover report with fixture rows at a fixed time (15:00 in São Paulo).
TEST_F(FloorTest, TurnoverPage) {
  store::Time now = *store::ParseInstant("2025-03-09T18:00:00Z");
  // The clock reads the local variable by reference, so assigning to it later moves the server's
  // time. It is set before Start so that the server runs on it from the beginning.
  envClock.Set([&now] { return now; });
  Start();
  Login manager = SignIn("manager");
  const store::Table one = Table("Mesa 1"), two = Table("Mesa 2"), gone = Table("Mesa 9");
  // The table is retired directly in the database; its old bills must still count in the periods
  // they fall in.
  exec("UPDATE tables SET active = 0, deleted_at = '2025-03-01T00:00:00.000Z' WHERE id = " + id(gone.ID));
  // Inserts a closed bill for two people and returns its id, which is the highest one because it
  // was just added.
  auto bill = [&](std::int64_t table, const char* opened, const char* closed) {
    exec("INSERT INTO bills (establishment_id, table_id, status, people, opened_at, closed_at) VALUES (" +
         id(casa.ID) + ", " + id(table) + ", 'closed', 2, '" + opened + "', '" + closed + "')");
    return Scalar("SELECT MAX(id) FROM bills");
  };
  // Opened at Mesa 1, transferred to Mesa 2 after 30 minutes, closed 60
  // minutes later: two stays. Then 90 minutes at Mesa 1.
  const std::int64_t moved = bill(two.ID, "2025-03-09T14:00:00.000Z", "2025-03-09T15:30:00.000Z");
  // The bill itself names Mesa 2 and runs from 14:00 to 15:30. This row gives the first 30 minutes
  // to Mesa 1, which leaves 14:30 to 15:30 for Mesa 2.
  exec("INSERT INTO table_stays (establishment_id, table_id, bill_id, source_bill_id, reason, people, started_at, "
       "ended_at) VALUES (" + id(casa.ID) + ", " + id(one.ID) + ", " + id(moved) + ", " + id(moved) +
       ", 'transfer', 2, '2025-03-09T14:00:00.000Z', '2025-03-09T14:30:00.000Z')");
  bill(one.ID, "2025-03-09T16:00:00.000Z", "2025-03-09T17:30:00.000Z");
  // Ten days ago, at the table no longer in use.
  bill(gone.ID, "2025-02-27T10:00:00.000Z", "2025-02-27T10:20:00.000Z");

  // The login is captured by reference, so the new sign-in further down is used by later calls.
  auto page = [&](const std::string& query) {
    auto res = Staff(manager, "GET", "/admin/salao" + query);
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
    return res.body;
  };
  std::string html = page("?periodo=7d");
  EXPECT_NE(html.find("Últimos 7 dias"), std::string::npos);
  // Three stays at two tables in use make 3 / 2 = 1,5. Over seven days that is about 0.214, shown
  // as 0,2.
  EXPECT_NE(html.find("<dt>Giro por mesa</dt><dd>1,5</dd>"), std::string::npos);
  EXPECT_NE(html.find("<dt>Giro por mesa por dia</dt><dd>0,2</dd>"), std::string::npos);
  // The stays last 30, 60 and 90 minutes. The longest is 1 h 30 min and the mean is 180 / 3 = 60
  // minutes.
  EXPECT_NE(html.find("<dt>Mais longa</dt><dd>1 h 30 min</dd>"), std::string::npos);
  EXPECT_NE(html.find("<dt>Tempo médio</dt><dd>1 h 00 min</dd>"), std::string::npos);
  EXPECT_NE(html.find("<td>Mesa 1</td><td>—</td><td>2</td>"), std::string::npos);  // two stays at Mesa 1
  // The bill of Mesa 9 is ten days old, outside the seven days, and a retired table without stays
  // gets no row.
  EXPECT_EQ(html.find("Mesa 9"), std::string::npos);

  // An unknown period falls back to today, where a figure per day has no place.
  html = page("?periodo=xyz");
  EXPECT_NE(html.find("Giro das mesas: Hoje"), std::string::npos);
  EXPECT_EQ(html.find("por dia"), std::string::npos);
  EXPECT_EQ(html.find("Mesa 9"), std::string::npos);

  html = page("?periodo=30d");
  // Thirty days take in the bill of 27 February, so the retired table appears with its label.
  EXPECT_NE(html.find("Mesa 9 <span class=\"ui label\">fora de uso</span>"), std::string::npos);

  // A month later nothing falls in the period: rows without stays show "—".
  // The session of a month before has expired on the server's clock by then.
  now = *store::ParseInstant("2025-04-20T18:00:00Z");
  manager = SignIn("manager");
  html = page("");
  EXPECT_NE(html.find("<td>Mesa 1</td><td>—</td><td>0</td><td>—</td><td>—</td><td>0</td>"), std::string::npos);
  // With no stays there is nothing to average, so the mean is a dash and not zero.
  EXPECT_NE(html.find("<dt>Tempo médio</dt><dd>—</dd>"), std::string::npos);
}

TEST_F(FloorTest, OptionsForm) {
  Start();
  const Login admin = SignIn("admin");
  const Login manager = SignIn("manager");
  Settings([](store::Settings& s) { s.FloorAlertMinutes = 30; });
  // Taken after the 30 minutes are stored, because the end of the test puts back the same three
  // values and expects the same JSON text.
  const std::string settingsBefore = [&] {
    return database->Writer().Acquire()->execAndGet("SELECT settings_json FROM establishments").getString();
  }();
  // Adds the sender's own CSRF token, so a refusal is about the values or the role and not about
  // the form's token.
  auto post = [&](const Login& who, const std::string& form) {
    return Do("POST", "/admin/salao", std::string(kHTTPS) + who.Cookie() + kForm,
              form + "&csrf_token=" + who.session.CSRFToken);
  };
  struct refusal {
    std::string form, message;
  };
  // The limit is 1440 minutes, one full day, so 1441 is the first value refused. The third case
  // has a bad role and bad minutes at once, and only the role's message may show.
  const refusal cases[] = {
      {"floor_moves_role=staff&floor_amounts_role=staff&floor_alert_minutes=abc",
       "Aviso de mesa ocupada há muito tempo: informe um número de 0 a 1440."},
      {"floor_moves_role=staff&floor_amounts_role=staff&floor_alert_minutes=1441",
       "Aviso de mesa ocupada há muito tempo: informe um número de 0 a 1440."},
      {"floor_moves_role=owner&floor_amounts_role=staff&floor_alert_minutes=abc",
       "Escolha quem pode transferir, juntar e dividir mesas."},
      {"floor_moves_role=staff&floor_amounts_role=all&floor_alert_minutes=5",
       "Escolha quem vê os valores da conta no mapa."},
  };
  for (const refusal& c : cases) {
    auto res = post(admin, c.form);
    EXPECT_EQ(res.status, 400) << c.form;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.form;
    // Only the first message shows.
    for (const refusal& other : cases) {
      if (other.message != c.message) {
        EXPECT_EQ(res.body.find(other.message), std::string::npos) << c.form;
      }
    }
  }
  // None of the four refused forms replaced the stored value.
  EXPECT_EQ(st.Areas().establishments.Settings(casa.ID).FloorAlertMinutes, 30);
  // The submitted values come back.
  EXPECT_NE(post(admin, "floor_moves_role=manager&floor_amounts_role=none&floor_alert_minutes=abc")
                .body.find(R"(value="abc")"),
            std::string::npos);

  // Opened after the refused posts and before the valid one, so the next event belongs to the
  // save.
  auto events = Events(manager);
  // The minutes arrive as " 90 " with encoded spaces and are stored as 90.
  auto res = post(admin, "floor_moves_role=manager&floor_amounts_role=none&floor_alert_minutes=%2090%20");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/salao?ok=salao");
  const store::Settings after = st.Areas().establishments.Settings(casa.ID);
  EXPECT_EQ(after.FloorMovesRole, "manager");
  EXPECT_EQ(after.FloorAmountsRole, "none");
  EXPECT_EQ(after.FloorAlertMinutes, 90);
  auto ev = events->NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"kind":"options","tableIds":[]})");
  // No other key of the settings changed.
  Settings([](store::Settings& s) {
    s.FloorMovesRole = "staff";
    s.FloorAmountsRole = "staff";
    s.FloorAlertMinutes = 30;
  });
  // The text can match only if the roles were "staff" in the first reading too, and if the save
  // touched nothing beyond its three keys.
  EXPECT_EQ(database->Writer().Acquire()->execAndGet("SELECT settings_json FROM establishments").getString(),
            settingsBefore);

  EXPECT_NE(Staff(admin, "GET", "/admin/salao?ok=salao").body.find("Opções do salão salvas."), std::string::npos);
  // A manager sees the options as text and may not post them.
  const std::string page = Staff(manager, "GET", "/admin/salao").body;
  EXPECT_EQ(page.find("name=\"floor_moves_role\""), std::string::npos);
  // Both roles were just put back to "staff", which the page spells out for a reader who cannot
  // edit.
  EXPECT_NE(page.find("<dd>Toda a equipe</dd>"), std::string::npos);
  // The values are valid, so the refusal rests on the manager's role.
  res = post(manager, "floor_moves_role=staff&floor_amounts_role=staff&floor_alert_minutes=0");
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find("Acesso negado."), std::string::npos);
}

TEST_F(FloorTest, ResyncReachesTheTableGuestsAndSectorPanels) {
  Start();
  const Login waiter = SignIn("waiter");
  const std::int64_t sector = st.Areas().sectors.CreateSector(casa.ID, "Varanda").ID;
  // Both tables are in one sector, so a guest at Mesa 8 who hears nothing shows that guest
  // delivery goes by table and not by sector.
  const store::Table seven = Table("Mesa 7", sector), other = Table("Mesa 8", sector);
  Order(seven.ID);
  auto guest = GuestEvents(seven);
  auto otherGuest = GuestEvents(other);
  // Two streams of the same waiter, one limited to the sector and one without a filter. Only the
  // limited one is to receive the snapshot.
  auto filtered = Events(waiter, "?setor=" + id(sector));
  auto plain = Events(waiter);

  realtime::Event ev;
  ev.Kind = "floor_resync";
  ev.TableID = seven.ID;
  // The event is built and published by hand, so the streams are tested apart from the floor
  // actions.
  ev.Data = floorResync{.establishmentID = casa.ID, .tableID = seven.ID};
  srv->Hub()->Publish(casa.ID, std::move(ev));

  auto got = guest->NextEvent();
  ASSERT_TRUE(got);
  // Guests never see the internal event name; the resync reaches them as a fresh snapshot.
  EXPECT_EQ(got->name, "snapshot");
  const nlohmann::ordered_json snapshot = nlohmann::ordered_json::parse(got->data);
  std::vector<std::string> keys;
  for (const auto& [k, v] : snapshot.items()) keys.push_back(k);
  // Collected in the order of the reply, so a renamed, added or moved key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"orders", "ordersWatermark", "serverTime", "calls", "watermark"}));
  EXPECT_EQ(snapshot["orders"].size(), 1u);
  got = filtered->NextEvent();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "snapshot");
  EXPECT_TRUE(json::parse(got->data).contains("calls"));
  // Waits a short while for silence: the guest got one snapshot and not two, and the other streams
  // got none.
  EXPECT_FALSE(guest->NextEvent(200ms));
  EXPECT_FALSE(otherGuest->NextEvent(100ms));
  EXPECT_FALSE(plain->NextEvent(100ms));
}

}  // namespace
}  // namespace corvanel::web::floor
