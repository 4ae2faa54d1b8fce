// The web-order module's registration, jobs and error answers (what it owns:
// weborders.h).

#include "features/weborders/weborders_context.h"

#include <any>
#include <chrono>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "auth/middleware.h"
#include "env/env.h"
#include "events/bus.h"
#include "features/bills/bills_web.h"
#include "features/weborders/weborders_admin.h"
#include "features/weborders/weborders_privacy.h"
#include "features/weborders/weborders_public.h"
#include "features/weborders/weborders_tv.h"
#include "logging/logging.h"
#include "realtime/hub.h"
#include "store/areas.h"
#include "store/errors.h"
#include "web/core.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/privacy_providers.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::weborders {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The first three texts go into error answers: kTooMany with a 429, kKitchenRefused with a 409,
// kNotFound with a 404. kTickFailed and kPurgeFailed are handed to the job failure logs and
// kFailed to the error table's logging rule.
constexpr std::string_view kTooMany = "Muitas solicitações. Aguarde um minuto e tente novamente.";
constexpr std::string_view kKitchenRefused = "Não foi possível criar o pedido da cozinha: revise os itens.";
constexpr std::string_view kNotFound = "Pedido não encontrado.";
constexpr std::string_view kFailed = "Falha no pedido pela web";
constexpr std::string_view kTickFailed = "Falha na rotina do pedido pela web";
constexpr std::string_view kPurgeFailed = "Falha ao remover histórico antigo do pedido pela web";

// The limiters' clock: the environment's instant as a point of their own
// time line.
std::function<limiter::Time()> limiterClock(const store::Clock& now) {
  // The clock is captured by value, so the returned function does not depend on the caller's
  // reference staying alive. The time since the clock's epoch is cast to the limiter's own
  // duration and read as a point on its time line.
  return [now] { return limiter::Time(std::chrono::duration_cast<limiter::Duration>(now().time_since_epoch())); };
}

// A slug as the establishments' addresses use it: 2 to 60 of [a-z0-9-].
bool slugShaped(std::string_view slug) {
  // The length is counted in bytes, which equals characters here because the loop lets only ASCII
  // through. "a" fails on length, "Bar" on its capital letter, and "bar-1" passes.
  if (slug.size() < 2 || slug.size() > 60) return false;
  for (const char ch : slug) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

// Used when a whole run of a job fails. The failure of one establishment or one order inside a
// tick goes through reportTarget instead, which adds a key.
void logJobFailure(const webContext& c, std::stop_token stop, std::string_view message,
                   const std::vector<logging::Attr>& attrs) {
  jobFailureLog::Log(c.core, stop, message, attrs);
}

// The key names the failing target, so failures of different establishments, orders or steps are
// told apart although they share the message kTickFailed.
void reportTarget(const webContext& c, std::stop_token stop, std::string key, const std::vector<logging::Attr>& attrs) {
  c.failures.Once(c.core, stop, kTickFailed, std::move(key), attrs);
}

}  // namespace

// The stores come in as references owned elsewhere, and commands is given the same ones, so
// handlers and commands work on the same stores. The limiters admit 60 quotes a minute, 5
// submissions in ten minutes and 120 tracking requests a minute.
webContext::webContext(Core& core, store::WebOrderStore& webOrders, store::WebOrderLinkStore& links,
                       store::EstablishmentStore& establishments, store::MenuStore& menu, store::BillStore& bills,
                       store::Clock now, store::UnitOfWork& work)
    : core(core),
      webOrders(webOrders),
      links(links),
      establishments(establishments),
      menu(menu),
      bills(bills),
      now(std::move(now)),
      commands(core, work, webOrders, links, establishments),
      quoteLimiter(60, std::chrono::minutes(1)),
      submitLimiter(5, std::chrono::minutes(10)),
      trackLimiter(120, std::chrono::minutes(1)) {
  // `this->now` is needed: the plain name would mean the constructor's parameter, which was moved
  // from in the initialiser list. All three limiters then measure time on the module's clock.
  for (limiter* l : {&quoteLimiter, &submitLimiter, &trackLimiter}) l->now = limiterClock(this->now);
}

// ---- Texts and answers ----

const std::unordered_map<std::string_view, std::string_view>& webErrorMessages() {
  // Built once, on the first call; the language makes concurrent first calls wait for that one
  // construction. Keys and texts are views of string literals, so they stay valid as long as the
  // program runs.
  static const std::unordered_map<std::string_view, std::string_view> messages = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    m.reserve(32);
    // Refusal codes and field names share this one table: "full" is a code, "phone" a field.
    // webMessage can therefore be given either, and a new key must not clash with the other kind.
    m = {
        {"cart_already_ordered",
         "A sacola contém itens de um pedido já registrado. Volte ao cardápio para conferir os itens restantes."},
        {"disabled", "O restaurante não está recebendo pedidos pela web."},
        {"no_modes", "O restaurante não está recebendo pedidos pela web."},
        {"mode", "Escolha entre retirar no balcão ou receber em casa."},
        {"district", "Escolha um bairro da lista. Bairro fora da lista não é atendido."},
        {"street", "Informe a rua do endereço de entrega."},
        {"number", "Informe o número do endereço (ou s/n)."},
        {"name", "Informe o seu nome, para a equipe chamar você."},
        {"phone", "Informe um telefone com DDD, como (11) 98765-4321."},
        {"payment", "Escolha uma das formas de pagamento aceitas."},
        {"changeFor", "O troco precisa ser para um valor igual ou maior que o total do pedido."},
        {"consent", "Marque a autorização para usarmos seus dados neste pedido."},
        {"note", "A observação pode ter até 500 caracteres."},
        {"items", "Revise os itens da sacola."},
        {"reason", "Escreva o motivo (até 200 caracteres)."},
        {"minimum", "O pedido mínimo não foi atingido."},
        {"empty", "A sacola está vazia."},
        {"too_many_items", "A sacola passou do limite de itens por pedido."},
        {"item_unavailable", "Alguns itens não estão disponíveis agora. Revise a sacola."},
        {"out_of_stock", "Alguns itens esgotaram ou não têm a quantidade pedida. Revise a sacola."},
        {"quote_changed", "Os preços mudaram desde que você abriu a sacola. Confira o novo total e envie de novo."},
        {"full", "O restaurante está com muitos pedidos aguardando confirmação. Tente de novo em alguns minutos."},
        {"too_many", "Já há pedidos em aberto com este telefone. Aguarde a entrega antes de fazer outro."},
        {"state", "Este pedido já foi atualizado. Confira a situação atual."},
        {"courierId", "Escolha um entregador ativo da equipe."},
        {"has_payments", "Estorne os pagamentos antes de cancelar o pedido."},
        {"over_balance", "O valor passa do que falta pagar."},
        {"not_accepted", "Aceite o pedido antes de registrar o pagamento."},
        {"price_changed",
         "O preço de um item mudou desde o envio. Recuse o pedido e peça ao cliente para enviar de novo."},
        {"already_voided", "Este pagamento já foi estornado."},
        {"pix_disabled", "O Pix não está configurado."},
        {"invalid", "Revise os dados informados."},
    };
    return m;
  }();
  return messages;
}

// An unknown key gets the text of "invalid" instead of failing, so that entry has to stay in the
// table: without it `at` would throw while an error is being answered. A key such as "abc" yields
// "Revise os dados informados."
std::string_view webMessage(std::string_view key) {
  const auto& messages = webErrorMessages();
  auto it = messages.find(key);
  if (it == messages.end() || it->second.empty()) return messages.at("invalid");
  return it->second;
}

// Holds one rule for each exception type that the handlers let out, so they throw and leave the
// answer to this table. The logging rule captures core by reference, so the core has to outlive
// the table.
ErrorTable::Rules webError(Core& core) {
  return {
      ErrorTable::On<webSubmitRefused>([](httpd::ResponseWriter& w, httpd::Request&, const webSubmitRefused& e) {
        // Checked first: a limited submission gets the 429 alone, without its code, field or extra
        // data.
        if (e.Limited) return webLimited(w);
        ordered_json body{{"code", e.Code}};
        // A refusal that names a field is answered 400 with that field's text; Status, Message and
        // Extra are left out of it. With Field "phone" the customer reads the phone text, while
        // "code" still carries e.Code.
        if (!e.Field.empty()) {
          body["field"] = e.Field;
          body["error"] = webMessage(e.Field);
          return jsonResponse(w, 400, body);
        }
        // A text brought by the exception takes precedence over the table's text for its code.
        if (e.Message) {
          body["error"] = *e.Message;
        } else {
          body["error"] = webMessage(e.Code);
        }
        // Extra is copied after "code" and "error", so an entry with one of those names would
        // replace it. The whole body is sent with the status chosen by the thrower.
        for (const auto& [key, value] : e.Extra.items()) body[key] = value;
        jsonResponse(w, e.Status, body);
      }),
      ErrorTable::On<store::WebOrderError>(
          [](httpd::ResponseWriter& w, httpd::Request&, const store::WebOrderError& e) {
            ordered_json body{{"code", e.Code}};
            // An invalid input is a 400 and names its field, which is sent even when empty; the
            // text then falls back to the one of the code. The other codes of this exception are
            // answered as a 409 below.
            if (e.Code == store::webordercode::Invalid) {
              body["field"] = e.Field;
              body["error"] = webMessage(e.Field.empty() ? e.Code : e.Field);
              return jsonResponse(w, 400, body);
            }
            body["error"] = webMessage(e.Code);
            // The balance is added for this code alone, as a number in cents beside the text.
            if (e.Code == store::webordercode::OverBalance) body["balanceCents"] = e.BalanceCents;
            jsonResponse(w, 409, body);
          }),
      // The customer's account erased while the submission was on its way:
      // signed out, as the customer gate answers.
      ErrorTable::On<store::CustomerAccountGone>(
          [](httpd::ResponseWriter& w, httpd::Request&, const store::CustomerAccountGone&) {
            // Keeps a cache from storing the signed-out answer and giving it again after the
            // customer has signed in.
            w.Headers().Set("Cache-Control", "no-store");
            jsonResponse(w, 401, ordered_json{{"code", "customer_login_required"},
                                              {"error", "Entre na sua conta de cliente para pedir."}});
          }),
      ErrorTable::On<store::OrderError>([](httpd::ResponseWriter& w, httpd::Request&, const store::OrderError& e) {
        // Three groups share the 409: unavailable and out-of-stock items get their own text and
        // the list of items, too_many_items its own text without a list, and other codes the
        // general kitchen text. The code itself is sent in each case.
        const bool listsItems = e.Code == "item_unavailable" || e.Code == "out_of_stock";
        ordered_json body{{"code", e.Code},
                          {"error", listsItems || e.Code == "too_many_items" ? webMessage(e.Code) : kKitchenRefused}};
        if (listsItems) body["items"] = e.Items;
        jsonResponse(w, 409, body);
      }),
      ErrorTable::On<store::BillError>([](httpd::ResponseWriter& w, httpd::Request&, const store::BillError& e) {
        // A payment that would take the totals past the money limit is
        // answered as on a table bill: 400 "invalid" for its field, with the
        // limit's own text.
        if (e.Code == store::billcode::TooLarge) return bills::billErrorCode(w, e.Code, e.Field);
        // Only "invalid" counts as a bad request; the remaining codes are conflicts with the
        // bill's present state. A code that the message table lacks still reaches the client in
        // "code", with the general text beside it.
        jsonResponse(w, e.Code == "invalid" ? 400 : 409,
                     ordered_json{{"code", e.Code}, {"field", e.Field}, {"error", webMessage(e.Code)}});
      }),
      ErrorTable::OnNotFound([](httpd::ResponseWriter& w, httpd::Request&) { jsonError(w, 404, kNotFound); }),
      ErrorTable::On<store::Conflict>([](httpd::ResponseWriter& w, httpd::Request&, const store::Conflict&) {
        // A store conflict takes the code "state" and its text from the message table, so the
        // client can treat it like an order that was changed in the meantime.
        jsonResponse(w, 409, ordered_json{{"code", "state"}, {"error", webMessage("state")}});
      }),
      ErrorTable::On<webBodyInvalid>([](httpd::ResponseWriter& w, httpd::Request&, const webBodyInvalid&) {
        // webDecode throws this for JSON that parses but has the wrong shape. It is answered with
        // the invalidJSON text of the same rules that readJSONBody was given.
        jsonBodyError(w, webBody, webBody.invalidJSON);
      }),
      ErrorTable::Logged(std::string(kFailed),
                         [&core](httpd::Request& r, const std::exception& e) -> std::vector<logging::Attr> {
                           return {{"error", e.what()}, {"ip", core.clientIP(r)}, {"user_id", requestUserID(r)}};
                         }),
  };
}

// Shared by readJSONBody and the webBodyInvalid rule above. The limit is 32 * 1024. "unreadable"
// and "invalidJSON" have the same wording, so the client sees no difference between broken JSON
// and JSON of the wrong shape.
const JSONBodyRules webBody{.limit = 32768,
                            .media = JSONMedia::DistinctParameters,
                            .wrongMedia = "Envie os dados como application/json.",
                            .unreadable = "JSON inválido.",
                            .invalidJSON = "JSON inválido."};

// False means that no body could be read; readJSONBody had the writer and the refusal texts, so
// the caller just returns and writes nothing more.
bool webDecode(httpd::ResponseWriter& w, httpd::Request& r, const std::function<void(const json&)>& into) {
  std::optional<json> value = readJSONBody(w, r, webBody);
  if (!value) return false;
  try {
    // A missing key read with `at` or a value of the wrong type makes the JSON library throw
    // json::exception, which becomes webBodyInvalid and so a client error. Other exceptions from
    // `into` pass through unchanged. What `into` filled before the throw stays filled, so it
    // should only write to values the handler then drops.
    into(*value);
  } catch (const json::exception&) {
    throw webBodyInvalid();
  }
  return true;
}

void webLimited(httpd::ResponseWriter& w) {
  // Retry-After is in seconds, so 60 says the same as the minute named in the text.
  w.Headers().Set("Retry-After", "60");
  jsonError(w, 429, kTooMany);
}

// The number is left out while it is zero or less. Order 42 with mode "pickup", number 7 and R$
// 35,00 due starts "pedido=42 modo=pickup senha=7 total=" and ends with the formatted amount.
std::string webAuditDetail(const store::WebOrder& w) {
  std::string detail = "pedido=" + std::to_string(w.ID) + " modo=" + w.Mode;
  if (const std::int64_t number = store::Number(w); number > 0) detail += " senha=" + std::to_string(number);
  return detail + " total=" + bills::billMoney(store::DueCents(w));
}

// ---- Requests ----

bool webTenant(const httpd::Request& r, std::int64_t establishmentID) {
  // A request without a signed-in staff user passes, since customers order as guests. A staff user
  // passes only for the establishment they belong to: one of establishment 3 is refused on the
  // slug of establishment 5.
  const store::User* u = auth::User(r);
  return !u || u->EstablishmentID == establishmentID;
}

store::Establishment webEstablishment(const webContext& c, const httpd::Request& r) {
  const std::string slug = r.PathValue("slug");
  // The shape is tested before the store is asked, so a malformed slug costs no look-up.
  if (!slugShaped(slug)) throw store::NotFound();
  store::Establishment e = c.establishments.EstablishmentBySlug(slug);
  // The same exception as for a malformed slug, so staff of another establishment get the plain
  // 404 and are not told that this one exists.
  if (!webTenant(r, e.ID)) throw store::NotFound();
  return e;
}

// Both parts are needed: the establishment's Pix switch and payment data from which a code can be
// made. webAdminSave asks the same question before it lets Pix be ticked.
bool webPixReady(const store::Settings& settings) { return settings.PixEnabled && bills::billPixConfigured(settings).usable; }

// Runs the slug and tenant checks of webEstablishment to find whose submission this is. No
// std::exception leaves it, so a bad slug is answered by the handler and its error table rather
// than from here.
std::optional<std::int64_t> idempotencyWeb(const webContext& c, httpd::Request& r) {
  try {
    return webEstablishment(c, r).ID;
  } catch (const std::exception&) {
    return std::nullopt;  // the handler finds the same failure and answers it
  }
}

std::string webVisitor(const webContext& c, const httpd::Request& r) { return idempotencyVisitor(c.core, r); }

// The two callbacks hold the context by reference, so the scope must not outlive it. The context
// belongs to the registrar, not to the request.
idempotencyScope webOrderScope(const webContext& c) {
  return idempotencyScope{.name = "web_order",
                          .establishment = [&c](httpd::Request& r) { return idempotencyWeb(c, r); },
                          .ambiguous5xx = true,
                          .customerBound = true,
                          .visitor = [&c](httpd::Request& r) { return webVisitor(c, r); }};
}

// ---- Notices ----

ordered_json webNoticeJSON(const webNotice& n) { return ordered_json{{"id", n.ID}}; }

// ---- Jobs ----

void webTick(const webContext& c, std::stop_token stop, store::Time now) {
  // Each failed target is reported before the establishments hear of the
  // expiries.
  const auto report = [&c, &stop](const store::WebOrderMaintenance& done) {
    for (const store::WebOrderMaintenanceFailure& f : done.Failures) {
      std::vector<logging::Attr> attrs{{"establishment_id", f.EstablishmentID}};
      // A failure without an order id belongs to a housekeeping step of the establishment, so the
      // step is logged in place of the order.
      if (f.WebOrderID != 0) {
        attrs.push_back({"web_order_id", f.WebOrderID});
      } else {
        attrs.push_back({"step", f.Step});
      }
      attrs.push_back({"error", f.Error});
      // The key holds all three parts, whichever of them was logged: a failure on order 42 of
      // establishment 7 has a key starting "tick:7:42:", one of a general step "tick:7:0:", each
      // ending in the step's name.
      reportTarget(c, stop,
                   "tick:" + std::to_string(f.EstablishmentID) + ":" + std::to_string(f.WebOrderID) + ":" + f.Step,
                   attrs);
    }
  };
  try {
    // Failures of single targets arrive through the report callback. The catch is for a failure of
    // the run itself, and it keeps std::exception from leaving the job.
    c.commands.Maintain(now, report);
  } catch (const std::exception& e) {
    logJobFailure(c, stop, kTickFailed, {{"error", e.what()}});
  }
}

void webPurge(const webContext& c, std::stop_token stop, store::Time now) {
  // The purge has no report by target, so a failure is logged once for the whole run and goes no
  // further than this job.
  try {
    c.webOrders.PurgeWebOrders(now);
  } catch (const std::exception& e) {
    logJobFailure(c, stop, kPurgeFailed, {{"error", e.what()}});
  }
}

store::Establishment WebOrderSites::webEstablishment(const httpd::Request& r) const {
  // The namespace is spelled out because the plain name would find this member function, which
  // hides the free one.
  return weborders::webEstablishment(c_, r);
}

// ---- Registration ----

namespace {

// The module's context with its limiters, and its minute and hourly jobs.
const webContext& registerWebOrderJobs(Registrar& r) {
  Core& core = r.Core();
  // The registrar takes ownership and returns a reference. The sites object, the jobs and the
  // routes all keep that reference, so the context cannot be a local of this function.
  auto& c =
      r.Own(std::make_unique<webContext>(core, r.Stores().webOrders, r.Stores().webOrderLinks,
                                         r.Stores().establishments, r.Stores().menu, r.Stores().bills, r.Env().now,
                                         r.Stores().work));
  r.Provide<WebOrderSites>(r.Own(std::make_unique<WebOrderSites>(c)));
  // A new limiter has to be added both here and to the list in webContext's constructor: the one
  // registers it for the core's sweep, the other gives it the module's clock.
  for (limiter* l : {&c.quoteLimiter, &c.submitLimiter, &c.trackLimiter}) r.Limiter(*l);
  webErrorMessages();  // built now, only read afterwards
  // Both jobs hold the context by reference and get the time as an argument, so a run works with
  // the instant its scheduler passed.
  r.MinuteJob(70, [&c](std::stop_token stop, store::Time now) { webTick(c, std::move(stop), now); });
  r.HourlyJob(50, [&c](std::stop_token stop, store::Time now) { webPurge(c, std::move(stop), now); });
  return c;
}

}  // namespace

// The order of steps matters: the context and the error table come before the routes, because the
// route registrations take both by reference and their handlers go on using them.
void registerWebOrders(Registrar& r) {
  // Channel orders get their daily number, acceptances settle and ending
  // kitchen orders close their web orders inside the order's transaction;
  // couriers act on their own deliveries only (phases: the module list).
  r.Stores().webOrders.JoinOrderEvents(50);
  r.Declare<webIFoodBoard>("web orders' boards: the iFood side");
  r.Declare<webOrderCustomer>("web orders' signed-in customer");
  Core& core = r.Core();
  const webContext& c = registerWebOrderJobs(r);
  // The routes' error table: every handler is bound to it with handlerOf.
  const ErrorTable& errors = r.Errors(webError(core));
  // The customer's road: checkout, cart receipts, tracking page, quote,
  // submission, tracking JSON and stream (weborders_public.cpp).
  registerWebOrdersPublic(r, c, errors);
  // The staff's board, payments and receipt, and the couriers' board.
  registerWebOrdersStaff(r, c, errors);
  registerWebOrdersPayments(r, c, errors);
  registerWebOrdersCourier(r, c, errors);
  // The pickup-number TV board and the administrators' settings page.
  registerWebOrdersTV(r, c, errors);
  // Takes no error table from here: the settings page is HTML and uses the core's StoreErrors
  // instead of this module's JSON answers.
  registerWebOrdersAdmin(r, c);

  // The hub learns of every change as a `web_order` event carrying the
  // notice; staff streams show its id, guest table streams nothing.
  relayToHub<corvanel::weborders::WebOrderChanged>(r, "web_order.realtime", [](const corvanel::weborders::WebOrderChanged& e) {
    // The notice travels inside a std::any, and the stream kind below casts it back to webNotice.
    // The two types must stay the same.
    return hubEvent{.establishmentID = e.establishmentID,
                    .event = realtime::Event{.Kind = "web_order", .Data = e.notice}};
  });
  r.EventKind("web_order", eventExtension{[](const httpd::Request&, const realtime::Event& ev) {
                                            // The pointer form of any_cast gives null for another
                                            // type instead of throwing. The stream then shows a
                                            // default webNotice, so an event with unexpected data
                                            // does not break it.
                                            const webNotice* n = std::any_cast<webNotice>(&ev.Data);
                                            return std::optional<streamEvent>(
                                                sharedStreamEvent(ev, "staff.web_order", "web_order",
                                                                  [n] { return webNoticeJSON(n ? *n : webNotice{}); }));
                                          },
                                          nullptr});
  // Every change of a pickup or delivery kitchen order, after the printing
  // and the webhook feeds (phases: the module list).
  core.Bus().Subscribe<events::Later<store::OrderView>>(
      30, "web_order.follow", [&c](const events::Later<store::OrderView>& e) { c.commands.KitchenOrderChanged(e.event); });

  r.Path({.prefix = "/api/pedidos-web", .httpsOnly = true});
  r.Path({.prefix = "/api/public/pedido/", .httpsOnly = true});
  // The key is the value of `ok` in the redirect that webAdminSave sends after saving; the two
  // must match for the text to appear.
  r.Flash("pedidos-web", "Configurações do pedido pela web salvas.");
  // What the privacy page says of web orders: the fact and the browser
  // storage of the cart, the last order's link and the tracking sound.
  privacyProviders& privacy = core.Service<privacyProviders>();
  privacy.AddFacts(20, webOrderPrivacyFacts);
  privacy.AddStorage(20, webOrderPrivacyDevice);
  // The public menu offers ordering towards the checkout and shows the
  // web-order notice.
  extendPublicMenu(r, c);
}

}  // namespace corvanel::web::weborders
