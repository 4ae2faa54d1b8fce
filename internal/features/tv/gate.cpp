// The gate of link-opened screens: the link's establishment, the PIN
// requirement, device sessions and their cookies, the login nonce, the
// device's CSRF token, the TV's own call actions and the passive mode.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/auth.h"
#include "auth/cookies.h"
#include "auth/credentials.h"
#include "auth/middleware.h"
#include "calls/service.h"
#include "codec/hex.h"
#include "config/config.h"
#include "env/env.h"
#include "features/calls/calls.h"
#include "features/guest/presence.h"
#include "features/pin/pin.h"
#include "features/tv/tv.h"
#include "features/tv/tv_internal.h"
#include "store/errors.h"
#include "store/settings.h"
#include "store/tv.h"
#include "token/token.h"
#include "web/core.h"
#include "web/responses.h"

namespace corvanel::web::tv {

namespace {

// Inclusive ceiling in bytes for the PIN form: tvPIN accepts a body of exactly 16384 and refuses
// 16385 with 400.
constexpr std::int64_t kPINFormLimit = 16384;
// The message tvCSRF signs with the device cookie as key. Changing it changes every device's
// token, so pages already open would fail validTVCSRF until reloaded.
constexpr std::string_view kCSRFLabel = "corvanel-tv-csrf-v1";  // 19 bytes: purpose and version
constexpr auto kDeviceLifetime = std::chrono::days(30);
// Must stay equal to kDeviceLifetime, since 30 * 86400 = 2592000: the cookie and the stored
// session are meant to end together.
constexpr std::int64_t kDeviceMaxAge = 2592000;  // 30 days in seconds
// tvLoginNonce does not renew the cookie when it reuses a nonce, so this counts from the first PIN
// page, not the latest.
constexpr std::int64_t kNonceMaxAge = 600;

// One name serves the TV and kitchen links alike, and the cookie is set with path "/", so a login
// on a second link replaces the first link's cookie in that browser.
std::string deviceCookieName(const tvContext& tv) { return "corvanel_tv" + tv.core.cookieSuffix(); }
// Browsers accept a __Host- cookie only when it is Secure, has path "/" and names no domain, so
// tvLoginNonce has to set it that way.
std::string nonceCookieName(const tvContext& tv) { return "__Host-corvanel_tv_login" + tv.core.cookieSuffix(); }

std::optional<auth::Cookie> deviceCookie(const tvContext& tv, const httpd::Request& r) {
  return auth::ReadCookie(r, deviceCookieName(tv));
}

// An HTTP error body: the text and a line break.
void plainError(httpd::ResponseWriter& w, int status, std::string_view text) { httpd::Error(w, text, status); }

// The TV PIN page: the form posts the nonce and the PIN to `pinURL`.
void pinPage(const tvContext& tv, httpd::ResponseWriter& w, httpd::Request& r, const std::string& pinURL) {
  // Building the data may set the nonce cookie through tvLoginNonce, so it has to happen before
  // render sends the headers.
  const nlohmann::json data{{"RequirePIN", true},
                            {"PINHeading", "Entrar no monitor TV"},
                            {"TVToken", r.PathValue("token")},
                            {"PINURL", pinURL},
                            {"TVNonce", tvLoginNonce(tv, w, r)}};
  tv.core.render(w, r, 200, "public/tv", "PIN do monitor", data);
}

}  // namespace


// The trailing slashes matter: "/kds/abc" and "/api/kds/abc" match, "/kds" does not. The answer
// selects the link store, makes the PIN mandatory, keeps the CSRF check on in development and
// picks the login's landing page.
bool kitchenPath(std::string_view path) { return path.starts_with("/kds/") || path.starts_with("/api/kds/"); }

std::optional<store::Establishment> tvEstablishment(const tvContext& tv, httpd::ResponseWriter& w, httpd::Request& r,
                                                    bool page) {
  const std::string token = r.PathValue("token");
  // Writes the 404 and returns the empty result in one step, so a caller that gets nothing must
  // return without writing again.
  auto unavailable = [&]() -> std::optional<store::Establishment> {
    if (page) {
      tv.core.render(w, r, 404, "public/error", kMonitorUnavailable, nlohmann::json(kMonitorUnavailable));
    } else {
      jsonError(w, 404, kMonitorUnavailable);
    }
    return std::nullopt;
  };
  // A token of the wrong form gets the same 404 as an unknown one, without asking the store.
  if (!token::Valid(token)) return unavailable();
  try {
    // The two kinds of link are looked up separately, by path: a TV token used on a kitchen path
    // is searched among the kitchen tokens.
    if (kitchenPath(r.path)) return tv.kds.EstablishmentByKDSToken(token);
    return tv.tvLinks.EstablishmentByTVToken(token);
  } catch (const store::NotFound&) {
    return unavailable();
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// Callers test the outer optional for "logged in". An empty inner value is still a session, the
// room's, so flattening the two would lock out room logins.
std::optional<std::optional<std::int64_t>> tvIdentity(const tvContext& tv, const httpd::Request& r) {
  if (!tv.core.Config().Dev && !tv.core.secureRequest(r)) return std::nullopt;
  const std::optional<auth::Cookie> cookie = deviceCookie(tv, r);
  if (!cookie) return std::nullopt;
  try {
    // The lookup takes the link's token along with the cookie, because the browser sends the same
    // cookie to every link and a session counts only on its own.
    return tv.tvDevices.TVSession(cookie->Value, r.PathValue("token"), tv.core.Env().now());
  } catch (const std::exception&) {
    // A failed lookup counts as no session, so a store error leads to the PIN request and not to
    // an internal error.
    return std::nullopt;
  }
}

bool tvGate(const tvContext& tv, httpd::ResponseWriter& w, httpd::Request& r, const store::Establishment& e, bool page) {
  store::Settings st;
  try {
    st = tv.establishments.Settings(e.ID);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  const bool kitchen = kitchenPath(r.path);
  // The establishment's PIN setting frees TV paths only; a kitchen path goes on to the HTTPS and
  // session checks even when the setting is off.
  if (!st.TVRequirePIN && !kitchen) return true;
  // Comes before the session check because tvIdentity ignores the cookie over plain HTTP outside
  // development. On false the answer has been written.
  if (!tv.core.requireHTTPS(w, r)) return false;
  if (tvIdentity(tv, r)) return true;
  if (page && kitchen) {
    // An empty function means no module filled the extension point; the TV page then serves,
    // posting to the kitchen's login address.
    if (const auto& kitchenPIN = tv.core.Extension<tvKitchenPINPage>()) {
      kitchenPIN(w, r);
    } else {
      pinPage(tv, w, r, "/kds/" + r.PathValue("token") + "/pin");
    }
    return false;
  }
  if (page) {
    pinPage(tv, w, r, "/tv/" + r.PathValue("token") + "/pin");
    return false;
  }
  jsonError(w, 403, "Informe o PIN no monitor TV.");
  return false;
}

std::string tvLoginNonce(const tvContext& tv, httpd::ResponseWriter& w, const httpd::Request& r) {
  if (tv.core.Config().Dev) return "";
  const std::string name = nonceCookieName(tv);
  // Reusing a valid nonce keeps forms open in other tabs working; a fresh one each time would
  // overwrite the cookie they were rendered with.
  if (auto c = auth::ReadCookie(r, name); c && token::Valid(c->Value)) return c->Value;
  std::string nonce;
  try {
    nonce = token::New();
  } catch (const std::exception&) {
    // The page still renders, but with no valid nonce cookie validTVLoginNonce refuses the post,
    // so a failed draw never lets a login through.
    return "";
  }
  auth::Cookie c;
  c.Name = name;
  c.Value = nonce;
  c.Path = "/";
  c.Secure = true;
  c.HttpOnly = true;
  c.SameSite = auth::SameSite::Strict;
  c.MaxAge = kNonceMaxAge;
  auth::SetCookie(w, c);
  return nonce;
}

// Compares the form field with the cookie, with nothing stored on the server: another site can
// make a browser post the form but cannot read the cookie to fill the field. tvPIN limits and
// parses the body before calling this.
bool validTVLoginNonce(const tvContext& tv, httpd::Request& r) {
  if (tv.core.Config().Dev) return true;
  const std::optional<auth::Cookie> c = auth::ReadCookie(r, nonceCookieName(tv));
  if (!c || !token::Valid(c->Value)) return false;
  const httpd::Values& values = r.PostForm();
  if (!values.Has("tv_nonce")) return false;
  return auth::ConstantTimeEqual(values.Get("tv_nonce"), c->Value);
}

// Derived from the cookie on each call, so nothing is stored and the token changes with each
// login. It does not prove the session is still valid, which is why tvAction checks tvIdentity
// first.
std::string tvCSRF(const tvContext& tv, const httpd::Request& r) {
  if (!tv.core.Config().Dev && !tv.core.secureRequest(r)) return "";
  const std::optional<auth::Cookie> c = deviceCookie(tv, r);
  if (!c) return "";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), c->Value.data(), static_cast<int>(c->Value.size()),
            reinterpret_cast<const unsigned char*>(kCSRFLabel.data()), kCSRFLabel.size(), mac, &len)) {
    return "";
  }
  // SHA-256 gives 32 bytes, so the token is 64 hex characters.
  return codec::EncodeHex(mac, len);
}

bool validTVCSRF(const tvContext& tv, const httpd::Request& r) {
  if (tv.core.Config().Dev && !kitchenPath(r.path)) return true;
  const std::string want = tvCSRF(tv, r);
  // An empty token must be refused before comparing: a missing header would also read as empty and
  // the two would match.
  if (want.empty()) return false;
  const std::string_view got = r.header.Get("X-CSRF-Token");
  return got.size() == want.size() && auth::ConstantTimeEqual(got, want);
}

// Returns the raw cookie value without checking HTTPS or the stored session; use tvIdentity to
// decide whether the device is logged in.
std::optional<std::string> tvDeviceToken(const tvContext& tv, const httpd::Request& r) {
  const std::optional<auth::Cookie> c = deviceCookie(tv, r);
  if (!c) return std::nullopt;
  return c->Value;
}

// Affects the browser only: the stored session is not touched here.
void clearTVDevice(const tvContext& tv, httpd::ResponseWriter& w) {
  auth::Cookie c;
  c.Name = deviceCookieName(tv);
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = tv.core.Config().Dev ? tv.core.Config().CookieSecure : true;
  c.SameSite = auth::SameSite::Strict;
  c.MaxAge = -1;
  auth::SetCookie(w, c);
}

void tvPIN(const tvContext& tv, httpd::ResponseWriter& w, httpd::Request& r) {
  // The request layer may have read the form already under its own, larger
  // limit: the declared length (or, without one, the form read) counts too.
  bool readable = true;
  try {
    // The limit has to be set before ParseForm reads the body.
    r.body.Limit(kPINFormLimit);
    r.ParseForm();
  } catch (const std::exception&) {
    readable = false;
  }
  const std::int64_t declared = r.body.ContentLength();
  // A negative declared length means none was sent, and the size is then taken from the parsed
  // form encoded again. An unreadable form and an oversized one get the same 400.
  if (!readable || r.body.TooLarge() || declared > kPINFormLimit ||
      (declared < 0 && static_cast<std::int64_t>(r.PostForm().Encode().size()) > kPINFormLimit)) {
    return plainError(w, 400, "Formulário inválido.");
  }
  // Checked ahead of the rate limits, so posts without a valid nonce do not use up attempts.
  if (!validTVLoginNonce(tv, r)) return plainError(w, 403, "Reabra o monitor para informar o PIN.");
  const std::optional<store::Establishment> e = tvEstablishment(tv, w, r, false);
  if (!e) return;
  const std::string link = r.PathValue("token");
  pin::pinLimits& limits = tv.core.Service<pin::pinLimits>();
  // The address is asked first, and when it is refused the link's limiter is not consulted. The
  // "tv:" key is per link, so all devices logging in on one link share its attempts.
  if (!limits.ip.allow(tv.core.clientIP(r)) || !limits.accounts.allow("tv:" + link)) {
    return plainError(w, 429, "Muitas tentativas. Tente novamente mais tarde.");
  }
  store::Settings st;
  try {
    st = tv.establishments.Settings(e->ID);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  const std::string pin = r.FormValue("pin");
  if (!auth::ValidPIN(pin)) return plainError(w, 403, "PIN inválido.");

  std::optional<std::int64_t> waiter;
  // The room PIN is tried first. If a waiter has the same PIN, the session is the room's and
  // `waiter` stays empty.
  const bool room = !st.TVRoomPIN.empty() && auth::CheckPassword(st.TVRoomPIN, pin);
  if (!room) {
    std::vector<store::User> users;
    try {
      users = tv.staff.Users(e->ID);
    } catch (const std::exception& e) {
      throw InternalError(e);
    }
    int matches = 0;
    // Goes through all active waiters with a PIN instead of stopping at the first match, because
    // the count decides. `waiter` holds the last match and is used only when the count is exactly
    // 1.
    for (const store::User& u : users) {
      if (!u.Active || u.Role != store::RoleWaiter || !u.PINHash || u.PINHash->empty()) continue;
      if (!auth::CheckPassword(*u.PINHash, pin)) continue;
      ++matches;
      waiter = u.ID;
    }
    // A PIN two waiters share names nobody.
    if (matches != 1) return plainError(w, 403, "PIN inválido.");
  }

  std::string device;
  const store::Time expires = tv.core.Env().now() + kDeviceLifetime;
  try {
    device = token::New();
    // The session is stored before the cookie is set, so a failure here leaves the browser without
    // a cookie that names no session.
    tv.tvDevices.IssueTVSession(device, link, waiter, expires);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  auth::Cookie c;
  c.Name = deviceCookieName(tv);
  c.Value = device;
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = tv.core.Config().Dev ? tv.core.Config().CookieSecure : true;
  c.SameSite = auth::SameSite::Strict;
  c.MaxAge = kDeviceMaxAge;
  c.Expires = expires;
  auth::SetCookie(w, c);
  // The 303 makes the browser fetch the board with GET. tvPINRedirect compares this status and the
  // exact "/tv/" + link address to send board logins to their own page, so both must change
  // together.
  httpd::Redirect(w, r, (kitchenPath(r.path) ? "/kds/" : "/tv/") + link, 303);
}

void tvAction(const tvContext& tv, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Establishment> e = tvEstablishment(tv, w, r, false);
  if (!e) return;
  store::Settings st;
  try {
    st = tv.establishments.Settings(e->ID);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  // Switched-off actions and a missing session both leave `who` empty and get the same 403.
  const std::optional<std::optional<std::int64_t>> who = st.TVShowActions ? tvIdentity(tv, r) : std::nullopt;
  if (!who) return jsonError(w, 403, "Entre com um PIN para atender pelo monitor TV.");
  if (!validTVCSRF(tv, r)) return jsonError(w, 403, "Requisição inválida. Reabra o monitor TV.");
  const std::string action = r.PathValue("action");
  if (action != "acknowledge" && action != "complete") return httpd::NotFound(w, r);
  std::string actor = "TV";
  if (*who) {
    try {
      actor = tv.users.User(e->ID, **who).Name;
    } catch (const std::exception&) {
      // A session whose waiter can no longer be read is answered 403 by tvActionErrorRules instead
      // of acting under a generic name.
      throw TVSessionGone();
    }
  }
  const bool complete = action == "complete";
  const std::int64_t id = pathID(r);  // a path id that is not a number is 0: no call
  try {
    tv.tvDevices.TVTransition(e->ID, id, *who, actor, complete, tv.core.Env().now());
  } catch (const store::Conflict&) {
    // Has to be caught ahead of the general handler, which would turn the 409 for an already
    // updated call into an internal error.
    throw;  // tvActionErrorRules
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  store::CallView view;
  try {
    // Read again after the transition, so followers and the response both see the call's new
    // state.
    view = tv.calls.Call(e->ID, id);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  tv.callService.Notify(view, complete ? corvanel::calls::Change::Completed : corvanel::calls::Change::Acknowledged);
  jsonResponse(w, 200, calls::tvCall(view));
}

ErrorTable::Rules tvActionErrorRules() {
  return {
      ErrorTable::On<store::Conflict>([](httpd::ResponseWriter& w, httpd::Request&, const store::Conflict&) {
        jsonError(w, 409, "Chamado já atualizado.");
      }),
      ErrorTable::On<TVSessionGone>([](httpd::ResponseWriter& w, httpd::Request&, const TVSessionGone&) {
        jsonError(w, 403, "Sessão indisponível.");
      }),
  };
}

// All calls in a run are measured against the one `now` passed in. Store failures are caught: a
// failed list ends the run, a failed establishment or call is skipped.
void passiveTV(const tvContext& tv, store::Time now) {
  std::vector<std::int64_t> establishments;
  try {
    establishments = tv.tvDevices.PassiveEstablishments();
  } catch (const std::exception& err) {
    tv.core.logAt(logging::Level::Error, "Falha no modo passivo da TV", {{"error", err.what()}});
    return;
  }
  corvanel::calls::Service& svc = tv.callService;
  store::TVDeviceStore& devices = tv.tvDevices;
  const std::string actor(store::PassiveTVActor);
  for (const std::int64_t est : establishments) {
    store::Settings st;
    std::vector<store::CallView> open;
    try {
      st = tv.establishments.Settings(est);
      open = svc.Open(est, std::nullopt);
    } catch (const std::exception&) {
      // One establishment's failure must not hold up the others.
      continue;
    }
    // Moves the call one step and tells its followers; false when the step
    // failed (a failed view read only skips the notice).
    auto step = [&](const store::CallView& c, bool complete) {
      try {
        // No waiter is passed; the passive actor's name marks the call, and the loop below relies
        // on it to recognise its own acknowledgements on later runs.
        devices.TVTransition(est, c.ID, std::nullopt, actor, complete, now);
      } catch (const std::exception&) {
        return false;
      }
      try {
        svc.Notify(tv.calls.Call(est, c.ID),
                   complete ? corvanel::calls::Change::Completed : corvanel::calls::Change::Acknowledged);
      } catch (const std::exception&) {
      }
      return true;
    };
    for (const store::CallView& c : open) {
      // What a person or an interactive TV took is never moved on.
      if (c.Status == store::CallAcknowledged && c.AcknowledgedByName != actor) continue;
      const auto age = now - c.CreatedAt;
      const bool critical = age >= std::chrono::minutes(st.CriticalMinutes);
      // With limits of 5 and 10 minutes, a pending call aged 6 is late and gets acknowledged; aged
      // 12 it is critical and gets completed. One already acknowledged by the passive actor waits
      // until it is critical.
      const bool late = c.Status == store::CallPending && age >= std::chrono::minutes(st.LateMinutes);
      if (!critical && !late) continue;
      // A pending call that is already critical takes both steps in one run, acknowledged here and
      // completed below. If the first step fails, the second is not tried.
      if (critical && c.Status == store::CallPending && !step(c, false)) continue;
      step(c, critical);
    }
  }
}

// ---- The gate as the other modules call it ----

tvContext makeTVContext(Core& core, corvanel::calls::Service& callService, const store::Areas& stores) {
  // Returned by value, while TVGate keeps only a reference, so the caller must store the context
  // somewhere that outlives the gate.
  return tvContext{
      .core = core,
      .callService = callService,
      .establishments = stores.establishments,
      .sectors = stores.sectors,
      .tvOpened = stores.tvOpened,
      .tvLinks = stores.tvLinks,
      .kds = stores.kds,
      .tvDevices = stores.tvDevices,
      .staff = stores.staff,
      .users = stores.users,
      .calls = stores.calls,
      .work = stores.work,
  };
}

// This and the members below only forward to the functions above, so other modules can use the
// gate while tvContext stays a forward declaration in tv.h.
std::optional<store::Establishment> TVGate::Establishment(httpd::ResponseWriter& w, httpd::Request& r,
                                                          bool page) const {
  return tvEstablishment(c_, w, r, page);
}
bool TVGate::Gate(httpd::ResponseWriter& w, httpd::Request& r, const store::Establishment& e, bool page) const {
  return tvGate(c_, w, r, e, page);
}
std::optional<std::optional<std::int64_t>> TVGate::Identity(const httpd::Request& r) const { return tvIdentity(c_, r); }
std::string TVGate::LoginNonce(httpd::ResponseWriter& w, const httpd::Request& r) const {
  return tvLoginNonce(c_, w, r);
}
std::string TVGate::CSRF(const httpd::Request& r) const { return tvCSRF(c_, r); }
bool TVGate::ValidCSRF(const httpd::Request& r) const { return validTVCSRF(c_, r); }
std::optional<std::string> TVGate::DeviceToken(const httpd::Request& r) const { return tvDeviceToken(c_, r); }
void TVGate::ClearDevice(httpd::ResponseWriter& w) const { clearTVDevice(c_, w); }
void TVGate::PIN(httpd::ResponseWriter& w, httpd::Request& r) const { tvPIN(c_, w, r); }

}  // namespace corvanel::web::tv
