// Waiter PIN login and the PIN an administrator assigns.

#include "features/pin/pin.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/auth.h"
#include "auth/cookies.h"
#include "auth/credentials.h"
#include "auth/middleware.h"
#include "config/config.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/staff_users_store.h"
#include "features/account/account.h"
#include "features/pin/pin_internal.h"
#include "features/signin/login.h"
#include "web/core.h"
#include "web/module.h"
#include "web/render.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "features/staff/staff_admin.h"
#include "web/views/renderer.h"

namespace corvanel::web::pin {
namespace {

using nlohmann::json;

constexpr const char* kTitle = "Entrar com PIN";
// The same text answers an unknown slug or name, a malformed or wrong PIN, an inactive waiter and
// an exhausted account limit, so the message doesn't tell which check failed.
constexpr const char* kInvalid = "Nome ou PIN inválidos.";
constexpr std::int64_t kSlugCookieAge = 34560000;  // 400 days

// The text in lower case (per code point), its words (split on white space)
// joined by single spaces.
std::string LowerWords(std::string_view s) {
  // Both parts of the limiter key pass through here, so spelling variants share one count: "  Ana
  // MARIA " becomes "ana maria".
  std::string out;
  bool pendingSpace = false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // U8_NEXT yields a negative value for malformed UTF-8. The replacement character keeps the
    // code point valid for the unchecked append below.
    if (c < 0) c = 0xFFFD;
    if (u_isUWhiteSpace(c)) {
      // A space is only owed once a word has been written, and is only paid when another follows,
      // so leading and trailing white space vanish.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    c = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);  // one code point always fits
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

// The account limiter's key of a slug and name that designate no waiter: the
// SHA-256 of the lower-cased slug, a zero byte and the normalised name.
std::string UnknownAccountKey(std::string_view slug, std::string_view name) {
  // The zero byte separates the parts: without it slug "ab" with name "c" would share a key with
  // slug "a" and name "bc".
  std::string text = LowerWords(slug);
  text.push_back('\0');
  text += LowerWords(name);
  return "pin:unknown:" + auth::TokenHash(text);
}

}  // namespace

// What the PIN login and the PIN assignment use.
struct pinContext {
  Core& core;
  auth::Service& auth;
  store::EstablishmentStore& est;
  store::StaffUserStore& staff;  // waiters' names and PINs
  pinLimits& limits;
};

void rememberPinSlug(const Core& core, httpd::ResponseWriter& w, std::string_view slug) {
  auth::Cookie c;
  c.Name = "corvanel-pin" + core.cookieSuffix();
  c.Value = std::string(slug);
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = signin::sessionCookieSecure(core);
  c.SameSite = auth::SameSite::Lax;
  c.MaxAge = kSlugCookieAge;
  auth::SetCookie(w, c);
}

// Both lookups run before the cookie is set, so a slug whose lookup throws is not remembered.
void pinPage(const pinContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Establishment est;
  std::vector<std::string> names;
  est = c.est.EstablishmentBySlug(r.PathValue("slug"));
  names = c.staff.WaiterNames(est.ID);
  rememberPinSlug(c.core, w, est.Slug);
  json data{{"Establishment", establishmentData(est)},
            {"EstablishmentName", est.Name},
            {"WaiterNames", names},
            {"Names", names},
            {"HasNames", !names.empty()},
            {"Slug", est.Slug}};
  c.core.render(w, r, 200, "login_pin", kTitle, data);
}

void pinLogin(const pinContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string slug(netutil::TrimSpace(r.FormValue("slug")));
  const std::string name(netutil::TrimSpace(r.FormValue("name")));
  const std::string pin = r.FormValue("pin");
  const std::string ip = c.core.clientIP(r);

  // The address limiter comes first, so a refused request costs neither a store lookup nor a hash
  // comparison.
  if (!c.limits.ip.allow(ip)) {
    c.core.audit(loginAuditRequest(r, std::nullopt), "login_failed", "pin", "");
    w.Headers().Set("Retry-After", "900");
    httpd::Error(w, "Muitas tentativas. Tente novamente mais tarde.", 429);
    return;
  }

  // Who the slug and name designate; a failed lookup means nobody.
  std::string key = UnknownAccountKey(slug, name);
  // Declared outside the try because a partial result matters: when the slug is found but the name
  // is not, est stays set for the error page while key keeps its "unknown" value.
  std::optional<store::Establishment> est;
  std::optional<store::User> waiter;
  try {
    est = c.est.EstablishmentBySlug(slug);
    waiter = c.staff.WaiterByName(est->ID, name);
    key = "pin:" + std::to_string(est->ID) + ":" + std::to_string(waiter->ID);
  } catch (const std::exception&) {
    waiter.reset();
  }

  // Names that match nobody are counted as well, under their hashed key, so they run into the
  // limit like real accounts.
  const bool allowed = c.limits.accounts.allow(key);
  const bool wellFormed = allowed && auth::ValidPIN(pin);
  // Always one comparison: against the waiter's own PIN hash when there is
  // one to try, else against the dummy hash.
  const bool own = wellFormed && waiter && waiter->PINHash && !waiter->PINHash->empty();
  // The comparison also runs for refused, malformed and unknown attempts, so a quick answer
  // doesn't reveal that there was no PIN to check.
  const bool matched = auth::CheckPassword(own ? std::string_view(*waiter->PINHash) : auth::DummyPINHash, pin);
  // Requiring own means that a PIN matching the dummy hash can't log anyone in.
  const bool ok = own && matched && waiter->Role == store::RoleWaiter && waiter->Active;

  if (ok) {
    // A success clears the account's count and gives the address its attempt back, so waiters
    // behind one shared address don't use up its allowance by logging in.
    c.limits.accounts.reset(key);
    c.limits.ip.refund(ip);
    const bool device = r.FormValue("device") == "1";
    std::string token;
    store::Session session;
    try {
      // Auditing and cookies wait for the session: if Create throws, no login is recorded and no
      // cookie is sent.
      std::tie(token, session) = c.auth.Create(*waiter, device);
    } catch (const std::exception& e) {
      throw InternalError(e, "Falha ao criar sessão", {{"error", e.what()}, {"ip", ip}, {"user_id", waiter->ID}});
    }
    c.core.audit(loginAuditRequest(r, *waiter), "login", "pin", "");
    auth::SetCookie(w,
                    auth::NewSessionCookie(r, token, session.ExpiresAt, c.auth.Now(), signin::sessionCookieSecure(c.core)));
    rememberPinSlug(c.core, w, slug);
    // 303 makes the browser fetch the panel with GET instead of repeating the post.
    httpd::Redirect(w, r, "/painel", 303);
    return;
  }

  // waiter is set when the name was found but the login failed, so the entry can name the account;
  // otherwise it is empty.
  c.core.audit(loginAuditRequest(r, waiter), "login_failed", "pin", "");
  if (!allowed) w.Headers().Set("Retry-After", "900");
  json data{{"Slug", slug}, {"Error", kInvalid}, {"PinError", kInvalid}};
  if (est) data["EstablishmentName"] = est->Name;
  // A wrong PIN shows the form again with 200; only the account limiter's refusal gives 429.
  c.core.render(w, r, allowed ? 200 : 429, "login_pin", kTitle, data);
}

void staffPIN(const pinContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* admin = auth::User(r);
  // The establishment comes from the administrator's session and only the account id from the
  // path, which keeps the lookup within their own establishment.
  store::User account = c.auth.Users().User(admin->EstablishmentID, pathID(r));
  if (account.Role != store::RoleWaiter) return httpd::NotFound(w, r);

  const std::string pin = r.FormValue("pin");
  std::string hash;  // empty clears the PIN
  if (!pin.empty()) {
    if (!auth::ValidPIN(pin)) {
      // Returns before SetPIN, so a malformed PIN leaves the stored one unchanged.
      return c.core.Service<staff::StaffAdmin>().renderStaff(w, r, "Informe um PIN de 4 a 6 dígitos.");
    }
    try {
      hash = auth::HashPIN(pin);
    } catch (const std::exception& e) {
      throw InternalError(e, "Falha ao gerar hash do PIN",
                          {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", admin->ID}});
    }
  }
  // The write precedes the revocation notice, so a failed write announces nothing. Clearing a PIN
  // sends the notice too.
  c.staff.SetPIN(account.EstablishmentID, account.ID, hash);
  account::publishSessionRevoked(c.core, account.EstablishmentID, account.ID, "");
  httpd::Redirect(w, r, "/admin/equipe?ok=salvo", 303);
}

// Five attempts per account in 15 minutes, the 900 seconds of Retry-After; per address 300 in 5
// minutes, or 10 in development.
pinLimits::pinLimits(bool dev)
    : accounts(5, std::chrono::minutes(15)), ip(dev ? 10 : 300, std::chrono::minutes(5)) {}

void registerPIN(Registrar& r) {
  r.Dialog({.pathWord = "/pin", .modal = "#modal-pin", .suffix = true});
  r.Needs<staff::StaffAdmin>("staff administration");
  // The registrar owns the limits and the context, because both must outlive this call: the
  // context holds a reference to the limits, and the handlers use the context on each request.
  pinLimits& limits = r.Own(std::make_unique<pinLimits>(r.Config().Dev));
  r.Provide<pinLimits>(limits);
  r.Limiter(limits.accounts);
  r.Limiter(limits.ip);
  Core& s = r.Core();
  const pinContext& c = r.Own(std::make_unique<pinContext>(
      pinContext{.core = s, .auth = r.Accounts(), .est = r.Stores().establishments, .staff = r.Stores().staff, .limits = limits}));
  r.Route("GET", "/login/pin/{slug}", AccessPublic, handlerOf(c, pinPage, r.Core().StoreErrors()));
  r.Route("POST", "/login/pin", AccessPublic, handlerOf(c, pinLogin, r.Core().StoreErrors()));
  // staffPIN writes no audit entry itself; the action is named on the route's policy instead.
  r.Route("POST", "/admin/equipe/{id}/pin", AccessAdmin, handlerOf(c, staffPIN, r.Core().StoreErrors())).policy.audit =
      "staff.pin";
  r.Page(views::PageOptions{.Name = "login_pin", .PublicLayout = true, .Optional = true});
}

}  // namespace corvanel::web::pin
