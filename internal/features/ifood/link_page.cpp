// The store-link page /painel/ifood/vinculo (administrators, distributed
// mode only; any other case answers 404): GET shows the session's pending
// code or the generate form, POST action=gerar asks iFood for a user code
// and action=confirmar exchanges the authorisation code the partner portal
// shows. Every answer of both routes, their refusals included, carries
// Cache-Control "private, no-store" and Referrer-Policy "no-referrer": the
// page holds a live code, and the partner-portal link must not leak the
// page's address.
//
// Secrets: the verifier stays in the pending attempt in memory and goes
// only into the code exchange's form; it is never put in the page data, a
// redirect, a log line or an audit detail. Failures are logged by step
// only.

#include "features/ifood/link_page.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "env/env.h"
#include "features/ifood/runtime.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/menu_rules.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/module.h"

namespace corvanel::web::ifood {

namespace {

constexpr const char* kPath = "/painel/ifood/vinculo";
constexpr std::int64_t kFormLimit = 4096;

// The result codes of the action and the message the page shows for each.
struct linkOutcome {
  const char* code;
  const char* text;
  bool notice;  // a positive notice, else a problem
};
constexpr linkOutcome kOutcomes[] = {
    {"vinculado", "Autorização registrada. Acompanhe o recebimento de pedidos no painel.", true},
    {"indisponivel", "Use um código gerado nesta sessão e conclua o vínculo antes do vencimento.", false},
    {"falha-geracao",
     "Não foi possível gerar um código no iFood. Confira a configuração da integração e tente novamente.", false},
    {"codigo-invalido", "Confira o código de autorização exibido no Portal do Parceiro.", false},
    {"falha-confirmacao",
     "O vínculo não foi concluído. Gere outro código e copie a autorização mais recente do Portal do Parceiro.", false},
};

// The API client's link operations.
class ifoodClientLink final : public ifoodLinkGateway {
 public:
  explicit ifoodClientLink(corvanel::ifood::Client& c) : c_(c) {}
  corvanel::ifood::AuthorizationLink BeginAuthorization(const corvanel::ifood::Context& ctx) override { return c_.BeginAuthorization(ctx); }
  void CompleteAuthorization(const corvanel::ifood::Context& ctx, std::string_view code, const std::string& verifier) override {
    c_.CompleteAuthorization(ctx, code, verifier);
  }
  bool IsDistributed() const override { return c_.IsDistributed(); }
  bool Linked(const corvanel::ifood::Context& ctx) override { return c_.Linked(ctx); }
  std::string PortalHost() const override { return c_.PortalHost(); }

 private:
  corvanel::ifood::Client& c_;
};

// What the page's handlers use.
struct ifoodLinkContext {
  Core& core;
  ifoodContext& ifood;
  store::EstablishmentStore& establishments;
};

// What the access check lets through.
struct linkAccess {
  ifoodRuntime* rt;
  std::shared_ptr<ifoodLinkGateway> gateway;
  std::string owner;  // the login session's token hash
  store::Time sessionEnd{};
};

std::string Two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// "05/03 às 14:07:09" in the establishment's zone.
std::string ExpiryLabel(store::Time at, const timezone::Zone& zone) {
  const timezone::LocalTime t = zone.ToLocal(at);
  return Two(t.Day) + "/" + Two(t.Month) + " às " + Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second);
}

// "2026-03-05T17:07:09Z".
std::string ExpiryUTC(store::Time at) {
  const timezone::LocalTime t = timezone::Zone::UTC().ToLocal(at);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return buf;
}

// The request's bounds for a call to iFood: its cancellation, and with
// `until` a deadline at that instant of the environment's clock.
corvanel::ifood::Context CallContext(const httpd::Request& r, std::optional<store::Time> until, store::Time now) {
  corvanel::ifood::Context ctx;
  ctx.stop = r.cancel;
  if (until) {
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*until - now);
    ctx.deadline = std::chrono::steady_clock::now() + std::max(left, std::chrono::steady_clock::duration::zero());
  }
  return ctx;
}

void redirectWith(httpd::ResponseWriter& w, httpd::Request& r, std::string_view code) {
  std::string target = kPath;
  if (!code.empty()) target += "?ok=" + std::string(code);
  httpd::Redirect(w, r, target, 303);
}

// Runs first in both handlers: only an administrator of the runtime's
// establishment, in a real login session, while the runtime runs in
// distributed mode, gets through; anyone else gets 404.
std::optional<linkAccess> ifoodLinkAccess(const ifoodLinkContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  const store::Session* s = auth::Session(r);
  ifoodRuntime* rt = c.ifood.runtime.get();
  std::shared_ptr<ifoodLinkGateway> gateway = rt != nullptr ? ifoodLinkGatewayOf(*rt) : nullptr;
  if (u == nullptr || rt == nullptr || u->EstablishmentID != rt->establishment || s == nullptr ||
      s->TokenHash.empty() || !gateway) {
    httpd::Error(w, "404 page not found", 404);
    return std::nullopt;
  }
  return linkAccess{rt, std::move(gateway), s->TokenHash, s->ExpiresAt};
}

void ifoodLinkPage(const ifoodLinkContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  auto access = ifoodLinkAccess(c, w, r);
  if (!access) return;
  const store::Time now = c.core.Env().now();
  const ifoodLinkView view = ifoodLinkOps(access->rt->link).current(access->owner, now);
  bool linked = false;
  bool linkUnknown = false;
  try {
    linked = access->gateway->Linked(CallContext(r, std::nullopt, now));
  } catch (const std::exception&) {
    linkUnknown = true;
    c.core.logAt(logging::Level::Warn, "iFood: falha ao verificar o vínculo", {{"step", "linked"}});
  }

  nlohmann::json data = {
      {"Linked", linked},  {"UserCode", view.userCode}, {"Busy", view.busy}, {"PartnerURL", view.portalURL},
      {"ExpiryLabel", ""}, {"ExpiryUTC", ""},           {"Notice", ""},      {"Problem", ""}};
  if (!view.userCode.empty()) {
    store::Settings settings;
    try {
      settings = c.establishments.Settings(access->rt->establishment);
    } catch (const std::exception& e) {
      throw InternalError(e, "iFood: falha ao ler as configurações do vínculo", {{"error", e.what()}});
    }
    data["ExpiryLabel"] = ExpiryLabel(view.expiresAt, store::ScheduleLocation(settings.Timezone));
    data["ExpiryUTC"] = ExpiryUTC(view.expiresAt);
  }
  const std::string ok(r.Query().Get("ok"));
  for (const auto& o : kOutcomes) {
    if (ok != o.code) continue;
    if (!o.notice) {
      data["Problem"] = o.text;
    } else if (linked && !linkUnknown) {
      data["Notice"] = o.text;
    }
  }
  if (linkUnknown)
    data["Problem"] = "Não foi possível verificar o vínculo salvo. Confira a configuração da integração.";
  c.core.render(w, r, 200, "waiter/ifood_link", "Vínculo com o iFood", std::move(data));
}

void ifoodLinkAction(const ifoodLinkContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  auto access = ifoodLinkAccess(c, w, r);
  if (!access) return;
  if (!parseLimitedForm(r, kFormLimit)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  ifoodLinkOps link(access->rt->link);
  const std::string action(r.PostForm().Get("action"));

  if (action == "gerar") {
    if (!link.begin(c.core.Env().now())) return redirectWith(w, r, "indisponivel");
    std::optional<corvanel::ifood::AuthorizationLink> made;
    try {
      made = access->gateway->BeginAuthorization(CallContext(r, std::nullopt, c.core.Env().now()));
    } catch (const std::exception&) {
      c.core.logAt(logging::Level::Warn, "iFood: falha ao gerar o código de vínculo", {{"step", "user code"}});
    }
    const store::Time now = c.core.Env().now();
    if (!made || !validIFoodLink(*made, now, access->gateway->PortalHost())) {
      link.finish(nullptr, now);
      return redirectWith(w, r, "falha-geracao");
    }
    // The code never outlives the login session that can finish it.
    if (access->sessionEnd != store::Time{} && access->sessionEnd < made->ExpiresAt) {
      made->ExpiresAt = access->sessionEnd;
    }
    if (!(made->ExpiresAt > now)) {
      link.finish(nullptr, now);
      return redirectWith(w, r, "indisponivel");
    }
    auto attempt = std::make_shared<ifoodLinkAttempt>(ifoodLinkAttempt{access->owner, std::move(*made)});
    link.finish(std::move(attempt), now);
    return redirectWith(w, r, "");
  }

  if (action == "confirmar") {
    const std::string typed(r.PostForm().Get("authorization_code"));
    const std::string_view code = netutil::TrimSpace(typed);
    if (code.empty() || code.size() > 512 || code.find_first_of(" \t\r\n") != std::string_view::npos) {
      return redirectWith(w, r, "codigo-invalido");
    }
    const store::Time now = c.core.Env().now();
    std::optional<corvanel::ifood::AuthorizationLink> taken = link.consume(access->owner, now);
    if (!taken) return redirectWith(w, r, "indisponivel");
    bool done = false;
    try {
      access->gateway->CompleteAuthorization(CallContext(r, taken->ExpiresAt, now), code, taken->Verifier);
      done = true;
    } catch (const std::exception&) {
      c.core.logAt(logging::Level::Warn, "iFood: falha ao concluir o vínculo", {{"step", "code exchange"}});
    }
    // The attempt is used up whatever the outcome.
    taken.reset();
    link.finish(nullptr, c.core.Env().now());
    if (!done) return redirectWith(w, r, "falha-confirmacao");
    c.core.audit(r, "ifood.link", "", "");
    return redirectWith(w, r, "vinculado");
  }

  httpd::Error(w, "Ação inválida.", 400);
}

// Every answer of the page's routes, the refusals of the route layer
// included, is private and sends no referrer.
httpd::Handler privateAnswers(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Headers().Set("Cache-Control", "private, no-store");
    w.Headers().Set("Referrer-Policy", "no-referrer");
    next(w, r);
  };
}

}  // namespace

// ---- The gateway ----

std::shared_ptr<ifoodLinkGateway> ifoodLinkGatewayOf(ifoodRuntime& rt) {
  std::shared_ptr<ifoodLinkGateway> g;
  if (auto* own = dynamic_cast<ifoodLinkGateway*>(rt.gateway.get())) {
    g = std::shared_ptr<ifoodLinkGateway>(std::shared_ptr<void>(), own);  // the runtime keeps it
  } else if (auto* client = dynamic_cast<ifoodClientGateway*>(rt.gateway.get())) {
    g = std::make_shared<ifoodClientLink>(client->Client());
  }
  if (!g || !g->IsDistributed()) return nullptr;
  return g;
}

// ---- The link state ----

void ifoodLinkOps::clear() {
  s_.pending.reset();
  s_.timer.reset();
}

void ifoodLinkOps::expire(env::Time now) {
  if (s_.pending && !(now < s_.pending->link.ExpiresAt)) clear();
}

ifoodLinkView ifoodLinkOps::current(std::string_view owner, env::Time now) {
  std::lock_guard lock(s_.mu);
  expire(now);
  ifoodLinkView v;
  if (s_.pending && s_.pending->owner == owner) {
    v.userCode = s_.pending->link.UserCode;
    v.portalURL = s_.pending->link.VerificationURL;
    v.expiresAt = s_.pending->link.ExpiresAt;
    return v;
  }
  v.busy = s_.busy || s_.pending != nullptr;
  return v;
}

bool ifoodLinkOps::begin(env::Time now) {
  std::lock_guard lock(s_.mu);
  expire(now);
  if (s_.busy || s_.pending) return false;
  s_.busy = true;
  return true;
}

std::optional<corvanel::ifood::AuthorizationLink> ifoodLinkOps::consume(std::string_view owner, env::Time now) {
  std::lock_guard lock(s_.mu);
  expire(now);
  if (s_.busy || !s_.pending || s_.pending->owner != owner) return std::nullopt;
  std::optional<corvanel::ifood::AuthorizationLink> link(std::move(s_.pending->link));
  clear();
  s_.busy = true;
  return link;
}

void ifoodLinkOps::finish(std::shared_ptr<ifoodLinkAttempt> attempt, env::Time now) {
  std::lock_guard lock(s_.mu);
  (void)now;
  s_.busy = false;
  if (!attempt) return;
  auto timer = std::make_shared<ifoodLinkTimer>();
  timer->attempt = attempt;
  timer->due = attempt->link.ExpiresAt;
  s_.pending = std::move(attempt);
  s_.timer = std::move(timer);
}

bool ifoodLinkOps::expireScheduled(env::Time now) {
  std::lock_guard lock(s_.mu);
  if (!s_.timer || now < s_.timer->due) return false;
  if (s_.timer->attempt.lock() != s_.pending) {
    s_.timer.reset();  // its attempt is gone already
    return false;
  }
  clear();
  return true;
}

bool validIFoodLink(const corvanel::ifood::AuthorizationLink& link, env::Time now, std::string_view portalHost) {
  if (link.UserCode.empty() || link.Verifier.empty() || !(now < link.ExpiresAt)) return false;
  if (!link.VerificationURL.starts_with("https://" + std::string(portalHost) + "/")) return false;
  return corvanel::ifood::validPortalURL(link.VerificationURL, "", portalHost) ||
         corvanel::ifood::validPortalURL(link.VerificationURL, link.UserCode, portalHost);
}

// ---- Registration ----

void registerIFoodLink(Registrar& r, ifoodContext& ic) {
  Core& core = r.Core();
  auto& c = r.Own(std::make_unique<ifoodLinkContext>(ifoodLinkContext{core, ic, r.Stores().establishments}));
  const RoutePolicy policy{.wrap = {privateAnswers}};
  r.Route("GET", kPath, AccessAdmin, handlerOf(c, ifoodLinkPage, core.StoreErrors()), policy);
  r.Route("POST", kPath, AccessAdmin, handlerOf(c, ifoodLinkAction, core.StoreErrors()), policy);
  r.Page("waiter/ifood_link");
  // The expiry of a pending attempt nobody touches any more.
  r.MinuteJob(90, [&c](std::stop_token, std::chrono::system_clock::time_point) {
    if (ifoodRuntime* rt = c.ifood.runtime.get()) ifoodLinkOps(rt->link).expireScheduled(c.core.Env().now());
  });
}

}  // namespace corvanel::web::ifood
