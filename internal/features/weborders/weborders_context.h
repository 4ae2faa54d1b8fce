#pragma once
// What the web-order handlers share (weborders.cpp): the module's context
// with its three rate limiters, the message table and the error rules, the
// JSON body reader, the rate-limit answer, the establishment of a public
// request and its tenancy check, the Pix switch, the audit detail, the
// commands that change web orders and announce it (weborders_commands.h),
// the two maintenance jobs and the idempotency scope of submissions. The registration functions
// are in weborders.h.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "features/weborders/weborders.h"
#include "features/weborders/weborders_commands.h"
#include "httpd/http.h"
#include "store/menu_store.h"
#include "store/orders.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/unit_of_work.h"
#include "store/weborders.h"
#include "web/core.h"
#include "web/idempotency.h"
#include "web/json_body.h"
#include "web/limiter.h"
#include "web/maintenance.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::weborders {

// The data of a `web_order` event: the web order concerned (0 for an
// establishment-wide change) and, for the courier stream, the couriers it
// concerns. Only the id is written to JSON (webNoticeJSON).
using webNotice = corvanel::weborders::Notice;

// A signed-in customer as the checkout shows it.
struct webCustomer {
  std::string Name;
  std::string Phone;
};
// The signed-in customer of the request in the establishment, or nothing.
// Throws when the lookup fails.
using webCustomerLookup = std::function<std::optional<webCustomer>(httpd::Request&, std::int64_t establishmentID)>;
// The checkout's signed-in customer, given by the customer accounts' module
// (Registrar::Extend); none: no request has a signed-in customer.
struct webOrderCustomer {
  using Value = webCustomerLookup;
};

// The boards' marketplace side, filled by the iFood module while it is built
// in (Registrar::Extend, in phase order): `deliveries` appends the own-fleet
// deliveries of the establishment (of the courier, when given) to the
// courier board's `orders` and answers whether the runtime is bound to it (it
// throws its failure); `serves` answers whether the runtime serves the
// establishment, so that the staff board links to the iFood panel. None: no
// iFood.
struct webIFoodBoard {
  static constexpr bool many = true;
  struct Value {
    std::function<bool(std::int64_t, std::optional<std::int64_t>, nlohmann::ordered_json& orders)> deliveries;
    std::function<bool(std::int64_t)> serves;
  };
};

// What the web-order handlers, jobs and hooks use; built while the module
// registers and kept for the server's life.
struct webContext {
  // The limiters run on `now`, the environment's clock; the commands write
  // through `work`.
  webContext(Core& core, store::WebOrderStore& webOrders, store::WebOrderLinkStore& links,
             store::EstablishmentStore& establishments, store::MenuStore& menu, store::BillStore& bills,
             store::Clock now, store::UnitOfWork& work);

  Core& core;
  store::WebOrderStore& webOrders;
  store::WebOrderLinkStore& links;  // the web order of a kitchen order, for the order-follow hook
  store::EstablishmentStore& establishments;
  store::MenuStore& menu;  // the live menu a bag is priced against
  store::BillStore& bills;  // the bill a paid web order keeps
  store::Clock now;
  webOrderCommands commands;  // every change of web orders, announced after its commit

  // Shared by every establishment; the core's minute sweep drops their
  // stale keys (Registrar::Limiter) right before webTick runs.
  mutable limiter quoteLimiter;   // webQuoteLimiter: 60 a minute per client address, for cart quotes
  mutable limiter submitLimiter;  // webSubmitLimiter: 5 in 10 minutes per "<establishment id>:<phone>", for submissions
  mutable limiter trackLimiter;   // webTrackLimiter: 120 a minute per address (cart receipts) or tracking token

  jobFailureLog failures;  // the housekeeping's failures
};

// ---- Texts and answers ----

// The Portuguese message of every refusal code (of WebOrderError, of the
// order and bill errors) and, for the code "invalid", of every field: 32
// entries, built on first use (the registration makes that the start) and
// only read afterwards.
const std::unordered_map<std::string_view, std::string_view>& webErrorMessages();
// The message of `key`; a key that is absent takes the message of "invalid".
std::string_view webMessage(std::string_view key);

// The rules of the web-order routes' error table (web/error_table.h), the
// first that takes the failure answering it (wrapped failures keep their
// type, so steps in front of the text change nothing):
// - webSubmitRefused: as its type says (weborders_public.h);
// - WebOrderError: 409 {code, error}; "invalid" 400 {code, field, error},
//   the field's message when there is a field; "over_balance" adds
//   balanceCents;
// - OrderError: 409 {code, error}, with items for "item_unavailable" and
//   "out_of_stock"; every code but those two and "too_many_items" answers
//   "Não foi possível criar o pedido da cozinha: revise os itens.";
// - BillError: {code, field, error}, 400 for "invalid", else 409;
// - a missing record: 404 "Pedido não encontrado.";
// - store::Conflict: 409 {code "state", error};
// - anything else: logged "Falha no pedido pela web" (error, ip, user_id)
//   and the core's internal error (500).
ErrorTable::Rules webError(Core& core);

// The web orders' JSON bodies: application/json (any case, parameters
// allowed, none twice), at most 32768 bytes, one value with nothing but
// blanks after it; 400 "Envie os dados como application/json." or "JSON
// inválido.".
extern const JSONBodyRules webBody;
// A body whose value has a member of the wrong type; webError answers it
// 400 "JSON inválido." like a body that is not JSON.
struct webBodyInvalid : std::runtime_error {
  webBodyInvalid() : std::runtime_error("JSON inválido.") {}
};
// Reads the request's body under webBody and hands the value to `into`,
// which fills the caller's record from the members it knows (the others are
// ignored). A member of the wrong type is a nlohmann::json::exception thrown
// by `into`, which leaves as webBodyInvalid. Returns false once it has
// answered (a body of the wrong media type, unreadable or not JSON).
bool webDecode(httpd::ResponseWriter& w, httpd::Request& r, const std::function<void(const nlohmann::json&)>& into);

// The answer of a refusing limiter: 429 "Muitas solicitações. Aguarde um
// minuto e tente novamente." with Retry-After 60 (also for the ten-minute
// window of submissions).
void webLimited(httpd::ResponseWriter& w);

// "pedido=<id> modo=<mode>[ senha=<daily number>] total=<due as billMoney>":
// what the audit trail says of a web order; the daily number only once it
// has one ("pedido=42 modo=delivery senha=7 total=45,90").
std::string webAuditDetail(const store::WebOrder& w);

// ---- Requests ----

// False when a staff user of another establishment is signed in on the
// request: a public web-order lookup then answers as if there were none.
bool webTenant(const httpd::Request& r, std::int64_t establishmentID);

// The establishment of the request's path value `slug`. Throws
// store::NotFound without a look-up when the slug is not 2 to 60 of
// [a-z0-9-], and when webTenant refuses it; the store's failure as it is.
store::Establishment webEstablishment(const webContext& c, const httpd::Request& r);

// The Pix settings are usable (billPixConfigured) and pix_enabled is on.
// Whether web orders take Pix is a setting the callers add.
bool webPixReady(const store::Settings& settings);

// The establishment of a web-order submission for its idempotency record:
// webEstablishment's id, or nothing on any failure.
std::optional<std::int64_t> idempotencyWeb(const webContext& c, httpd::Request& r);
// The visitor a submission's idempotency key is bound to when no customer
// account binds it: "cookie:" and the guest's visitor cookie when it holds a
// token, else "address:" and the client address. An anonymous customer
// usually has no cookie at the checkout: the address is then the only thing
// that tells one visitor from another, so a retry from the same address is
// replayed and a visitor elsewhere never gets this one's tracking link.
std::string webVisitor(const webContext& c, const httpd::Request& r);
// The idempotency scope of submissions: "web_order", idempotencyWeb, server
// errors kept as ambiguous, bound to the customer's account when the
// establishment requires customer accounts, else to webVisitor.
idempotencyScope webOrderScope(const webContext& c);

// ---- Notices ----

// The JSON of a notice: {"id": <ID>}.
nlohmann::ordered_json webNoticeJSON(const webNotice& n);

// ---- Jobs ----

// Every minute: the store's housekeeping (expiry and erasure). Each failed
// target is logged once per process ("Falha na rotina do pedido pela web"),
// a failed run every time; then one notice with id 0 to each establishment
// where web orders expired. Nothing is logged once `stop` fired.
void webTick(const webContext& c, std::stop_token stop, store::Time now);
// Every hour: the history retention of web orders; a failure is logged
// ("Falha ao remover histórico antigo do pedido pela web") unless `stop`
// fired.
void webPurge(const webContext& c, std::stop_token stop, store::Time now);

}  // namespace corvanel::web::weborders
