// The opening-hours clock, the presence gate and the guest's presence
// session, and the settings forms that set them.

#include "features/guest/presence.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/cookies.h"
#include "auth/middleware.h"
#include "config/config.h"
#include "env/env.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/presence_store.h"
#include "store/registries.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "timezone/timezone.h"
#include "token/token.h"
#include "features/shared/admin_shared.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"

namespace corvanel::web::guest {

// Decides whether a guest's request counts as coming from the establishment, and keeps the
// settings that rule it. The gate reads the presence mode and tests the caller's address, the
// visitor cookie or the reported position; the strict mode accepts only tokens that
// IssuePublicClient has stored. SaveSettings checks one section of the admin form and writes just
// that section. Registration builds the limits, then the context, then the gate, each holding
// references to the one before.
const tokenKind tableToken{"table"};

// What the guest gate uses of the server, kept by the guest module.
struct guestContext {
  Core& core;
  store::PresenceStore& presence;
  store::NetworkStore* networks;
  store::EstablishmentStore& establishments;
  guestLimits& limits;
};

namespace {

constexpr const char* kBadSetting = "Configuração inválida.";
// Twelve hours, used when the caller passes zero or a negative number of minutes.
constexpr std::int64_t kDefaultClientMinutes = 720;

constexpr const char* kWifiGeneric = "Conecte-se ao Wi-Fi do estabelecimento para usar este botão.";
constexpr const char* kNoSession = "Abra a página da mesa para iniciar uma sessão válida.";
constexpr const char* kSessionExpired = "Sessão expirada. Reabra a página da mesa.";
constexpr const char* kGPSMissing = "Permita sua localização ou conecte-se ao Wi-Fi do estabelecimento.";
// The 500 m in this text repeats the accuracy bound in PresenceAllowed; change both together.
constexpr const char* kGPSImprecise =
    "Localização imprecisa. A precisão deve ser de até 500 m. Tente novamente ou use o Wi-Fi.";
constexpr const char* kOutsideArea = "Você está fora da área do estabelecimento. Aproxime-se ou conecte-se ao Wi-Fi.";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer as the forms send it (an optional sign, digits only).
std::optional<std::int64_t> Integer(std::string_view text) {
  // Text that is not a number gives no value. Callers that replace it with 0 depend on their lists
  // of accepted values, none of which holds 0.
  return netutil::ParseIntField(text, INT64_MIN, INT64_MAX);
}

// The name of the presence cookie, namespace included.
std::string PresenceCookieName(const Core& core) {
  return std::string(core.Config().Dev ? "corvanel_client" : "corvanel_visitor") + core.cookieSuffix();
}

// The Wi-Fi hint of a refusal; the password is shared only with a guest off
// the authorised networks, and only when the establishment chose to.
std::string WifiMessage(const store::Settings& st, bool onNetwork) {
  // Without a network name there is nothing to point to, so the general hint is used and the
  // password is never added.
  if (st.WifiSSID.empty()) return kWifiGeneric;
  std::string m = "Conecte-se ao Wi-Fi «" + st.WifiSSID + "»";
  if (st.ShareWifiPassword && !onNetwork && !st.WifiPassword.empty()) m += ", senha «" + st.WifiPassword + "»";
  return m;
}

// A ticked checkbox without a value of its own is sent as "on" and an unticked one is not sent at
// all, so absence reads as false.
bool Checked(httpd::Request& r, std::string_view field) { return r.FormValue(field) == "on"; }

}  // namespace

// Turns "HH:MM" into minutes since midnight: "08:30" gives 8 * 60 + 30 = 510. Both digits are
// required, so "8:30" is refused, and so is "24:00".
std::optional<int> clockMinutes(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (!IsDigit(text[i])) return std::nullopt;
  }
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// Returns whether the place is open and the label to show. It first looks for an opening period
// that covers the present minute, then for the next opening.
std::pair<bool, std::string> openingState(store::Time now, const store::Settings& settings) {
  // A timezone that cannot be loaded falls back to UTC, so the hours are then read in UTC.
  const timezone::Zone zone = timezone::Zone::Load(settings.Timezone).value_or(timezone::Zone::UTC());
  const timezone::LocalTime local = zone.ToLocal(now);
  const int today = local.Weekday;
  // Adding 6 modulo 7 steps back one day without going negative: day 0 gives 6.
  const int yesterday = (today + 6) % 7;
  const int m = local.Hour * 60 + local.Minute;

  for (const store::OpeningHour& h : settings.OpeningHours) {
    if (h.Closed) continue;
    const auto o = clockMinutes(h.Opens);
    const auto c = clockMinutes(h.Closes);
    if (!o || !c) continue;
    // The closing minute still counts as open: with a close at 22:00, the place is open until
    // 22:00 has passed.
    if (h.Weekday == today && *c >= *o && m >= *o && m <= *c) return {true, "Aberto"};
    // A close earlier than the opening means the period runs past midnight. With 18:00 to 02:00,
    // 23:00 matches here on the same day, and 01:30 matches the next line through yesterday's
    // entry.
    if (h.Weekday == today && *c < *o && m >= *o) return {true, "Aberto"};
    if (h.Weekday == yesterday && *c < *o && m <= *c) return {true, "Aberto"};
  }
  // Days are tried from today onwards, so the first match is on the nearest day. Openings of today
  // that have already passed are skipped.
  for (int i = 0; i < 7; ++i) {
    const int day = (today + i) % 7;
    for (const store::OpeningHour& h : settings.OpeningHours) {
      if (h.Weekday != day || h.Closed) continue;
      const auto o = clockMinutes(h.Opens);
      if (!o || (i == 0 && *o <= m)) continue;
      return {false, "Abre às " + h.Opens};
    }
  }
  return {false, "Fechado"};
}

// Great-circle distance in metres between two points given in degrees. One degree of latitude
// comes to about 111195 m.
double haversine(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kRad = M_PI / 180;
  const double p1 = lat1 * kRad, p2 = lat2 * kRad;
  const double dp = (lat2 - lat1) * kRad, dl = (lng2 - lng1) * kRad;
  const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // The factor is twice the Earth's mean radius of 6371000 m. Rounding can push the sum slightly
  // above 1, where asin would give NaN, hence the cap.
  return 12742000.0 * std::asin(std::sqrt(std::min(1.0, a)));
}

store::PresenceStore* GuestGate::PresenceStore() const { return &c_.presence; }

// True when the caller's address lies in at least one active range. An empty list or an unreadable
// address gives false, while a store without networks throws, so that case is not mistaken for a
// guest elsewhere.
bool GuestGate::PresenceOK(const httpd::Request& r, std::int64_t establishmentID) const {
  Core& core = c_.core;
  store::NetworkStore* networks = c_.networks;
  if (!networks) throw std::runtime_error("authorised networks: the store keeps none");
  const std::vector<store::Network> list = networks->Networks(establishmentID);
  const auto ip = netutil::IP::Parse(core.clientIP(r));
  if (!ip) return false;
  for (const store::Network& n : list) {
    if (!n.Active) continue;
    try {
      if (netutil::ParseCIDR(n.CIDR).Contains(*ip)) return true;
    } catch (const netutil::ParseError&) {
      // A stored range that no longer reads matches nothing.
    }
  }
  return false;
}

// Returns the verdict, a code and a message. The last two may be filled even when the guest is
// allowed, as in the wifi mode, so callers must look at the verdict first.
presenceDecision GuestGate::PresenceAllowed(const httpd::Request& r, std::int64_t establishmentID,
                                            const store::Settings& st, std::optional<double> lat,
                                            std::optional<double> lng, std::optional<double> accuracy) const {
  Core& core = c_.core;
  const std::string& mode = st.PresenceMode;
  // An unset mode counts as basic and returns before the networks are read.
  if (mode.empty() || mode == "basic") return {true, "", ""};
  // Needed before the mode is examined, because the hint also depends on it.
  const bool onNetwork = PresenceOK(r, establishmentID);
  const std::string wifi = WifiMessage(st, onNetwork);

  if (mode == "wifi") return {onNetwork, "presence", wifi};
  if (mode == "strict") {
    if (!onNetwork) return {false, "presence", wifi};
    const auto cookie = core.visitorCookie(r);
    if (!cookie) return {false, "presence", kNoSession};
    // The oldest start still accepted: with 720 minutes at 20:00, a session begun before 08:00 has
    // expired.
    const store::Time since = core.Env().now() - std::chrono::minutes(st.ClientSessionMinutes);
    return {c_.presence.ValidClient(cookie->Value, since), "presence", kSessionExpired};
  }
  if (mode == "wifi_or_gps") {
    // Blank coordinates are saved as 0, so the pair 0,0 means no position is set and only the
    // network can decide.
    if (st.GeoLat == 0 && st.GeoLng == 0) return {onNetwork, "presence", wifi};
    if (onNetwork) return {true, "", ""};
    if (!lat || !lng || !accuracy) return {false, "gps_denied", kGPSMissing};
    // NaN fails every ordered comparison and would pass the range tests, so it is tested by name.
    if (std::isnan(*lat) || std::isnan(*lng) || std::isnan(*accuracy) || *lat < -90 || *lat > 90 || *lng < -180 ||
        *lng > 180 || *accuracy < 0 || *accuracy > 500) {
      return {false, "gps_denied", kGPSImprecise};
    }
    const double d = haversine(st.GeoLat, st.GeoLng, *lat, *lng);
    // The extra millimetre absorbs rounding at the edge: with a radius of 100 m, 100.0005 passes
    // and 100.002 does not.
    return {d <= static_cast<double>(st.GeoRadiusM) + 0.001, "presence", kOutsideArea};
  }
  // A mode not handled above is refused, not treated as basic.
  return {false, "presence", wifi};
}

// Returns the guest's token, reusing a valid one or storing a new one. A reused token sets no
// cookie, so its lifetime in the browser is not extended.
std::string GuestGate::IssuePublicClient(httpd::ResponseWriter& w, httpd::Request& r, std::int64_t minutes) const {
  Core& core = c_.core;
  const store::Time now = core.Env().now();
  if (minutes <= 0) minutes = kDefaultClientMinutes;
  store::PresenceStore& st = c_.presence;
  if (const auto cookie = core.visitorCookie(r)) {
    if (st.ValidClient(cookie->Value, now - std::chrono::minutes(minutes))) return cookie->Value;
  }
  std::string clientToken = token::New();
  st.IssueClient(clientToken, now);

  // Later code of this request reads the new token from the request itself.
  const std::string name = PresenceCookieName(core);
  std::string header;
  for (const auth::Cookie& c : auth::ReadCookies(r)) {
    // The old value is dropped so that the new token is the only one under this name: "a=1;
    // corvanel_visitor=old" becomes "a=1; corvanel_visitor=" and the new token.
    if (c.Name == name) continue;
    header += c.Name + "=" + c.Value + "; ";
  }
  header += name + "=" + clientToken;
  // Deleting before adding leaves a single Cookie header with the rebuilt list.
  r.header.Del("Cookie");
  r.header.Add("Cookie", header);

  auth::Cookie c;
  c.Name = name;
  c.Value = clientToken;
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = false;  // the guest pages are served over plain HTTP on the local network
  c.SameSite = auth::SameSite::Lax;
  // Max-Age is in seconds, so 720 minutes become 43200; Expires gives the same end as a moment in
  // time.
  c.MaxAge = minutes * 60;
  c.Expires = now + std::chrono::minutes(minutes);
  auth::SetCookie(w, c);
  return clientToken;
}

// Reads a coordinate from a form field. A blank field gives 0; anything else must be a whole
// number or decimal with no spaces around it, or it throws.
double optionalCoordinate(std::string_view text) {
  if (netutil::TrimSpace(text).empty()) return 0;
  // One optional sign, then the number with nothing around it.
  std::string_view number = text;
  // std::from_chars does not accept a leading plus, so it is removed first. A second sign is
  // refused below, otherwise "+-5" would be read as -5.
  const bool plus = number.front() == '+';
  if (plus) number.remove_prefix(1);
  double v = 0;
  if (number.empty() || (plus && (number.front() == '+' || number.front() == '-'))) {
    throw std::invalid_argument("invalid coordinate");
  }
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Parsing stops at the first character that does not fit, so "12,5" would pass as 12 without the
  // check on the end.
  if (ec != std::errc() || end != number.data() + number.size()) throw std::invalid_argument("invalid coordinate");
  return v;
}

// Takes the section from the path, checks all of its fields, and only then updates the store, so a
// refused form changes nothing. The user is dereferenced directly: the request must already carry
// a signed-in one.
void GuestGate::SaveSettings(httpd::ResponseWriter& w, httpd::Request& r) const {
  const guestContext& c = c_;
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  store::Settings current = c.establishments.Settings(estID);
  constexpr std::string_view kBase = "/admin/configuracoes/";
  // "/admin/configuracoes/horarios" gives "horarios"; a path with nothing after the base gives an
  // empty section, which is refused at the end.
  const std::string section = r.path.size() > kBase.size() ? r.path.substr(kBase.size()) : "";
  auto refuse = [&] { httpd::Error(w, kBadSetting, 400); };

  // Each section fills this with a function that holds copies of the checked values and assigns
  // only its own fields.
  store::SettingsEdit edit;
  if (section == "cardapio") {
    const bool hide = Checked(r, "hide_unavailable_items");
    const std::int64_t seconds = Integer(r.FormValue("return_seconds")).value_or(0);
    if (seconds != 10 && seconds != 15 && seconds != 30 && seconds != 60) return refuse();
    edit = [=](store::Settings& st) {
      st.HideUnavailableItems = hide;
      st.ReturnSeconds = seconds;
    };
  } else if (section == "horarios") {
    const bool block = Checked(r, "block_calls_when_closed");
    const std::string message(netutil::TrimSpace(r.FormValue("closed_message")));
    if (netutil::RuneCount(message) > 300) return refuse();
    std::vector<store::OpeningHour> hours = current.OpeningHours;
    // Goes through the stored weekdays, so the form can change their hours but not add or remove a
    // day.
    for (store::OpeningHour& h : hours) {
      const std::string day = std::to_string(h.Weekday);
      h.Opens = r.FormValue("opens_" + day);
      h.Closes = r.FormValue("closes_" + day);
      h.Closed = Checked(r, "closed_" + day);
      // A day marked closed needs readable times as well. A close before the opening is accepted,
      // since openingState reads it as a period past midnight.
      if (!clockMinutes(h.Opens) || !clockMinutes(h.Closes)) return refuse();
    }
    edit = [=](store::Settings& st) {
      st.BlockCallsWhenClosed = block;
      st.ClosedMessage = message;
      st.OpeningHours = hours;
    };
  } else if (section == "seguranca") {
    const std::string mode = r.FormValue("presence_mode");
    // These are the modes PresenceAllowed knows; a new one must be added in both places.
    if (mode != "basic" && mode != "wifi" && mode != "wifi_or_gps" && mode != "strict") return refuse();
    const std::string ssid(netutil::TrimSpace(r.FormValue("wifi_ssid")));
    // Not trimmed, unlike the network name, because spaces can be part of a password.
    const std::string password = r.FormValue("wifi_password");
    const bool share = Checked(r, "share_wifi_password");
    const auto minutes = Integer(r.FormValue("client_session_minutes"));
    // From one minute to 30 days: 30 * 1440 = 43200.
    if (!minutes || *minutes < 1 || *minutes > 43200) return refuse();
    if (netutil::RuneCount(ssid) > 80 || netutil::RuneCount(password) > 128) return refuse();
    double lat = 0, lng = 0;
    try {
      lat = optionalCoordinate(r.FormValue("geo_lat"));
      lng = optionalCoordinate(r.FormValue("geo_lng"));
    } catch (const std::invalid_argument&) {
      return refuse();
    }
    // The parser accepts "nan" and "inf". NaN needs its own test, while infinity already fails the
    // comparison with 90 or 180.
    if (std::isnan(lat) || std::isnan(lng) || std::fabs(lat) > 90 || std::fabs(lng) > 180) return refuse();
    const std::int64_t radius = Integer(r.FormValue("geo_radius_m")).value_or(0);
    if (radius != 50 && radius != 100 && radius != 150 && radius != 250) return refuse();
    edit = [=](store::Settings& st) {
      st.PresenceMode = mode;
      st.WifiSSID = ssid;
      st.WifiPassword = password;
      st.ShareWifiPassword = share;
      st.ClientSessionMinutes = *minutes;
      st.GeoLat = lat;
      st.GeoLng = lng;
      st.GeoRadiusM = radius;
    };
  } else {
    return refuse();
  }

  c.establishments.UpdateSettings(estID, edit);
  shared::settingsResult(w, r, section);
}

// Four separate limits, each with its own maximum over a window of one minute.
guestLimits::guestLimits(const guestMaxima& maxima)
    : ip(maxima.ip, std::chrono::minutes(1)),
      token(maxima.token, std::chrono::minutes(1)),
      client(maxima.client, std::chrono::minutes(1)),
      establishment(maxima.establishment, std::chrono::minutes(1)) {}

guestLimits& GuestGate::Limits() const { return c_.limits; }

bool GuestGate::AllowPublicIdentity(httpd::ResponseWriter& w, std::int64_t establishmentID,
                                    std::string_view client) const {
  guestLimits& l = c_.limits;
  // The establishment's limit is asked only after the client's has agreed, so a client already
  // over its own limit does not reach the shared one.
  if (l.client.allow(client) && l.establishment.allow(std::to_string(establishmentID))) return true;
  // Matches the one-minute window, and is set before jsonError writes the response.
  w.Headers().Set("Retry-After", "60");
  jsonError(w, 429, "Muitas solicitações. Aguarde um minuto e tente novamente.");
  return false;
}

// Everything built here is handed to the registrar to own, because the gate and its context keep
// references that are used long after this function returns.
void registerGuestWith(Registrar& r, const guestMaxima& maxima) {
  Core& core = r.Core();
  guestLimits& limits = r.Own(std::make_unique<guestLimits>(maxima));
  for (limiter* l : {&limits.ip, &limits.token, &limits.client, &limits.establishment}) r.Limiter(*l);
  const guestContext& c = r.Own(std::make_unique<guestContext>(
      guestContext{core, r.Stores().presence, &r.Stores().networks, r.Stores().establishments, limits}));
  r.Provide<GuestGate>(r.Own(std::make_unique<GuestGate>(c)));
}

}  // namespace corvanel::web::guest
