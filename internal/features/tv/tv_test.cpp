// The TV board and its gate through the real server: PIN logins and device
// sessions, the TV's call actions, passive mode, the board's stream and the
// TV link's administration; the kitchen display's rules of the gate through
// test routes on /kds/; and the writer that lands a board's PIN login on the
// board.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "calls/service.h"
#include "codec/hex.h"
#include "events/bus.h"
#include "features/guest/presence.h"
#include "features/shared/tv_link_age.h"
#include "features/tv/tv.h"
#include "features/tv/tv_internal.h"
#include "store/tv.h"
#include "token/token.h"
#include "testing/web/live_testing.h"
#include "web/responses.h"

namespace corvanel::web::tv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::liveServerTest;
using testing::sseClient;

// ---- The writer that lands a board's PIN login on the board ----

// Records what reaches it, as the transport would.
class recordingWriter final : public httpd::ResponseWriter {
 public:
  httpd::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins, as on a real connection where the head has already gone out; a later
    // WriteHeader changes nothing.
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    // A body with no status before it counts as a 200, so a test can tell "no head sent" (0) from
    // an implied success.
    if (status == 0) status = 200;
    body += data;
    return true;
  }

  httpd::Header header;
  int status = 0;
  std::string body;
};

// Checks that the rewrite needs both conditions at once: status 303 and a Location equal to
// `from`. Of the cases, the first alone meets both; each of the others must come out exactly as it
// went in.
TEST(TVPINRedirect, OnlyA303ToTheMonitorGoesToTheBoard) {
  struct Case {
    int status;
    std::string location;  // empty: none set
    std::string want;
  };
  for (const Case& c : {
           // "/tv/abcd" shares the prefix and "/tv/abc/" differs by a slash, so a prefix
           // comparison in WriteHeader would fail here. The 302 has the right place but the wrong
           // status.
           Case{303, "/tv/abc", "/tv/abc/fila"},
           Case{303, "/tv/abcd", "/tv/abcd"},
           Case{303, "/tv/abc/", "/tv/abc/"},
           Case{303, "/kds/abc", "/kds/abc"},
           Case{302, "/tv/abc", "/tv/abc"},
           Case{403, "", ""},
       }) {
    recordingWriter inner;
    tvPINRedirect w(inner, "/tv/abc", "/tv/abc/fila");
    // The wrapper's Headers() is the inner writer's, so this lands directly in `inner.header`, and
    // WriteHeader has to replace it there before the status is passed on.
    if (!c.location.empty()) w.Headers().Set("Location", c.location);
    w.WriteHeader(c.status);
    EXPECT_EQ(inner.status, c.status) << c.location;
    EXPECT_EQ(inner.header.Get("Location"), c.want) << c.status << " " << c.location;
    // Get gives an empty string for a missing header, so Has is asked too: the wrapper must not
    // add a Location where none was set.
    EXPECT_EQ(inner.header.Has("Location"), !c.location.empty());
  }

  // The login's own redirect, and a refusal's body, reach the wrapped writer.
  recordingWriter inner;
  // The same wrapper driven by the http helpers instead of by hand, as a handler behind it would.
  tvPINRedirect w(inner, "/tv/abc", "/tv/abc/fila");
  EXPECT_EQ(w.Unwrap(), &inner);
  httpd::Request post;
  post.method = "POST";
  post.path = "/tv/abc/fila/pin";
  // Redirect sets the Location and the status itself; the posted path is the board's, yet the
  // target it names is the monitor, which is the case the wrapper exists for.
  httpd::Redirect(w, post, "/tv/abc", 303);
  EXPECT_EQ(inner.status, 303);
  EXPECT_EQ(inner.header.Get("Location"), "/tv/abc/fila");

  recordingWriter refused;
  tvPINRedirect r(refused, "/tv/abc", "/tv/abc/fila");
  // Error ends its text with a newline, which the expected body below includes.
  httpd::Error(r, "PIN inválido.", 403);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "PIN inválido.\n");
  EXPECT_FALSE(refused.header.Has("Location"));
}

// The first "name=value" of the Set-Cookie header whose name begins with
// `name` and "=", or "".
std::string SetCookie(const httpd::testing::Response& res, const std::string& name) {
  // Set-Cookie may occur several times in one answer, so all its values are looked through and the
  // first match is taken.
  for (std::string_view c : res.header.Values("Set-Cookie")) {
    // The "=" in the prefix keeps a longer cookie name that merely begins the same from matching.
    if (c.starts_with(name + "=")) return std::string(c);
  }
  return "";
}
// Drops the attributes: "a=b; Path=/" gives "a=b". Without a semicolon find returns npos and
// substr keeps the whole text, so an empty input stays empty.
std::string CookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }
// "a=b; Path=/" gives "b". Without an equals sign npos + 1 wraps to 0 and the whole pair comes
// back.
std::string CookieValue(const std::string& setCookie) {
  const std::string pair = CookiePair(setCookie);
  return pair.substr(pair.find('=') + 1);
}

// Prepares one establishment with a TV link and a table. SetUp does not start the server: each
// test first changes the settings it needs and then calls Start or Build itself.
class TVTest : public liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    link = token::New();
    // Written straight to the store, not through tvSetLink, so setting up the link announces no
    // TVLinkChanged.
    st.tables.SetTVToken(casa.ID, link);
    table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1");
  }

  void Settings(const std::function<void(store::Settings&)>& edit) { st.establishments.UpdateSettings(casa.ID, edit); }
  // A waiter with a PIN (hashed at the tests' low cost).
  store::User Waiter(const std::string& name, const std::string& pin) {
    store::User u{.EstablishmentID = casa.ID, .Name = name, .Email = name + "@casa.br", .PasswordHash = "x",
                  .Role = "waiter"};
    st.users.CreateUser(u);
    // The PIN is set in a second step because it needs the ID that CreateUser has filled in.
    st.staff.SetPIN(casa.ID, u.ID, accounts.Hash(pin));
    return u;
  }
  // Uses the fixture's one table. A test that needs a second open call beside this one makes
  // another table, as the passive mode test does.
  store::Call NewCall(store::Time at) {
    return st.calls.OpenOrCreateCall(table.ID, "waiter", at, std::nullopt, "Chamar garçom").first;
  }

  // GET of the board over HTTPS: its nonce cookie ("name=value").
  std::string Nonce() {
    // A browser accepts a cookie with the __Host- prefix only when it is Secure, hence the HTTPS
    // headers.
    auto page = Do("GET", "/tv/" + link, kHTTPS);
    return CookiePair(SetCookie(page, "__Host-corvanel_tv_login"));
  }
  // Posts the nonce twice, as the cookie and as the tv_nonce field, because the gate wants both to
  // agree. `extra` holds complete header lines, each with its own line end; an empty `path` means
  // the TV link's PIN route, and the kitchen test gives its own.
  httpd::testing::Response PIN(const std::string& pin, const std::string& nonce, const std::string& extra = "",
                               const std::string& path = "") {
    return Do("POST", path.empty() ? "/tv/" + link + "/pin" : path,
              std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n" + extra,
              "tv_nonce=" + nonce.substr(nonce.find('=') + 1) + "&pin=" + pin);
  }
  // A device session's cookie header line from a PIN answer.
  static std::string Device(const httpd::testing::Response& res) {
    // Ends with a line end, so it can be joined to other header lines as it is.
    return "Cookie: " + CookiePair(SetCookie(res, "corvanel_tv")) + "\r\n";
  }

  std::string link;
  store::Table table;
};

// Follows two device sessions, one from the room PIN and one from a waiter's PIN, through a change
// of the room PIN: the first must end and the second must live on.
TEST_F(TVTest, PINGateIssuesDeviceSessionsAndANewRoomPINEndsOnlyRoomSessions) {
  Settings([&](store::Settings& s) {
    s.TVRequirePIN = true;
    s.TVRoomPIN = accounts.Hash("4321");
  });
  Waiter("Ana", "1111");
  Start();

  auto page = Do("GET", "/tv/" + link, kHTTPS);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Entrar no monitor TV"), std::string::npos);
  EXPECT_EQ(page.body.find("$2"), std::string::npos);  // no hash reaches the page
  const std::string nonceCookie = SetCookie(page, "__Host-corvanel_tv_login");
  EXPECT_NE(nonceCookie.find("Max-Age=600"), std::string::npos) << nonceCookie;
  const std::string nonce = CookiePair(nonceCookie);
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");

  // The PIN is the right one and the nonce is a well-formed token, but not the cookie's, so the
  // refusal can come only from the nonce comparison.
  auto wrongNonce = Do("POST", "/tv/" + link + "/pin", std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n",
                       "tv_nonce=" + token::New() + "&pin=4321");
  EXPECT_EQ(wrongNonce.status, 403);
  EXPECT_EQ(wrongNonce.body, "Reabra o monitor para informar o PIN.\n");

  // The nonce still works after the refused attempt, and again for the waiter below: a login does
  // not use it up.
  auto room = PIN("4321", nonce);
  ASSERT_EQ(room.status, 303) << room.body;
  EXPECT_EQ(room.header.Get("Location"), "/tv/" + link);
  const std::string device = SetCookie(room, "corvanel_tv");
  // The session cookie lives 2592000 seconds, which is 30 days of 86400.
  for (const char* attr : {"HttpOnly", "Secure", "SameSite=Strict", "Max-Age=2592000"}) {
    EXPECT_NE(device.find(attr), std::string::npos) << device;
  }
  // Only the token's hash is stored.
  EXPECT_EQ(database->Writer().Acquire()->execAndGet(
                "SELECT COUNT(*) FROM tv_device_sessions WHERE token_hash = '" + auth::TokenHash(CookieValue(device)) + "'")
                .getInt(), 1);

  // Opens a second session beside the first, to be compared with it once the room PIN changes.
  auto waiter = PIN("1111", nonce);
  ASSERT_EQ(waiter.status, 303);
  const std::string snapshot = "/api/tv/" + link + "/calls";
  EXPECT_EQ(Do("GET", snapshot, std::string(kHTTPS) + Device(room)).status, 200);
  EXPECT_EQ(Do("GET", snapshot, std::string(kHTTPS) + Device(waiter)).status, 200);
  // The device cookie is never honoured over plain HTTP.
  EXPECT_NE(Do("GET", snapshot, Device(room)).status, 200);

  const Login admin = SignIn("admin");
  // Saves the whole TV form with 5555 in place of 4321. The PIN requirement stays on, so a refusal
  // after this is due to the session and not to a changed mode.
  auto saved = Do("POST", "/admin/configuracoes/tv", std::string(kHTTPS) + kForm + admin.Cookie(),
                  "csrf_token=" + admin.session.CSRFToken +
                      "&tv_sound_repeat_seconds=30&auto_close_minutes=0&late_minutes=3&critical_minutes=6"
                      "&history_months=0&tv_require_pin=on&tv_room_pin=5555");
  ASSERT_EQ(saved.status, 303) << saved.body;
  // The cookie is unchanged and far from expiry; it was the new room PIN that ended the session.
  // The API answers with a JSON error, not with the login page.
  auto ended = Do("GET", snapshot, std::string(kHTTPS) + Device(room));
  EXPECT_EQ(ended.status, 403);
  EXPECT_EQ(json::parse(ended.body)["error"], "Informe o PIN no monitor TV.");
  EXPECT_EQ(Do("GET", snapshot, std::string(kHTTPS) + Device(waiter)).status, 200);
}

// A PIN that two waiters share does not tell who is signing in, so it must fail with the same
// words as a wrong one. The test also counts the attempts: five are answered, the sixth is held
// back.
TEST_F(TVTest, SharedPINCrossSiteAndTheSixthAttempt) {
  Settings([&](store::Settings& s) { s.TVRequirePIN = true; });
  Waiter("Ana", "2222");
  Waiter("Bia", "2222");
  Start();
  const std::string nonce = Nonce();
  // Refused by the cross-origin check before any PIN comparison, so it costs
  // no attempt of the limit below.
  auto crossSite = PIN("2222", nonce, "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n");
  EXPECT_EQ(crossSite.status, 403);
  // The differing body shows that the refusal came from an earlier check than the PIN comparison.
  EXPECT_NE(crossSite.body, "PIN inválido.\n");

  // Attempt one of five.
  auto shared = PIN("2222", nonce);
  EXPECT_EQ(shared.status, 403);
  EXPECT_EQ(shared.body, "PIN inválido.\n");
  // Attempts two to five. Malformed PINs, too short or not digits, count towards the limit just as
  // a well-formed wrong one does.
  for (const char* pin : {"9999", "12", "abcd", "999999"}) EXPECT_EQ(PIN(pin, nonce).status, 403) << pin;
  auto sixth = PIN("2222", nonce);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "Muitas tentativas. Tente novamente mais tarde.\n");
  // None of the attempts, the shared PIN included, may have left a device session behind.
  EXPECT_EQ(database->Writer().Acquire()->execAndGet("SELECT COUNT(*) FROM tv_device_sessions").getInt(), 0);
}

// Pages refuse an unknown link with text and API routes with a JSON error, though the message is
// the same.
TEST_F(TVTest, BadInputIsRefusedBeforeAnyLookup) {
  Settings([&](store::Settings& s) { s.TVRequirePIN = true; });
  Start();
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string text;
  };
  const std::string longLink(26, 'a');  // of token form, but no link
  const std::string nonce = Nonce();
  const std::string nonceHeader = std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n";
  // The long body is 11 + 16400 = 16411 bytes and has no tv_nonce: the 400 shows that the form's
  // size is judged before the nonce, which would give 403. The last case has the nonce field but
  // no cookie to match it.
  for (const Case& c : {
           Case{"GET", "/tv/ABCDEFGHIJKLMNOPQRSTUVWXYZ", kHTTPS, "", 404, "Monitor indisponível."},
           Case{"GET", "/tv/" + longLink, kHTTPS, "", 404, "Monitor indisponível."},
           Case{"GET", "/api/tv/abc/calls", kHTTPS, "", 404, "{\"error\":\"Monitor indisponível.\"}"},
           Case{"POST", "/api/tv/abc1/calls/1/acknowledge", kHTTPS, "", 404, "{\"error\":\"Monitor indisponível.\"}"},
           Case{"POST", "/tv/" + link + "/pin", nonceHeader, "pin=1234&x=" + std::string(16400, 'x'), 400,
                "Formulário inválido.\n"},
           Case{"POST", "/tv/" + link + "/pin", std::string(kHTTPS) + kForm, "tv_nonce=x&pin=1234", 403,
                "Reabra o monitor para informar o PIN.\n"},
       }) {
    auto res = Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.path;
    // Looks for a part of the body, since the page answers may hold more than the message.
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.path << ": " << res.body;
  }
}

// HMAC-SHA256 of the label under the key, as 64 hex digits. Worked out here with OpenSSL instead
// of through tvCSRF, so a change of the derivation makes the tests fail rather than move along
// with it.
std::string HMACHex(const std::string& key, std::string_view label) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), mac, &len);
  return codec::EncodeHex(mac, len);
}

// The settings turn on both the PIN and the action buttons. The same call is then tried without a
// token, with an unknown action, properly, a second time, and without a session.
TEST_F(TVTest, ActionsNeedTheDeviceCSRFTokenAndMoveACallOnce) {
  Settings([&](store::Settings& s) {
    s.TVRequirePIN = true;
    s.TVShowActions = true;
    s.TVRoomPIN = accounts.Hash("4321");
  });
  Start();
  auto login = PIN("4321", Nonce());
  ASSERT_EQ(login.status, 303);
  const std::string device = Device(login);
  // The key is the device token from the cookie, so the CSRF token follows from the session and
  // differs between devices.
  const std::string csrf = HMACHex(CookieValue(SetCookie(login, "corvanel_tv")), "corvanel-tv-csrf-v1");
  // The board hands the device the same token.
  auto page = Do("GET", "/tv/" + link, std::string(kHTTPS) + device);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(csrf), std::string::npos);
  EXPECT_NE(page.body.find("TvMonitor"), std::string::npos);

  // Dated by the server's own clock, so the handlers see a call that has just been made.
  const store::Call call = NewCall(srv->Env().now());
  const std::string base = "/api/tv/" + link + "/calls/" + std::to_string(call.ID);
  auto noToken = Do("POST", base + "/acknowledge", std::string(kHTTPS) + device);
  EXPECT_EQ(noToken.status, 403);
  EXPECT_EQ(noToken.body, R"({"error":"Requisição inválida. Reabra o monitor TV."})" "\n");
  const std::string withToken = std::string(kHTTPS) + device + "X-CSRF-Token: " + csrf + "\r\n";
  // An unknown action is a 404 even with a valid session and token, and it leaves the call pending
  // for the acknowledgement below.
  EXPECT_EQ(Do("POST", base + "/archive", withToken).status, 404);

  auto ack = Do("POST", base + "/acknowledge", withToken);
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(json::parse(ack.body)["status"], "acknowledged");
  EXPECT_EQ(json::parse(ack.body)["tableLabel"], "Mesa 1");
  // The room PIN stands for no particular person, so the call is recorded under the name "TV".
  EXPECT_EQ(st.calls.Call(casa.ID, call.ID).AcknowledgedByName, "TV");
  // The call is no longer pending, so the second acknowledgement is a conflict and is answered
  // with 409 instead of being repeated silently.
  auto again = Do("POST", base + "/acknowledge", withToken);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"Chamado já atualizado."})" "\n");
  // Without a session the actions are closed.
  auto anonymous = Do("POST", base + "/complete", std::string(kHTTPS) + "X-CSRF-Token: " + csrf + "\r\n");
  // The token sent is the right one for the device, but its cookie is missing. The answer must
  // speak of signing in, not of an invalid request.
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(json::parse(anonymous.body)["error"], "Entre com um PIN para atender pelo monitor TV.");
}

// Calls count as late at 5 minutes and critical at 15. One call is left alone and one is taken by
// Ana; the passes run at chosen times, so nothing depends on the real clock.
TEST_F(TVTest, PassiveModeMovesOnlyWhatNobodyTookAndTellsEveryStep) {
  Settings([&](store::Settings& s) {
    s.TVPassiveMode = true;
    s.LateMinutes = 5;
    s.CriticalMinutes = 15;
  });
  // Shared pointers, because the subscriber kept by the server holds copies of them beside the
  // test's own.
  auto changes = std::make_shared<std::vector<std::pair<std::int64_t, corvanel::calls::Change>>>();
  auto mu = std::make_shared<std::mutex>();
  // The list of test modules is shared, so the entry has to be there before Build reads it and is
  // taken off again afterwards; otherwise later tests would get this subscriber too.
  testing::testModules().push_back([changes, mu](Registrar& r) {
    r.Bus().Subscribe<corvanel::calls::CallChanged>([changes, mu](const corvanel::calls::CallChanged& c) {
      std::lock_guard lock(*mu);
      changes->emplace_back(c.view.ID, c.change);
    });
  });
  Build();
  testing::testModules().pop_back();
  const store::Time t0 = store::Time(std::chrono::sys_days(std::chrono::year{2025} / 3 / 9)) + 12h;
  const store::User ana = Waiter("Ana", "1111");
  const store::Call aging = NewCall(t0);
  // A second table, so that the taken call stands beside the aging one instead of meeting it on
  // the same table.
  const store::Table other = st.Areas().tables.CreateTable(casa.ID, "Mesa 2");
  const store::Call taken = st.calls.OpenOrCreateCall(other.ID, "waiter", t0, std::nullopt, "Chamar garçom").first;
  // Ana takes it at 3 minutes, before the 5 at which passive mode would have done so.
  st.calls.AcknowledgeCall(casa.ID, taken.ID, ana.ID, t0 + 3min);

  const tvContext tv = makeTVContext(*srv, srv->Service<corvanel::calls::Service>(), st.Areas());
  // At 4 minutes the call is below the late limit of 5 and must not move.
  passiveTV(tv, t0 + 4min);
  EXPECT_EQ(st.calls.Call(casa.ID, aging.ID).Status, "pending");
  // At 6 minutes it is late but not critical: acknowledged, and under passive mode's own name.
  passiveTV(tv, t0 + 6min);
  EXPECT_EQ(st.calls.Call(casa.ID, aging.ID).Status, "acknowledged");
  EXPECT_EQ(st.calls.Call(casa.ID, aging.ID).AcknowledgedByName, "TV (modo passivo)");
  // Exactly 15 minutes: the critical limit itself already counts, so the call is completed. Ana's
  // call is just as old but stays acknowledged because a person took it.
  passiveTV(tv, t0 + 15min);
  EXPECT_EQ(st.calls.Call(casa.ID, aging.ID).Status, "done");
  EXPECT_EQ(st.calls.Call(casa.ID, taken.ID).Status, "acknowledged");

  // First seen critical: acknowledged and completed in one pass.
  const store::Call late = NewCall(t0 + 16min);
  // Drops the changes of the earlier passes, so that the comparison at the end sees the last pass
  // alone.
  changes->clear();
  // The call opened at minute 16, so at minute 31 it is 15 minutes old and both limits are reached
  // at once.
  passiveTV(tv, t0 + 31min);
  EXPECT_EQ(st.calls.Call(casa.ID, late.ID).Status, "done");
  EXPECT_EQ(st.calls.Call(casa.ID, taken.ID).Status, "acknowledged");
  // Both steps are announced, and in this order, although one pass made them; listeners are not
  // shown a jump from pending to done.
  const std::vector<std::pair<std::int64_t, corvanel::calls::Change>> want{{late.ID, corvanel::calls::Change::Acknowledged},
                                                                 {late.ID, corvanel::calls::Change::Completed}};
  EXPECT_EQ(*changes, want);
}

// A board that is already open has to learn that its link is gone, and the link itself must stop
// answering.
TEST_F(TVTest, DisablingTheLinkEndsItsBoardsAndOldLinksAnswer404) {
  Start();
  // The PIN is not required here, so the stream opens without a device session.
  sseClient board(addr, "/api/tv/" + link + "/events");
  ASSERT_EQ(board.status, 200);
  ASSERT_EQ(board.NextEvent()->name, "snapshot");

  const Login admin = SignIn("admin");
  auto off = Do("POST", "/admin/estabelecimento/tv", std::string(kHTTPS) + kForm + admin.Cookie(),
                "csrf_token=" + admin.session.CSRFToken + "&action=disable");
  ASSERT_EQ(off.status, 303) << off.body;
  EXPECT_EQ(off.header.Get("Location"), "/admin/configuracoes?aba=tv&ok=tvoff");
  auto ev = board.NextEvent();
  ASSERT_TRUE(ev);
  // The stream says why it closes before it ends, so the board can tell a removed link from a lost
  // connection.
  EXPECT_EQ(ev->name, "gone");
  EXPECT_TRUE(board.Ended());
  auto old = Do("GET", "/tv/" + link);
  EXPECT_EQ(old.status, 404);
  EXPECT_NE(old.body.find("Monitor indisponível."), std::string::npos);
  // Counted before the link is generated again below, so the one row belongs to the disabling.
  EXPECT_EQ(database->Writer().Acquire()->execAndGet("SELECT COUNT(*) FROM audit_log WHERE action = 'tv.token'").getInt(),
            1);

  // Generating again needs no confirmation; replacing it does.
  auto generated = Do("POST", "/admin/estabelecimento/tv", std::string(kHTTPS) + kForm + admin.Cookie(),
                      "csrf_token=" + admin.session.CSRFToken + "&action=generate");
  EXPECT_EQ(generated.header.Get("Location"), "/admin/configuracoes?aba=tv&ok=tv");
  // By now there is a link to lose, so the same request as before is refused for want of
  // `confirm`.
  auto unconfirmed = Do("POST", "/admin/estabelecimento/tv", std::string(kHTTPS) + kForm + admin.Cookie(),
                        "csrf_token=" + admin.session.CSRFToken + "&action=generate");
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_NE(unconfirmed.body.find("Confirme a substituição do link do monitor."), std::string::npos);
}

// The settings page's TV tab is where the link is set up: replacing it asks
// for the confirmation, disabling takes it away, and without a link the tab
// offers to make one.
TEST_F(TVTest, TheSettingsTabAdministersTheLink) {
  Start();
  const Login admin = SignIn("admin");
  // Fetches the tab anew at each use, so it shows the state after the latest post.
  auto tab = [&] { return Do("GET", "/admin/configuracoes?aba=tv", std::string(kHTTPS) + admin.Cookie()); };
  auto post = [&](const std::string& fields) {
    return Do("POST", "/admin/estabelecimento/tv", std::string(kHTTPS) + kForm + admin.Cookie(),
              "csrf_token=" + admin.session.CSRFToken + "&" + fields);
  };
  const std::string form = R"(action="/admin/estabelecimento/tv")";

  auto withLink = tab();
  ASSERT_EQ(withLink.status, 200);
  EXPECT_NE(withLink.body.find("/tv/" + link), std::string::npos);
  EXPECT_NE(withLink.body.find(form), std::string::npos);
  EXPECT_NE(withLink.body.find(R"(name="confirm" value="on")"), std::string::npos);
  EXPECT_NE(withLink.body.find(R"(name="action" value="disable")"), std::string::npos);
  EXPECT_NE(withLink.body.find("Gerar novo link"), std::string::npos);

  // Replacing with the tab's confirmation box ticked gives a new link.
  auto replaced = post("action=generate&confirm=on");
  ASSERT_EQ(replaced.status, 303);
  // Follows the redirect by hand, since Do hands back the 303 itself.
  auto after = Do("GET", std::string(replaced.header.Get("Location")), std::string(kHTTPS) + admin.Cookie());
  EXPECT_NE(after.body.find("Link do monitor atualizado."), std::string::npos);
  // The old link has to be gone from the tab and must no longer open a board.
  EXPECT_EQ(after.body.find("/tv/" + link), std::string::npos);
  EXPECT_EQ(Do("GET", "/tv/" + link).status, 404);

  auto off = post("action=disable");
  ASSERT_EQ(off.status, 303);
  auto none = Do("GET", std::string(off.header.Get("Location")), std::string(kHTTPS) + admin.Cookie());
  EXPECT_NE(none.body.find("Monitor desativado."), std::string::npos);
  EXPECT_NE(none.body.find("Nenhum monitor ativo."), std::string::npos);
  // Without a link there is nothing to disable, so that form disappears while the one for
  // generating stays.
  EXPECT_EQ(none.body.find(R"(name="action" value="disable")"), std::string::npos);
  EXPECT_NE(none.body.find(R"(name="action" value="generate")"), std::string::npos);
}

TEST_F(TVTest, TheTwentyFirstStreamOnOneLinkWaits) {
  Start();
  // Keeps the first twenty clients alive, and with them their streams, while the next one tries to
  // connect.
  std::vector<std::unique_ptr<sseClient>> open;
  for (int i = 0; i < 20; ++i) {
    open.push_back(std::make_unique<sseClient>(addr, "/api/tv/" + link + "/events"));
    ASSERT_EQ(open.back()->status, 200) << i;
  }
  // The twenty-first is turned away with a time to wait, not queued or let in at another's
  // expense.
  sseClient refused(addr, "/api/tv/" + link + "/events");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "10");
}

// Exactly 90 days is not yet old, one second more is. A zero rotation time means the age is
// unknown, and without a token there is no link to age; both give false even at 900 days.
TEST(TVLinkAge, OldOnlyAfterNinetyDaysOfAKnownRotation) {
  const store::Time rotated = store::Time(std::chrono::sys_days(std::chrono::year{2025} / 1 / 1));
  store::Establishment e;
  e.TVToken = "abcdefghijklmnopqrstuvwxyz";
  e.TVTokenRotatedAt = rotated;
  EXPECT_FALSE(shared::tvTokenOld(e, rotated + std::chrono::days(90)));
  EXPECT_TRUE(shared::tvTokenOld(e, rotated + std::chrono::days(90) + 1s));
  e.TVTokenRotatedAt = store::Time{};
  EXPECT_FALSE(shared::tvTokenOld(e, rotated + std::chrono::days(900)));
  e.TVToken.reset();
  e.TVTokenRotatedAt = rotated;
  EXPECT_FALSE(shared::tvTokenOld(e, rotated + std::chrono::days(900)));
}

// The kitchen display's rules of the gate, through the kitchen module's own
// page and PIN routes.
class TVKitchenGateTest : public TVTest {
 protected:
  void SetUp() override {
    TVTest::SetUp();
    kitchen = token::New();
    // Writes the kitchen link by SQL, to a token different from the TV link, so that sessions of
    // the two can be told apart.
    database->Writer().Acquire()->exec("UPDATE establishments SET kds_token = '" + kitchen + "'");
  }
  void Serve() {
    Start();
  }
  std::string kitchen;
};

// TVRequirePIN is off at first, yet the kitchen page asks for a PIN: the TV setting does not open
// the kitchen.
TEST_F(TVKitchenGateTest, KitchenPathsAlwaysNeedHTTPSAndASessionOfTheirOwnLink) {
  Settings([&](store::Settings& s) { s.TVRoomPIN = accounts.Hash("4321"); });  // the TV board stays open
  Serve();
  EXPECT_NE(Do("GET", "/kds/" + kitchen).status, 200);  // plain HTTP
  auto pinPage = Do("GET", "/kds/" + kitchen, kHTTPS);
  ASSERT_EQ(pinPage.status, 200);
  EXPECT_NE(pinPage.body.find("action=\"/kds/" + kitchen + "/pin\""), std::string::npos);
  // The kitchen's login page hands out its nonce under the same cookie name as the TV's, so the
  // PIN helper serves both.
  const std::string nonce = CookiePair(SetCookie(pinPage, "__Host-corvanel_tv_login"));

  auto login = PIN("4321", nonce, "", "/kds/" + kitchen + "/pin");
  ASSERT_EQ(login.status, 303) << login.body;
  EXPECT_EQ(login.header.Get("Location"), "/kds/" + kitchen);
  auto board = Do("GET", "/kds/" + kitchen, std::string(kHTTPS) + Device(login));
  EXPECT_EQ(board.status, 200);
  EXPECT_NE(board.body.find("data-vue=\"KdsBoard\""), std::string::npos);
  // The kitchen session opens nothing on the TV link.
  Settings([&](store::Settings& s) { s.TVRequirePIN = true; });
  // The PIN requirement had to be turned on first: an open TV board would have shown itself to any
  // device and proved nothing about the session.
  auto tv = Do("GET", "/tv/" + link, std::string(kHTTPS) + Device(login));
  EXPECT_NE(tv.body.find("Entrar no monitor TV"), std::string::npos);
}

// Calls the gate's functions directly with requests made by hand; no connection is involved.
TEST_F(TVTest, DevelopmentModeSkipsNonceAndTVCSRFButNotTheKitchenCSRF) {
  Build();
  srv->EditConfig().Dev = true;
  const tvContext gate = makeTVContext(*srv, srv->Service<corvanel::calls::Service>(), st.Areas());
  httpd::Request tv;
  tv.method = "POST";
  tv.path = "/api/tv/" + link + "/calls/1/acknowledge";
  // A copy of the TV request in which the path alone changes, so a differing result can only come
  // from the path.
  httpd::Request kds = tv;
  kds.path = "/api/kds/" + link + "/orders/1";
  // Neither request carries a cookie or a token so far: development mode lets the TV path through
  // and still refuses the kitchen path.
  EXPECT_TRUE(validTVCSRF(gate, tv));
  EXPECT_FALSE(validTVCSRF(gate, kds));
  // No session with this token was ever stored. The check compares the header with the value
  // derived from the cookie; whether the session exists is not its question.
  kds.header.Set("Cookie", "corvanel_tv=" + std::string(26, 'a'));
  kds.header.Set("X-CSRF-Token", HMACHex(std::string(26, 'a'), "corvanel-tv-csrf-v1"));
  EXPECT_TRUE(validTVCSRF(gate, kds));
  // The request has neither the nonce cookie nor the field, so only development mode can make this
  // true.
  EXPECT_TRUE(validTVLoginNonce(gate, tv));
}

}  // namespace
}  // namespace corvanel::web::tv
