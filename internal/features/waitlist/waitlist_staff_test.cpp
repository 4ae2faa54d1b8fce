// The staff waitlist board through the real server: the page and its side-menu
// line, the snapshot, a group added at the desk, the actions on an entry, the
// queue's pause and limit, the ticket QR and the board's event stream.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <tuple>

#include "platform/wireless.h"
#include "qr/qr.h"
#include "testing/features/waitlist_testing.h"

namespace corvanel::web::waitlist {
// Its own namespace: the module's test files are built as one unit.
namespace waitlist_staff {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::sseClient;
using waitlist_testing::kJSON;
using waitlist_testing::t0;

// Join and ticket links are compared as whole strings, for example this base followed by
// "/fila?c=" and the queue's token, so it must equal the public address the test server is set up
// with, down to the port and the missing final slash.
constexpr const char* kPublicBase = "http://192.168.0.10:8080";
// These texts are matched letter for letter against the "error" field of the answers. A changed
// wording in the server has to be changed here too.
constexpr const char* kNoAction = "Ação indisponível.";
constexpr const char* kNoEntry = "Senha não encontrada.";
constexpr const char* kBadTable = "Mesa indisponível. Escolha uma mesa ativa.";
constexpr const char* kBadLimit = "Limite da fila inválido. Use de 0 (sem limite) a 500.";
constexpr const char* kInternal = "Não foi possível concluir a solicitação.";

// The keys go into a sorted set, so a comparison ignores their order but demands exactly the
// expected names: a field added to an answer fails the test just as a missing one does.
std::set<std::string> KeySet(const ordered_json& o) {
  std::set<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.insert(it.key());
  return out;
}

// The properties of the page's board island, or null without one.
ordered_json BoardProps(const std::string& body) { return waitlist_testing::IslandProps("WaitlistBoard", body); }

// The side menu's links of a staff page as "href label", in order.
std::vector<std::string> MenuLines(const std::string& html) {
  std::vector<std::string> out;
  // Only the part between the menu's opening tag and the user block is searched, because the
  // page's body may link to the same addresses. When either mark is missing the result is an empty
  // list, which is why callers check separately that the menu is there.
  const auto begin = html.find("<ul class=\"app-nav\">");
  const auto end = html.find("<div class=\"app-user\">", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  const std::string nav = html.substr(begin, end - begin);
  const std::string href = "href=\"";
  // Moving past the attribute's opening quote before the next search makes each link count once
  // and lets the loop end.
  for (auto at = nav.find(href); at != std::string::npos; at = nav.find(href, at)) {
    at += href.size();
    std::string line = nav.substr(at, nav.find('"', at) - at);
    const auto span = nav.find("<span>", at);
    // The label is the first span after the address, so each link needs a span of its own; 6 is
    // the length of "<span>". A link to /painel/fila whose span holds "Fila de espera" becomes
    // "/painel/fila Fila de espera".
    if (span != std::string::npos) line += " " + nav.substr(span + 6, nav.find("</span>", span) - span - 6);
    out.push_back(line);
  }
  return out;
}

// What zbarimg reads from an SVG of qr::SVG: its modules ("M<x> <y>h…" in a
// view box of n units) painted 4 pixels each as a grey-scale image.
std::string ReadQR(const std::string& svg) {
  // The first pattern takes the width n from the view box, the second the column and row of a
  // module. Both depend on the exact way the SVG writer spells its paths, so another path notation
  // would leave the image blank.
  const std::regex box(R"(viewBox="0 0 (\d+) )"), module(R"(M(\d+) (\d+)h)");
  std::smatch m;
  if (!std::regex_search(svg, m, box)) return "";
  const int n = std::stoi(m[1]), px = 4, w = n * px;
  // The image starts all white (0xff) and only the dark modules are painted below. With n = 25
  // units it is 100 rows of 100 bytes.
  std::vector<std::string> rows(static_cast<std::size_t>(w), std::string(static_cast<std::size_t>(w), '\xff'));
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), module); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    // A module at x 4, y 2 blackens columns 16 to 19 in each of the rows 8 to 11. The replacement
    // has the same length as what it replaces, so the rows keep their width.
    for (int dy = 0; dy < px; ++dy) rows[y * px + dy].replace(x * px, px, px, '\0');
  }
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal. Each run gets a directory of its own, and parallel runs do not overwrite
  // each other's image.
  char tmpl[] = "/tmp/fila-qr-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    // The enclosing block closes the stream before zbarimg starts. Without it the last rows could
    // still sit in the buffer and the program would read a cut-off image.
    std::ofstream img(dir + "/qr.pgm", std::ios::binary);
    // Header of a binary PGM: the format mark, width and height, and the brightest value, 255.
    // Exactly w times w raw bytes have to follow, one per pixel, with no separator between the
    // rows.
    img << "P5\n" << w << " " << w << "\n255\n";
    for (const std::string& row : rows) img << row;
  }
  // With --raw the program prints only the decoded text, without the symbol type in front, and -q
  // leaves out its summary. The text still ends in a line break, which the caller has to expect.
  // The deadline keeps a hanging program from blocking the test run.
  const std::string out = platform::RunCommand("zbarimg", {"--raw", "-q", dir + "/qr.pgm"},
                                               std::chrono::steady_clock::now() + std::chrono::seconds(20));
  std::filesystem::remove_all(dir);
  return out;
}

// One audit record as the tests compare it. The defaulted equality makes whole vectors comparable,
// so an expected list checks the number, the order and the content of the records in one step.
struct auditRow {
  std::string target, detail;
  std::int64_t user = 0;
  bool operator==(const auditRow&) const = default;
};
// GoogleTest finds this function by its argument type and uses it when a comparison fails;
// otherwise it would show the record as raw bytes.
void PrintTo(const auditRow& a, std::ostream* os) {
  *os << "{" << a.target << ", " << a.detail << ", " << a.user << "}";
}

// Requests go through Staff, Get and Act to the running server, while Add, Stored and Exec work on
// the database directly. A test can thus prepare a state that leaves no trace in Changes or
// Audits, and then check exactly what the request under test announced and recorded.
class WaitlistStaffTest : public waitlist_testing::waitlistServerTest {
 protected:
  void FirstSettings(store::Settings& s) override {
    // The base fixture fills in its settings first, so that the pace set on the next line is the
    // value that stays.
    waitlistServerTest::FirstSettings(s);
    s.WaitlistMinutesPerGroup = 10;  // a pace from the start: estimates are not null
  }

  // A staff request over HTTPS with the login's cookie and CSRF token.
  httpd::testing::Response Staff(const Login& who, const std::string& method, const std::string& path,
                                 const std::string& body = "", const std::string& headers = kJSON) {
    // kHTTPS is what makes the server treat the request as HTTPS; the test of the HTTPS rule sends
    // the same headers without it and is refused. Tests of a missing or wrong token call Do
    // themselves, since this helper adds the right one.
    return Do(method, path,
              std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken + "\r\n" + headers, body);
  }
  // Reading needs only the login's cookie, so no CSRF token is sent here.
  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  // The word is the last part of the address, such as "chamar" or "acomodar". The default body is
  // an empty object because the server answers an empty body with "JSON inválido.".
  httpd::testing::Response Act(const Login& who, std::int64_t id, const std::string& word,
                               const std::string& body = "{}") {
    return Staff(who, "POST", "/api/fila/" + std::to_string(id) + "/" + word, body);
  }
  // A wrong status is reported but does not stop the test. Parsing without exceptions turns a
  // malformed body into a discarded value, so the failure shows up in the caller's expectations
  // instead of as a throw.
  ordered_json Snapshot(const Login& who) {
    auto res = Get(who, "/api/fila");
    EXPECT_EQ(res.status, 200) << res.body;
    return ordered_json::parse(res.body, nullptr, false);
  }
  // An entry added straight in the store: nothing announced or audited.
  store::WaitlistEntry Add(int party = 2, std::int64_t est = 0) {
    // An est of 0 stands for the fixture's own house. All entries get the same time t0, yet the
    // tests expect them to queue in the order they were added, so that order cannot come from the
    // creation time.
    return st.waitlist
        .CreateWaitlistEntry(est ? est : casa.ID, store::WaitlistInput{.Source = "staff", .PartySize = party}, t0)
        .Entry;
  }
  store::WaitlistEntry Stored(std::int64_t id, std::int64_t est = 0) {
    // The entry is looked up by house and id together, so reading one that was added for another
    // house needs that house's id as the second argument.
    return st.waitlist.WaitlistEntry(est ? est : casa.ID, id);
  }
  std::vector<auditRow> Audits(const std::string& action) {
    // COALESCE turns a NULL into "" or 0: a record without target or detail, like that of a pause,
    // compares as two empty strings and the user. Ordering by id puts the newest record last,
    // which the tests rely on when they call back().
    SQLite::Statement q(*database->Writer().Acquire(),
                        "SELECT COALESCE(target, ''), COALESCE(detail, ''), COALESCE(user_id, 0) FROM audit_log "
                        "WHERE action = ? ORDER BY id");
    q.bind(1, action);
    std::vector<auditRow> out;
    while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2)});
    return out;
  }
  // Counts by prefix, so a new waitlist action is covered without a change here, while records of
  // other areas, such as "bill.open", stay out. The tests use it to show that a refused request
  // recorded nothing.
  std::int64_t WaitlistAudits() { return Scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'waitlist.%'"); }
  // This runs on the writer connection, which matters for a temporary trigger: SQLite keeps one
  // only for the connection that created it.
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
};

// ---- The page and its side-menu line ----

TEST_F(WaitlistStaffTest, BoardPageCarriesItsAddressesAndTheAdminLinkByRole) {
  Serve();
  // A waiter gets an empty adminUrl, not a missing one; managers and admins get the address of the
  // queue's administration.
  struct Case {
    const char* role;
    const char* adminUrl;
  } cases[] = {{"waiter", ""}, {"manager", "/admin/fila"}, {"admin", "/admin/fila"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const Login who = SignIn(c.role);
    auto page = Get(who, "/painel/fila");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<title>Fila de espera"), std::string::npos);
    const ordered_json props = BoardProps(page.body);
    ASSERT_TRUE(props.is_object()) << page.body;
    EXPECT_EQ(props["snapshotUrl"], "/api/fila");
    EXPECT_EQ(props["eventsUrl"], "/api/fila/eventos");
    EXPECT_EQ(props["actionUrl"], "/api/fila");
    EXPECT_EQ(props["stateUrl"], "/api/fila/estado");
    EXPECT_EQ(props["establishmentName"], "Casa");
    EXPECT_EQ(props["adminUrl"], c.adminUrl);
    // ordered_json stores an object as a list of pairs and compares it in that order, so id, name,
    // role is also the order the page has to write. The plain json type used for error answers
    // sorts its keys and does not mind their order.
    EXPECT_EQ(props["user"], (ordered_json{{"id", who.user.ID}, {"name", who.user.Name}, {"role", c.role}}));
  }
  // Couriers stay out of the board, as out of every staff page not theirs.
  const Login courier = SignIn("courier");
  auto page = Get(courier, "/painel/fila");
  // The same refusal has two forms: the page answers plain text with a final line break, the API a
  // JSON object with an "error" field.
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "Acesso negado.\n");
  auto api = Get(courier, "/api/fila");
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(json::parse(api.body, nullptr, false), (json{{"error", "Acesso negado."}}));
}

// The password page serves as the probe because couriers may open it too and it does not depend on
// the waitlist being on. The same page can therefore be read for every role and in both states of
// the setting.
TEST_F(WaitlistStaffTest, SideMenuListsTheBoardWhileTheWaitlistIsOnButNotForCouriers) {
  Serve();
  const std::string line = "/painel/fila Fila de espera";
  const auto menu = [&](const Login& who, const std::string& path) {
    auto page = Get(who, path);
    EXPECT_EQ(page.status, 200) << path;
    // MenuLines returns an empty list both for a missing menu and for a menu without links. This
    // check keeps a page without a menu from passing as one that merely leaves the board out.
    EXPECT_NE(page.body.find("<ul class=\"app-nav\">"), std::string::npos) << path;
    return MenuLines(page.body);
  };
  // Counts by address alone, whatever the label. Together with the count of the full line it shows
  // that the board appears exactly once and not a second time under another name.
  const auto shown = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("/painel/fila"); });
  };
  std::vector<Login> staff;
  for (const char* role : {"waiter", "manager", "admin"}) staff.push_back(SignIn(role));
  const Login courier = SignIn("courier");

  for (const Login& who : staff) {
    SCOPED_TRACE(who.user.Role + " on");
    const auto lines = menu(who, "/painel/minha-senha");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(shown(lines), 1);
  }
  // On the board itself the line is the current page's.
  const std::string board = Get(staff[0], "/painel/fila").body;
  // This fixes the order in the markup: the class attribute ends in "active", then come the
  // address and aria-current.
  EXPECT_NE(board.find("active\" href=\"/painel/fila\" aria-current=\"page\""), std::string::npos);
  EXPECT_EQ(shown(menu(courier, "/painel/minha-senha")), 0) << "courier";

  // The setting changes while the server runs and the logins stay the same, so the next page load
  // has to pick it up without a restart or a new sign-in.
  Settings([](store::Settings& s) { s.WaitlistEnabled = false; });
  for (const Login& who : staff) {
    SCOPED_TRACE(who.user.Role + " off");
    const auto lines = menu(who, "/painel/minha-senha");
    // The other lines have to remain; otherwise a menu that came out empty would satisfy the count
    // of zero below.
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(shown(lines), 0) << ::testing::PrintToString(lines);
  }
}

// ---- The snapshot ----

TEST_F(WaitlistStaffTest, SnapshotCarriesTheQueueThePaceAndFiveLists) {
  Serve();
  const Login ana = SignIn("waiter");
  auto res = Get(ana, "/api/fila");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  const ordered_json empty = ordered_json::parse(res.body);
  EXPECT_EQ(KeySet(empty), (std::set<std::string>{"queue", "pace", "waiting", "called", "history", "tables", "sectors",
                                                  "serverTime", "watermark"}));
  // The whole object is compared, including the order of its fields. The estimate counts the
  // joining group itself: nobody is ahead, so it is 1 × 10 minutes, given as the range 5 to 15.
  EXPECT_EQ(empty["queue"], (ordered_json{{"enabled", true},
                                          {"paused", false},
                                          {"hasLink", true},
                                          {"maxSize", 50},
                                          {"maxPartySize", 12},
                                          {"toleranceMinutes", 10},
                                          {"extraMinutes", 5},
                                          {"priorityEnabled", true},
                                          {"waiting", 0},
                                          {"called", 0},
                                          {"joinOpen", true},
                                          {"joinReason", ""},
                                          {"joinUrl", std::string(kPublicBase) + "/fila?c=" + link},
                                          {"estimate", {{"minMinutes", 5}, {"maxMinutes", 15}}}}));
  // Without any recent seating the pace comes from the setting of 10 minutes per group, marked
  // "default" with 0 samples.
  EXPECT_EQ(empty["pace"], (ordered_json{{"minutesPerGroup", 10}, {"source", "default"}, {"samples", 0}}));
  for (const char* list : {"waiting", "called", "history", "tables", "sectors"}) {
    EXPECT_EQ(empty[list], ordered_json::array()) << list;
  }
  EXPECT_EQ(empty["serverTime"], "2027-06-15T15:00:00Z");
  // The starting value is left open; the test only needs it as the lower bound for the second
  // snapshot.
  EXPECT_TRUE(empty["watermark"].is_number_integer());

  // Three groups seated within the last two hours, two waiting, one called,
  // a sector with a table, a table without one, and one of another house.
  const store::Sector varanda = st.Areas().sectors.CreateSector(casa.ID, "Varanda");
  const store::Sector salao = st.Areas().sectors.CreateSector(casa.ID, "Salão");
  // Mesa 10 is created before Mesa 2 and also sorts before it as plain text, so the expected list
  // with Mesa 2 first matches neither the order of creation nor a simple comparison of the labels.
  const store::Table mesa10 = st.Areas().tables.CreateTable(casa.ID, "Mesa 10");
  const store::Table mesa2 = st.Areas().tables.CreateTable(casa.ID, "Mesa 2");
  st.Areas().tables.UpdateTable(casa.ID, mesa2.ID, mesa2.Label, true, store::SectorChange{varanda.ID});
  st.Areas().tables.CreateTable(Other().ID, "Mesa 1");
  const store::Table off = st.Areas().tables.CreateTable(casa.ID, "Mesa 3");
  // The last argument switches the table off. It must be missing from the expected list, just like
  // the table of the other house created above.
  st.Areas().tables.UpdateTable(casa.ID, off.ID, off.Label, false);
  std::vector<std::int64_t> seated;
  for (int i = 0; i < 3; ++i) seated.push_back(Add().ID);
  const store::WaitlistEntry first = Add(3), second = Add(5), called = Add(4);
  for (int i = 0; i < 3; ++i) {
    // The seatings are at 2, 3 and 4 minutes after t0. The store takes the time as an argument, so
    // the server's clock has no part in these changes.
    st.waitlist.ChangeWaitlistEntry(casa.ID, seated[i], {.Kind = "seat", .TableID = mesa10.ID}, t0 + 2min + i * 1min);
  }
  st.waitlist.ChangeWaitlistEntry(casa.ID, called.ID, {.Kind = "call", .TableID = mesa2.ID}, t0 + 5min);
  // From the first seating at 2 minutes to this moment at 6 minutes 30 seconds there are 270
  // seconds; divided by the 3 seatings that is 90 seconds per group. Moving the clock changes the
  // pace, the estimate and serverTime expected below.
  envClock.Set(t0 + 6min + 30s);

  const ordered_json full = Snapshot(ana);
  // 270 seconds over three seatings: a minute and a half per group.
  EXPECT_EQ(full["pace"], (ordered_json{{"minutesPerGroup", 1.5}, {"source", "recent"}, {"samples", 3}}));
  EXPECT_EQ(full["queue"]["waiting"], 2);
  EXPECT_EQ(full["queue"]["called"], 1);
  // A group joining now has both waiting groups ahead: 3 × 1.5 minutes.
  EXPECT_EQ(full["queue"]["estimate"], (ordered_json{{"minMinutes", 0}, {"maxMinutes", 10}}));
  ASSERT_EQ(full["waiting"].size(), 2u);
  EXPECT_EQ(full["waiting"][0]["id"], first.ID);
  EXPECT_EQ(full["waiting"][0]["position"], 1);
  EXPECT_EQ(full["waiting"][1]["id"], second.ID);
  EXPECT_EQ(full["waiting"][1]["position"], 2);
  EXPECT_EQ(full["waiting"][1]["partySize"], 5);
  EXPECT_EQ(full["waiting"][1]["ticketUrl"],
            std::string(kPublicBase) + "/fila/acompanhar?s=" + Stored(second.ID).PublicToken);
  ASSERT_EQ(full["called"].size(), 1u);
  EXPECT_EQ(full["called"][0]["id"], called.ID);
  // Position 0 means that the group has no place in the line; called and closed entries both carry
  // it, and counting starts at 1 for those waiting.
  EXPECT_EQ(full["called"][0]["position"], 0);
  EXPECT_EQ(full["called"][0]["tableLabel"], "Mesa 2");
  ASSERT_EQ(full["history"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(full["history"][i]["id"], seated[2 - i]) << i;  // latest closed first
    EXPECT_EQ(full["history"][i]["status"], "seated") << i;
    EXPECT_EQ(full["history"][i]["position"], 0) << i;
  }
  // Both tables are expected as not busy, although one has a called group assigned to it and the
  // other took three seated groups: the waitlist entry alone does not mark a table as busy.
  EXPECT_EQ(
      full["tables"],
      (ordered_json::array({
          {{"id", mesa2.ID}, {"label", "Mesa 2"}, {"sectorId", varanda.ID}, {"sectorName", "Varanda"}, {"busy", false}},
          {{"id", mesa10.ID}, {"label", "Mesa 10"}, {"sectorId", nullptr}, {"sectorName", ""}, {"busy", false}},
      })));
  EXPECT_EQ(full["sectors"], (ordered_json::array({{{"id", varanda.ID}, {"name", "Varanda"}, {"sortOrder", 1}},
                                                   {{"id", salao.ID}, {"name", "Salão"}, {"sortOrder", 2}}})));
  EXPECT_EQ(full["serverTime"], "2027-06-15T15:06:30Z");
  EXPECT_GT(full["watermark"].get<std::int64_t>(), empty["watermark"].get<std::int64_t>());
  // The called entry was the last one changed, so the watermark is its ChangeSeq. A later change
  // to any entry placed before this check would break the comparison.
  EXPECT_EQ(full["watermark"], Stored(called.ID).ChangeSeq);
}

// Each case sets one condition, reads the queue and undoes the condition, so that only one reason
// applies at a time. A new case needs a reset that restores the starting state, or the cases after
// it will see its leftovers.
TEST_F(WaitlistStaffTest, SnapshotQueueShowsWhyJoiningIsClosed) {
  Serve();
  const Login ana = SignIn("waiter");
  // This single waiting group is what makes a limit of 1 count as full.
  Add();
  struct Case {
    const char* name;
    // The functions capture the test's locals by reference, which holds because they are called
    // only inside this test.
    std::function<void()> set, reset;
    bool enabled, paused, hasLink, joinOpen;
    const char* reason;
  } cases[] = {
      {"paused", [&] { st.waitlist.SetWaitlistPaused(casa.ID, true); },
       [&] { st.waitlist.SetWaitlistPaused(casa.ID, false); }, true, true, true, false, "paused"},
      {"full", [&] { st.waitlist.SetWaitlistMaxSize(casa.ID, 1); },
       [&] { st.waitlist.SetWaitlistMaxSize(casa.ID, 50); }, true, false, true, false, "full"},
      {"switched off", [&] { Settings([](store::Settings& s) { s.WaitlistEnabled = false; }); },
       [&] { Settings([](store::Settings& s) { s.WaitlistEnabled = true; }); }, false, false, true, false, ""},
      {"without a link", [&] { st.waitlist.SetWaitlistToken(casa.ID, std::nullopt, t0); },
       [&] { st.waitlist.SetWaitlistToken(casa.ID, link, t0); }, true, false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    const ordered_json q = Snapshot(ana)["queue"];
    EXPECT_EQ(q["enabled"], c.enabled);
    EXPECT_EQ(q["paused"], c.paused);
    EXPECT_EQ(q["hasLink"], c.hasLink);
    // Two cases are easy to misread: with the waitlist switched off joining is closed but the
    // reason stays empty, and without a link joining still counts as open while only joinUrl is
    // empty.
    EXPECT_EQ(q["joinOpen"], c.joinOpen);
    EXPECT_EQ(q["joinReason"], c.reason);
    EXPECT_EQ(q["joinUrl"], c.hasLink ? std::string(kPublicBase) + "/fila?c=" + link : "");
    EXPECT_EQ(q["waiting"], 1);
    c.reset();
  }
  // Without any pace there is no estimate.
  Settings([](store::Settings& s) { s.WaitlistMinutesPerGroup = 0; });
  // The setting is now 0 and no group was seated, so neither source of a pace is left. Both the
  // queue's estimate and that of each waiting entry must then be null, not a range starting at 0.
  const ordered_json none = Snapshot(ana);
  EXPECT_TRUE(none["queue"]["estimate"].is_null());
  EXPECT_EQ(none["pace"]["source"], "none");
  EXPECT_TRUE(none["waiting"][0]["estimate"].is_null());
}

// ---- A group added at the desk ----

TEST_F(WaitlistStaffTest, GroupAddedAtTheDeskIsAnnouncedAuditedAndPlaced) {
  Serve();
  const Login ana = SignIn("waiter");
  // Name and phone come with consent set to true; the same contact without it is refused with code
  // "consent" in the next test.
  auto res = Staff(ana, "POST", "/api/fila", R"({"partySize":4,"name":"Ana","phone":"11987654321","consent":true})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  const ordered_json body = ordered_json::parse(res.body);
  EXPECT_EQ(KeySet(body), std::set<std::string>{"entry"});
  const ordered_json& e = body["entry"];
  const std::int64_t id = e["id"];
  const store::WaitlistEntry stored = Stored(id);
  EXPECT_EQ(e["number"], 1);
  EXPECT_EQ(e["status"], "waiting");
  EXPECT_EQ(e["source"], "staff");
  EXPECT_EQ(e["partySize"], 4);
  EXPECT_EQ(e["name"], "Ana");
  EXPECT_EQ(e["phone"], "11987654321");
  EXPECT_EQ(e["hasConsent"], true);
  EXPECT_EQ(e["position"], 1);
  EXPECT_EQ(e["ahead"], 0);
  EXPECT_EQ(e["estimate"], (ordered_json{{"minMinutes", 5}, {"maxMinutes", 15}}));
  EXPECT_EQ(e["createdAt"], "2027-06-15T15:00:00Z");
  EXPECT_EQ(e["ticketUrl"], std::string(kPublicBase) + "/fila/acompanhar?s=" + stored.PublicToken);
  EXPECT_EQ(stored.CreatedBy, ana.user.ID);
  EXPECT_EQ(stored.Source, "staff");
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});
  // The record says only that there is a contact with consent; neither the name nor the phone is
  // written to the audit log.
  EXPECT_EQ(Audits("waitlist.create"),
            (std::vector<auditRow>{
                {std::to_string(id), "senha=1 grupo=4 origem=recepção contato=com consentimento", ana.user.ID}}));

  // A group with priority goes ahead: its place is read from the queue. What
  // only a guest may ask is not taken from the desk.
  auto priority =
      Staff(ana, "POST", "/api/fila", R"({"partySize":2,"priority":1,"priorityRequested":true,"another":true})");
  ASSERT_EQ(priority.status, 201) << priority.body;
  const ordered_json p = ordered_json::parse(priority.body)["entry"];
  // Number and position differ here: the ticket number follows the order of arrival and stays 2,
  // while the priority puts the group in first place. Ana's earlier group, number 1, moves to
  // index 1 of the waiting list.
  EXPECT_EQ(p["number"], 2);
  EXPECT_EQ(p["priority"], 1);
  EXPECT_EQ(p["priorityRequested"], false);
  EXPECT_EQ(p["position"], 1);
  EXPECT_EQ(p["hasConsent"], false);
  EXPECT_EQ(Audits("waitlist.create").back().detail, "senha=2 grupo=2 origem=recepção prioridade=1");
  EXPECT_EQ(Snapshot(ana)["waiting"][1]["id"], id);
  EXPECT_EQ(Changes().size(), 2u);

  // The desk still adds while joining by QR is paused or full.
  st.waitlist.SetWaitlistPaused(casa.ID, true);
  // Two groups are already waiting, so a limit of 1 is exceeded and not just reached. The answer
  // is still 201, and the third group gets position 3.
  st.waitlist.SetWaitlistMaxSize(casa.ID, 1);
  auto paused = Staff(ana, "POST", "/api/fila", R"({"partySize":3})");
  ASSERT_EQ(paused.status, 201) << paused.body;
  EXPECT_EQ(ordered_json::parse(paused.body)["entry"]["position"], 3);
  EXPECT_EQ(Audits("waitlist.create").back().detail, "senha=3 grupo=3 origem=recepção");
}

// The cases pass one barrier after another: first the token, then the content type, then the
// JSON's form, then the rules for a group. Each later case carries everything the earlier ones
// lacked, so its refusal can have only one cause.
TEST_F(WaitlistStaffTest, RefusedGroupsWriteNothing) {
  Serve();
  const Login ana = SignIn("waiter");
  // The body is valid in itself, so the cases that use it fail because of their headers.
  const std::string good = R"({"partySize":4,"name":"Ana","phone":"11987654321","consent":true})";
  const std::string session = std::string(kHTTPS) + ana.Cookie();
  const std::string csrf = "X-CSRF-Token: " + ana.session.CSRFToken + "\r\n";
  struct Case {
    std::string name, headers, body;
    int status;
    std::string text;  // a plain answer's text, else the JSON's error
    std::string code;
  } cases[] = {
      {"no CSRF token", session + kJSON, good, 403, "Requisição inválida.\n", ""},
      {"a wrong CSRF token", session + "X-CSRF-Token: x" + ana.session.CSRFToken + "\r\n" + kJSON, good, 403,
       "Requisição inválida.\n", ""},
      {"text/plain", session + csrf + "Content-Type: text/plain\r\n", good, 400,
       "Envie os dados como application/json.", ""},
      {"party as text", session + csrf + kJSON, R"({"partySize":"4"})", 400, "JSON inválido.", ""},
      {"not an object", session + csrf + kJSON, "[4]", 400, "JSON inválido.", ""},
      {"no party", session + csrf + kJSON, "{}", 400,
       "Tamanho do grupo fora do limite. Para grupos maiores, fale com a recepção.", "party_size"},
      {"contact without consent", session + csrf + kJSON, R"({"partySize":2,"name":"Ana","phone":"11987654321"})", 400,
       "Marque o consentimento para guardar nome ou telefone.", "consent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Do("POST", "/api/fila", c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    // The refusals for the token are plain text ending in a line break; everything after that
    // check is answered in JSON.
    if (c.status == 403) {
      EXPECT_EQ(res.body, c.text);
      continue;
    }
    const json body = json::parse(res.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), c.text) << res.body;
    // An empty code in the table means that the answer carries no code field, since a missing one
    // is read as "".
    EXPECT_EQ(body.value("code", ""), c.code) << res.body;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 0);
  EXPECT_EQ(WaitlistAudits(), 0);
  EXPECT_TRUE(Changes().empty());
}

// ---- Actions on an entry ----

TEST_F(WaitlistStaffTest, CallCallAgainAndSeat) {
  Serve();
  const Login ana = SignIn("waiter");
  const store::Table mesa = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
  const std::int64_t id = Add(4).ID;
  const std::string target = std::to_string(id);

  // The call is made at 15:01 and the tolerance is 10 minutes, hence the deadline of 15:11
  // expected below.
  envClock.Set(t0 + 1min);
  auto call = Act(ana, id, "chamar", R"({"tableId":)" + std::to_string(mesa.ID) + "}");
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_EQ(call.header.Get("Cache-Control"), "no-store");
  const ordered_json called = ordered_json::parse(call.body)["entry"];
  EXPECT_EQ(called["status"], "called");
  EXPECT_EQ(called["tableId"], mesa.ID);
  EXPECT_EQ(called["tableLabel"], "Mesa 4");
  EXPECT_EQ(called["callCount"], 1);
  EXPECT_EQ(called["calledAt"], "2027-06-15T15:01:00Z");
  EXPECT_EQ(called["deadlineAt"], "2027-06-15T15:11:00Z");
  EXPECT_EQ(called["position"], 0);
  EXPECT_TRUE(called["estimate"].is_null());
  EXPECT_EQ(Stored(id).CalledBy, ana.user.ID);

  // Calling again restarts the deadline from the new call, 15:03 plus 10 minutes, and does not
  // extend the old one. The count goes to 2, and the audit record names it only from the second
  // call on.
  envClock.Set(t0 + 3min);
  auto again = Act(ana, id, "chamar", R"({"tableId":)" + std::to_string(mesa.ID) + R"(,"again":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  const ordered_json recalled = ordered_json::parse(again.body)["entry"];
  EXPECT_EQ(recalled["callCount"], 2);
  EXPECT_EQ(recalled["deadlineAt"], "2027-06-15T15:13:00Z");
  EXPECT_EQ(Audits("waitlist.call"),
            (std::vector<auditRow>{{target, "senha=1 grupo=4 mesa=Mesa 4", ana.user.ID},
                                   {target, "senha=1 grupo=4 mesa=Mesa 4 chamada=2", ana.user.ID}}));

  // Seating needs a table.
  auto bare = Act(ana, id, "acomodar");
  EXPECT_EQ(bare.status, 409);
  EXPECT_EQ(json::parse(bare.body), (json{{"code", "table"}, {"error", kBadTable}}));
  EXPECT_EQ(Stored(id).Status, store::WaitlistStatus::Called);

  envClock.Set(t0 + 5min);
  auto seat = Act(ana, id, "acomodar", R"({"tableId":)" + std::to_string(mesa.ID) + "}");
  ASSERT_EQ(seat.status, 200) << seat.body;
  const ordered_json seated = ordered_json::parse(seat.body)["entry"];
  EXPECT_EQ(seated["status"], "seated");
  EXPECT_EQ(seated["seatedAt"], "2027-06-15T15:05:00Z");
  EXPECT_EQ(seated["position"], 0);
  EXPECT_TRUE(seated["estimate"].is_null());
  EXPECT_EQ(Audits("waitlist.seat"), (std::vector<auditRow>{{target, "senha=1 grupo=4 mesa=Mesa 4", ana.user.ID}}));
  // One event each for the call, the second call and the seating; the refused seating in between
  // adds none.
  EXPECT_EQ(Changes(), (std::vector<std::int64_t>{casa.ID, casa.ID, casa.ID}));

  // A closed entry takes no call: the state changed.
  auto late = Act(ana, id, "chamar", R"({"tableId":)" + std::to_string(mesa.ID) + "}");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(json::parse(late.body)["code"], "state");
  EXPECT_EQ(Changes().size(), 3u);
  EXPECT_EQ(WaitlistAudits(), 3);
}

// A group seated from the board brings its size to the table's bill: a new
// bill opens with it, a bill that still counts the single person every bill
// starts with takes it, a bill whose people were set keeps them, and an
// establishment without bills gets none.
TEST_F(WaitlistStaffTest, SeatingGivesTheGroupSizeToTheTableBill) {
  Serve();
  const Login ana = SignIn("waiter");
  struct Case {
    const char* name;
    int party;
    std::optional<int> openBefore;  // the people of a bill open before the seating
    bool bills;
    std::optional<int> want;  // the people of the table's bill after it
  };
  const Case cases[] = {
      {"no bill yet", 4, std::nullopt, true, 4},
      {"a bill of its first order", 3, 1, true, 3},
      {"a bill whose people were set", 5, 2, true, 2},
      {"bills off", 4, std::nullopt, false, std::nullopt},
  };
  std::vector<auditRow> opened, updated;
  // Each case gets a new table, Mesa 10 to Mesa 13, so that a bill from one case cannot turn up in
  // the next.
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings([&](store::Settings& s) { s.BillsEnabled = c.bills; });
    const std::string label = "Mesa " + std::to_string(n++);
    const store::Table mesa = st.Areas().tables.CreateTable(casa.ID, label);
    // The bill is opened in the store and not through the server, so it leaves no "bill.open"
    // record that would disturb the comparison at the end.
    if (c.openBefore) st.Areas().bills.OpenBill(casa.ID, mesa.ID, *c.openBefore, std::nullopt, t0);
    const std::int64_t id = Add(c.party).ID;
    auto seat = Act(ana, id, "acomodar", R"({"tableId":)" + std::to_string(mesa.ID) + "}");
    ASSERT_EQ(seat.status, 200) << seat.body;
    EXPECT_EQ(Stored(id).Status, store::WaitlistStatus::Seated);
    const std::optional<store::BillView> bill = st.Areas().bills.TableBill(casa.ID, mesa.ID);
    // The size is only compared when a bill is expected. With bills off the seating itself must
    // still succeed, and the table must have no bill.
    ASSERT_EQ(bill.has_value(), c.want.has_value());
    if (!bill) continue;
    EXPECT_EQ(bill->People, *c.want);
    const std::string target = std::to_string(bill->ID);
    // What is recorded depends on the bill before the seating: none gives "bill.open" with the
    // table and the people, one person gives "bill.update" with the people alone, and two people
    // give no record because nothing changes. Across the four cases that makes one row in each
    // list.
    if (!c.openBefore) opened.push_back({target, "mesa=" + label + " pessoas=" + std::to_string(c.party), ana.user.ID});
    if (c.openBefore && *c.openBefore == 1) updated.push_back({target, "pessoas=" + std::to_string(c.party), ana.user.ID});
  }
  EXPECT_EQ(Audits("bill.open"), opened);
  EXPECT_EQ(Audits("bill.update"), updated);
}

TEST_F(WaitlistStaffTest, CallRefusesATableThatIsNotAnActiveTableOfTheHouse) {
  Serve();
  const Login ana = SignIn("waiter");
  const std::int64_t id = Add(4).ID;
  // The foreign table has an ordinary label and is valid in its own house; only its owner makes it
  // unusable here.
  const store::Table foreign = st.Areas().tables.CreateTable(Other().ID, "Mesa 4");
  const store::Table off = st.Areas().tables.CreateTable(casa.ID, "Mesa 5");
  st.Areas().tables.UpdateTable(casa.ID, off.ID, off.Label, false);
  const store::Table gone = st.Areas().tables.CreateTable(casa.ID, "Mesa 6");
  st.tables.DeleteTable(casa.ID, gone.ID);
  const std::pair<const char*, std::int64_t> tables[] = {
      {"another establishment's", foreign.ID}, {"inactive", off.ID}, {"deleted", gone.ID}};
  for (const auto& [name, table] : tables) {
    // Calling and seating are the two actions that check the table they are sent. The three causes
    // give the same answer, so the client cannot tell from it why the table was refused.
    for (const char* word : {"chamar", "acomodar"}) {
      auto res = Act(ana, id, word, R"({"tableId":)" + std::to_string(table) + "}");
      EXPECT_EQ(res.status, 409) << name << " " << word;
      EXPECT_EQ(json::parse(res.body), (json{{"code", "table"}, {"error", kBadTable}})) << name << " " << word;
    }
  }
  EXPECT_EQ(Stored(id).Status, store::WaitlistStatus::Waiting);
  // A refused call must not count as a call, even though the entry exists and was waiting.
  EXPECT_EQ(Stored(id).CallCount, 0);
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(WaitlistAudits(), 0);
}

// The other actions ignore the table they are sent: one of another house
// passes them unchecked.
TEST_F(WaitlistStaffTest, OtherActionsIgnoreTheTableAndAuditTheirOwnAction) {
  Serve();
  const Login ana = SignIn("waiter");
  const store::Table mesa = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
  const std::string foreign = std::to_string(st.Areas().tables.CreateTable(Other().ID, "Mesa 9").ID);
  const std::int64_t a = Add(4).ID, b = Add(2).ID;
  // The first group is called directly in the store, so the four steps below account for all the
  // events and audit records counted at the end.
  st.waitlist.ChangeWaitlistEntry(casa.ID, a, {.Kind = "call", .TableID = mesa.ID}, t0);

  struct Step {
    std::int64_t id;
    std::string word, body, status, audit, detail;
    int position;
  } steps[] = {
      {a, "ausente", R"({"tableId":)" + foreign + "}", "no_show", "waitlist.no_show", "senha=1 grupo=4 mesa=Mesa 4", 0},
      {a, "restaurar", R"({"tableId":)" + foreign + "}", "waiting", "waitlist.restore", "senha=1 grupo=4", 1},
      {b, "prioridade", R"({"priority":2,"tableId":)" + foreign + "}", "waiting", "waitlist.priority",
       "senha=2 grupo=2 prioridade=2", 1},
      {a, "cancelar", R"({"tableId":)" + foreign + "}", "cancelled", "waitlist.cancel", "senha=1 grupo=4", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.word);
    auto res = Act(ana, s.id, s.word, s.body);
    ASSERT_EQ(res.status, 200) << res.body;
    const ordered_json e = ordered_json::parse(res.body)["entry"];
    EXPECT_EQ(e["id"], s.id);
    EXPECT_EQ(e["status"], s.status);
    EXPECT_EQ(e["position"], s.position);
    // The foreign table was in each request body, so finding its id here would mean that the
    // action had stored it.
    EXPECT_NE(e["tableId"], std::stoll(foreign));
    EXPECT_EQ(Audits(s.audit), (std::vector<auditRow>{{std::to_string(s.id), s.detail, ana.user.ID}}));
  }
  EXPECT_EQ(Stored(b).Priority, 2);
  EXPECT_EQ(Stored(a).CloseReason, "staff");
  EXPECT_EQ(Stored(a).ClosedBy, ana.user.ID);
  EXPECT_EQ(Changes().size(), 4u);
  EXPECT_EQ(WaitlistAudits(), 4);
}

TEST_F(WaitlistStaffTest, EditChangesTheGroupAndIsAudited) {
  Serve();
  const Login ana = SignIn("waiter");
  const std::int64_t id = Add(4).ID;
  // A second group waits behind the first, so position 1 after the edit shows that the edited
  // group kept its place.
  Add(2);
  auto res = Act(ana, id, "editar",
                 R"({"partySize":6,"note":"Cadeirinha de bebê","name":"Bia","phone":"11912345678","consent":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  const ordered_json e = ordered_json::parse(res.body)["entry"];
  EXPECT_EQ(e["partySize"], 6);
  EXPECT_EQ(e["note"], "Cadeirinha de bebê");
  EXPECT_EQ(e["name"], "Bia");
  EXPECT_EQ(e["hasConsent"], true);
  EXPECT_EQ(e["position"], 1);
  EXPECT_EQ(e["status"], "waiting");
  EXPECT_EQ(Stored(id).PartySize, 6);
  EXPECT_EQ(Stored(id).Note, "Cadeirinha de bebê");
  // The record carries the new size only; the note, the name and the phone that were changed too
  // are left out of the log.
  EXPECT_EQ(Audits("waitlist.update"), (std::vector<auditRow>{{std::to_string(id), "senha=1 grupo=6", ana.user.ID}}));
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});

  // A refused edit changes nothing.
  auto bad = Act(ana, id, "editar", R"({"partySize":0})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Stored(id).PartySize, 6);
  EXPECT_EQ(Changes().size(), 1u);
}

// All bodies but the malformed ones would be accepted for a fitting entry, so the status shows
// which check refused the request. The final checks read both entries back to show that neither
// house's group was touched.
TEST_F(WaitlistStaffTest, UnknownActionsEntriesAndBodiesAreRefusedAndChangeNothing) {
  Serve();
  const Login ana = SignIn("waiter");
  const store::Table mesa = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
  const std::string table = R"({"tableId":)" + std::to_string(mesa.ID) + "}";
  const std::string id = std::to_string(Add(4).ID);
  const std::int64_t other = Other().ID;
  const std::int64_t foreignID = Add(2, other).ID;
  const std::string foreign = std::to_string(foreignID);
  const std::string edit = R"({"partySize":3})";
  // Two different texts go with 404. An unknown word, or an id that is not a positive number,
  // gives kNoAction, except under "editar", where a bad id gives kNoEntry. An entry of another
  // house is answered exactly like the id 999999, which does not exist.
  struct Case {
    std::string path, body;
    int status;
    json answer;
  } cases[] = {
      {"/api/fila/0/chamar", table, 404, {{"error", kNoAction}}},
      {"/api/fila/-" + id + "/chamar", table, 404, {{"error", kNoAction}}},
      {"/api/fila/x/chamar", table, 404, {{"error", kNoAction}}},
      {"/api/fila/" + id + "/dan%C3%A7ar", table, 404, {{"error", kNoAction}}},
      {"/api/fila/" + id + "/sentar", table, 404, {{"error", kNoAction}}},
      {"/api/fila/x/editar", edit, 404, {{"error", kNoEntry}}},
      {"/api/fila/0/editar", edit, 404, {{"error", kNoEntry}}},
      {"/api/fila/999999/cancelar", "{}", 404, {{"error", kNoEntry}}},
      {"/api/fila/" + foreign + "/cancelar", "{}", 404, {{"error", kNoEntry}}},
      {"/api/fila/" + foreign + "/editar", edit, 404, {{"error", kNoEntry}}},
      {"/api/fila/" + id + "/chamar", "", 400, {{"error", "JSON inválido."}}},
      {"/api/fila/" + id + "/chamar", R"({"tableId":"4"})", 400, {{"error", "JSON inválido."}}},
      {"/api/fila/" + id + "/chamar", R"({"again":1})", 400, {{"error", "JSON inválido."}}},
      {"/api/fila/" + id + "/prioridade", R"({"priority":1.5})", 400, {{"error", "JSON inválido."}}},
      {"/api/fila/" + id + "/prioridade",
       R"({"priority":3})",
       400,
       {{"code", "priority"}, {"error", "Atendimento prioritário indisponível nesta fila."}}},
      {"/api/fila/" + id + "/editar", R"({"partySize":3}{})", 400, {{"error", "JSON inválido."}}},
  };
  for (const Case& c : cases) {
    // The paths are sent as written, so "dan%C3%A7ar" reaches the server percent-encoded. A second
    // JSON value after the first is refused as malformed, while priority 3 is well-formed and
    // fails on its value, which is why only that answer has a code.
    auto res = Staff(ana, "POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body << ": " << res.body;
    EXPECT_EQ(json::parse(res.body, nullptr, false), c.answer) << c.path << " " << c.body;
  }
  EXPECT_EQ(Stored(std::stoll(id)).Status, store::WaitlistStatus::Waiting);
  EXPECT_EQ(Stored(std::stoll(id)).PartySize, 4);
  EXPECT_EQ(Stored(foreignID, other).Status, store::WaitlistStatus::Waiting);
  EXPECT_EQ(Stored(foreignID, other).PartySize, 2);
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(WaitlistAudits(), 0);
}

// ---- The queue's pause and limit ----

TEST_F(WaitlistStaffTest, QueueStatePausesAndLimitsAndRefusesBadRequestsWhole) {
  Serve();
  const Login ana = SignIn("manager");
  // One waiting group is enough to make the limit of 1 set further down read as full.
  Add();
  const auto state = [&](const std::string& body) { return Staff(ana, "POST", "/api/fila/estado", body); };
  // The two cases with a bad limit also ask for a valid pause. The queue must still be running
  // afterwards, so the limit has to be checked before the pause is written. A null counts as not
  // sent.
  struct Bad {
    std::string body;
    std::string error;
  } bad[] = {
      {"{}", "Informe a pausa ou o limite da fila."},
      {R"({"paused":null,"maxSize":null})", "Informe a pausa ou o limite da fila."},
      {R"({"paused":true,"maxSize":501})", kBadLimit},
      {R"({"paused":true,"maxSize":-1})", kBadLimit},
      {R"({"paused":"sim"})", "JSON inválido."},
      {R"({"maxSize":10.5})", "JSON inválido."},
  };
  for (const Bad& b : bad) {
    auto res = state(b.body);
    EXPECT_EQ(res.status, 400) << b.body;
    EXPECT_EQ(json::parse(res.body, nullptr, false), (json{{"error", b.error}})) << b.body << ": " << res.body;
  }
  // The pause and the limit are kept apart, the pause in a column of its own and the limit in the
  // settings, so both are checked for a partial write.
  EXPECT_EQ(Scalar("SELECT waitlist_paused FROM establishments WHERE id = " + std::to_string(casa.ID)), 0);
  EXPECT_EQ(st.establishments.Settings(casa.ID).WaitlistMaxSize, 50);
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(WaitlistAudits(), 0);

  auto pause = state(R"({"paused":true})");
  ASSERT_EQ(pause.status, 200) << pause.body;
  EXPECT_EQ(pause.header.Get("Cache-Control"), "no-store");
  const ordered_json paused = ordered_json::parse(pause.body);
  EXPECT_EQ(KeySet(paused), std::set<std::string>{"queue"});
  EXPECT_EQ(paused["queue"]["paused"], true);
  EXPECT_EQ(paused["queue"]["joinOpen"], false);
  EXPECT_EQ(paused["queue"]["joinReason"], "paused");
  EXPECT_EQ(paused["queue"]["waiting"], 1);
  EXPECT_EQ(Audits("waitlist.pause"), (std::vector<auditRow>{{"", "", ana.user.ID}}));
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});

  // Resuming and a limit at once: both applied, both audited, one event.
  auto limit = state(R"({"paused":false,"maxSize":1})");
  ASSERT_EQ(limit.status, 200) << limit.body;
  const ordered_json full = ordered_json::parse(limit.body)["queue"];
  EXPECT_EQ(full["paused"], false);
  EXPECT_EQ(full["maxSize"], 1);
  EXPECT_EQ(full["joinReason"], "full");
  EXPECT_EQ(Audits("waitlist.resume"), (std::vector<auditRow>{{"", "", ana.user.ID}}));
  EXPECT_EQ(Audits("waitlist.limit"), (std::vector<auditRow>{{"", "limite=1", ana.user.ID}}));
  // The request changed two things but adds one event, bringing the total to 2, while the audit
  // log gets one record for each change.
  EXPECT_EQ(Changes().size(), 2u);

  // 0 removes the limit; 500 is the largest.
  auto none = state(R"({"maxSize":0})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(ordered_json::parse(none.body)["queue"]["maxSize"], 0);
  // One group is waiting and a limit of 0 leaves joining open, so 0 is not compared as a size.
  EXPECT_EQ(ordered_json::parse(none.body)["queue"]["joinOpen"], true);
  EXPECT_EQ(st.establishments.Settings(casa.ID).WaitlistMaxSize, 0);
  EXPECT_EQ(Audits("waitlist.limit").back().detail, "limite=0");
  ASSERT_EQ(state(R"({"maxSize":500})").status, 200);
  EXPECT_EQ(st.establishments.Settings(casa.ID).WaitlistMaxSize, 500);
  // The four events are the pause, the resume with its limit, the limit of 0 and the limit of 500.
  // The requests without "paused" leave the pause alone and add no record for it.
  EXPECT_EQ(Changes().size(), 4u);
  EXPECT_EQ(Audits("waitlist.pause").size(), 1u);
}

// The pause commits before the limit: when the limit then fails, the pause
// stays, is audited and announced, and the failure is answered.
TEST_F(WaitlistStaffTest, ALimitThatFailsAfterThePauseStillAnnouncesThePause) {
  Serve();
  const Login ana = SignIn("manager");
  // The trigger fires only for updates that set settings_json, where the limit is stored, so the
  // pause can still be written. ABORT undoes the failing statement, and as a temporary trigger it
  // needs no cleaning up in the database file.
  Exec(
      "CREATE TEMP TRIGGER limite_falha BEFORE UPDATE OF settings_json ON main.establishments "
      "BEGIN SELECT RAISE(ABORT, 'falha injetada'); END");

  // The limit alone: nothing announced or audited.
  auto alone = Staff(ana, "POST", "/api/fila/estado", R"({"maxSize":10})");
  EXPECT_EQ(alone.status, 500) << alone.body;
  EXPECT_EQ(json::parse(alone.body, nullptr, false), (json{{"error", kInternal}}));
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(WaitlistAudits(), 0);

  auto both = Staff(ana, "POST", "/api/fila/estado", R"({"paused":true,"maxSize":10})");
  EXPECT_EQ(both.status, 500) << both.body;
  EXPECT_EQ(json::parse(both.body, nullptr, false), (json{{"error", kInternal}}));
  // This is the half-done state on purpose: the pause is stored as 1 and the limit is still 50,
  // although the answer was 500. A client that sees the error therefore has to read the queue
  // again instead of assuming that nothing happened.
  EXPECT_EQ(Scalar("SELECT waitlist_paused FROM establishments WHERE id = " + std::to_string(casa.ID)), 1);
  EXPECT_EQ(st.establishments.Settings(casa.ID).WaitlistMaxSize, 50);
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});
  EXPECT_EQ(Audits("waitlist.pause").size(), 1u);
  EXPECT_TRUE(Audits("waitlist.limit").empty());
  // Each of the two failed requests writes one log line.
  EXPECT_EQ(logw.Lines("Falha na fila de espera").size(), 2u) << logw.Text();
}

// Each request here carries a valid cookie, token and content type and lacks only kHTTPS, so the
// refusal can have no other cause. The last two lines repeat the reading and the adding with it
// and succeed.
TEST_F(WaitlistStaffTest, TheAPIIsServedOnlyOverHTTPSOutsideDevelopmentMode) {
  Serve(false);
  const Login ana = SignIn("waiter");
  const json refused{{"code", "https_required"}, {"error", "Abra o endereço HTTPS para continuar com segurança."}};
  const std::string plain = ana.Cookie() + "X-CSRF-Token: " + ana.session.CSRFToken + "\r\n" + kJSON;
  for (const auto& [method, path, body] :
       {std::tuple{"GET", "/api/fila", ""}, std::tuple{"POST", "/api/fila", R"({"partySize":2})"},
        std::tuple{"POST", "/api/fila/estado", R"({"paused":true})"}}) {
    auto res = Do(method, path, plain, body);
    EXPECT_EQ(res.status, 403) << method << " " << path;
    EXPECT_EQ(json::parse(res.body, nullptr, false), refused) << method << " " << path;
  }
  // The refusal must come before any work is done: no entry added, no pause set, no event sent.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 0);
  EXPECT_EQ(Scalar("SELECT waitlist_paused FROM establishments WHERE id = " + std::to_string(casa.ID)), 0);
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(Get(ana, "/api/fila").status, 200);
  EXPECT_EQ(Staff(ana, "POST", "/api/fila", R"({"partySize":2})").status, 201);
}

// ---- The ticket QR ----

TEST_F(WaitlistStaffTest, TicketQRCarriesTheGuestLinkUntilItIsRevoked) {
  Serve();
  const Login ana = SignIn("waiter");
  const store::WaitlistEntry e = Add(3);
  const std::string path = "/api/fila/" + std::to_string(e.ID) + "/qr.svg";
  auto res = Get(ana, path);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.header.Get("Content-Disposition"), "");
  EXPECT_TRUE(res.body.starts_with("<svg")) << res.body.substr(0, 40);
  const std::string ticket = std::string(kPublicBase) + "/fila/acompanhar?s=" + e.PublicToken;
  // The image is compared with one drawn here from the expected link, which also fixes the size
  // argument of 8 used by the server.
  EXPECT_EQ(res.body, qr::SVG(ticket, 8));
  // Decoding is an extra check for machines that have zbarimg; elsewhere the comparison above
  // stands alone. Unlike that comparison, it would also notice a QR code that is drawn the same
  // way twice but cannot be read.
  if (::access("/usr/bin/zbarimg", X_OK) == 0) {
    EXPECT_EQ(ReadQR(res.body), ticket + "\n");
  }

  // Closed: the link lives for 12 hours after closing, then the housekeeping
  // revokes it.
  ASSERT_EQ(Act(ana, e.ID, "cancelar").status, 200);
  // The clock has not moved before this, so the entry was closed at t0. One minute short of 12
  // hours the QR is still served; at exactly 12 hours the token is gone, so the limit itself
  // already counts as expired.
  Minute(t0 + 12h - 1min);
  EXPECT_EQ(Get(ana, path).status, 200);
  Minute(t0 + 12h);
  ASSERT_TRUE(Stored(e.ID).PublicToken.empty());

  // This entry is still waiting and has merely lost its token, which shows that the missing link
  // decides the answer and not the closed state.
  const store::WaitlistEntry nulled = Add(2);
  Exec("UPDATE waitlist_entries SET public_token = NULL WHERE id = " + std::to_string(nulled.ID));
  const std::string foreign = std::to_string(Add(2, Other().ID).ID);
  // The strings are built explicitly because a braced list in a loop needs one common type. Five
  // different causes share one plain 404, so the answer does not tell whether an entry exists,
  // belongs to another house or has lost its link.
  for (const std::string& gone :
       {path, "/api/fila/" + std::to_string(nulled.ID) + "/qr.svg", "/api/fila/" + foreign + "/qr.svg",
        std::string("/api/fila/999999/qr.svg"), std::string("/api/fila/x/qr.svg")}) {
    auto missing = Get(ana, gone);
    EXPECT_EQ(missing.status, 404) << gone;
    EXPECT_EQ(missing.body, "404 page not found\n") << gone;
    EXPECT_EQ(missing.header.Get("Content-Type"), "text/plain; charset=utf-8") << gone;
  }
}

// ---- The board's stream ----

TEST_F(WaitlistStaffTest, StreamOpensWithTheStaffPayloadAndFollowsOnlyItsQueue) {
  const store::Establishment other = Other();
  Serve();
  const Login ana = SignIn("waiter");
  // The group is added before the stream opens, so it has to arrive in the opening snapshot and
  // not as an event.
  const std::int64_t waiting = Add(3).ID;
  sseClient board(addr, "/api/fila/eventos", std::string(kHTTPS) + ana.Cookie());
  ASSERT_EQ(board.status, 200);
  auto snap = board.NextEvent();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->name, "snapshot");
  const ordered_json payload = ordered_json::parse(snap->data, nullptr, false);
  // The first event has the same fields as the answer of /api/fila, so the board can draw itself
  // from the stream alone.
  EXPECT_EQ(KeySet(payload), (std::set<std::string>{"queue", "pace", "waiting", "called", "history", "tables",
                                                    "sectors", "serverTime", "watermark"}));
  ASSERT_EQ(payload["waiting"].size(), 1u);
  EXPECT_EQ(payload["waiting"][0]["id"], waiting);
  EXPECT_EQ(payload["queue"]["joinUrl"], std::string(kPublicBase) + "/fila?c=" + link);

  // Another house's queue changes first, then this one's.
  const std::string otherLink = *st.waitlist.WaitlistSnapshot(other.ID, t0, false).Queue.Token;
  ASSERT_EQ(Do("POST", "/api/public/fila/entrar?c=" + otherLink, kJSON, R"({"partySize":2})").status, 201);
  ASSERT_EQ(Staff(ana, "POST", "/api/fila", R"({"partySize":2})").status, 201);
  // Events carry no house, so this one could not be told from a leaked event of the other queue.
  // The count decides: three changes are made, two of them here, and after the two events read
  // below a third would be found when the rest of the stream is drained.
  auto ev = board.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "waitlist");
  // The event says only that something changed and carries no queue data; the new state has to be
  // fetched.
  EXPECT_EQ(ev->data, "{}");
  ASSERT_EQ(Staff(ana, "POST", "/api/fila/estado", R"({"paused":true})").status, 200);
  ev = board.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "waitlist");

  // Once the server has closed the stream, nothing else had come.
  Stop();
  while (auto rest = board.NextEvent()) EXPECT_NE(rest->name, "waitlist");
}

// The streams are opened in a mix of both addresses, so a limit kept separately for each address
// would let the fourth one through and fail the test.
TEST_F(WaitlistStaffTest, AUserHoldsAtMostThreeStaffStreamsBoardAndGeneralTogether) {
  Serve();
  const Login ana = SignIn("waiter");
  const std::string headers = std::string(kHTTPS) + ana.Cookie();
  // The clients are kept in this vector so that the first three streams are still open when the
  // fourth is tried.
  std::vector<std::unique_ptr<sseClient>> open;
  for (const char* path : {"/api/events", "/api/fila/eventos", "/api/events"}) {
    open.push_back(std::make_unique<sseClient>(addr, path, headers));
    ASSERT_EQ(open.back()->status, 200) << path;
  }
  sseClient fourth(addr, "/api/fila/eventos", headers);
  EXPECT_EQ(fourth.status, 429);
  // The refusal tells the client to wait 10 seconds before it tries again.
  EXPECT_EQ(fourth.header.Get("Retry-After"), "10");
  EXPECT_EQ(json::parse(fourth.Body(), nullptr, false)["error"], "Muitas conexões. Tente novamente mais tarde.");

  // Another member of the staff still opens the board.
  const Login bia = SignIn("waiter");
  sseClient theirs(addr, "/api/fila/eventos", std::string(kHTTPS) + bia.Cookie());
  EXPECT_EQ(theirs.status, 200);
}

}  // namespace
}  // namespace waitlist_staff
}  // namespace corvanel::web::waitlist
