// The waitlist's TV board through the real server: the page and its PIN
// form, the PIN login sent back to the board, the snapshot (no personal
// data, the next twelve, the newest call first, the join block), the QR
// code, the stream, and the answers with the waitlist switched off.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "testing/features/waitlist_testing.h"
#include "token/token.h"
#include "waitlist/waitlist_events.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::waitlist::waitlist_tv_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::sseClient;
using waitlist_testing::CookiePair;
using waitlist_testing::Keys;
using waitlist_testing::t0;

// Runs each test against a started server and reads the board over HTTP as a TV would, with
// requests or an event stream. The fixture gives the establishment a fresh TV link, and its
// helpers put groups in the queue and act on them through the store, at times the test chooses, so
// order and timestamps are exact. Settings and configuration are changed before Start in these
// tests, while queue changes may come after it and show at the next snapshot. The PIN tests carry
// the login nonce from the form to the post, then the device cookie from the login to the next
// request.
constexpr const char* kWaitlistOff = "A fila de espera está desligada.";

// The properties of the page's WaitlistTv island, or null without one.
ordered_json TvBoardProps(const std::string& body) { return waitlist_testing::IslandProps("WaitlistTv", body); }

// Keeps the order of the array, so one comparison checks both who is listed and in which place.
// Each element must carry an integer "number".
std::vector<std::int64_t> Numbers(const ordered_json& list) {
  std::vector<std::int64_t> out;
  for (const auto& e : list) out.push_back(e["number"].get<std::int64_t>());
  return out;
}

class WaitlistTVTest : public waitlist_testing::waitlistServerTest {
 protected:
  // The base set-up comes first, because the lines after it already use st and casa. The token
  // must be stored before a test asks for a board path, or the link would belong to no
  // establishment.
  void SetUp() override {
    waitlistServerTest::SetUp();
    tv = token::New();
    st.tables.SetTVToken(casa.ID, tv);
  }

  // A group staff put in the queue at `at`.
  store::WaitlistEntry Group(store::Time at, int party = 2, store::WaitlistInput input = {}) {
    // Source and party size overwrite whatever `input` holds, so a test fills in only the fields
    // it is about, such as a name or a priority. A party size set in `input` is lost; it has to
    // come through `party`.
    input.Source = "staff";
    input.PartySize = party;
    return st.waitlist.CreateWaitlistEntry(casa.ID, std::move(input), at).Entry;
  }
  // Applies a staff action such as "call" or "recall" at a given time, straight through the store.
  // `table` matters only to a call that assigns one; left out, it reaches the store as nullopt.
  void Act(const store::WaitlistEntry& e, const std::string& kind, store::Time at,
           std::optional<std::int64_t> table = std::nullopt) {
    st.waitlist.ChangeWaitlistEntry(casa.ID, e.ID, store::WaitlistAction{.Kind = kind, .TableID = table}, at);
  }
  // For boards that must open: it expects a 200, so the tests of refusals use Do instead. The
  // checks are EXPECT because an ASSERT cannot be used in a function that returns a value. Parsing
  // has exceptions off, so a malformed body gives a discarded value and fails the caller's
  // comparisons instead of throwing.
  ordered_json Snapshot(const std::string& headers = "") {
    auto res = Do("GET", "/api/tv/" + tv + "/fila", headers);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    return ordered_json::parse(res.body, nullptr, false);
  }
  // The PIN required, with the room PIN 4321.
  void RequirePIN() {
    // The setting takes the hash of the PIN, not the PIN itself; the tests post the plain "4321"
    // and the server has to match the two.
    Settings([&](store::Settings& s) {
      s.TVRequirePIN = true;
      s.TVRoomPIN = accounts.Hash("4321");
    });
  }
  // `nonce` is the whole cookie pair, "name=value". It is sent twice, as the cookie and, cut after
  // the first "=", as the form's tv_nonce field: "__Host-corvanel_tv_login=abc" posts
  // tv_nonce=abc. `extra` takes further header lines, each ending in CRLF.
  httpd::testing::Response PIN(const std::string& path, const std::string& pin, const std::string& nonce,
                               const std::string& extra = "") {
    return Do("POST", path, std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n" + extra,
              "tv_nonce=" + nonce.substr(nonce.find('=') + 1) + "&pin=" + pin);
  }

  std::string tv;  // the TV link's token
};

TEST_F(WaitlistTVTest, TheBoardPageCarriesTheBoardAndItsAddresses) {
  // With this setting and one group waiting the estimate below is an object; the test of the empty
  // queue, which leaves the setting alone, gets null.
  Settings([](store::Settings& s) { s.WaitlistMinutesPerGroup = 5; });
  Group(t0, 3);
  Start();
  auto page = Do("GET", "/tv/" + tv + "/fila");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<title>Painel de senhas"), std::string::npos);
  EXPECT_NE(page.body.find("tv-page"), std::string::npos);
  const ordered_json props = TvBoardProps(page.body);
  ASSERT_TRUE(props.is_object()) << page.body;
  // The keys are compared as a complete list in order, so a property added, dropped or moved fails
  // here and the page's island has to be looked at with it.
  EXPECT_EQ(Keys(props),
            (std::vector<std::string>{"establishmentName", "brand", "snapshotUrl", "eventsUrl", "initial"}));
  EXPECT_EQ(props["establishmentName"], "Casa");
  EXPECT_TRUE(props["brand"].is_object());
  EXPECT_EQ(props["snapshotUrl"], "/api/tv/" + tv + "/fila");
  EXPECT_EQ(props["eventsUrl"], "/api/tv/" + tv + "/fila/events");

  const ordered_json& initial = props["initial"];
  EXPECT_EQ(Keys(initial), (std::vector<std::string>{"called", "next", "waiting", "estimate", "join",
                                                     "toleranceMinutes", "serverTime", "watermark"}));
  EXPECT_EQ(initial["called"], ordered_json::array());
  EXPECT_EQ(Numbers(initial["next"]), std::vector<std::int64_t>{1});
  EXPECT_EQ(initial["waiting"], 1);
  EXPECT_EQ(initial["toleranceMinutes"], 10);
  // t0 is 15:00:00 UTC on this day and the server's clock stands at it. A call made at t0 + 1min
  // therefore reads 15:01:00Z in the tests below.
  EXPECT_EQ(initial["serverTime"], "2027-06-15T15:00:00Z");
  EXPECT_TRUE(initial["watermark"].is_number_integer());
  // The estimate is the one a group joining by the link now is shown.
  ASSERT_TRUE(initial["estimate"].is_object()) << initial;
  EXPECT_EQ(initial["estimate"],
            ordered_json::parse(Do("GET", "/api/public/fila?c=" + link).body)["queue"]["estimate"]);
  // `link` is the join token, a different one from `tv`: the url a guest opens carries the first,
  // the QR image's address the second. Reason and message are empty because joining is open.
  EXPECT_EQ(initial["join"], (ordered_json{{"open", true},
                                           {"reason", ""},
                                           {"message", ""},
                                           {"url", "http://192.168.0.10:8080/fila?c=" + link},
                                           {"qrUrl", "/api/tv/" + tv + "/fila/qr.svg"}}));

  // The snapshot is the same board, read again.
  ordered_json snapshot = Snapshot();
  // This compares every field, serverTime included, so it holds only because the test clock does
  // not move between the two requests.
  EXPECT_EQ(snapshot, initial);
}

TEST_F(WaitlistTVTest, TheBoardShowsNoPersonalData) {
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
  const store::WaitlistEntry named =
      Group(t0, 4, {.Name = "Marina Quintela", .Phone = "11987654321", .Note = "Perto da janela", .Consent = true});
  // This group stays in the queue while the other is called, so the search below covers both
  // shapes of entry, the called and the waiting.
  Group(t0 + 1s, 2, {.Name = "Otávio Brum", .Phone = "11912345678", .Note = "Cadeirão", .Consent = true});
  Act(named, "call", t0 + 1min, table.ID);
  Start();
  const ordered_json board = Snapshot();
  // dump() leaves UTF-8 unescaped by default. With escapes, the accented words searched for below
  // could not match and their checks would pass on a board that leaked them.
  const std::string text = board.dump();
  // Fragments catch a value that was shortened or reformatted: "98765" is found in "(11)
  // 98765-4321" too. The last three are field names, so any key of the board that contains "name",
  // "phone" or "note" fails as well.
  for (const char* personal : {"Marina", "Otávio", "98765", "91234", "janela", "Cadeirão", "name", "phone", "note"}) {
    EXPECT_EQ(text.find(personal), std::string::npos) << personal << " in " << text;
  }
  ASSERT_EQ(board["called"].size(), 1u);
  EXPECT_EQ(board["called"][0], (ordered_json{{"id", named.ID},
                                              {"number", 1},
                                              {"partySize", 4},
                                              {"tableLabel", "Mesa 4"},
                                              {"calledAt", "2027-06-15T15:01:00Z"},
                                              {"callCount", 1}}));
  ASSERT_EQ(board["next"].size(), 1u);
  // A waiting group has the same keys as a called one, with blank values in place of the table and
  // the call, so the page can read both lists alike.
  EXPECT_EQ(Keys(board["next"][0]),
            (std::vector<std::string>{"id", "number", "partySize", "tableLabel", "calledAt", "callCount"}));
  EXPECT_EQ(board["next"][0]["number"], 2);
  EXPECT_EQ(board["next"][0]["tableLabel"], "");
  EXPECT_TRUE(board["next"][0]["calledAt"].is_null());
  EXPECT_EQ(board["next"][0]["callCount"], 0);
}

TEST_F(WaitlistTVTest, NextHoldsTwelveInQueueOrderAndTheNewestCallComesFirst) {
  Start();
  // An empty queue gives empty arrays and a zero count, not missing keys; only the estimate is
  // null.
  const ordered_json empty = Snapshot();
  EXPECT_EQ(empty["called"], ordered_json::array());
  EXPECT_EQ(empty["next"], ordered_json::array());
  EXPECT_EQ(empty["waiting"], 0);
  EXPECT_TRUE(empty["estimate"].is_null());

  std::vector<store::WaitlistEntry> groups;
  // Groups arrive a second apart and get the numbers 1 to 15. Only the last one has priority, so
  // its place at the front cannot come from its arrival.
  for (int i = 0; i < 15; ++i) groups.push_back(Group(t0 + std::chrono::seconds(i), 2, {.Priority = i == 14 ? 1 : 0}));
  const ordered_json full = Snapshot();
  EXPECT_EQ(full["waiting"], 15);
  // The priority group goes first while priority service is on.
  EXPECT_EQ(Numbers(full["next"]), (std::vector<std::int64_t>{15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  Act(groups[0], "call", t0 + 1min);
  Act(groups[1], "call", t0 + 2min);
  // Group 2 was called a minute after group 1, so it stands first.
  EXPECT_EQ(Numbers(Snapshot()["called"]), (std::vector<std::int64_t>{2, 1}));
  // A recall renews the call: the group moves to the top, its count grows.
  Act(groups[0], "recall", t0 + 3min);
  const ordered_json recalled = Snapshot();
  EXPECT_EQ(Numbers(recalled["called"]), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(recalled["called"][0]["callCount"], 2);
  EXPECT_EQ(recalled["called"][0]["calledAt"], "2027-06-15T15:03:00Z");
  // Two of the fifteen are called now, which leaves 13 waiting. Groups 12 and 13 move up into the
  // list and only 14 stays off it.
  EXPECT_EQ(recalled["waiting"], 13);
  EXPECT_EQ(Numbers(recalled["next"]), (std::vector<std::int64_t>{15, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  // The calls made between the two snapshots must raise the watermark; an equal value would fail.
  EXPECT_GT(recalled["watermark"].get<std::int64_t>(), full["watermark"].get<std::int64_t>());
}

TEST_F(WaitlistTVTest, TheJoinBlockAndTheQRFollowTheJoinLink) {
  Start();
  auto qr = Do("GET", "/api/tv/" + tv + "/fila/qr.svg");
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_EQ(qr.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(qr.header.Get("Cache-Control"), "no-store");
  // Without this header a browser shows the image in the page instead of offering it as a
  // download.
  EXPECT_FALSE(qr.header.Has("Content-Disposition"));
  EXPECT_NE(qr.body.find("<svg"), std::string::npos);

  // Paused: the board says why, the QR stays.
  st.waitlist.SetWaitlistPaused(casa.ID, true);
  // A pause closes the block but does not empty it: the addresses depend on the join link alone,
  // while `open`, the reason and the message follow the state of the queue.
  const ordered_json paused = Snapshot()["join"];
  EXPECT_EQ(paused["open"], false);
  EXPECT_EQ(paused["reason"], "paused");
  EXPECT_EQ(paused["message"], "A entrada pela fila está pausada no momento. Fale com a recepção.");
  EXPECT_EQ(paused["qrUrl"], "/api/tv/" + tv + "/fila/qr.svg");
  st.waitlist.SetWaitlistPaused(casa.ID, false);

  // Without a join link the block is closed and empty, though the queue
  // still takes staff entries, and the QR is gone.
  st.waitlist.SetWaitlistToken(casa.ID, std::nullopt, t0);
  // The reason stays empty although the block is closed, because it describes the queue, which is
  // open; the missing link alone keeps `open` false.
  EXPECT_EQ(Snapshot()["join"],
            (ordered_json{{"open", false}, {"reason", ""}, {"message", ""}, {"url", ""}, {"qrUrl", ""}}));
  auto gone = Do("GET", "/api/tv/" + tv + "/fila/qr.svg");
  EXPECT_EQ(gone.status, 404);
  // The QR route answers with the plain text 404, not with the JSON error of the snapshot route.
  EXPECT_EQ(gone.body, "404 page not found\n");

  // A new join link shows at the next snapshot.
  const std::string fresh = token::New();
  st.waitlist.SetWaitlistToken(casa.ID, fresh, t0);
  EXPECT_EQ(Snapshot()["join"]["url"], "http://192.168.0.10:8080/fila?c=" + fresh);
}

TEST_F(WaitlistTVTest, WithTheWaitlistOffTheBoardIsUnavailable) {
  // The link itself stays valid here, so the 404s below come from the switched off waitlist and
  // carry its message, not the one for an unknown link.
  Settings([](store::Settings& s) { s.WaitlistEnabled = false; });
  Start();
  auto page = Do("GET", "/tv/" + tv + "/fila");
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("<title>Painel indisponível"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(kWaitlistOff), std::string::npos) << page.body;
  EXPECT_EQ(TvBoardProps(page.body), nullptr);

  auto snapshot = Do("GET", "/api/tv/" + tv + "/fila");
  EXPECT_EQ(snapshot.status, 404);
  EXPECT_EQ(json::parse(snapshot.body), (json{{"error", kWaitlistOff}}));
  auto qr = Do("GET", "/api/tv/" + tv + "/fila/qr.svg");
  EXPECT_EQ(qr.status, 404);
  EXPECT_EQ(qr.body, "404 page not found\n");
  sseClient stream(addr, "/api/tv/" + tv + "/fila/events");
  // The refusal comes as the response's status, before any event is sent.
  EXPECT_EQ(stream.status, 404);
}

TEST_F(WaitlistTVTest, AnUnknownLinkOrAnotherEstablishmentsUserFindsNoBoard) {
  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  Start();
  const std::string unknown = token::New();
  struct Case {
    std::string path;
    std::string text;
  };
  // Both kinds of bad link are tried on the page: a well formed token that belongs to no
  // establishment, and "abc". The expected text is the same, so the answer does not tell them
  // apart.
  for (const Case& c :
       {Case{"/tv/" + unknown + "/fila", "Monitor indisponível."}, Case{"/tv/abc/fila", "Monitor indisponível."},
        Case{"/api/tv/" + unknown + "/fila", R"({"error":"Monitor indisponível."})"},
        Case{"/api/tv/" + unknown + "/fila/qr.svg", R"({"error":"Monitor indisponível."})"},
        Case{"/api/tv/" + unknown + "/fila/events", R"({"error":"Monitor indisponível."})"}}) {
    auto res = Do("GET", c.path);
    EXPECT_EQ(res.status, 404) << c.path;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.path << ": " << res.body;
  }

  // The link opens for its own establishment's staff, not another's.
  const Login ours = SignIn("admin");
  store::User stranger{
      .EstablishmentID = other.ID, .Name = "Outro", .Email = "outro@outra.br", .PasswordHash = "x", .Role = "admin"};
  st.users.CreateUser(stranger);
  // The session is created directly, so the placeholder password hash is not put to use by a
  // login.
  const std::string theirs = "Cookie: corvanel_session=" + accounts.Create(stranger).first + "\r\n";
  EXPECT_EQ(Do("GET", "/api/tv/" + tv + "/fila", std::string(kHTTPS) + ours.Cookie()).status, 200);
  // A signed-in user of the other establishment gets a 404, the same status as for a link that
  // does not exist.
  EXPECT_EQ(Do("GET", "/api/tv/" + tv + "/fila", std::string(kHTTPS) + theirs).status, 404);
  EXPECT_EQ(Do("GET", "/tv/" + tv + "/fila", std::string(kHTTPS) + theirs).status, 404);
}

TEST_F(WaitlistTVTest, ThePINLoginLandsTheDeviceOnTheBoard) {
  RequirePIN();
  Start();
  // The request has to count as HTTPS: browsers accept a cookie with the __Host- prefix only when
  // it is Secure, and the login nonce is such a cookie.
  auto form = Do("GET", "/tv/" + tv + "/fila", kHTTPS);
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(form.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(form.body.find("<title>PIN do painel de senhas"), std::string::npos);
  EXPECT_NE(form.body.find("action=\"/tv/" + tv + "/fila/pin\""), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("Use seu PIN de garçom ou a senha geral do salão."), std::string::npos);
  EXPECT_EQ(TvBoardProps(form.body), nullptr);
  const std::string nonce = CookiePair(form, "__Host-corvanel_tv_login");
  ASSERT_FALSE(nonce.empty());
  // The form must repeat the cookie's value in its hidden field; the PIN helper posts the two
  // together in the same way.
  EXPECT_NE(form.body.find("name=\"tv_nonce\" value=\"" + nonce.substr(nonce.find('=') + 1) + "\""), std::string::npos);
  // Without a session the JSON answers ask for the PIN.
  for (const std::string& path : {"/api/tv/" + tv + "/fila", "/api/tv/" + tv + "/fila/qr.svg"}) {
    auto refused = Do("GET", path, kHTTPS);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(json::parse(refused.body)["error"], "Informe o PIN no monitor TV.") << path;
  }

  // A wrong PIN is the monitor's refusal, unchanged.
  auto wrong = PIN("/tv/" + tv + "/fila/pin", "9999", nonce);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "PIN inválido.\n");

  // The same nonce is used again after the wrong PIN, so a failed attempt must not spend it.
  auto login = PIN("/tv/" + tv + "/fila/pin", "4321", nonce);
  ASSERT_EQ(login.status, 303) << login.body;
  EXPECT_EQ(login.header.Get("Location"), "/tv/" + tv + "/fila");
  const std::string device = "Cookie: " + CookiePair(login, "corvanel_tv") + "\r\n";
  auto board = Do("GET", "/tv/" + tv + "/fila", std::string(kHTTPS) + device);
  ASSERT_EQ(board.status, 200);
  EXPECT_TRUE(TvBoardProps(board.body).is_object()) << board.body;
  Snapshot(std::string(kHTTPS) + device);
  // The monitor's own form still lands on the monitor.
  auto monitor = PIN("/tv/" + tv + "/pin", "4321", nonce);
  ASSERT_EQ(monitor.status, 303);
  EXPECT_EQ(monitor.header.Get("Location"), "/tv/" + tv);
}

TEST_F(WaitlistTVTest, ACrossSitePINPostIsRefusedBeforeAnyPIN) {
  RequirePIN();
  Start();
  const std::string nonce = CookiePair(Do("GET", "/tv/" + tv + "/fila", kHTTPS), "__Host-corvanel_tv_login");
  // PIN and nonce are both right here, so the added origin headers are the only thing that can
  // cause the refusal.
  auto crossSite =
      PIN("/tv/" + tv + "/fila/pin", "4321", nonce, "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n");
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(crossSite.body, "Origem da requisição não permitida.\n");
  EXPECT_TRUE(CookiePair(crossSite, "corvanel_tv").empty());
  // Besides sending no device cookie, the refused post must leave no session row behind.
  EXPECT_EQ(database->Writer().Acquire()->execAndGet("SELECT COUNT(*) FROM tv_device_sessions").getInt(), 0);
}

TEST_F(WaitlistTVTest, OverPlainHTTPThePINBoardGoesToTheSecureAddress) {
  RequirePIN();
  cfg.StaffURL = "https://equipe.casa.example";
  Start();
  // No kHTTPS headers here, so the request counts as plain HTTP. The redirect keeps the path and
  // changes only the scheme and host, to those of StaffURL.
  auto plain = Do("GET", "/tv/" + tv + "/fila");
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.header.Get("Location"), "https://equipe.casa.example/tv/" + tv + "/fila");
}

TEST_F(WaitlistTVTest, TheStreamOpensWithTheBoardFollowsTheQueueAndEndsWithTheLink) {
  Start();
  sseClient board(addr, "/api/tv/" + tv + "/fila/events");
  ASSERT_EQ(board.status, 200);
  EXPECT_EQ(board.header.Get("Content-Type"), "text/event-stream");
  // The first event carries the whole board, so a TV that connects needs no separate request for
  // its starting state.
  auto snap = board.NextEvent();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->name, "snapshot");
  const ordered_json first = ordered_json::parse(snap->data);
  EXPECT_EQ(first["waiting"], 0);
  EXPECT_EQ(first["join"]["qrUrl"], "/api/tv/" + tv + "/fila/qr.svg");

  Group(t0, 2);
  // Group writes through the store alone, so the test publishes the change on the bus itself to
  // wake the stream.
  srv->Bus().Publish(corvanel::waitlist::WaitlistChanged{.establishmentID = casa.ID});
  auto changed = board.NextEvent();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "waitlist");
  // The event says only that something changed and carries no queue data; the new state comes from
  // the snapshot address.
  EXPECT_EQ(changed->data, "{}");

  const Login admin = SignIn("admin");
  // Switches the TV link off the way staff do, through the admin form with its CSRF token, while
  // the stream is still open.
  auto off = Do("POST", "/admin/estabelecimento/tv", std::string(kHTTPS) + kForm + admin.Cookie(),
                "csrf_token=" + admin.session.CSRFToken + "&action=disable");
  ASSERT_EQ(off.status, 303) << off.body;
  auto gone = board.NextEvent();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "gone");
  EXPECT_EQ(gone->data, "{}");
  // After "gone" the server closes the stream, and the page under the old link answers 404 as
  // well.
  EXPECT_TRUE(board.Ended());
  EXPECT_EQ(Do("GET", "/tv/" + tv + "/fila").status, 404);
}

}  // namespace
}  // namespace corvanel::web::waitlist::waitlist_tv_tests
