// The guest gate: opening hours, presence check, presence sessions and the
// settings forms behind them.

#include "features/guest/presence.h"

#include <gtest/gtest.h>

#include <cmath>

#include "httpd/recorder.h"
#include "store/settings.h"
#include "timezone/timezone.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::guest {
namespace {

using namespace std::chrono_literals;

// A time must be exactly two digits, a colon and two digits, and the result is hours times 60 plus
// minutes: "18:30" gives 18 * 60 + 30 = 1110. "+9:30" and "12-30" have the right length of five,
// so a check of length alone would let them through; the sign and the separator must be refused on
// their own.
TEST(ClockMinutes, AcceptsOnlyTwoDigitHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {{"00:00", 0},        {"18:30", 1110},        {"23:59", 1439},       {"9:30", std::nullopt},
               {"24:00", std::nullopt}, {"12:60", std::nullopt}, {"12:30:00", std::nullopt}, {"", std::nullopt},
               {"+9:30", std::nullopt}, {"12-30", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(clockMinutes(c.text), c.want) << c.text;
}

// Seven rows, open all day, in the given zone.
store::Settings Hours(const std::string& zone) {
  // The rows are pushed in weekday order with 0 as Sunday, so a row's index equals its day and the
  // tests below replace Friday with index 5. The closing minute counts as open, so 23:59 leaves no
  // gap before the next day's 00:00.
  store::Settings s;
  s.Timezone = zone;
  for (int d = 0; d < 7; ++d) s.OpeningHours.push_back({d, "00:00", "23:59", false});
  return s;
}

TEST(OpeningState, ReadsTheEstablishmentsClock) {
  const auto sp = *timezone::Zone::Load("America/Sao_Paulo");  // UTC-3, no daylight saving
  // Friday 11 and Saturday 12 December 2026, on the establishment's clock.
  auto fri = [&](int h, int m) { return sp.FromLocal(2026, 12, 11, h, m); };
  // The zone is UTC-3, so these helpers give instants three hours later in UTC: 17:00 here is
  // 20:00 UTC. Each case therefore also checks that the instant is turned back into local time
  // before the rows are read.
  auto sat = [&](int h, int m) { return sp.FromLocal(2026, 12, 12, h, m); };

  store::Settings allDay = Hours("America/Sao_Paulo");

  // With the other days closed, Saturday 01:59 can be open only through Friday's row running past
  // midnight. Saturday's own row starts at 18:00, which is why one minute after the 02:00 close
  // the label already names 18:00 of the same day.
  store::Settings night = Hours("America/Sao_Paulo");
  for (auto& h : night.OpeningHours) h.Closed = true;
  night.OpeningHours[5] = {5, "18:00", "02:00", false};  // Friday into Saturday
  night.OpeningHours[6] = {6, "18:00", "23:00", false};

  // On Friday at 16:00 the day's range is over, and Saturday and Sunday are closed, so the search
  // must go on to Monday's row. The label carries that row's time without naming the day.
  store::Settings lunch = Hours("America/Sao_Paulo");
  for (auto& h : lunch.OpeningHours) h.Closed = true;
  lunch.OpeningHours[5] = {5, "11:00", "15:00", false};
  lunch.OpeningHours[1] = {1, "09:30", "15:00", false};  // the next open day is Monday

  // Equal opening and closing times mean one open minute, not a full day: 12:00 is open and 12:01
  // is closed. The next opening is then Saturday's 00:00.
  store::Settings minute = Hours("America/Sao_Paulo");
  minute.OpeningHours[5] = {5, "12:00", "12:00", false};

  // A week of closed rows gives the search no opening to name, so the label is "Fechado" rather
  // than a time.
  store::Settings closed = Hours("America/Sao_Paulo");
  for (auto& h : closed.OpeningHours) h.Closed = true;

  // Friday 10:00 would lie inside 9:00 to 23:00, but the one-digit hour makes the row unreadable.
  // It counts neither as open now nor as the next opening, so the label takes Saturday's 00:00.
  store::Settings badRows = Hours("America/Sao_Paulo");
  badRows.OpeningHours[5] = {5, "9:00", "23:00", false};  // unreadable: skipped

  // With an unknown zone the rows read in UTC: 20:00 UTC on Friday.
  store::Settings utc = lunch;
  // The zone copied from lunch does load, so it has to be replaced to reach the fallback. The case
  // asks at 17:00 in São Paulo, which is 20:00 UTC and inside 19:00 to 21:00; read on the local
  // clock the same row would be closed.
  utc.Timezone = "Lua/Base";
  utc.OpeningHours[5] = {5, "19:00", "21:00", false};

  // The cases hold references to the settings above, so those must stay alive and unchanged until
  // the loop has run.
  struct Case {
    const char* name;
    const store::Settings& s;
    store::Time at;
    bool open;
    std::string label;
  } cases[] = {
      {"all day at 23:59", allDay, fri(23, 59), true, "Aberto"},
      {"all day at 00:00", allDay, sat(0, 0), true, "Aberto"},
      {"night before midnight", night, fri(23, 30), true, "Aberto"},
      {"night after midnight", night, sat(1, 59), true, "Aberto"},
      {"night at closing minute", night, sat(2, 0), true, "Aberto"},
      {"night after closing", night, sat(2, 1), false, "Abre às 18:00"},
      {"night before opening", night, fri(17, 59), false, "Abre às 18:00"},
      {"single minute", minute, fri(12, 0), true, "Aberto"},
      {"single minute passed", minute, fri(12, 1), false, "Abre às 00:00"},
      {"before lunch", lunch, fri(10, 0), false, "Abre às 11:00"},
      {"after lunch: next open day, no weekday", lunch, fri(16, 0), false, "Abre às 09:30"},
      {"every day closed", closed, fri(12, 0), false, "Fechado"},
      {"unreadable row", badRows, fri(10, 0), false, "Abre às 00:00"},
      {"unknown zone reads UTC", utc, sp.FromLocal(2026, 12, 11, 17, 0), true, "Aberto"},
  };
  for (const auto& c : cases) {
    auto [open, label] = openingState(c.at, c.s);
    EXPECT_EQ(open, c.open) << c.name;
    EXPECT_EQ(label, c.label) << c.name;
  }
}

// Runs the gate against a live server's store with a clock the test controls. The tests call
// GuestGate directly with requests built by Guest, and hand over the settings themselves, so no
// mode has to be saved first.
class PresenceTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    Start();
    // The lambda reads the member at each call instead of copying it, so a test moves the server's
    // time just by adding to now.
    envClock.Set([this] { return now; });
    st.establishments.AddNetwork(casa.ID, "Salão", "192.168.0.0/24");
    st.establishments.SetNetworkActive(casa.ID, st.establishments.AddNetwork(casa.ID, "Velha", "10.0.0.0/8").ID, false);
  }
  // Builds a request without sending it. The client address comes with a port, as from a real
  // connection, and the Cookie header is left out altogether when no cookie is given.
  static httpd::Request Guest(const std::string& ip, const std::string& cookie = "") {
    httpd::Request r;
    r.method = "POST";
    r.path = "/api/mesa/x/chamar";
    r.host = "test";
    r.remote_addr = ip + ":5000";
    if (!cookie.empty()) r.header.Add("Cookie", cookie);
    return r;
  }
  store::Time now = timezone::Zone::UTC().FromLocal(2026, 12, 11, 20, 0);
};

// Code and message are compared for allowed outcomes too. There they can hold the refusal that
// would have applied: a fresh strict session is allowed and still carries "Sessão expirada...".
// Callers must therefore decide by the allowed flag and never by an empty code.
TEST_F(PresenceTest, ModesDecideByNetworkSessionAndPosition) {
  // A session issued 30 minutes ago, and one issued 3 hours ago.
  st.presence.IssueClient("freshfreshfreshfreshfresh2", now - 30min);
  // Strict mode below allows 60 minutes, so the session of 30 minutes passes and this one of 180
  // does not.
  st.presence.IssueClient("staleaaaaaaaaaaaaaaaaaaaaa", now - 3h);

  // The other settings, apart from basic, are copied from this one and inherit its network name
  // and shared password; a change here alters their expected messages as well.
  store::Settings wifi;
  wifi.PresenceMode = "wifi";
  wifi.WifiSSID = "Casa Convidados";
  wifi.WifiPassword = "segredo";
  wifi.ShareWifiPassword = true;
  store::Settings wifiNoSSID = wifi;
  wifiNoSSID.WifiSSID.clear();
  store::Settings strict = wifi;
  strict.PresenceMode = "strict";
  strict.ClientSessionMinutes = 60;
  store::Settings gps = wifi;
  gps.PresenceMode = "wifi_or_gps";
  gps.GeoLat = -23.5505;
  gps.GeoLng = -46.6333;
  gps.GeoRadiusM = 100;
  store::Settings gpsUnset = gps;
  // Both coordinates at 0 mean that no area is set. The case sends a precise position at the
  // establishment's own coordinates and is still refused with the Wi-Fi message, as in wifi mode.
  gpsUnset.GeoLat = gpsUnset.GeoLng = 0;
  store::Settings basic;
  basic.PresenceMode = "basic";
  store::Settings unknown = wifi;
  // A mode the gate does not know must refuse, even from an authorised network, so a bad stored
  // value cannot open the actions.
  unknown.PresenceMode = "lunar";

  // Exactly 100 m north of the establishment.
  const double atRadius = gps.GeoLat + 100.0 / 6371000.0 * 180.0 / M_PI;
  // The shared password appears in the messages for guests off the network; for guests already on
  // it the text stops after the network name.
  const std::string wifiOff = "Conecte-se ao Wi-Fi «Casa Convidados», senha «segredo»";
  const std::string wifiOn = "Conecte-se ao Wi-Fi «Casa Convidados»";
  using O = std::optional<double>;
  const O none;

  // Both limits are inclusive. An accuracy of 500 passes and 500.1 does not, and a distance equal
  // to the radius passes. Adding 0.0001 degrees of latitude is about 11 m, so that guest stands
  // near 111 m and is refused. A latitude that is not a number must be caught before the distance
  // is judged, and is reported as an imprecise position.
  struct Case {
    const char* name;
    const store::Settings& s;
    std::string ip, cookie;
    O lat, lng, acc;
    bool allowed;
    std::string code, message;
  } cases[] = {
      {"basic off network", basic, "8.8.8.8", "", none, none, none, true, "", ""},
      {"wifi on network", wifi, "192.168.0.7", "", none, none, none, true, "presence", wifiOn},
      {"wifi off network shares password", wifi, "8.8.8.8", "", none, none, none, false, "presence", wifiOff},
      {"wifi inactive network", wifi, "10.1.2.3", "", none, none, none, false, "presence", wifiOff},
      {"wifi without ssid", wifiNoSSID, "8.8.8.8", "", none, none, none, false, "presence",
       "Conecte-se ao Wi-Fi do estabelecimento para usar este botão."},
      {"unknown mode", unknown, "192.168.0.7", "", none, none, none, false, "presence", wifiOn},
      {"strict off network", strict, "8.8.8.8", "corvanel_visitor=freshfreshfreshfreshfresh2", none, none, none, false,
       "presence", wifiOff},
      {"strict without cookie", strict, "192.168.0.7", "", none, none, none, false, "presence",
       "Abra a página da mesa para iniciar uma sessão válida."},
      {"strict fresh session", strict, "192.168.0.7", "corvanel_visitor=freshfreshfreshfreshfresh2", none, none, none,
       true, "presence", "Sessão expirada. Reabra a página da mesa."},
      {"strict stale session", strict, "192.168.0.7", "corvanel_visitor=staleaaaaaaaaaaaaaaaaaaaaa", none, none, none,
       false, "presence", "Sessão expirada. Reabra a página da mesa."},
      {"gps unset is wifi", gpsUnset, "8.8.8.8", "", gps.GeoLat, gps.GeoLng, O(10), false, "presence", wifiOff},
      {"gps on network", gps, "192.168.0.7", "", none, none, none, true, "", ""},
      {"gps missing position", gps, "8.8.8.8", "", gps.GeoLat, gps.GeoLng, none, false, "gps_denied",
       "Permita sua localização ou conecte-se ao Wi-Fi do estabelecimento."},
      {"gps accuracy 500", gps, "8.8.8.8", "", gps.GeoLat, gps.GeoLng, O(500), true, "presence",
       "Você está fora da área do estabelecimento. Aproxime-se ou conecte-se ao Wi-Fi."},
      {"gps accuracy 500.1", gps, "8.8.8.8", "", gps.GeoLat, gps.GeoLng, O(500.1), false, "gps_denied",
       "Localização imprecisa. A precisão deve ser de até 500 m. Tente novamente ou use o Wi-Fi."},
      {"gps not a number", gps, "8.8.8.8", "", O(NAN), gps.GeoLng, O(5), false, "gps_denied",
       "Localização imprecisa. A precisão deve ser de até 500 m. Tente novamente ou use o Wi-Fi."},
      {"gps at the radius", gps, "8.8.8.8", "", O(atRadius), gps.GeoLng, O(5), true, "presence",
       "Você está fora da área do estabelecimento. Aproxime-se ou conecte-se ao Wi-Fi."},
      {"gps beyond the radius", gps, "8.8.8.8", "", O(atRadius + 0.0001), gps.GeoLng, O(5), false, "presence",
       "Você está fora da área do estabelecimento. Aproxime-se ou conecte-se ao Wi-Fi."},
  };
  for (const auto& c : cases) {
    httpd::Request r = Guest(c.ip, c.cookie);
    const presenceDecision d = srv->Service<GuestGate>().PresenceAllowed(r, casa.ID, c.s, c.lat, c.lng, c.acc);
    EXPECT_EQ(d.allowed, c.allowed) << c.name;
    EXPECT_EQ(d.code, c.code) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
  }
}

// Follows one guest through three calls: an unknown cookie is replaced, a young session is kept,
// an old one is renewed. The steps share the clock and the token, so their order matters.
TEST_F(PresenceTest, ClientCookieIssuedOnceAndRenewedAfterExpiry) {
  // The bogus value has the 26 characters of a real token but was never recorded, so its shape
  // alone must not be enough to keep it.
  httpd::Request first = Guest("192.168.0.7", "corvanel_session=abc; corvanel_visitor=bogusbogusbogusbogusbogus2");
  httpd::ResponseRecorder w1;
  const std::string token = srv->Service<GuestGate>().IssuePublicClient(w1, first, 0);
  ASSERT_EQ(token.size(), 26u);
  const std::string set = std::string(w1.Headers().Get("Set-Cookie"));
  EXPECT_NE(set.find("corvanel_visitor=" + token), std::string::npos) << set;
  // 720 minutes times 60 gives the 43200 seconds of the cookie's lifetime.
  EXPECT_NE(set.find("Max-Age=43200"), std::string::npos) << set;  // 0 minutes reads as 720
  EXPECT_NE(set.find("Path=/"), std::string::npos) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Lax"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
  // The rest of the request sees the new token and keeps its other cookies.
  EXPECT_EQ(srv->visitorCookie(first)->Value, token);
  EXPECT_EQ(auth::ReadCookie(first, "corvanel_session")->Value, "abc");
  // A count of one shows that the old value was replaced and not joined by a second cookie of the
  // same name, which could be read in its place.
  EXPECT_EQ(auth::ReadCookies(first, "corvanel_visitor").size(), 1u);
  EXPECT_TRUE(st.presence.ValidClient(token, now));

  // Within the session: the same token, nothing set, not extended.
  now += 59min;
  // The age is measured against the minutes of the current call, not those of the call that issued
  // the token: 59 minutes is under the 60 passed here, although the token was issued under 720.
  httpd::Request again = Guest("192.168.0.7", "corvanel_visitor=" + token);
  httpd::ResponseRecorder w2;
  EXPECT_EQ(srv->Service<GuestGate>().IssuePublicClient(w2, again, 60), token);
  EXPECT_FALSE(w2.Headers().Has("Set-Cookie"));

  // Once older than the minutes passed: a new token and cookie.
  now += 2min;
  // The token is now 59 + 2 = 61 minutes old. Had the previous call extended the session, it would
  // count as 2 minutes old here and be kept.
  httpd::Request later = Guest("192.168.0.7", "corvanel_visitor=" + token);
  httpd::ResponseRecorder w3;
  const std::string renewed = srv->Service<GuestGate>().IssuePublicClient(w3, later, 60);
  EXPECT_NE(renewed, token);
  EXPECT_NE(std::string(w3.Headers().Get("Set-Cookie")).find("Max-Age=3600"), std::string::npos);
  EXPECT_EQ(srv->visitorCookie(later)->Value, renewed);
}

// Trimming decides only whether the text is blank. A number with a space on either side is
// refused, as are a decimal comma and a doubled sign, while a single leading plus is accepted.
TEST(OptionalCoordinate, BlankIsZeroElseExactNumber) {
  EXPECT_EQ(optionalCoordinate(""), 0);
  EXPECT_EQ(optionalCoordinate("   "), 0);
  EXPECT_EQ(optionalCoordinate("-23.55"), -23.55);
  EXPECT_EQ(optionalCoordinate("+46.5"), 46.5);
  for (const char* bad : {" -23.5", "-23.5 ", "1,5", "abc", "+-1", "--1"}) {
    EXPECT_THROW(optionalCoordinate(bad), std::invalid_argument) << bad;
  }
}

// Ends with its own line break because Post joins it to the other header lines.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// Sends the forms over HTTP as a signed-in admin and then reads the settings back from the store,
// so routing, validation and saving are checked together.
class PresenceSettingsTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    Start();
    admin = SignIn("admin");
  }
  // Puts the session's CSRF token ahead of the fields, so that a 400 comes from the field under
  // test. The body is sent as given: callers must write it already form-encoded, with "+" for a
  // space.
  httpd::testing::Response Post(const std::string& path, const std::string& body) {
    return Do("POST", path, std::string(kHTTPS) + kForm + admin.Cookie(),
              "csrf_token=" + admin.session.CSRFToken + "&" + body);
  }
  Login admin;
};

// Leaves the coordinates out so that each request can append its own. Decoded, the network name is
// " Casa " and the password " sênha ": the name is saved trimmed, while the password keeps its
// spaces.
const std::string kSecurity =
    "presence_mode=wifi_or_gps&wifi_ssid=+Casa+&wifi_password=+s%C3%AAnha+&share_wifi_password=on"
    "&client_session_minutes=90&geo_radius_m=150";

TEST_F(PresenceSettingsTest, SecurityFormSavesOrRefuses) {
  auto ok = Post("/admin/configuracoes/seguranca", kSecurity + "&geo_lat=-23.5&geo_lng=-46.6");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/configuracoes?aba=seguranca&ok=salvo");
  store::Settings s = st.establishments.Settings(casa.ID);
  EXPECT_EQ(s.PresenceMode, "wifi_or_gps");
  EXPECT_EQ(s.WifiSSID, "Casa");
  EXPECT_EQ(s.WifiPassword, " sênha ");  // as typed
  EXPECT_TRUE(s.ShareWifiPassword);
  EXPECT_EQ(s.ClientSessionMinutes, 90);
  EXPECT_EQ(s.GeoLat, -23.5);
  EXPECT_EQ(s.GeoLng, -46.6);
  EXPECT_EQ(s.GeoRadiusM, 150);

  // Valid coordinates for the bodies that test another field, so that the refusal cannot come from
  // the position.
  const std::string coords = "&geo_lat=-23.5&geo_lng=-46.6";
  // The long values are one character over what fits: 129 for the password and 81 for the network
  // name. In "geo_lat=+-23.5" the plus decodes to a space, so the number is refused for its
  // leading blank and not for a doubled sign. "nan" needs its own refusal, since comparisons with
  // it are false and a plain range check can miss it.
  for (const std::string& body : std::vector<std::string>{
           "presence_mode=lunar&client_session_minutes=90&geo_radius_m=150" + coords,
           "presence_mode=wifi&client_session_minutes=0&geo_radius_m=150" + coords,
           "presence_mode=wifi&client_session_minutes=43201&geo_radius_m=150" + coords,
           "presence_mode=wifi&client_session_minutes=90&geo_radius_m=200" + coords,
           "presence_mode=wifi&client_session_minutes=90&geo_radius_m=150&wifi_password=" + std::string(129, 'x') +
               coords,
           "presence_mode=wifi&client_session_minutes=90&geo_radius_m=150&wifi_ssid=" + std::string(81, 'x') + coords,
           "presence_mode=wifi&client_session_minutes=90&geo_radius_m=150&geo_lat=+-23.5&geo_lng=1",
           "presence_mode=wifi&client_session_minutes=90&geo_radius_m=150&geo_lat=91&geo_lng=1",
           "presence_mode=wifi&client_session_minutes=90&geo_radius_m=150&geo_lat=1&geo_lng=-180.5",
           "presence_mode=wifi&client_session_minutes=90&geo_radius_m=150&geo_lat=nan&geo_lng=1",
       }) {
    auto bad = Post("/admin/configuracoes/seguranca", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_NE(bad.body.find("Configuração inválida."), std::string::npos) << body;
  }
  EXPECT_EQ(st.establishments.Settings(casa.ID).ClientSessionMinutes, 90);

  // Blank coordinates clear the area.
  EXPECT_EQ(Post("/admin/configuracoes/seguranca", kSecurity + "&geo_lat=&geo_lng=+").status, 303);
  // One field was sent empty and the other as a single space; both must become 0, the pair that
  // the gate reads as no area set.
  s = st.establishments.Settings(casa.ID);
  EXPECT_EQ(s.GeoLat, 0);
  EXPECT_EQ(s.GeoLng, 0);
}

// Builds the form of a whole week, 18:00 to 02:00 on each day with day 3 marked closed. The
// default of -1 matches no day, so nothing is left out. The message has spaces around it to show
// that they are trimmed.
std::string Week(int skipOpensOf = -1, const std::string& message = "++Volte+logo++") {
  std::string body = "block_calls_when_closed=on&closed_message=" + message;
  for (int d = 0; d < 7; ++d) {
    const std::string w = std::to_string(d);
    // Leaves the field out entirely instead of sending it blank.
    if (d != skipOpensOf) body += "&opens_" + w + "=18%3A00";
    body += "&closes_" + w + "=02%3A00";
    // A browser sends a checkbox only when it is ticked, so the other days have no closed field
    // and must be saved as open.
    if (d == 3) body += "&closed_3=on";
  }
  return body;
}

TEST_F(PresenceSettingsTest, HoursAndMenuForms) {
  auto ok = Post("/admin/configuracoes/horarios", Week());
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/configuracoes?aba=horarios&ok=salvo");
  store::Settings s = st.establishments.Settings(casa.ID);
  EXPECT_TRUE(s.BlockCallsWhenClosed);
  EXPECT_EQ(s.ClosedMessage, "Volte logo");
  ASSERT_EQ(s.OpeningHours.size(), 7u);
  // The closed day keeps its times, so reopening it later does not need them typed again.
  EXPECT_EQ(s.OpeningHours[3], (store::OpeningHour{3, "18:00", "02:00", true}));
  EXPECT_EQ(s.OpeningHours[4], (store::OpeningHour{4, "18:00", "02:00", false}));

  // A closed day still needs both times; a message over 300 characters fails.
  EXPECT_EQ(Post("/admin/configuracoes/horarios", Week(3)).status, 400);
  EXPECT_EQ(Post("/admin/configuracoes/horarios", Week(-1, std::string(301, 'a'))).status, 400);
  // The message is 302 characters as sent and 300 once trimmed, so the limit has to be applied
  // after trimming.
  EXPECT_EQ(Post("/admin/configuracoes/horarios", Week(-1, "+" + std::string(300, 'a') + "+")).status, 303);

  EXPECT_EQ(Post("/admin/configuracoes/cardapio", "return_seconds=30&hide_unavailable_items=on").status, 303);
  s = st.establishments.Settings(casa.ID);
  EXPECT_EQ(s.ReturnSeconds, 30);
  EXPECT_TRUE(s.HideUnavailableItems);
  // The empty body leaves just the CSRF token in the form: a missing number is refused like an
  // unreadable one, not read as 0.
  for (const char* bad : {"return_seconds=20", "return_seconds=x", ""}) {
    EXPECT_EQ(Post("/admin/configuracoes/cardapio", bad).status, 400) << bad;
  }
  // Still the 30 saved above, so none of the refused forms changed the record.
  EXPECT_EQ(st.establishments.Settings(casa.ID).ReturnSeconds, 30);
}

}  // namespace
}  // namespace corvanel::web::guest
