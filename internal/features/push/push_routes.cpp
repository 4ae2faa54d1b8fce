// The service worker and the push subscription routes of staff browsers.

#include "features/push/push_routes.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "embed/embed.h"
#include "jsonutil/json_text.h"
#include "push/encrypt.h"
#include "push/endpoint.h"
#include "push/error.h"
#include "push/push_store.h"
#include "store/areas.h"
#include "store/errors.h"
#include "web/core.h"
#include "web/maintenance.h"
#include "web/responses.h"
#include "features/push/notifications.h"

namespace corvanel::web::push {
namespace {

constexpr std::int64_t kSubscriptionBodyLimit = 8192;
constexpr std::string_view kInvalid = "Inscrição inválida.";
constexpr std::string_view kRefused =
    "Não foi possível registrar a inscrição: limite de notificações atingido ou endpoint vinculado a outra conta.";

// What the push module's handlers use.
struct pushContext {
  // The context holds references, so the core, service and store must outlive every handler bound
  // to it; registerPush therefore gives the context and the service to the registrar.
  Core& core;
  pushService& push;
  // This is the store that pushService is constructed with, so the routes and the deliveries share
  // one set of subscriptions.
  corvanel::push::Store& subscriptions;
};

struct subscriptionInput {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

// A missing member and a null one both give an empty string, which leaves the decision to the
// handler: the key check for subscribing, the empty endpoint test for unsubscribing.
std::string Text(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();  // throws for a value that is not text
}

// Reads the first JSON value of a body of at most 8192 bytes (members other
// than the subscription's are ignored); nothing on any failure.
std::optional<subscriptionInput> ReadSubscription(httpd::Request& r) {
  try {
    // The limit has to be set before ReadAll, since it applies to the reading itself.
    r.body.Limit(kSubscriptionBodyLimit);
    // Extraction from a stream stops after the first complete value; json::parse would reject a
    // body such as `{...} trailing`.
    std::istringstream in(r.body.ReadAll());
    nlohmann::json v;
    in >> v;
    // The whole document is checked before its members are picked, so unclean text in an ignored
    // member refuses the body too.
    if (!v.is_object() || !jsonutil::CleanStrings(v)) return std::nullopt;
    subscriptionInput s;
    s.endpoint = Text(v, "endpoint");
    // Absent or null keys leave both strings empty, which is enough for unsubscribing; keys of any
    // other non-object type refuse the body.
    if (auto keys = v.find("keys"); keys != v.end() && !keys->is_null()) {
      if (!keys->is_object()) return std::nullopt;
      s.p256dh = Text(*keys, "p256dh");
      s.auth = Text(*keys, "auth");
    }
    return s;
  } catch (const std::exception&) {
    // A parse error and a member of the wrong type both end here, so the handlers have one failure
    // to answer.
    return std::nullopt;
  }
}

void serviceWorker(const pushContext&, httpd::ResponseWriter& w, httpd::Request& r) {
  auto data = embed::Find("static/sw.js");
  if (!data) return httpd::NotFound(w, r);
  w.Headers().Set("Content-Type", "application/javascript; charset=utf-8");
  // A browser otherwise caps the worker's scope at the directory of its script.
  w.Headers().Set("Service-Worker-Allowed", "/");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*data);
}

void pushVAPID(const pushContext& c, httpd::ResponseWriter& w, httpd::Request&) {
  // The key is the same for every user, so shared caches may keep it; a browser may go on seeing a
  // replaced key for up to 3600 seconds.
  w.Headers().Set("Cache-Control", "public, max-age=3600");
  jsonResponse(w, 200, nlohmann::json{{"publicKey", c.push.sender.Keys.Public}});
}

// Malformed input is answered here, while a refused endpoint or a store conflict leaves as an
// exception that the route's subscribeErrors table turns into 400 or 409.
void pushSubscribe(const pushContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  auto in = ReadSubscription(r);
  if (!in || !corvanel::push::ValidSubscriptionKeys(in->p256dh, in->auth)) return jsonError(w, 400, kInvalid);
  // Called for its exception alone; it must run before Subscribe so that a refused endpoint is not
  // stored.
  corvanel::push::ValidateEndpoint(in->endpoint);
  const store::User* u = auth::User(r);
  corvanel::push::Subscription sub{.EstablishmentID = u->EstablishmentID, .UserID = u->ID, .Endpoint = in->endpoint,
                         .P256DH = in->p256dh, .Auth = in->auth};
  c.subscriptions.Subscribe(sub, r.header.Get("User-Agent"));
  jsonResponse(w, 200, nlohmann::json{{"ok", true}});
}

void pushUnsubscribe(const pushContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  auto in = ReadSubscription(r);
  if (!in || in->endpoint.empty()) return jsonError(w, 400, kInvalid);
  const store::User* u = auth::User(r);
  // The session's establishment and user go with the endpoint, so the body alone does not choose
  // whose subscription is removed. An endpoint that was not subscribed still answers ok.
  c.subscriptions.Unsubscribe(u->EstablishmentID, u->ID, in->endpoint);
  jsonResponse(w, 200, nlohmann::json{{"ok", true}});
}

}  // namespace

void registerPush(Registrar& r) {
  Core& core = r.Core();
  pushService& push =
      r.Own(std::make_unique<pushService>(core, r.Stores().push, r.Stores().latePushCalls));
  r.Provide<pushService>(push);
  // Owned by the registrar instead of being a local, because the handlers use it after this
  // function has returned.
  const auto& c = r.Own(std::make_unique<pushContext>(pushContext{core, push, r.Stores().push}));
  r.Route("GET", "/sw.js", AccessPublic, handlerOf(c, serviceWorker, r.Core().StoreErrors()));
  r.Route("GET", "/api/push/vapid", AccessUser, handlerOf(c, pushVAPID, r.Core().StoreErrors()));
  // A refused endpoint and a subscription that the store refuses.
  const ErrorTable& subscribeErrors = r.Errors({
      ErrorTable::On<corvanel::push::Error>(
          [](httpd::ResponseWriter& w, httpd::Request&, const corvanel::push::Error&) { jsonError(w, 400, kInvalid); }),
      ErrorTable::On<store::Conflict>(
          [](httpd::ResponseWriter& w, httpd::Request&, const store::Conflict&) { jsonError(w, 409, kRefused); }),
  });
  r.Route("POST", "/api/push/subscribe", AccessUser, handlerOf(c, pushSubscribe, subscribeErrors));
  r.Route("POST", "/api/push/unsubscribe", AccessUser, handlerOf(c, pushUnsubscribe, r.Core().StoreErrors()));
  r.Path({.prefix = "/api/push/", .httpsOnly = true});
  r.OnStart([&push] { push.start(); });
  r.OnClose([&push] { push.close(); });
  // Late-call notices, at every minute tick once the expiries ran.
  r.Extend<minuteStartJobs>(10, [&push](std::stop_token stop, std::chrono::system_clock::time_point tick) {
    push.notifyLate(stop, tick);
  });
}

}  // namespace corvanel::web::push
