// The staff board of web orders through the real server: the snapshot and
// its day window, the board pages and their properties, the side-menu line,
// the pause, every action with its answer, audit, notice and kitchen side
// effects, and the refusals (CSRF, couriers, unknown words, failed reads).

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/bus.h"
#include "orders/service.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "web/core.h"
#include "web/streams.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::weborders {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Ends in CRLF because the tests join header lines into one raw block. It is the default of
// Staff(); passing an empty string there instead sends a request without a content type.
constexpr const char* kStaffJSON = "Content-Type: application/json\r\n";
// Pages answer this text plain with a trailing newline, while the API wraps it as {"error": ...},
// so the two forms are compared differently.
constexpr const char* kStaffDenied = "Acesso negado.";

// Tuesday, 12:00 in São Paulo (UTC-3); later than the machine's own clock,
// so the server's own maintenance finds nothing due.
const store::Time kStaffT0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};

// 15 June 2027 at `hour` o'clock in São Paulo, plus `days`.
store::Time staffLocal(int hour, int minute = 0, int days = 0) {
  // Local time is UTC-3, hence the `hour + 3`. staffLocal(12) equals kStaffT0 (15:00 UTC), and
  // staffLocal(2, 0, 1) is 05:00 UTC on 16 June, which is 02:00 on the following local day.
  return std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::days{days} +
         std::chrono::hours{hour + 3} + std::chrono::minutes{minute};
}

// ordered_json keeps members in the order they were written, so comparing this list checks the
// order of the keys as well as their presence.
std::vector<std::string> staffKeys(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

std::string staffUnescapeHTML(std::string s) {
  // `&amp;` has to come last. Decoded first, it would turn `&amp;lt;` into `&lt;` and the later
  // pass would turn that into `<`, where the page meant the literal text `&lt;`.
  for (const auto& [entity, text] : {std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"}, std::pair{"&lt;", "<"},
                                     std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    // Each replacement is a single character, so the search resumes just past it. An `&amp;amp;`
    // therefore becomes `&amp;` and is not decoded a second time.
    for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1)) {
      s.replace(at, std::string_view(entity).size(), text);
    }
  }
  return s;
}

// The properties of the page's board island, or null without one.
ordered_json staffIsland(const std::string& body) {
  // The match needs both attributes side by side in exactly this order. The JSON's own quotes
  // arrive as entities, so the first raw quote after the mark closes the attribute.
  const std::string mark = "data-vue=\"WebOrdersBoard\" data-props=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto start = at + mark.size();
  return ordered_json::parse(staffUnescapeHTML(body.substr(start, body.find('"', start) - start)));
}

// The side menu's lines: "<path> <label>".
std::vector<std::string> staffMenuLines(const std::string& html) {
  std::vector<std::string> out;
  // The search is confined to the stretch between the menu list and the user block, so links
  // elsewhere on the page are not counted. If either marker is absent the result is empty, which a
  // caller testing for a missing line must tell apart from a real menu.
  const auto begin = html.find("<ul class=\"app-nav\">");
  const auto end = html.find("<div class=\"app-user\">", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  const std::string nav = html.substr(begin, end - begin);
  const std::string href = "href=\"";
  // `at` is moved past the matched `href="` inside the loop, so the next search starts beyond it
  // and the loop advances.
  for (auto at = nav.find(href); at != std::string::npos; at = nav.find(href, at)) {
    at += href.size();
    std::string line = nav.substr(at, nav.find('"', at) - at);
    const auto span = nav.find("<span>", at);
    // The label is the first span after the link's path; 6 is the length of `<span>`. A link to
    // /painel/pedidos-web labelled "Pedidos pela web" yields "/painel/pedidos-web Pedidos pela
    // web".
    if (span != std::string::npos) line += " " + nav.substr(span + 6, nav.find("</span>", span) - span - 6);
    out.push_back(line);
  }
  return out;
}

// What the bus carried: web-order notices and kitchen-order announcements.
struct staffBusLog {
  // Guards both lists: bus handlers may append from another thread while the test body reads.
  std::mutex mu;
  std::vector<corvanel::weborders::WebOrderChanged> notices;
  std::vector<std::pair<std::int64_t, bool>> orders;  // kitchen order id, announced as created
};

// Fixture for a test in three steps: rows are put into the store directly (Configure, Placed,
// ReadyDelivery, Courier), Serve() builds the server and starts listening, then signed-in users
// send requests through Act, Staff and Get. Effects are read back from the store, the audit log
// and the bus log. The bus is only subscribed to in Serve(), so whatever is set up before it
// leaves no trace in Notices() or KitchenAnnouncements(), and tests count on that when they expect
// exact numbers.
class StaffWebOrdersTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    // The clock is pinned before orders are placed or requests sent, so times such as the
    // acceptance deadline can be compared as exact strings.
    envClock.Set(kStaffT0);
    Exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    Exec(
        "INSERT INTO menu_items (establishment_id, category_id, name, price_cents) SELECT establishment_id, id, "
        "'Pastel', 500 FROM menu_categories");
    // The item took its establishment and category from the row inserted above, so no id had to be
    // known beforehand. Its own id is read back here because Placed() needs it for the order line.
    pastel = Scalar("SELECT MAX(id) FROM menu_items");
    Configure();
  }

  void Serve() {
    // The module list outlives this fixture, so its size is remembered and restored after Build().
    // Otherwise the next server built in the same process would also run this test's subscriber.
    const std::size_t before = testing::testModules().size();
    // The handlers hold the log through a shared pointer copied by value, so it stays alive for as
    // long as the bus keeps them, even past the fixture.
    testing::testModules().push_back([log = bus](Registrar& r) {
      r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([log](const corvanel::weborders::WebOrderChanged& e) {
        std::lock_guard lock(log->mu);
        log->notices.push_back(e);
      });
      r.Bus().Subscribe<corvanel::orders::OrderChanged>([log](const corvanel::orders::OrderChanged& e) {
        std::lock_guard lock(log->mu);
        log->orders.emplace_back(e.view.ID, e.created);
      });
    });
    Build();
    testing::testModules().resize(before);
    srv->EditConfig().Dev = true;
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    // Port 0 lets the system pick a free one; the address actually bound is kept for the requests.
    addr = http->Listen("127.0.0.1:0");
  }

  // Web orders open for pickup and delivery to Centro, staff acceptance
  // within 20 minutes; then `overrides`.
  void Configure(const json& overrides = json::object()) {
    // Every call starts again from these defaults and overwrites the whole settings document, so
    // overrides of an earlier call are lost unless repeated. A pause, for instance, is gone after
    // a later Configure() that does not name it. It may also be called once the server is running.
    json doc{{"web_orders_enabled", true},
             {"web_orders_pickup", true},
             {"web_orders_delivery", true},
             {"web_orders_districts", {{{"id", 1}, {"name", "Centro"}, {"feeCents", 600}, {"minutes", 40}}}},
             {"web_orders_pay_cash", true},
             {"web_orders_require_accept", true},
             {"web_orders_accept_minutes", 20}};
    // Merges by top-level key: an override of the districts replaces the whole list rather than
    // adding to it.
    doc.update(overrides);
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "UPDATE establishments SET settings_json = ? WHERE id = ?");
    q.bind(1, doc.dump());
    q.bind(2, casa.ID);
    q.exec();
  }

  // Plain SQL that goes past the store's methods, for states the tests need quickly or cannot
  // reach otherwise.
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // The acquired connection is a temporary that lives to the end of the full expression, so the
  // column is read while the connection is still held. Text() works the same way.
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string Text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }

  // A received web order of two pastéis put straight into the store.
  store::WebOrder Placed(const std::string& mode = "pickup", store::Time at = kStaffT0) {
    // Amounts that later checks rely on: two at 500 make the 1000 subtotal, shown as 10,00 in the
    // audit of a pickup. `at` is the creation time, from which the acceptance deadline runs.
    store::WebOrderInput in{.Mode = mode,
                            .Lines = {{.ItemID = pastel, .Quantity = 2, .Name = "Pastel", .UnitPriceCents = 500}},
                            .SubtotalCents = 1000,
                            .PaymentMethod = "cash",
                            .PrepMinutes = 25,
                            .Name = "Bia Lima",
                            .Phone = "11987654321",
                            .Consent = true};
    if (mode == "delivery") {
      // Fee, minutes and district repeat what Configure() offers for Centro. With the fee the
      // total is 1000 + 600 = 1600, the 16,00 of the dispatch audit.
      in.DeliveryFeeCents = 600;
      in.DeliveryMinutes = 40;
      in.District = "Centro";
      in.Street = "Rua das Flores";
      in.HouseNumber = "12";
    }
    return st.webOrders.CreateWebOrder({}, casa.ID, in, at);
  }
  // A delivery accepted and ready in the kitchen, waiting for a courier.
  store::WebOrder ReadyDelivery() {
    const store::WebOrder w = Placed("delivery");
    // Acceptance comes first because it creates the kitchen order; only then does OrderID hold a
    // value to dereference.
    const store::WebOrder accepted = st.webOrders.AcceptWebOrder({}, casa.ID, w.ID, std::nullopt, kStaffT0);
    const std::string order = std::to_string(*accepted.OrderID);
    // The items and the order are both set to ready by SQL, in place of walking them through the
    // kitchen. The returned value is the one from the acceptance, so it is good for its ids and
    // number, not for the kitchen status.
    Exec("UPDATE order_items SET status = 'ready' WHERE order_id = " + order);
    Exec("UPDATE orders SET status = 'ready' WHERE id = " + order);
    return accepted;
  }
  store::User Courier(const std::string& name, bool active = true) {
    // Static, so each courier made in this process gets a different e-mail address.
    static int n = 0;
    store::User u{.EstablishmentID = casa.ID,
                  .Name = name,
                  .Email = "entregador" + std::to_string(++n) + "@casa.br",
                  .PasswordHash = "x",
                  .Role = "courier",
                  .Active = active};
    st.users.CreateUser(u);
    // Written again by SQL so the account ends up inactive whatever status CreateUser stored. The
    // id is available because CreateUser fills it into `u`.
    if (!active) Exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(u.ID));
    return u;
  }

  httpd::testing::Response Staff(const Login& who, const std::string& path, const std::string& body = "{}",
                                 const std::string& headers = kStaffJSON) {
    // Sends the session cookie together with its matching CSRF token. Tests of a missing or wrong
    // token therefore cannot use this helper and build their headers by hand.
    return Do("POST", path,
              std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken + "\r\n" + headers, body);
  }
  httpd::testing::Response Act(const Login& who, std::int64_t id, const std::string& word,
                               const std::string& body = "{}") {
    return Staff(who, "/api/pedidos-web/" + std::to_string(id) + "/" + word, body);
  }
  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  ordered_json Snapshot(const Login& who) {
    auto res = Get(who, "/api/pedidos-web");
    EXPECT_EQ(res.status, 200) << res.body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, so the test
    // fails on its comparisons instead of being ended by a throw.
    return ordered_json::parse(res.body, nullptr, false);
  }

  std::vector<corvanel::weborders::WebOrderChanged> Notices() {
    // Returns a copy made under the lock, so callers can walk it while handlers go on appending.
    // Two calls may therefore differ; take one copy when several checks must agree.
    std::lock_guard lock(bus->mu);
    return bus->notices;
  }
  std::vector<std::pair<std::int64_t, bool>> KitchenAnnouncements() {
    std::lock_guard lock(bus->mu);
    return bus->orders;
  }
  // The audit entries of `action`: "target|detail".
  std::vector<std::string> Audited(const std::string& action) {
    std::vector<std::string> out;
    auto conn = database->Writer().Acquire();
    // Oldest first, so the result can be compared as a sequence. An action with neither target nor
    // detail reads as a bare "|".
    SQLite::Statement q(*conn, "SELECT target || '|' || detail FROM audit_log WHERE action = ? ORDER BY id");
    q.bind(1, action);
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
  std::int64_t AuditCount() { return Scalar("SELECT COUNT(*) FROM audit_log"); }
  std::string Status(std::int64_t webOrder) {
    // COALESCE is needed because joining a NULL note would make the whole text NULL. An untouched
    // order reads "received/", a rejected one "rejected/Sem massa".
    return Text("SELECT status || '/' || COALESCE(close_note, '') FROM web_orders WHERE id = " +
                std::to_string(webOrder));
  }

  // Created with the fixture rather than in Serve(), so the log can be read even before a server
  // exists.
  std::shared_ptr<staffBusLog> bus = std::make_shared<staffBusLog>();
  std::int64_t pastel = 0;
};

// ---- The board ----

TEST_F(StaffWebOrdersTest, SnapshotListsTheOrdersActiveCouriersAndTheOrderingStatus) {
  // Bruno is created before Ana, so finding Ana first in the snapshot shows that couriers are
  // sorted by name and not by id.
  const store::User bruno = Courier("Bruno");
  const store::User ana = Courier("Ana");
  Courier("Carla", false);  // inactive
  const store::User gone = Courier("Davi");
  Exec("UPDATE users SET deleted_at = '2027-06-01T00:00:00Z' WHERE id = " + std::to_string(gone.ID));
  // An active courier of another establishment: Eva must not appear in this one's list.
  const store::Establishment outra = st.establishments.CreateEstablishment("Outra", "outra");
  store::User elsewhere{
      .EstablishmentID = outra.ID, .Name = "Eva", .Email = "eva@outra.br", .PasswordHash = "x", .Role = "courier"};
  st.users.CreateUser(elsewhere);
  // Created at 14:55 UTC, five minutes before the other order, which gives both the newest-first
  // order and the 15:15 deadline something definite to check.
  const store::WebOrder first = Placed("pickup", kStaffT0 - std::chrono::minutes(5));
  const store::WebOrder second = Placed("delivery");
  Serve();
  const Login manager = SignIn("manager");  // named "Pessoa manager": not a courier

  const ordered_json snap = Snapshot(manager);
  EXPECT_EQ(staffKeys(snap), (std::vector<std::string>{"orders", "couriers", "status", "pixEnabled", "serverTime"}));
  EXPECT_EQ(snap["couriers"], (ordered_json{{{"id", ana.ID}, {"name", "Ana"}}, {{"id", bruno.ID}, {"name", "Bruno"}}}));
  EXPECT_EQ(snap["status"], (ordered_json{{"enabled", true},
                                          {"open", true},
                                          {"reason", ""},
                                          {"message", ""},
                                          {"paused", false},
                                          {"pauseMessage", ""},
                                          {"requireAccept", true},
                                          {"acceptMinutes", 20}}));
  EXPECT_EQ(snap["pixEnabled"], false);
  EXPECT_EQ(snap["serverTime"], "2027-06-15T15:00:00Z");
  ASSERT_EQ(snap["orders"].size(), 2u);
  EXPECT_EQ(snap["orders"][0]["id"], second.ID) << "newest first";
  EXPECT_EQ(snap["orders"][1]["id"], first.ID);
  EXPECT_EQ(snap["orders"][1]["state"], "received");
  EXPECT_EQ(snap["orders"][1]["acceptBy"], "2027-06-15T15:15:00Z") << "created plus the 20 accept minutes";
  EXPECT_EQ(snap["orders"][0]["phone"], "11987654321") << "the staff form, personal data included";

  // Closing the ordering shows in the status.
  Configure({{"web_orders_paused", true}, {"web_orders_pause_message", "Volto já"}});
  // Configure() rewrote the row under the running server, so this also shows that the status
  // follows the stored settings without a restart.
  const ordered_json paused = Snapshot(manager)["status"];
  EXPECT_EQ(paused["open"], false);
  EXPECT_EQ(paused["reason"], "paused");
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["pauseMessage"], "Volto já");
}

TEST_F(StaffWebOrdersTest, SnapshotWindowStartsAtTheDayStartOfTheOperationalDay) {
  Configure({{"day_start_hour", 4}});
  // The hour is set in the column as well as in the settings document, so both sources agree on
  // 04:00.
  Exec("UPDATE establishments SET day_start_hour = 4 WHERE id = " + std::to_string(casa.ID));
  const Login waiter = SignIn("waiter");
  // Both created before any window below; rejected at 03:30 and at 04:30.
  const store::WebOrder early = Placed("pickup", staffLocal(3));
  const store::WebOrder late = Placed("pickup", staffLocal(3));
  // The closing time is what separates these two: both were created at 03:00, but 03:30 still
  // belongs to the previous operational day while 04:30 belongs to the 15th.
  st.webOrders.RejectWebOrder(casa.ID, early.ID, waiter.user.ID, "sem entregador", staffLocal(3, 30));
  st.webOrders.RejectWebOrder(casa.ID, late.ID, waiter.user.ID, "sem entregador", staffLocal(4, 30));
  const store::WebOrder waiting = Placed("pickup", staffLocal(3));  // waiting for acceptance: always shown
  Serve();
  const auto ids = [&] {
    std::vector<std::int64_t> out;
    const ordered_json snap = Snapshot(waiter);
    for (const auto& o : snap["orders"]) out.push_back(o["id"].get<std::int64_t>());
    // Sorted so that the board's own order plays no part here. The expected lists are in ascending
    // id, which is the order of creation.
    std::sort(out.begin(), out.end());
    return out;
  };
  // The `waiting` order has its deadline at 03:20, so in all three cases it is listed although
  // that moment has passed. The rejected `late` order stays through 02:00 on the 16th, since that
  // hour still counts to the 15th, and drops out at 04:00.
  struct Case {
    const char* when;
    store::Time now;
    std::vector<std::int64_t> shown;
  } cases[] = {
      {"05:00, window from 04:00 the same day", staffLocal(5), {late.ID, waiting.ID}},
      {"02:00 the next day, window from 04:00 the day before", staffLocal(2, 0, 1), {late.ID, waiting.ID}},
      {"04:00 the next day, a new window", staffLocal(4, 0, 1), {waiting.ID}},
  };
  for (const Case& c : cases) {
    envClock.Set(c.now);
    EXPECT_EQ(ids(), c.shown) << c.when;
  }
}

TEST_F(StaffWebOrdersTest, BoardPagesCarryTheirPropsAndKeepCouriersOut) {
  const store::User bruno = Courier("Bruno");
  Placed();
  Serve();
  const Login admin = SignIn("admin");
  const Login manager = SignIn("manager");

  auto page = Get(admin, "/painel/pedidos-web");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<h1>Pedidos pela web</h1>"), std::string::npos);
  EXPECT_EQ(page.body.find("/painel/ifood"), std::string::npos);
  EXPECT_NE(page.body.find("<noscript>"), std::string::npos);
  const ordered_json props = staffIsland(page.body);
  ASSERT_TRUE(props.is_object()) << page.body;
  // `settingsUrl` closes the list for an admin only; the manager's board below must lack it.
  EXPECT_EQ(staffKeys(props),
            (std::vector<std::string>{"snapshotUrl", "eventsUrl", "actionBase", "pauseUrl", "establishmentName",
                                      "couriers", "initial", "methods", "user", "sound", "settingsUrl"}));
  EXPECT_EQ(props["snapshotUrl"], "/api/pedidos-web");
  EXPECT_EQ(props["eventsUrl"], "/api/events");
  EXPECT_EQ(props["actionBase"], "/api/pedidos-web/");
  EXPECT_EQ(props["pauseUrl"], "/api/pedidos-web/pausa");
  EXPECT_EQ(props["establishmentName"], "Casa");
  EXPECT_EQ(props["couriers"], (ordered_json{{{"id", bruno.ID}, {"name", "Bruno"}}}));
  // The couriers are given twice, on their own and inside the first snapshot, and the two must not
  // drift apart.
  EXPECT_EQ(props["couriers"], props["initial"]["couriers"]);
  EXPECT_EQ(props["initial"]["orders"].size(), 1u);
  EXPECT_EQ(props["methods"], (ordered_json{"cash", "pix", "debit", "credit", "voucher", "other"}));
  EXPECT_EQ(props["user"], (ordered_json{{"id", admin.user.ID}, {"name", "Pessoa admin"}, {"role", "admin"}}));
  EXPECT_EQ(props["sound"], (ordered_json{{"panelSound", true}}));
  EXPECT_EQ(props["settingsUrl"], "/admin/pedidos-web");

  auto expedition = Get(manager, "/painel/pedidos-web/expedicao");
  ASSERT_EQ(expedition.status, 200) << expedition.body;
  EXPECT_NE(expedition.body.find("<h1>Expedição</h1>"), std::string::npos);
  const ordered_json exp = staffIsland(expedition.body);
  EXPECT_FALSE(exp.contains("settingsUrl")) << "a manager's board";
  EXPECT_EQ(exp["expedition"], true);
  // The property is absent on the ordinary board, not false, so the two pages differ by its
  // presence.
  EXPECT_FALSE(staffIsland(Get(manager, "/painel/pedidos-web").body).contains("expedition"));

  // A courier reaches neither page, the snapshot nor the pause.
  const Login courier = SignIn("courier");
  for (const char* path : {"/painel/pedidos-web", "/painel/pedidos-web/expedicao"}) {
    auto res = Get(courier, path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, std::string(kStaffDenied) + "\n") << path;
  }
  auto api = Get(courier, "/api/pedidos-web");
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(json::parse(api.body, nullptr, false), (json{{"error", kStaffDenied}}));
  auto pause = Staff(courier, "/api/pedidos-web/pausa", R"({"paused":true})");
  EXPECT_EQ(pause.status, 403);
  EXPECT_EQ(json::parse(pause.body, nullptr, false), (json{{"error", kStaffDenied}}));
  // The 403 alone would not show that the pause was left untouched, so the stored setting is read
  // as well.
  EXPECT_EQ(st.establishments.Settings(casa.ID).WebOrdersPaused, false);
}

TEST_F(StaffWebOrdersTest, SideMenuListsTheBoardWhileWebOrdersAreOnButNotForCouriers) {
  Serve();
  const std::string line = "/painel/pedidos-web Pedidos pela web";
  std::vector<Login> staff;
  for (const char* role : {"waiter", "manager", "admin"}) staff.push_back(SignIn(role));
  const Login courier = SignIn("courier");
  const auto lines = [&](const Login& who) {
    // The password page serves as the sample because couriers can open it too, which lets one
    // helper read the menu for all roles.
    auto page = Get(who, "/painel/minha-senha");
    EXPECT_EQ(page.status, 200) << who.user.Role;
    return staffMenuLines(page.body);
  };
  const auto count = [](const std::vector<std::string>& l, const std::string& s) {
    return std::count(l.begin(), l.end(), s);
  };
  // Exactly one, so a line listed twice fails as well.
  for (const Login& who : staff) EXPECT_EQ(count(lines(who), line), 1) << who.user.Role;
  EXPECT_EQ(count(lines(courier), line), 0) << "courier";

  // The sessions and the server stay as they are; only the stored setting changes, so the menu has
  // to be worked out from it on each page request.
  Configure({{"web_orders_enabled", false}});
  for (const Login& who : staff) {
    const auto off = lines(who);
    // Without this the next check could pass for the wrong reason, since staffMenuLines() also
    // returns an empty list when it does not find the menu.
    EXPECT_FALSE(off.empty());
    EXPECT_EQ(count(off, line), 0) << who.user.Role << " off";
  }
}

TEST_F(StaffWebOrdersTest, PauseTakesTwoHundredCharactersAnswersTheSnapshotAndIsAnnounced) {
  Serve();
  const Login waiter = SignIn("waiter");
  std::string message;
  // "é" takes two bytes in UTF-8, so the message is 200 characters but 400 bytes. It passes only
  // if the limit counts characters; one more "a" makes 201 and is refused.
  for (int i = 0; i < 200; ++i) message += "é";

  auto over = Staff(waiter, "/api/pedidos-web/pausa", json{{"paused", true}, {"message", message + "a"}}.dump());
  EXPECT_EQ(over.status, 400);
  // The refusal names the field "reason" although the request member is "message", as both share
  // the wording for reasons.
  EXPECT_EQ(
      ordered_json::parse(over.body),
      (ordered_json{{"code", "invalid"}, {"field", "reason"}, {"error", "Escreva o motivo (até 200 caracteres)."}}));
  EXPECT_FALSE(st.establishments.Settings(casa.ID).WebOrdersPaused);
  EXPECT_TRUE(Notices().empty());

  auto paused = Staff(waiter, "/api/pedidos-web/pausa", json{{"paused", true}, {"message", message}}.dump());
  ASSERT_EQ(paused.status, 200) << paused.body;
  const ordered_json snap = ordered_json::parse(paused.body);
  EXPECT_EQ(staffKeys(snap), (std::vector<std::string>{"orders", "couriers", "status", "pixEnabled", "serverTime"}));
  EXPECT_EQ(snap["status"]["paused"], true);
  EXPECT_EQ(snap["status"]["pauseMessage"], message);
  EXPECT_EQ(snap["status"]["open"], false);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].establishmentID, casa.ID);
  // An id of 0 marks a change that concerns the establishment's ordering as a whole and no single
  // order.
  EXPECT_EQ(Notices()[0].notice.ID, 0);

  auto resumed = Staff(waiter, "/api/pedidos-web/pausa", R"({"paused":false})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(ordered_json::parse(resumed.body)["status"]["paused"], false);
  // One entry each, so the refused attempt was not recorded. Target and detail are empty: the
  // pause message does not go into the audit.
  EXPECT_EQ(Audited("web_order.pause"), (std::vector<std::string>{"|"}));
  EXPECT_EQ(Audited("web_order.resume"), (std::vector<std::string>{"|"}));
  EXPECT_EQ(Notices().size(), 2u);
}

// ---- Actions ----

TEST_F(StaffWebOrdersTest, AcceptCreatesTheKitchenOrderAnnouncesAndAuditsIt) {
  const store::WebOrder w = Placed();
  Serve();
  const Login waiter = SignIn("waiter");

  // The empty last argument drops the content type while cookie and token are valid, so that is
  // the sole cause of the 400. The order must stay received, or the acceptance below would fail.
  auto plain = Staff(waiter, "/api/pedidos-web/" + std::to_string(w.ID) + "/aceitar", "{}", "");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(json::parse(plain.body)["error"], "Envie os dados como application/json.");

  auto res = Act(waiter, w.ID, "aceitar");
  ASSERT_EQ(res.status, 200) << res.body;
  const ordered_json body = ordered_json::parse(res.body);
  EXPECT_EQ(staffKeys(body), (std::vector<std::string>{"order"}));
  EXPECT_EQ(body["order"]["id"], w.ID);
  EXPECT_EQ(body["order"]["state"], "accepted");
  // Once accepted there is no deadline left to show.
  EXPECT_EQ(body["order"]["acceptBy"], nullptr);
  EXPECT_EQ(body["order"]["acceptedByName"], "Pessoa waiter");
  const store::WebOrder stored = st.webOrders.WebOrder(casa.ID, w.ID);
  ASSERT_TRUE(stored.OrderID);
  EXPECT_EQ(body["order"]["number"], store::Number(stored));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 1);
  const auto announced = KitchenAnnouncements();
  ASSERT_FALSE(announced.empty());
  // Only the first announcement is pinned down, as a creation; further ones for the same order
  // would not fail the test.
  EXPECT_EQ(announced[0], std::make_pair(*stored.OrderID, true)) << "announced as a created order";
  EXPECT_EQ(Audited("web_order.accept"),
            (std::vector<std::string>{std::to_string(w.ID) + "|pedido=" + std::to_string(w.ID) +
                                      " modo=pickup senha=" + std::to_string(store::Number(stored)) + " total=10,00"}));
  ASSERT_FALSE(Notices().empty());
  EXPECT_EQ(Notices()[0].notice.ID, w.ID);

  // A second acceptance is the store's refusal: nothing more is audited.
  const std::int64_t audits = AuditCount();
  auto again = Act(waiter, w.ID, "aceitar");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body)["code"], "state");
  EXPECT_EQ(AuditCount(), audits);
}

TEST_F(StaffWebOrdersTest, RejectAndCancelKeepTheReasonAndRefuseWithoutOne) {
  const store::WebOrder rejected = Placed();
  const store::WebOrder cancelled = Placed();
  // Cancelling is tried on an accepted order, rejecting on a received one. `kept` is the same web
  // order as `cancelled`, but carries the id of its kitchen order for the checks at the end.
  const store::WebOrder kept = st.webOrders.AcceptWebOrder({}, casa.ID, cancelled.ID, std::nullopt, kStaffT0);
  Serve();
  const Login manager = SignIn("manager");

  struct Case {
    std::int64_t id;
    const char* word;
    const char* audit;
    const char* state;
  } cases[] = {
      {rejected.ID, "recusar", "web_order.reject", "rejected"},
      {cancelled.ID, "cancelar", "web_order.cancel", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string before = Status(c.id);
    // Taken anew for each case, because the second one starts with the notices of the first
    // already in the log.
    const std::size_t notices = Notices().size();
    // Spaces only: the reason is judged after trimming, so this counts as none.
    auto empty = Act(manager, c.id, c.word, R"({"reason":"   "})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(json::parse(empty.body)["field"], "reason");
    EXPECT_EQ(Status(c.id), before);
    EXPECT_TRUE(Audited(c.audit).empty());
    EXPECT_EQ(Notices().size(), notices);

    auto res = Act(manager, c.id, c.word, R"({"reason":"Sem massa de pastel"})");
    ASSERT_EQ(res.status, 200) << res.body;
    const ordered_json order = ordered_json::parse(res.body)["order"];
    EXPECT_EQ(order["state"], c.state);
    EXPECT_EQ(order["closeNote"], "Sem massa de pastel");
    // A rejected or cancelled order is shown with a total of 0, though its lines added up to 1000.
    EXPECT_EQ(order["totalCents"], 0);
    ASSERT_EQ(Audited(c.audit).size(), 1u);
    EXPECT_TRUE(Audited(c.audit)[0].starts_with(std::to_string(c.id) + "|pedido=" + std::to_string(c.id)));
    // The action's own notice; a cancelled kitchen order may add the
    // order-follow one, on its own thread.
    const auto after = Notices();
    ASSERT_GT(after.size(), notices);
    EXPECT_TRUE(std::all_of(after.begin() + notices, after.end(),
                            [&](const corvanel::weborders::WebOrderChanged& e) { return e.notice.ID == c.id; }));
  }
  // The cancelled kitchen order was announced as a change.
  const auto announced = KitchenAnnouncements();
  // The false flag says the kitchen order was changed, not created, so a board updates an order it
  // already has.
  EXPECT_NE(std::find(announced.begin(), announced.end(), std::make_pair(*kept.OrderID, false)), announced.end());
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = " + std::to_string(*kept.OrderID)), "cancelled");
}

TEST_F(StaffWebOrdersTest, DispatchReassignAndDeliverFollowTheCourier) {
  const store::User bruno = Courier("Bruno");
  const store::User ana = Courier("Ana");
  const store::WebOrder w = ReadyDelivery();
  const std::string id = std::to_string(w.ID);
  // The common start of every audit detail in this test; dispatch and reassignment append the
  // courier ids to it, delivery adds nothing.
  const std::string base = "pedido=" + id + " modo=delivery senha=" + std::to_string(store::Number(w)) + " total=16,00";
  const std::string label = store::WebOrderLabel("delivery", store::Number(w));
  Serve();
  const Login waiter = SignIn("waiter");

  auto out = Act(waiter, w.ID, "saiu", json{{"courierId", bruno.ID}}.dump());
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(ordered_json::parse(out.body)["order"]["state"], "dispatched");
  EXPECT_EQ(ordered_json::parse(out.body)["order"]["courierId"], bruno.ID);
  EXPECT_EQ(Audited("web_order.dispatch"),
            (std::vector<std::string>{id + "|" + base + " entregador=" + std::to_string(bruno.ID)}));
  // Exactly one, because the acceptance in ReadyDelivery() happened before Serve() subscribed.
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].notice.CourierID, bruno.ID);
  EXPECT_EQ(Notices()[0].notice.PreviousCourierID, std::nullopt);

  // A stale expectation is refused and changes nothing.
  auto stale = Act(waiter, w.ID, "trocar-entregador",
                   json{{"courierId", ana.ID}, {"expectedCourierId", ana.ID}, {"reason", "moto quebrou"}}.dump());
  EXPECT_EQ(stale.status, 409) << stale.body;
  // The request expected Ana while Bruno held the delivery. The expected id protects against two
  // people reassigning from an outdated board.
  EXPECT_TRUE(Audited("web_order.reassign_courier").empty());

  auto swap = Act(waiter, w.ID, "trocar-entregador",
                  json{{"courierId", ana.ID}, {"expectedCourierId", bruno.ID}, {"reason", "moto quebrou"}}.dump());
  ASSERT_EQ(swap.status, 200) << swap.body;
  EXPECT_EQ(ordered_json::parse(swap.body)["order"]["courierId"], ana.ID);
  // A delivery that lost its courier (the account was removed) is taken
  // over without one to expect.
  Exec("UPDATE web_orders SET courier_id = NULL WHERE id = " + id);
  auto back = Act(waiter, w.ID, "trocar-entregador",
                  json{{"courierId", bruno.ID}, {"expectedCourierId", nullptr}, {"reason", "voltou"}}.dump());
  ASSERT_EQ(back.status, 200) << back.body;
  // Two entries, since the refused attempt left none. Where there was no courier before, the
  // detail says `sem_atribuicao` in place of an id.
  EXPECT_EQ(Audited("web_order.reassign_courier"),
            (std::vector<std::string>{
                id + "|" + base + " entregador=" + std::to_string(ana.ID) +
                    " entregador_anterior=" + std::to_string(bruno.ID),
                id + "|" + base + " entregador=" + std::to_string(bruno.ID) + " entregador_anterior=sem_atribuicao"}));
  auto notices = Notices();
  // Dispatch, swap and takeover. Neither the refused request nor the direct UPDATE adds a notice,
  // so the indexes below are fixed.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1].notice.CourierID, ana.ID);
  // The notice carries the previous courier too, so that both the one who loses the delivery and
  // the one who gains it can be told.
  EXPECT_EQ(notices[1].notice.PreviousCourierID, bruno.ID);
  EXPECT_EQ(notices[1].notice.TransferLabel, label);
  EXPECT_EQ(notices[2].notice.CourierID, bruno.ID);
  EXPECT_EQ(notices[2].notice.PreviousCourierID, std::nullopt);

  auto done = Act(waiter, w.ID, "entregue");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(ordered_json::parse(done.body)["order"]["state"], "delivered");
  EXPECT_EQ(Audited("web_order.deliver"), (std::vector<std::string>{id + "|" + base}));
  EXPECT_EQ(Notices().back().notice.CourierID, bruno.ID);
  const auto announced = KitchenAnnouncements();
  EXPECT_NE(std::find(announced.begin(), announced.end(), std::make_pair(*w.OrderID, false)), announced.end());
}

TEST_F(StaffWebOrdersTest, CouriersOnlyDeliverTheirOwnDispatchedOrders) {
  Serve();
  const Login courier = SignIn("courier");
  const Login other = SignIn("courier");
  const Login waiter = SignIn("waiter");
  const store::WebOrder mine = ReadyDelivery();
  ASSERT_EQ(Act(waiter, mine.ID, "saiu", json{{"courierId", courier.user.ID}}.dump()).status, 200);
  const store::WebOrder received = Placed();
  // Counted after the dispatch, whose entry must not be mistaken for one left by the refused
  // requests.
  const std::int64_t audits = AuditCount();

  // The bodies are an empty object, which lacks the reason or courier some of these actions need.
  // The answer is still 403, so the role is checked before the content.
  for (const char* word : {"aceitar", "recusar", "saiu", "trocar-entregador", "cancelar"}) {
    auto res = Act(courier, received.ID, word);
    EXPECT_EQ(res.status, 403) << word;
    EXPECT_EQ(json::parse(res.body, nullptr, false), (json{{"error", kStaffDenied}})) << word;
  }
  // Another courier's delivery is answered as not found rather than forbidden, which does not
  // reveal that the order exists.
  auto notHis = Act(other, mine.ID, "entregue");
  EXPECT_EQ(notHis.status, 404) << notHis.body;
  EXPECT_EQ(AuditCount(), audits);
  EXPECT_EQ(st.webOrders.WebOrder(casa.ID, received.ID).Status, "received");

  auto own = Act(courier, mine.ID, "entregue");
  ASSERT_EQ(own.status, 200) << own.body;
  // A courier gets an empty object where staff get the full order, so the customer's data is not
  // sent back. The new state is therefore checked in the store.
  EXPECT_EQ(ordered_json::parse(own.body), ordered_json::object());
  EXPECT_EQ(store::State(st.webOrders.WebOrder(casa.ID, mine.ID)), "delivered");
  EXPECT_EQ(Audited("web_order.deliver").size(), 1u);
}

TEST_F(StaffWebOrdersTest, RefusedRequestsChangeNothing) {
  const store::WebOrder w = Placed();
  Serve();
  const Login waiter = SignIn("waiter");
  const std::string path = "/api/pedidos-web/" + std::to_string(w.ID) + "/aceitar";
  struct Case {
    const char* name;
    // Spelled out in full for each case, because Staff() would add the correct token. The two
    // cases about the body do carry a valid one, leaving the body as the only cause of refusal.
    std::string headers, body;
    int status;
    std::string answer;
  } cases[] = {
      {"no CSRF token", std::string(kHTTPS) + waiter.Cookie() + kStaffJSON, "{}", 403, "Requisição inválida.\n"},
      {"a wrong CSRF token",
       std::string(kHTTPS) + waiter.Cookie() + "X-CSRF-Token: x" + waiter.session.CSRFToken + "\r\n" + kStaffJSON, "{}",
       403, "Requisição inválida.\n"},
      {"not JSON",
       std::string(kHTTPS) + waiter.Cookie() + "X-CSRF-Token: " + waiter.session.CSRFToken + "\r\n" + kStaffJSON, "{",
       400,
       R"({"error":"JSON inválido."})"
       "\n"},
      {"a reason that is not text",
       std::string(kHTTPS) + waiter.Cookie() + "X-CSRF-Token: " + waiter.session.CSRFToken + "\r\n" + kStaffJSON,
       R"({"reason":5})", 400,
       R"({"error":"JSON inválido."})"
       "\n"},
  };
  for (const Case& c : cases) {
    auto res = Do("POST", path, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  auto pause =
      Do("POST", "/api/pedidos-web/pausa", std::string(kHTTPS) + waiter.Cookie() + kStaffJSON, R"({"paused":true})");
  EXPECT_EQ(pause.status, 403);

  // An unknown action gets the router's plain text 404, whereas a known action on a missing order
  // gets a JSON error.
  auto unknown = Act(waiter, w.ID, "aprovar");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  auto missing = Act(waiter, 0, "aceitar");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "Pedido não encontrado.");

  EXPECT_EQ(st.webOrders.WebOrder(casa.ID, w.ID).Status, "received");
  EXPECT_FALSE(st.establishments.Settings(casa.ID).WebOrdersPaused);
  // Zero in absolute terms works because placing an order through the store and signing in write
  // no audit entry.
  EXPECT_EQ(AuditCount(), 0);
  EXPECT_TRUE(Notices().empty());
}

// A courier's id is a JSON integer or nothing: a fraction, a whole number
// written as a fraction or with an exponent, a boolean, a text or a number
// past int64 would otherwise name (or wrap to) another courier. Each is
// refused as a member of the wrong type and changes nothing, in dispatch
// and in a reassignment's both ids.
TEST_F(StaffWebOrdersTest, CourierIdsThatAreNotWholeJSONIntegersAreRefused) {
  const store::User bruno = Courier("Bruno");
  const store::User ana = Courier("Ana");
  // Two deliveries are needed because dispatch applies to a ready order and reassignment to one
  // already on its way.
  const store::WebOrder ready = ReadyDelivery();
  const store::WebOrder out = ReadyDelivery();
  Serve();
  const Login waiter = SignIn("waiter");
  ASSERT_EQ(Act(waiter, out.ID, "saiu", json{{"courierId", bruno.ID}}.dump()).status, 200);
  const std::int64_t audits = AuditCount();
  const std::size_t notices = Notices().size();
  const std::string readyBefore = Status(ready.ID);
  const std::string outBefore = Status(out.ID);

  const std::string b = std::to_string(bruno.ID);
  const std::string a = std::to_string(ana.ID);
  // Most of these would name Ana if converted leniently. With id 7, "7.9" truncates to 7, and
  // "7.0", "7e0" and "70e-1" all equal 7. 9223372036854775808 is one past the int64 maximum, and
  // 18446744073709551616 is 2^64, which wraps to 0.
  const std::vector<std::string> shapes = {
      a + ".9", a + ".0", a + "e0", a + "0e-1", "true", "\"" + a + "\"", "9223372036854775808",
      "18446744073709551616", "1e300", "[" + a + "]"};
  for (const std::string& shape : shapes) {
    // Bodies are joined as text because a JSON library would normalise forms such as "7e0". The
    // other members of each body are valid, so the shape under test is the only thing to refuse.
    struct Case {
      std::int64_t order;
      const char* word;
      std::string body;
    } cases[] = {
        {ready.ID, "saiu", R"({"courierId":)" + shape + "}"},
        {out.ID, "trocar-entregador", R"({"reason":"moto","expectedCourierId":)" + b + R"(,"courierId":)" + shape + "}"},
        {out.ID, "trocar-entregador", R"({"reason":"moto","courierId":)" + a + R"(,"expectedCourierId":)" + shape + "}"},
    };
    for (const Case& c : cases) {
      auto res = Act(waiter, c.order, c.word, c.body);
      EXPECT_EQ(res.status, 400) << c.body;
      EXPECT_EQ(res.body, R"({"error":"JSON inválido."})"
                          "\n")
          << c.body;
    }
  }
  EXPECT_EQ(Status(ready.ID), readyBefore);
  EXPECT_EQ(Status(out.ID), outBefore);
  // Status() does not include the courier, so an assignment that slipped through has to be looked
  // for separately.
  EXPECT_EQ(st.webOrders.WebOrder(casa.ID, ready.ID).CourierID, std::nullopt);
  EXPECT_EQ(st.webOrders.WebOrder(casa.ID, out.ID).CourierID, bruno.ID);
  EXPECT_EQ(AuditCount(), audits);
  EXPECT_EQ(Notices().size(), notices);
}

TEST_F(StaffWebOrdersTest, ASettingsReadFailureAnswersBeforeTheStoreChangesAnything) {
  const store::WebOrder w = Placed();
  Serve();
  const Login waiter = SignIn("waiter");
  // Makes reading the opening hours fail while the web order tables stay usable. The store could
  // still carry out the rejection, so the untouched status shows that the settings are read first.
  Exec("ALTER TABLE opening_hours RENAME TO opening_hours_away");

  auto res = Act(waiter, w.ID, "recusar", R"({"reason":"Sem massa"})");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(json::parse(res.body)["error"], "Não foi possível concluir a solicitação.");
  EXPECT_EQ(Status(w.ID), "received/");
  EXPECT_EQ(AuditCount(), 0);
  EXPECT_TRUE(Notices().empty());

  Exec("ALTER TABLE opening_hours_away RENAME TO opening_hours");
  // The same request succeeds once the table is back, which shows that the failed read, not the
  // request, caused the 500.
  ASSERT_EQ(Act(waiter, w.ID, "recusar", R"({"reason":"Sem massa"})").status, 200);
  EXPECT_EQ(Status(w.ID), "rejected/Sem massa");
}

}  // namespace
}  // namespace corvanel::web::weborders
