// Invitations and password resets: the public request page with its
// background mailer, the link page that sets the password, and the
// administrator's invitation actions on the staff page.

#include "features/invitations/invitations.h"

#include <chrono>
#include <charconv>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "auth/middleware.h"
#include "mail/account.h"
#include "mail/mail_sender.h"
#include "netutil/text.h"
#include "store/account_links.h"
#include "features/shared/admin_shared.h"
#include "store/areas.h"
#include "web/core.h"
#include "web/forms.h"
#include "features/signin/login.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "sched/scheduler.h"
#include "features/staff/staff_admin.h"
#include "web/views/renderer.h"

namespace corvanel::web::invitations {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kInviteLifetime = std::chrono::hours(7 * 24);
constexpr auto kResetLifetime = std::chrono::hours(1);
constexpr std::size_t kTokenLength = 43;

constexpr const char* kTooMany = "Muitas tentativas. Tente novamente mais tarde.";
constexpr const char* kBadLink = "Link inválido ou expirado.";

// A link that no longer opens anything (unknown, used, expired), at its
// lookup or at its acceptance: plain text 400 kBadLink.
class invitationLinkBad : public std::runtime_error {
 public:
  invitationLinkBad() : std::runtime_error(kBadLink) {}
};

// An invitation the store refused (an e-mail taken, a sector not of the
// establishment): said on the team page.
class invitationRefused : public std::runtime_error {
 public:
  invitationRefused() : std::runtime_error("Não foi possível convidar. Confira o e-mail e o setor.") {}
};

constexpr const char* kInviteSubject = "Convite para a equipe Corvanel";
constexpr const char* kInviteMessage =
    "Você recebeu um convite para participar da equipe. Defina sua senha para começar. O link vale por 7 dias.";
constexpr const char* kResetSubject = "Redefinição de senha Corvanel";
constexpr const char* kResetMessage =
    "Recebemos um pedido para redefinir sua senha. O link vale por 1 hora. Se não foi você, ignore esta mensagem.";

}  // namespace

// What the invitation and password-reset handlers and the reset worker use.
struct invitationsContext {
  Core& core;
  auth::Service& auth;
  store::AccountLinkStore& links;
  signin::signInLimits& limits;  // the per-address limits of the public pages
  resetQueue& jobs;
  const std::unique_ptr<mail::Sender>& mailSender;  // the server's, set after construction in tests
};

// Starts the reset worker on c.jobs for the server's lifetime: for each job
// it looks the active account up, stores a reset valid for 1 hour and mails
// its link; nothing is reported or logged.
void startResetWorker(const invitationsContext& c);

// GET and POST /esqueci-senha: the request page. A POST with mail enabled
// always answers "Se o e-mail existir, enviamos um link." and queues a job
// when the "reset:" limit allows; the page's GET is limited ("reset-page:").
void forgotPassword(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// GET and POST /redefinir-senha/{key} and /convite/{key}: the page that sets
// the password (and a waiter's PIN) and consumes the link. Any dead or
// malformed link answers 400 "Link inválido ou expirado.".
void accountLink(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/equipe/convidar: creates the inactive account and its
// invitation, then deliverInvite.
void inviteStaff(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/equipe/{id}/convite: "cancel" cancels the pending invitation;
// anything else re-issues it with a new link and delivers it.
void manageInvite(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Audits the issue, then mails the invitation link and redirects to the
// staff page; without mail, or when sending fails, shows the link page.
void deliverInvite(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                   const std::string& token);

namespace {

store::AccountLinkStore* LinkStore(const invitationsContext& c) { return &c.links; }

// One reset job: the account, a new reset link and its mail. Every failure
// ends the job silently, so the request page never tells what happened.
void RunReset(const invitationsContext& c, const resetJob& job, std::stop_token stop) {
  store::AccountLinkStore* links = LinkStore(c);
  if (!links || !job.sender) return;
  try {
    store::User user = c.auth.Users().UserByEmail(job.email);
    if (!user.Active) return;
    const std::string token = auth::RandomToken();
    links->CreateReset(store::AccountLink{
        .UserID = user.ID, .Hash = auth::TokenHash(token), .ExpiresAt = c.auth.Now() + kResetLifetime});
    mail::AccountMail m =
        mail::CopyMail(kResetSubject, user.Name, kResetMessage, job.base + "/redefinir-senha/" + token);
    mail::Context ctx{.stop = stop, .deadline = std::chrono::steady_clock::now() + 15s};
    job.sender->Send(ctx, user.Email, m.Subject, m.Text, m.HTML);
  } catch (const std::exception&) {
    // Not found, inactive, a store or mail failure: nothing to report.
  }
}

}  // namespace

// ---- resetQueue ----

bool resetQueue::tryPush(resetJob job) {
  {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= Capacity) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::optional<resetJob> resetQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!ready_.wait(lock, stop, [this] { return !jobs_.empty(); })) return std::nullopt;
  resetJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void startResetWorker(const invitationsContext& c) {
  c.core.Scheduler().Spawn("account mail", [&c](std::stop_token stop) {
    while (auto job = c.jobs.pop(stop)) RunReset(c, *job, stop);
  });
}

// ---- Public pages ----

void forgotPassword(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  const std::string ip = c.core.clientIP(r);
  if (r.method == "GET" && !c.limits.loginIP.allow("reset-page:" + ip)) {
    w.Headers().Set("Retry-After", "300");
    httpd::Error(w, kTooMany, 429);
    return;
  }
  const bool enabled = c.mailSender && c.mailSender->Enabled();
  json data{{"SMTPEnabled", enabled}, {"Form", safeForm(r)}};
  if (r.method == "POST" && enabled) {
    data["Message"] = "Se o e-mail existir, enviamos um link.";
    if (c.limits.loginIP.allow("reset:" + ip) && LinkStore(c)) {
      // A full queue drops the request: the answer stays the same.
      c.jobs.tryPush(resetJob{.email = std::string(netutil::TrimSpace(r.FormValue("email"))),
                              .base = c.core.accountBaseURL(r),
                              .sender = c.mailSender.get()});
    }
  }
  c.core.render(w, r, 200, "forgot_password", "Esqueci a senha", data);
}

void accountLink(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Referrer-Policy", "no-referrer");
  if (!c.limits.loginIP.allow("link:" + c.core.clientIP(r))) {
    httpd::Error(w, kTooMany, 429);
    return;
  }
  const bool invite = r.path.starts_with("/convite/");
  const std::string key = r.PathValue("key");
  store::AccountLinkStore* links = LinkStore(c);
  if (key.size() != kTokenLength || !links) return httpd::Error(w, kBadLink, 400);
  const std::string hash = auth::TokenHash(key);
  store::User user;
  try {
    user = links->LinkUser(hash, invite);
  } catch (const std::exception&) {
    throw invitationLinkBad();
  }

  const bool waiter = invite && user.Role == store::RoleWaiter;
  json data{{"Invite", invite}, {"Waiter", waiter}, {"Name", user.Name}};
  if (r.method != "POST") return c.core.render(w, r, 200, "account_link", "Definir senha", data);

  // The new password, and for an invitation the PIN.
  const std::string password = r.FormValue("password");
  std::string error;
  if (password != r.FormValue("confirm_password")) {
    error = "As senhas precisam ser iguais.";
  } else {
    try {
      auth::ValidatePassword(user.Email, password);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  std::string pinHash;
  if (error.empty() && invite) {
    const std::string pin = r.FormValue("pin");
    if (waiter && !auth::ValidPIN(pin)) {
      error = "Defina um PIN de 4 a 6 dígitos.";
    } else {
      try {
        pinHash = staff::staffPINHash(user.Role, pin);
      } catch (const staff::staffPINError& e) {
        error = e.what();
      } catch (const std::exception& e) {
        throw InternalError(e);
      }
    }
  }
  if (!error.empty()) {
    data["Error"] = error;
    return c.core.render(w, r, 200, "account_link", "Definir senha", data);
  }

  std::string passwordHash;
  try {
    passwordHash = c.auth.Hash(password);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  try {
    links->AcceptLink(hash, invite, passwordHash, pinHash);
  } catch (const std::exception&) {
    throw invitationLinkBad();
  }
  c.core.Service<staff::StaffAdmin>().revokeStaffStreams(user.EstablishmentID, user.ID);
  c.core.audit(loginAuditRequest(r, user), invite ? "staff.invite" : "password.reset", std::to_string(user.ID),
               "aceito");

  if (!invite) return httpd::Redirect(w, r, "/login?ok=senha", 303);
  user.Active = true;
  user.PasswordHash = std::move(passwordHash);
  if (!pinHash.empty()) user.PINHash = std::move(pinHash);
  c.core.Service<signin::passwordSignIn>().passwordLogin(w, r, user, "");
}

// ---- Administrator actions ----

void deliverInvite(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                   const std::string& token) {
  c.core.audit(r, "staff.invite", std::to_string(user.ID), "emitido");
  const std::string link = c.core.accountBaseURL(r) + "/convite/" + token;
  if (c.mailSender && c.mailSender->Enabled()) {
    try {
      mail::AccountMail m = mail::CopyMail(kInviteSubject, user.Name, kInviteMessage, link);
      c.mailSender->Send(mail::Context{.stop = r.cancel}, user.Email, m.Subject, m.Text, m.HTML);
      httpd::Redirect(w, r, "/admin/equipe?ok=salvo", 303);
      return;
    } catch (const std::exception& e) {
      c.core.logAt(logging::Level::Warn, "Falha ao enviar convite por e-mail",
                   {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
    }
  }
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "invite_link", "Convite da equipe", json{{"Link", link}});
}

void inviteStaff(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::AccountLinkStore* links = LinkStore(c);
  if (!links) throw InternalError("no account link store");
  const store::User* admin = auth::User(r);
  const std::string name(netutil::TrimSpace(r.FormValue("name")));
  const std::string email(netutil::TrimSpace(r.FormValue("email")));
  const std::string role = r.FormValue("role");
  if (!staff::staffName(name) || !staff::bareEmail(email) || !staff::staffRole(role)) {
    return c.core.Service<staff::StaffAdmin>().renderStaff(w, r, "Informe nome, e-mail válido e perfil.");
  }
  const std::optional<std::int64_t> sector = shared::sectorParam(r.FormValue("sector_id"));

  std::string token;
  std::string placeholder;
  try {
    token = auth::RandomToken();
    // No password opens the account before the invitation is accepted.
    placeholder = c.auth.Hash(auth::RandomToken());
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  store::User user{.EstablishmentID = admin->EstablishmentID,
                   .Name = name,
                   .Email = email,
                   .PasswordHash = std::move(placeholder),
                   .Role = role,
                   .Active = false};
  try {
    links->CreateInvite(user, store::AccountLink{.SectorID = sector,
                                                 .Hash = auth::TokenHash(token),
                                                 .ExpiresAt = c.auth.Now() + kInviteLifetime});
  } catch (const std::exception&) {
    throw invitationRefused();
  }
  deliverInvite(c, w, r, user, token);
}

void manageInvite(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::AccountLinkStore* links = LinkStore(c);
  if (!links) throw InternalError("no account link store");
  const std::int64_t est = auth::User(r)->EstablishmentID;
  const std::int64_t id = pathID(r);
  if (r.FormValue("action") == "cancel") {
    links->CancelInvite(est, id);
    c.core.audit(r, "staff.invite", std::to_string(id), "cancelado");
    return httpd::Redirect(w, r, "/admin/equipe?ok=salvo", 303);
  }
  store::User user = c.auth.Users().User(est, id);
  std::string token;
  try {
    token = auth::RandomToken();
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  links->ReplaceInvite(est, id,
                       store::AccountLink{.Hash = auth::TokenHash(token), .ExpiresAt = c.auth.Now() + kInviteLifetime});
  deliverInvite(c, w, r, user, token);
}

void registerInvitations(Registrar& r) {
  r.Dialog({"/equipe/convidar", false, "#modal-convite"});
  r.Needs<signin::signInLimits>("sign-in limiters");
  r.Needs<staff::StaffAdmin>("staff administration");
  resetQueue& jobs = r.Own(std::make_unique<resetQueue>());
  Core& s = r.Core();
  invitationsContext& c = r.Own(std::make_unique<invitationsContext>(invitationsContext{
      .core = s,
      .auth = r.Accounts(),
      .links = r.Stores().accountLinks,
      .limits = signin::signInLimitsOf(s),
      .jobs = jobs,
      .mailSender = r.Mail(),
  }));
  r.OnStart([&c] { startResetWorker(c); });
  r.Route("GET", "/esqueci-senha", AccessPublic, handlerOf(c, forgotPassword, r.Core().StoreErrors()));
  r.Route("POST", "/esqueci-senha", AccessPublic, handlerOf(c, forgotPassword, r.Core().StoreErrors()));
  const ErrorTable& linkErrors = r.Errors({ErrorTable::On<invitationLinkBad>(
      [](httpd::ResponseWriter& w, httpd::Request&, const invitationLinkBad& e) { httpd::Error(w, e.what(), 400); })});
  for (const char* path : {"/redefinir-senha/{key}", "/convite/{key}"}) {
    r.Route("GET", path, AccessPublic, handlerOf(c, accountLink, linkErrors));
    r.Route("POST", path, AccessPublic, handlerOf(c, accountLink, linkErrors));
  }
  // A sector that is not a number, or an invitation the store refuses, is
  // said on the team page.
  auto onTeamPage = [&c](httpd::ResponseWriter& w, httpd::Request& req, const std::exception& e) {
    c.core.Service<staff::StaffAdmin>().renderStaff(w, req, e.what());
  };
  const ErrorTable& inviteErrors =
      r.Errors({ErrorTable::On<shared::sectorParamError>(onTeamPage), ErrorTable::On<invitationRefused>(onTeamPage)});
  r.Route("POST", "/admin/equipe/convidar", AccessAdmin, handlerOf(c, inviteStaff, inviteErrors))
      .policy.audit = "staff.create";
  r.Route("POST", "/admin/equipe/{id}/convite", AccessAdmin, handlerOf(c, manageInvite, r.Core().StoreErrors()))
      .policy.audit = "staff.update";
  // The link's key never reaches the log; the pages are for staff, over HTTPS.
  r.Path({.prefix = "/esqueci-senha", .httpsOnly = true});
  r.Path({.prefix = "/redefinir-senha/", .httpsOnly = true, .redactLog = true});
  r.Path({.prefix = "/convite/", .httpsOnly = true, .redactLog = true});
  for (const char* page : {"forgot_password", "account_link", "invite_link"}) r.Page(page);
}

}  // namespace corvanel::web::invitations
