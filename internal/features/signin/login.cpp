// Staff login with a password, logout and the dashboard.

#include "features/signin/login.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "mail/mail_sender.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/request_facts.h"
#include "web/streams.h"
#include "store/orders.h"
#include "features/firststeps/first_steps.h"
#include "web/forms.h"
#include "web/views/renderer.h"
#include "web/render.h"
#include "web/responses.h"
#include "features/signin/setup_pages.h"
#include "features/signin/signin_internal.h"
#include "features/shared/tables.h"
#include "features/signin/totp_login.h"
#include "features/signin/twostep.h"
#include "features/shared/tv_link_age.h"
#include "web/views/format.h"

namespace corvanel::web::signin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Maps the "ok" code of the login URL to a fixed sentence. An unknown or missing code gives an
// empty notice, so text from the URL is not shown.
std::string LoginNotice(std::string_view ok) {
  if (ok == "senha") return "Senha atualizada. Entre com a nova senha.";
  if (ok == "2fa-expirada") return "A verificação em duas etapas expirou. Entre de novo.";
  if (ok == "2fa-tentativas") return "Muitas tentativas na verificação em duas etapas. Entre de novo.";
  return {};
}

// The session cookie `name` expired at once.
auth::Cookie ExpiredSession(std::string name, bool secure) {
  auth::Cookie c;
  c.Name = std::move(name);
  // A browser drops a cookie only when the replacement has the same name and path.
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = secure;
  c.SameSite = auth::SameSite::Lax;
  c.MaxAge = -1;  // "Max-Age=0"
  c.Expires = std::chrono::system_clock::time_point(1s);
  return c;
}

// Whether mail can be sent, so that the login page links the password reset.
bool mailEnabled(const loginContext& c) { return c.mailSender && c.mailSender->Enabled(); }

}  // namespace

bool sessionCookieSecure(const Core& core) { return !core.Config().Dev || core.Config().CookieSecure; }

void loginForm(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // A true result means the redirect or error has already been written, so nothing more may go to
  // w.
  if (c.core.Service<firstRunSetup>().redirectSetup(w, r)) return;
  const httpd::Values& q = r.Query();
  json data{{"Slug", std::string(q.Get("slug"))},
            {"Next", auth::SafeNext(q.Get("next"))},
            {"Notice", LoginNotice(q.Get("ok"))}};
  // The slug goes into a path, so it must match the pattern first: "bar-azul" gives
  // "/login/pin/bar-azul", while "Bar/1" leaves PinURL out of the data.
  if (shared::matches(shared::slugPattern(), q.Get("slug"))) data["PinURL"] = "/login/pin/" + std::string(q.Get("slug"));
  data["SMTPEnabled"] = mailEnabled(c);
  c.core.render(w, r, 200, "login", "Entrar", data);
}

void login(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!parseLimitedForm(r, kSmallForm)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  const std::string next = auth::SafeNext(r.FormValue("next"));
  const std::string email = LowerASCII(netutil::TrimSpace(r.FormValue("email")));
  const std::string password = r.FormValue("password");
  const std::string accountKey = "acct:" + email;

  // The limit is asked before the password is checked. Once the account's attempts are used up,
  // the right password fails as well until the limiter admits the key again.
  if (c.limits.accounts.allow(accountKey)) {
    if (auto user = c.auth.Authenticate(email, password)) {
      c.limits.accounts.reset(accountKey);
      // The route wrapper counted this request before the handler ran. Giving it back keeps right
      // passwords from using up the address's budget, which people behind one address share.
      c.limits.loginIP.refund(c.limits.loginIP.ip(r));
      passwordLogin(c, w, r, *user, next);
      return;
    }
  } else {
    // Spends the time of a password check on a blocked account too; otherwise the quicker answer
    // would tell it apart from a wrong password.
    c.auth.Dummy(password);
  }
  // A wrong password and a blocked account both end here with the same audit entry and page.
  // Refusals by address never arrive; loginIP.rejected audits those.
  c.core.audit(loginAuditRequest(r, c.loginSubject(email)), "login_failed", "", "");
  c.core.render(w, r, 200, "login", "Entrar",
                json{{"Next", next}, {"Error", "E-mail ou senha inválidos."}, {"SMTPEnabled", mailEnabled(c)}});
}

void passwordSignIn::passwordLogin(httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                                   std::string_view next) const {
  // The signin:: prefix picks the free function; without it the name would resolve to this member,
  // which does not take c_.
  signin::passwordLogin(c_, w, r, user, next);
}

void passwordLogin(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                   std::string_view next) {
  // Two-step verification registers after the login.
  const twoStep& steps = c.core.Service<twoStep>();
  // Read before any session exists and without a catch, so a failing lookup ends the login instead
  // of skipping the second step.
  std::optional<store::TOTP> enrolment = steps.loadTOTP(user);
  if (!enrolment) {
    startSession(c, w, r, user, next, "");
    return;
  }
  // Enrolled: no session yet, but a login challenge for the second step.
  std::string token;
  try {
    token = auth::RandomToken();
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha ao gerar o desafio de login",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", user.ID}});
  }
  const totpState& totp = steps.state();
  // One reading of the clock serves both instants, so the stored challenge lasts exactly
  // kChallengeSeconds.
  const store::Time now = totp.now();
  // The store gets only the hash and the browser the token itself, so a stored row cannot be
  // replayed as a cookie. `next` is kept with the challenge for use after the second step. Storing
  // comes first: if it throws, no cookie is set.
  totp.store->CreateLoginChallenge(auth::TokenHash(token), user.ID, next, now,
                                   now + std::chrono::seconds(kChallengeSeconds));
  setChallengeCookie(c.core, w, token, kChallengeSeconds);
  httpd::Redirect(w, r, "/login/2fa", 303);
}

void passwordSignIn::startSession(httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                                  std::string_view next, std::string_view detail) const {
  signin::startSession(c_, w, r, user, next, detail);
}

void startSession(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                  std::string_view next, std::string_view detail) {
  std::string token;
  store::Session session;
  try {
    std::tie(token, session) = c.auth.Create(user);
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha ao criar sessão",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", user.ID}});
  }
  auth::SetCookie(w, auth::NewSessionCookie(r, token, session.ExpiresAt, c.auth.Now(), sessionCookieSecure(c.core)));
  // The session is new, so the request does not carry it yet; loginAuditRequest is given the user
  // instead.
  c.core.audit(loginAuditRequest(r, user), "login", "", detail);

  std::string landing(next);
  // An administrator without `next` lands on /admin, a waiter with `next` "/painel/x" keeps it,
  // and a courier loses even a given `next`.
  if (landing.empty() || user.Role == store::RoleCourier) {
    if (user.Role == store::RoleCourier) {
      landing = "/painel/pedidos-web/entregas";
    } else if (user.Role == store::RoleAdmin || user.Role == store::RoleManager) {
      landing = "/admin";
    } else {
      landing = "/painel";
    }
  }
  // An administrator or manager whom the policy requires to enrol goes to
  // the account page, where enrolment happens.
  if (totpEligible(&user)) {
    // The session and cookie already exist here, so a failed policy lookup is only logged and the
    // landing chosen above stands.
    try {
      const store::TOTPStatus status = c.core.Service<twoStep>().totpStatus(user);
      if (status.Required && !status.Enrolled) landing = "/admin/minha-senha";
    } catch (const std::exception& e) {
      c.core.logAt(logging::Level::Error, "Falha ao consultar a política de duas etapas",
                   {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", user.ID}});
    }
  }
  httpd::Redirect(w, r, landing, 303);
}

void logout(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  c.core.audit(r, "logout", "", "");
  const store::Session* session = auth::Session(r);
  const store::User* user = auth::User(r);
  if (session) {
    bool ended = false;  // what fails after the commit is no failure to end the session
    // The session's open event streams end.
    try {
      signinEndSession(c, *session, user, [&ended] { ended = true; });
    } catch (const std::exception& e) {
      // Before the callback has run, an error means the session may still be alive and becomes the
      // logout failure; after it, the error is passed on unchanged.
      if (ended) throw;
      throw InternalError(e, "Falha ao encerrar sessão",
                          {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
    }
  }
  const bool secure = sessionCookieSecure(c.core);
  // Reached only when no exception left the block above, so a person whose session could not be
  // ended keeps the cookie and can log out again.
  for (const char* base : {"corvanel_session", "zev_session"}) {
    auth::SetCookie(w, ExpiredSession(base + c.core.cookieSuffix(), secure));
  }
  const std::string pin = auth::PinLoginPath(r);
  // A PIN path alone is not enough: only a waiter goes back to it, and a manager on the same
  // device gets /login.
  if (!pin.empty() && user && user->Role == store::RoleWaiter) {
    httpd::Redirect(w, r, pin, 303);
    return;
  }
  httpd::Redirect(w, r, "/login", 303);
}

void dashboard(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  store::Establishment est;
  try {
    est = c.est.Establishment(user->EstablishmentID);
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha na persistência",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
  }
  store::Settings settings = c.est.Settings(est.ID);
  firststeps::firstSteps steps = c.core.Service<firststeps::onboardingGuide>().firstStepsOf(est.ID);
  std::size_t openOrders = 0;
  openOrders = c.orders.SnapshotOrders(est.ID, store::OrderFilter{}).first.size();
  // The other modules' cards (today's calls, the backup).
  json cards = json::object();
  // Cards are keyed by name, so of two cards with one key the later one stays.
  for (const dashboardCard& card : c.core.Extensions<dashboardCards>()) cards[card.key] = card.data(r, *user, est.ID);
  const bool ordersEnabled = settings.OrdersEnabled || settings.StaffOrdersEnabled;
  json props{{"ordersEnabled", ordersEnabled},
             {"ordersEndpoint", "/api/orders"},
             {"ordersRequireConfirmation", settings.OrdersRequireConfirmation},
             {"kdsLateMinutes", settings.KDSLateMinutes},
             {"kdsCriticalMinutes", settings.KDSCriticalMinutes},
             {"endpoint", "/api/calls"},
             {"compact", true},
             {"lateMinutes", settings.LateMinutes},
             {"criticalMinutes", settings.CriticalMinutes},
             {"soundRepeatSeconds", settings.TVSoundRepeatSeconds},
             {"sound", json{{"panelSound", settings.PanelSound}}}};
  // AllDone needs all four steps: with tables, menu and TV done but no call yet it stays false.
  // Guide is true for administrators only, so a manager gets the same counts without it.
  json data{{"OpenOrders", openOrders},
            {"OrdersEnabled", ordersEnabled},
            {"FirstSteps", json{{"Tables", steps.Tables},
                                {"ActiveTables", steps.ActiveTables},
                                {"Items", steps.Items},
                                {"AvailableItems", steps.AvailableItems},
                                {"TablesDone", steps.TablesDone},
                                {"MenuDone", steps.MenuDone},
                                {"TVDone", steps.TVDone},
                                {"CallDone", steps.CallDone},
                                {"AllDone", steps.TablesDone && steps.MenuDone && steps.TVDone && steps.CallDone},
                                {"Guide", user->Role == store::RoleAdmin}}},
            {"TVTokenOld", shared::tvTokenOld(est, c.auth.Now())},
            {"Flash", flash(r)},
            {"Establishment", establishmentData(est)},
            {"Props", props},
            {"PropsJSON", views::VueProps(props)}};
  // Merged last, so a card whose key equals a member above, such as "Props", would replace it.
  data.update(cards);
  c.core.render(w, r, 200, "admin/dashboard", "Início", data);
}

signInLimits::signInLimits(bool dev)
    : accounts(5, std::chrono::minutes(15)), loginIP(dev ? 10 : 300, std::chrono::minutes(5)) {}

signInLimits& signInLimitsOf(Core& core) { return core.Service<signInLimits>(); }

// The site's root: first-run setup without users, else the signed-in
// person's start page, or the login.
static void home(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (c.core.Service<firstRunSetup>().redirectSetup(w, r)) return;  // no user yet: first-run setup
  const store::User* u = auth::User(r);
  std::string target = "/painel";
  if (!u) {
    target = "/login";
  } else if (u->Role == store::RoleCourier) {
    target = "/painel/pedidos-web/entregas";
  } else if (u->Role == store::RoleAdmin || u->Role == store::RoleManager) {
    target = "/admin";
  }
  httpd::Redirect(w, r, target, 303);
}

void registerLogin(Registrar& r) {
  r.Declare<dashboardCards>("start page's cards");
  r.MenuEntry({.Label = "Início",
               .Path = "/admin",
               .Icon = "home",
               .Hint = "Veja um resumo da loja e retome a configuração",
               .Order = 20,
               .Roles = views::MenuRoles::Managers});
  // passwordLogin and startSession look twoStep up while serving a request, since it registers
  // after this module and cannot be fetched here.
  r.Needs<twoStep>("two-step verification");
  r.Needs<firstRunSetup>("first-run setup");
  // The handlers and lambdas below keep references to the limits and the context, so both belong
  // to the registrar and not to this function's stack.
  signInLimits& limits = r.Own(std::make_unique<signInLimits>(r.Config().Dev));
  r.Provide(limits);
  r.Limiter(limits.accounts);
  r.Limiter(limits.loginIP);
  Core& s = r.Core();
  const loginContext& c = r.Own(std::make_unique<loginContext>(loginContext{
      .core = s,
      .auth = r.Accounts(),
      .est = r.Stores().establishments,
      .orders = r.Stores().orders,
      .limits = limits,
      .loginSubject = [&accounts = r.Accounts()](std::string_view email) { return loginSubject(accounts, email); },
      .mailSender = r.Mail(),
      .work = r.Stores().work,
  }));
  r.Provide(r.Own(std::make_unique<passwordSignIn>(c)));
  // When the address limit refuses a request, the login handler never runs, so this writes the
  // audit entry. The setup form shares the limiter, so its refused posts are recorded as
  // "login_failed" too.
  limits.loginIP.rejected = [&core = c.core](httpd::Request& req) {
    core.audit(req, "login_failed", "", "Limite de tentativas por IP.");
  };
  r.Entry("GET /{$}", handlerOf(c, home, r.Core().StoreErrors()));
  r.Route("GET", "/login", AccessPublic, handlerOf(c, loginForm, r.Core().StoreErrors()));
  // Only the POST is wrapped: opening the form with GET costs no attempt.
  r.Route("POST", "/login", AccessPublic, handlerOf(c, login, r.Core().StoreErrors()))
      .policy.wrap.push_back([&limits](httpd::Handler next) { return limits.loginIP.wrap(std::move(next)); });
  r.Route("POST", "/logout", AccessUser, handlerOf(c, logout, r.Core().StoreErrors())).policy.courier = true;
  r.Route("GET", "/admin", AccessManager, handlerOf(c, dashboard, r.Core().StoreErrors()));
  // The staff's own pages: over HTTPS only.
  for (const char* prefix : {"/admin", "/painel", "/login"}) r.Path({.prefix = prefix, .httpsOnly = true});
  r.Path({.prefix = "/logout", .exact = true, .httpsOnly = true});
  r.Page("login");
  r.Page("admin/dashboard");
}

}  // namespace corvanel::web::signin
