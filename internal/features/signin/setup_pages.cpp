// First-run setup pages: the two-step page at /setup, its form, the launch
// path of the server PC and the redirects of the root and login pages while
// no user exists.

#include "features/signin/setup_pages.h"


#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "codec/hex.h"
#include "env/env.h"
#include "mail/address.h"
#include "netutil/hostport.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "netutil/url.h"
#include "setup/setup.h"
#include "store/areas.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/request_facts.h"
#include "web/views/renderer.h"
#include "features/signin/login.h"
#include "features/signin/signin_internal.h"
#include "features/network/server_address.h"
#include "features/shared/tables.h"

namespace corvanel::web::signin {
namespace {

using nlohmann::json;

constexpr const char* kRemoteSetup = "A configuração inicial deve ser concluída no computador servidor.";
// The limit counts bytes, not characters: in UTF-8 "ç" takes two, so 36 of them already fill the
// 72 that bcrypt reads.
constexpr const char* kSetupFailed =
    "Não foi possível concluir a configuração. Confira os dados e use uma senha de 8 a 72 bytes.";
// Where a new administrator who asked for the guide lands.
constexpr const char* kFirstSteps = "/admin/primeiros-passos?etapa=mesas";

bool BareAddress(std::string_view email) {
  try {
    return mail::ParseAddress(email).Address == email;
  } catch (const std::exception&) {
    return false;
  }
}

std::string CookieName(const setupContext& c) { return "corvanel_setup" + c.core.cookieSuffix(); }

// Whether users exist; a store that cannot tell is logged and answered 500.
std::optional<bool> Users(const setupContext& c, httpd::ResponseWriter&, httpd::Request& r) {
  try {
    return setup::HasUsers(c.setup);
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha na persistência",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
  }
}

// The account step again after a failed post, with the message.
void Refuse(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message) {
  json data{{"Error", message}, {"Form", safeForm(r)}, {"Network", setupNetwork(network::networkState(c.core))}};
  // The page needs the nonce again for the next post. The cookie is not renewed here, so its ten
  // minutes still run from the last GET of the page.
  if (!c.core.Config().Dev) data["SetupNonce"] = c.token;
  c.core.render(w, r, 400, "setup", "Configuração inicial", data);
}

// Any failure of the setup itself once the form passed its checks (a check
// of setup::Create, the database); the text is the cause's.
struct setupFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The answers of the setup form's post: a password the policy refuses
// brings the form back with the policy's message; a failed setup is logged
// and brings the form back with a message of its own; a setup finished
// meanwhile is 404; the rest as the store's.
ErrorTable::Rules setupCreateErrorRules(const setupContext& c) {
  // The rules keep a reference to c, so the context must outlive the error table;
  // registerSetupPages gives it to the registrar.
  return {
      ErrorTable::On<auth::PasswordRefused>([&c](httpd::ResponseWriter& w, httpd::Request& r,
                                                 const auth::PasswordRefused& e) { Refuse(c, w, r, e.what()); }),
      ErrorTable::On<setupFailed>([&c](httpd::ResponseWriter& w, httpd::Request& r, const setupFailed& e) {
        c.core.logAt(logging::Level::Warn, "Falha na configuração inicial",
                     {{"error", e.what()}, {"ip", c.core.clientIP(r)}});
        Refuse(c, w, r, kSetupFailed);
      }),
      ErrorTable::On<setup::AlreadyDone>([](httpd::ResponseWriter& w, httpd::Request& r, const setup::AlreadyDone&) {
        httpd::NotFound(w, r);
      }),
  };
}

}  // namespace

// False means the 404 has been written and the caller must return. The origin is checked before
// the store, so a request from another computer costs no query and gets the same 404 with or
// without users.
bool setupAvailable(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Development mode too: a fresh installation must not be claimed from the
  // network.
  if (!localSetupRequest(r)) {
    httpd::NotFound(w, r);
    return false;
  }
  auto users = Users(c, w, r);
  if (!users) return false;
  if (*users) {
    httpd::NotFound(w, r);
    return false;
  }
  return true;
}

bool firstRunSetup::redirectSetup(httpd::ResponseWriter& w, httpd::Request& r) const {
  return signin::redirectSetup(c_, w, r);
}

// True means the response has been written; false that users exist and the caller goes on. Without
// users, a local request is sent to /setup and any other gets 503 with kRemoteSetup.
bool redirectSetup(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  auto users = Users(c, w, r);
  if (!users) return true;
  if (*users) return false;
  if (localSetupRequest(r)) {
    // A relative "/setup" would keep a plain HTTP browser on HTTP, so with TLS on loopback it gets
    // the full HTTPS address instead.
    if (c.loopbackTLS && !c.core.secureRequest(r)) {
      httpd::Redirect(w, r, localPanelURL(c, "/setup"), 303);
    } else {
      httpd::Redirect(w, r, "/setup", 303);
    }
    return true;
  }
  httpd::Error(w, kRemoteSetup, 503);
  return true;
}

// Hands the same token out twice: in the cookie and, through the return value, in the form.
// validSetupNonce wants both back, and another site can neither read the form nor have the Strict
// cookie sent along.
std::string setupNonce(const setupContext& ctx, httpd::ResponseWriter& w, httpd::Request& r) {
  auth::Cookie c;
  c.Name = CookieName(ctx);
  c.Value = ctx.token;
  c.Path = "/setup";
  c.HttpOnly = true;
  c.SameSite = auth::SameSite::Strict;
  c.MaxAge = 600;
  // Follows the request: a Secure cookie set over plain HTTP would be refused by the browser and
  // the post would then fail.
  c.Secure = ctx.core.secureRequest(r);
  auth::SetCookie(w, c);
  return ctx.token;
}

bool validSetupNonce(const setupContext& c, httpd::Request& r) {
  if (c.core.Config().Dev) return true;
  auto cookie = auth::ReadCookie(r, CookieName(c));
  if (!cookie || !auth::ConstantTimeEqual(cookie->Value, c.token)) return false;
  // Reads the posted body, so the form must be parsed before; setupCreate does that under its size
  // limit first.
  return auth::ConstantTimeEqual(r.PostFormValue("setup_nonce"), c.token);
}

std::string firstRunSetup::localPanelURL(std::string_view path) const { return signin::localPanelURL(c_, path); }

std::string localPanelURL(const Core& core, std::string_view path) {
  return core.Service<firstRunSetup>().localPanelURL(path);
}

std::string localPanelURL(const setupContext& c, std::string_view path) {
  if (c.loopbackTLS) {
    try {
      netutil::HostPort hp = netutil::SplitHostPort(c.localTLSAddr);
      auto ip = netutil::IP::Parse(hp.host);
      if (hp.host.empty() || (ip && ip->IsUnspecified()) || hp.host == "127.0.0.1") {
        return "https://127.0.0.1:" + hp.port + std::string(path);
      }
      // The split host has no brackets, and a URL needs them to tell the address from the port.
      if (hp.host == "::1") return "https://[::1]:" + hp.port + std::string(path);
    } catch (const std::exception&) {
      // Not host:port: the staff URL below.
    }
  }
  return c.core.secureURL(path);
}

json setupNetwork(const network::serverNetworkState& n) {
  // Trailing slashes go before "/healthz" is added, so the path never starts with two; an empty
  // PublicURL stays empty and gives no HealthURL.
  std::string health = n.PublicURL;
  while (!health.empty() && health.back() == '/') health.pop_back();
  return json{{"PublicURL", n.PublicURL},
              {"StaffURL", n.StaffURL},
              {"Automatic", n.Automatic},
              {"LocalOnly", n.LocalOnly},
              {"LANReady", n.LANReady},
              {"LANIP", n.LANIP},
              {"Reachable", !n.PublicURL.empty() && !n.LocalOnly},
              {"HealthURL", health.empty() ? std::string() : health + "/healthz"}};
}

void setupPage(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!setupAvailable(c, w, r)) return;
  // Any "etapa" but "conta", and a missing one, opens the network step.
  json data{{"NetworkStep", r.Query().Get("etapa") != "conta"},
            {"Network", setupNetwork(network::networkState(c.core))}};
  // Sets the cookie, so it must come before render writes the response. Development mode skips it,
  // as validSetupNonce does.
  if (!c.core.Config().Dev) data["SetupNonce"] = setupNonce(c, w, r);
  c.core.render(w, r, 200, "setup", "Configuração inicial", data);
}

void setupCreate(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!setupAvailable(c, w, r)) return;
  if (!parseLimitedForm(r, kSmallForm)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  if (!validSetupNonce(c, r)) {
    httpd::Error(w, "Configuração inválida. Reabra esta página no computador servidor.", 403);
    return;
  }
  const httpd::Values& f = r.PostForm();
  const std::string password(f.Get("password"));
  const std::string email(netutil::TrimSpace(f.Get("email")));
  if (password != f.Get("confirmation")) return Refuse(c, w, r, "As senhas não conferem.");
  if (netutil::TrimSpace(f.Get("establishment")).empty()) return Refuse(c, w, r, "Informe o nome do estabelecimento.");
  if (!shared::matches(shared::slugPattern(), f.Get("slug"))) return Refuse(c, w, r, "Identificador inválido.");
  if (netutil::TrimSpace(f.Get("name")).empty()) return Refuse(c, w, r, "Informe o nome do administrador.");
  if (!BareAddress(email)) return Refuse(c, w, r, "Informe um e-mail válido.");
  // Stands outside the try below; inside it a refused password would become setupFailed and lose
  // the policy's message.
  auth::ValidatePassword(email, password);  // auth::PasswordRefused: setupCreateErrorRules

  store::User admin;
  try {
    admin = setup::Create(c.setup, c.auth, true,
                          setup::Input{std::string(f.Get("establishment")), std::string(f.Get("slug")),
                                       std::string(f.Get("name")), std::string(f.Get("email")), password});
  } catch (const setup::AlreadyDone&) {
    // Must precede the general catch, which would turn it into setupFailed and a 400 with the
    // form.
    throw;  // someone finished setup meanwhile: the table's 404
  } catch (const std::exception& e) {
    throw setupFailed(e.what());
  }
  c.core.audit(loginAuditRequest(r, admin), "setup.complete", "", "");

  const bool guide = f.Get("guia") == "1";
  if (c.core.Config().Dev) {
    std::string token;
    store::Session session;
    try {
      std::tie(token, session) = c.auth.Create(admin);
    } catch (const std::exception& e) {
      throw InternalError(e, "Falha ao criar sessão",
                          {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", admin.ID}});
    }
    auth::Cookie cookie =
        auth::NewSessionCookie(r, token, session.ExpiresAt, c.auth.Now(), c.core.Config().CookieSecure);
    // 604800 seconds are 7 × 86400, one week; this replaces whatever Max-Age NewSessionCookie set.
    cookie.MaxAge = 604800;
    auth::SetCookie(w, cookie);
    httpd::Redirect(w, r, guide ? kFirstSteps : "/admin", 303);
    return;
  }

  // Expires the cookie of setupNonce; name and path must be the same as there, or the browser
  // keeps the old one.
  auth::Cookie gone;
  gone.Name = CookieName(c);
  gone.Path = "/setup";
  gone.HttpOnly = true;
  gone.SameSite = auth::SameSite::Strict;
  gone.Secure = c.core.secureRequest(r);
  gone.MaxAge = -1;
  auth::SetCookie(w, gone);
  std::string target = "/login";
  // The guide's path has a query of its own; escaped, "?etapa=mesas" becomes "%3Fetapa%3Dmesas"
  // and stays inside `next`.
  if (guide) target += "?next=" + httpd::QueryEscape(kFirstSteps);
  httpd::Redirect(w, r, localPanelURL(c, target), 303);
}

void localLaunch(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!localSetupRequest(r)) {
    httpd::NotFound(w, r);
    return;
  }
  // The redirect depends on whether users exist, so a cached answer could send the browser to
  // /setup after setup is done.
  w.Headers().Set("Cache-Control", "no-store");
  if (redirectSetup(c, w, r)) return;
  httpd::Redirect(w, r, localPanelURL(c, "/"), 303);
}

namespace {

// `bytes` random bytes of `random` as lower-case hexadecimal.
std::string RandomHex(const env::RandomSource& random, std::size_t bytes) {
  // Each byte becomes two digits: the 32 bytes asked for below give a token of 64 characters.
  std::vector<std::uint8_t> b(bytes);
  try {
    random(b);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "random");
  }
  return codec::EncodeHex(b.data(), b.size());
}

}  // namespace

const std::string& firstRunSetup::token() const { return c_.token; }

const std::string& setupToken(Core& core) { return core.Service<firstRunSetup>().token(); }

void registerSetupPages(Registrar& r) {
  r.Needs<signInLimits>("sign-in limiters");
  Core& s = r.Core();
  // The token is drawn once at registration, so the pages handed out share it, and after a restart
  // a page opened earlier fails the nonce check outside development mode.
  const setupContext& c = r.Own(std::make_unique<setupContext>(setupContext{
      .core = s,
      .auth = r.Accounts(),
      .setup = r.Stores().setup,
      .token = RandomHex(r.Env().random, 32),
      .loopbackTLS = r.StaffListener().loopback,
      .localTLSAddr = r.StaffListener().addr,
  }));
  r.Provide(r.Own(std::make_unique<firstRunSetup>(c)));
  signInLimits& limits = s.Service<signInLimits>();
  r.Route("GET", "/setup", AccessPublic, handlerOf(c, setupPage, r.Core().StoreErrors()));
  // The form shares loginIP with the login, so attempts on both count against one budget per
  // address.
  r.Route("POST", "/setup", AccessPublic, handlerOf(c, setupCreate, r.Errors(setupCreateErrorRules(c))))
      .policy.wrap.push_back([&limits](httpd::Handler next) { return limits.loginIP.wrap(std::move(next)); });
  r.Route("GET", "/abrir-corvanel", AccessPublic, handlerOf(c, localLaunch, r.Core().StoreErrors()));
  // First-run setup answers only this computer's own browser.
  r.Path({.prefix = "/setup", .exact = true, .localOnly = true});
  r.Page("setup");
}

}  // namespace corvanel::web::signin
