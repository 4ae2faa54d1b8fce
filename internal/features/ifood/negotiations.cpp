// iFood negotiations: the worker's two steps (applying dispute and
// settlement events, sending queued answers) and the staff page with its
// answer form. See negotiations.h.
//
// Outside text (reason codes, kinds, the order's UUID) reaches the page only
// through the escaping template; the forms post reason codes and
// alternative ids that the store checks against the stored offer (Allows)
// inside the queueing transaction, so nothing the offer does not permit is
// ever queued or sent.

#include "features/ifood/negotiations.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "features/ifood/access.h"
#include "features/ifood/commands.h"
#include "features/ifood/runtime.h"
#include "ifood/errors.h"
#include "ifood/negotiation.h"
#include "ifood/negotiation_json.h"
#include "ifoodformats/instant.h"
#include "ifoodformats/text.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/ifood_negotiations_store.h"
#include "store/menu_rules.h"
#include "store/store_store.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/error_table.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::ifood {

using namespace std::chrono_literals;

namespace {

// Carries a customer's dispute from iFood's event to the store's answer and back. An applied event
// saves the offer, the page shows it, the form queues a decision, and the worker sends it and
// records whether that worked; a later event brings the outcome. Two fields of a negotiation stay
// apart: Status is what iFood decided, Response how far the store's own answer got. The worker
// functions reach the store through a pointer that registerIFoodNegotiations sets, so registration
// has to come before them.
constexpr const char* kNegotiationsPath = "/painel/ifood/negociacoes";
constexpr const char* kNegotiationAnswered = "ifood-resposta-registrada";
constexpr const char* kNegotiationUnavailable = "ifood-negociacao-indisponivel";
constexpr std::int64_t kNegotiationFormLimit = 4096;
constexpr int kNegotiationMaxAttempts = 5;                       // retries after the first send
constexpr std::chrono::seconds kNegotiationMaxRetryAfter{1800};  // the longest pause iFood may ask for

// What the negotiation functions and handlers use, kept with the module.
struct ifoodNegotiationContext {
  Core& core;
  ifoodContext& ifood;
  store::IFoodNegotiationStore& negotiations;
  store::EstablishmentStore& establishments;
};

// A time point as a marketplace instant.
corvanel::ifood::Instant negotiationInstant(store::Time t) {
  // Rounding down rather than towards zero keeps nanos from going negative for times before 1970:
  // half a second before the epoch becomes seconds -1 and nanos 500000000.
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return corvanel::ifood::Instant{
      .seconds = secs.count(),
      .nanos = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
}

// The offer's deadline as a time point (the first or last one for a deadline
// outside the clock's range), nullopt for one that does not read.
std::optional<store::Time> negotiationDeadline(const store::IFoodNegotiationOffer& offer) {
  const auto at = corvanel::ifood::ParseRFC3339(offer.ExpiresAt);
  if (!at) return std::nullopt;
  return corvanel::ifood::ToTime(*at);
}

// Whether the offer's deadline is later than `now` (a deadline that does not
// read never is).
bool negotiationBeforeDeadline(const store::IFoodNegotiationOffer& offer, store::Time now) {
  // Compares marketplace instants instead of using negotiationDeadline, whose result is clamped to
  // the clock's range. The comparison is strict, so at the exact deadline an answer is already too
  // late.
  const auto at = corvanel::ifood::ParseRFC3339(offer.ExpiresAt);
  return at && negotiationInstant(now) < *at;
}

// `ctx` also ending `left` from now.
corvanel::ifood::Context negotiationBoundedBy(const corvanel::ifood::Context& ctx, store::Time::duration left) {
  // This can shorten the context but never extend it: with 30 s of room, an offer ending in 12 s
  // gives 12 s, and one ending in 5 minutes leaves the 30 s. The remaining time is measured on the
  // wall clock by the caller and applied to the steady clock, so a clock adjustment during the
  // send does not move the limit.
  corvanel::ifood::Context out = ctx;
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.deadline - now);
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(left) < room) {
    out.deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }
  return out;
}

std::string negotiationTwoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// "dd/mm às hh:mm:ss" in `zone`.
std::string negotiationDeadlineLabel(store::Time at, const timezone::Zone& zone) {
  const timezone::LocalTime t = zone.ToLocal(at);
  return negotiationTwoDigits(t.Day) + "/" + negotiationTwoDigits(t.Month) + " às " + negotiationTwoDigits(t.Hour) +
         ":" + negotiationTwoDigits(t.Minute) + ":" + negotiationTwoDigits(t.Second);
}

// The action is tested before the kind, so a partial cancellation gets that label whatever its
// kind says. Unknown kinds fall through to a general label, so a new value from iFood still shows
// a usable card.
std::string negotiationTypeLabel(const store::IFoodNegotiationOffer& o) {
  if (o.Action == "PARTIAL_CANCELLATION") return "Cancelamento parcial";
  if (o.Kind == "DELAY") return "Solicitação por atraso";
  if (o.Kind == "AFTER_DELIVERY") return "Cancelamento após a entrega";
  if (o.Kind == "PREPARATION_TIME") return "Cancelamento durante o preparo";
  if (o.Kind == "AFTER_DELIVERY_PARTIALLY") return "Cancelamento parcial após a entrega";
  return "Solicitação do cliente";
}

// Keeps the code beside its label, since the form must post the code back unchanged for the store
// to match it against the offer.
nlohmann::json negotiationReasonChoices(const std::vector<std::string>& codes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& code : codes) {
    out.push_back({{"Code", code}, {"Label", ifoodNegotiationCard::ReasonLabel(code)}});
  }
  return out;
}

// The view model of one card for the template (every number as text).
nlohmann::json negotiationCardData(const ifoodNegotiationCard& card) {
  const store::IFoodNegotiation& n = card.Negotiation;
  const store::IFoodNegotiationOffer& o = n.Offer;
  // Stays empty for an unknown or absent timeout action, so the page makes no promise about what
  // happens at the deadline.
  std::string timeout;
  if (o.Timeout == "ACCEPT_CANCELLATION") timeout = "O iFood pode aceitar o cancelamento ao final do prazo.";
  if (o.Timeout == "REJECT_CANCELLATION") timeout = "O iFood pode recusar o cancelamento ao final do prazo.";
  nlohmann::json alternatives = nlohmann::json::array();
  for (const auto& a : o.Alternatives) {
    nlohmann::json alt = {{"AltID", a.ID}, {"AltKind", a.Kind}, {"IsTime", a.Kind == "ADDITIONAL_TIME"}};
    // The template picks its fields by IsTime: Minutes and Reasons exist just for additional time,
    // Label and Max just for the money kinds. Any kind other than ADDITIONAL_TIME and BENEFIT is
    // presented as a refund.
    if (a.Kind == "ADDITIONAL_TIME") {
      nlohmann::json minutes = nlohmann::json::array();
      for (int m : a.Minutes) minutes.push_back({{"Value", std::to_string(m)}});
      alt["Minutes"] = std::move(minutes);
      alt["Reasons"] = negotiationReasonChoices(a.Reasons);
    } else {
      alt["Label"] = a.Kind == "BENEFIT" ? "Oferecer benefício" : "Propor reembolso";
      alt["Max"] = views::Money(a.MaxCents);
    }
    alternatives.push_back(std::move(alt));
  }
  return {{"ID", std::to_string(n.ID)},
          {"OrderLabel", card.OrderLabel},
          {"TypeLabel", card.TypeLabel},
          {"StatusLabel", card.StatusLabel},
          {"Open", n.Status == "OPEN"},
          {"Deadline", card.Deadline},
          {"TimeoutNote", timeout},
          {"HasEvidence", o.HasEvidence},
          {"CanRespond", card.CanRespond},
          {"AcceptReasons", negotiationReasonChoices(o.AcceptReasons)},
          {"HasAcceptReasons", !o.AcceptReasons.empty()},
          {"RejectReasons", negotiationReasonChoices(o.RejectReasons)},
          {"Alternatives", std::move(alternatives)}};
}

void toNegotiationsPage(httpd::ResponseWriter& w, httpd::Request& r, std::string_view code) {
  // Status 303 makes the browser load the page with GET, so reloading it does not post the answer
  // again.
  httpd::Redirect(w, r, std::string(kNegotiationsPath) + "?ok=" + std::string(code), 303);
}

// A typed number of minutes: a base-10 integer above 0.
std::optional<int> negotiationMinutes(std::string_view typed) {
  int v = 0;
  // The end pointer must reach the end of the text, so "15" gives 15 while "15min", "+15", " 15"
  // and a number too large for int are refused. A minus sign does parse, which is why the sign is
  // checked as well.
  const auto res = std::from_chars(typed.data(), typed.data() + typed.size(), v);
  if (res.ec != std::errc() || res.ptr != typed.data() + typed.size() || v <= 0) return std::nullopt;
  return v;
}

void ifoodNegotiationsPage(const ifoodNegotiationContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto grant = ifoodPanelAccess(c.ifood, w, r);
  // Without a grant the response has already been written, so the handler just leaves. The runtime
  // is dereferenced after this check and must not be moved above it.
  if (!grant) return;
  const ifoodRuntime& rt = *c.ifood.runtime;
  const bool answerable = ifoodNegotiationGatewayOf(rt) != nullptr;

  std::vector<store::IFoodNegotiation> list;
  store::Settings settings;
  try {
    list = c.negotiations.IFoodNegotiations(grant->establishment, rt.merchant);
    settings = c.establishments.Settings(grant->establishment);
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha na persistência", {{"error", e.what()}});
  }
  const timezone::Zone zone = store::ScheduleLocation(settings.Timezone);
  // Read once for the whole list, so that a card's button and its status text, and all cards among
  // themselves, agree on whether a deadline has passed.
  const store::Time now = c.core.Env().now();

  nlohmann::json cards = nlohmann::json::array();
  for (auto& n : list) {
    ifoodNegotiationCard card;
    card.OrderLabel = n.DisplayID.empty() ? n.OrderID : "#" + n.DisplayID;
    const auto deadline = negotiationDeadline(n.Offer);
    card.Deadline = deadline ? negotiationDeadlineLabel(*deadline, zone) : "";
    // Mirrors the life of an answer: a queued or sent one blocks the form, while a failed one
    // opens it again as long as the deadline allows. This decides what is shown; a stale page can
    // still post, and the store then checks the choice itself.
    card.CanRespond = answerable && n.Status == "OPEN" && negotiationBeforeDeadline(n.Offer, now) &&
                      (n.Response.empty() || n.Response == store::IFoodNegotiationFailed);
    card.TypeLabel = negotiationTypeLabel(n.Offer);
    card.StatusLabel = negotiationStatus(now, n);
    // The negotiation is moved into the card last, because the lines above still read it. The
    // moved-from elements stay in the list, so the test for an empty list further down still sees
    // the right size.
    card.Negotiation = std::move(n);
    cards.push_back(negotiationCardData(card));
  }

  // The query value is compared with known codes and never copied into the page, so a made-up code
  // shows no message.
  const std::string ok(r.Query().Get("ok"));
  nlohmann::json data = {
      {"Cards", std::move(cards)},
      {"Empty", list.empty()},
      {"Feedback", ok == kNegotiationAnswered ? "Resposta registrada. Aguarde a confirmação do iFood." : ""},
      {"Problem", ok == kNegotiationUnavailable
                      ? "A escolha não está disponível. Confira as opções e o prazo da negociação."
                      : ""}};
  c.core.render(w, r, 200, "waiter/ifood_negotiations", "Negociações iFood", std::move(data));
}

void ifoodNegotiationResponse(const ifoodNegotiationContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto grant = ifoodPanelAccess(c.ifood, w, r);
  if (!grant) return;
  const std::int64_t id = pathID(r);
  const ifoodRuntime& rt = *c.ifood.runtime;
  // Answering is impossible without a gateway that can send it, so the POST is refused here too,
  // even for a page that was loaded while one was available.
  if (id <= 0 || ifoodNegotiationGatewayOf(rt) == nullptr) {
    httpd::Error(w, "404 page not found", 404);
    return;
  }
  if (!parseLimitedForm(r, kNegotiationFormLimit)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  const auto& form = r.PostForm();
  store::IFoodNegotiationDecision d;
  d.Action = std::string(form.Get("action"));
  d.Reason = std::string(form.Get("reason"));
  d.AlternativeID = std::string(form.Get("alternative_id"));
  d.Kind = std::string(form.Get("kind"));
  const std::string amount(form.Get("amount"));
  const std::string minutes(form.Get("minutes"));
  // An empty amount or minutes field means "not given" and leaves the decision's default, since
  // each kind of answer uses different fields. Text that is present but does not parse is refused,
  // not ignored.
  if (!amount.empty()) {
    d.AmountCents = negotiationAmountCents(amount);  // IFoodInvalidValue: the route's error table
  }
  if (!minutes.empty()) {
    const auto m = negotiationMinutes(minutes);
    if (!m) return toNegotiationsPage(w, r, kNegotiationUnavailable);
    d.Minutes = *m;
  }
  // NotFound and Conflict answer through the route's error table.
  c.negotiations.QueueIFoodNegotiation(grant->establishment, rt.merchant, id, d, c.core.Env().now());
  // Queueing throws when it refuses, so an audit entry is written just for a decision that was
  // really queued. Sending happens later in the worker, which is why the message asks the user to
  // wait for confirmation.
  c.core.audit(r, "ifood.negotiation", std::to_string(id), "");
  toNegotiationsPage(w, r, kNegotiationAnswered);
}

}  // namespace

ifoodNegotiationGateway* ifoodNegotiationGatewayOf(const ifoodRuntime& rt) {
  // The cast asks the actual gateway object whether it also implements the answer operation, and
  // gives null if it does not or if there is no gateway. The pointer is borrowed from the runtime
  // and must not outlive or be deleted apart from it.
  return dynamic_cast<ifoodNegotiationGateway*>(rt.gateway.get());
}

// Returns false for an event that is no negotiation, leaving it to the caller, and true once it is
// dealt with. The kind is tested before the scope, so unrelated events never cause the scope
// error. Decoding and store failures are thrown on to the caller.
bool applyIFoodNegotiationEvent(const ifoodContext& c, const store::IFoodInboxEvent& event) {
  const std::string kind = corvanel::ifood::NegotiationEventType(corvanel::ifood::Event{.Code = event.Code, .FullCode = event.FullCode});
  if (kind.empty()) return false;
  const ifoodRuntime* rt = c.runtime.get();
  // Only the event's merchant id is lowercased, so the runtime must hold its own id in lower case
  // or no event would match.
  if (rt == nullptr || corvanel::ifood::Lower(event.MerchantID) != rt->merchant || event.OrderID.empty()) {
    throw corvanel::ifood::Error("iFood inbox: evento fora do escopo das lojas solicitadas");
  }
  // An event without metadata has nothing to decode; it counts as handled so that it is not tried
  // again.
  if (event.Metadata.empty()) return true;
  store::IFoodNegotiationStore& store = *c.negotiations;
  if (kind == "dispute") {
    store.SaveIFoodDispute(rt->establishment, rt->merchant, event.OrderID, corvanel::ifood::DecodeOffer(event.Metadata),
                           event.CreatedAt);
  } else {
    store.SaveIFoodSettlement(rt->establishment, rt->merchant, event.OrderID, corvanel::ifood::DecodeSettlement(event.Metadata),
                              event.CreatedAt);
  }
  return true;
}

// Sends each due answer once per run and records the result before going on to the next. One
// failing answer does not stop the others: failures are collected and thrown together at the end,
// after their rows were updated.
void sendIFoodNegotiationResponses(const ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time tick) {
  ifoodRuntime* rt = c.runtime.get();
  if (rt == nullptr) return;
  ifoodNegotiationGateway* gateway = ifoodNegotiationGatewayOf(*rt);
  if (gateway == nullptr) return;
  store::IFoodNegotiationStore& store = *c.negotiations;

  const std::vector<store::IFoodQueuedNegotiation> due =
      store.DueIFoodNegotiations(rt->establishment, rt->merchant, tick);
  std::vector<std::exception_ptr> failures;
  for (const auto& q : due) {
    // This check is outside the try blocks, so what it throws ends the run at once; the remaining
    // answers are not marked and stay due for a later run.
    ctx.Check();
    // The time is read again for each answer because earlier sends may have taken long enough for
    // this deadline to pass. The fixed tick is still used for what is written to the store.
    const store::Time now = c.core.Env().now();
    if (!(q.ExpiresAt > now)) continue;  // its deadline passed: never sent, left as it is
    const corvanel::ifood::Context answer = negotiationBoundedBy(ctx, q.ExpiresAt - now);

    std::exception_ptr failure;
    try {
      // The environment check runs under the same time limit and before the send. If it throws,
      // nothing is sent and the failure goes through the same retry rules as a failed send.
      rt->ensureOrderEnvironment(answer, q.OrderID);
      gateway->RespondNegotiation(answer, q.Decision);
    } catch (...) {
      failure = std::current_exception();
    }
    // A separate try block, so that an error while saving the result is added to the failures and
    // the loop continues. If saving fails after a successful send, the row is not marked as sent.
    try {
      if (!failure) {
        store.FinishIFoodNegotiation(rt->establishment, rt->merchant, q.ID, store::IFoodNegotiationSent, tick);
        continue;
      }
      // Recorded even when a retry follows, so the caller hears of each failed send and not just
      // of the last one.
      failures.push_back(failure);
      if (ifoodRetryable(failure) && q.Attempts < kNegotiationMaxAttempts) {
        // The wait doubles with each attempt: 10 s at 0 attempts, then 20, 40, 80 and 160 s at 4,
        // after which the answer is marked as failed. The max keeps a negative count from becoming
        // an invalid shift.
        std::chrono::seconds wait = 10s * (std::int64_t{1} << std::max(q.Attempts, 0));
        // A pause requested by iFood counts when it is longer than the computed wait, up to the
        // cap. At 2 attempts the wait is 40 s: a requested 20 s leaves 40, 90 s gives 90, and 7200
        // s gives 1800.
        if (const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(failure); api != nullptr && api->RetryAfter > wait) {
          wait = std::min(api->RetryAfter, kNegotiationMaxRetryAfter);
        }
        store.FinishIFoodNegotiation(rt->establishment, rt->merchant, q.ID, store::IFoodNegotiationQueued, tick + wait);
      } else {
        // Marking it as failed, rather than leaving it queued, is what makes the page offer the
        // form again while the deadline lasts.
        store.FinishIFoodNegotiation(rt->establishment, rt->merchant, q.ID, store::IFoodNegotiationFailed, tick);
      }
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  if (!failures.empty()) throw corvanel::ifood::JoinedError(std::move(failures));
}

// The order of the tests matters. An outcome from iFood wins over everything, then a passed
// deadline, and only then the state of the store's own answer. So an answer that was sent but not
// confirmed before the deadline shows as closed and awaiting the outcome, not as sent.
std::string negotiationStatus(store::Time now, const store::IFoodNegotiation& n) {
  if (n.Status == "ACCEPTED") return "Aceita";
  if (n.Status == "REJECTED") return "Recusada";
  if (n.Status == "ALTERNATIVE_REPLIED") return "Contraproposta recebida pelo iFood";
  if (n.Status == "EXPIRED") return "Expirada pelo iFood";
  if (!negotiationBeforeDeadline(n.Offer, now)) return "Prazo encerrado. Aguardando desfecho do iFood.";
  if (n.Response == store::IFoodNegotiationSent) return "Resposta enviada. Aguardando confirmação do iFood.";
  if (n.Response == store::IFoodNegotiationFailed) return "Falha no envio. A resposta pode ser tentada novamente.";
  if (n.Response == store::IFoodNegotiationQueued) return "Resposta na fila de envio";
  return "Aguardando resposta da loja";
}

// Works on the digits as text, so no floating-point rounding can change an amount. "12,5" becomes
// whole "12" and fraction "5", is padded to "1250" and gives 1250 cents; "12," gives 1200.
// Thousands separators are refused rather than guessed: "1.234" has three fraction digits and
// "1.234,56" a second separator in its fraction. An empty whole part, a sign or a zero amount
// throws too.
std::int64_t negotiationAmountCents(std::string_view typed) {
  std::string s(netutil::TrimSpace(typed));
  std::replace(s.begin(), s.end(), ',', '.');
  const std::size_t dot = s.find('.');
  const std::string whole = s.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
  auto digits = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (whole.empty() || whole.size() > 11 || fraction.size() > 2 || !digits(whole) || !digits(fraction)) {
    throw IFoodInvalidValue();
  }
  // At most 13 digits: far inside 64 bits.
  std::int64_t cents = 0;
  // The padding length cannot wrap below zero because a fraction longer than two digits was
  // refused above.
  for (char ch : whole + fraction + std::string(2 - fraction.size(), '0')) cents = cents * 10 + (ch - '0');
  if (cents <= 0) throw IFoodInvalidValue();
  return cents;
}

std::string ifoodNegotiationCard::ReasonLabel(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"WRONG_ORDER", "Pedido incorreto"},
      {"SYSTEM_ISSUE", "Problema no sistema"},
      {"STORE_SYSTEM_ISSUES", "Problema no sistema"},
      {"LATE_DELIVERY", "Atraso na entrega"},
      {"OTHER_REASONS", "Outro motivo"},
      {"UNKNOWN_ISSUE", "Outro motivo"},
      {"INVENTORY_CHECK", "Conferência de disponibilidade"},
      {"LACK_OF_DRIVERS", "Falta de entregadores"},
      {"PRODUCT_QUALITY", "Qualidade do produto"},
      {"CUSTOMER_REQUEST", "Solicitação do cliente"},
      {"HIGH_STORE_DEMAND", "Alta demanda na loja"},
      {"OPERATIONAL_ISSUES", "Problema na operação da loja"},
      {"STORE_INTERNAL_DIFFICULTIES", "Problema na operação da loja"},
      {"CUSTOMER_SATISFACTION", "Atendimento ao cliente"},
      {"ORDER_OUT_FOR_DELIVERY", "Pedido já saiu para entrega"},
      {"DRIVER_IS_ALREADY_AT_THE_ADDRESS", "Entregador já está no endereço"},
  };
  for (const auto& [c, label] : kLabels) {
    if (c == code) return std::string(label);
  }
  // A code that is not in the table is still shown, with spaces for underscores: "NEW_REASON"
  // reads "NEW REASON". That keeps a reason iFood adds later selectable.
  std::string out(code);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

void registerIFoodNegotiations(Registrar& r, ifoodContext& ic) {
  Core& core = r.Core();
  // The registrar owns the context, because the handlers registered below keep referring to it
  // long after this function returns.
  auto& c = r.Own(std::make_unique<ifoodNegotiationContext>(
      ifoodNegotiationContext{core, ic, r.Stores().ifoodNegotiations, r.Stores().establishments}));
  ic.negotiations = &c.negotiations;
  // Used by the answer route alone; the page route keeps the core's general store errors. A
  // conflict and an unreadable amount both lead back to the list with the same message, while an
  // unknown negotiation gives the same 404 text as a bad id.
  const ErrorTable& answers = r.Errors({
      ErrorTable::OnNotFound(
          [](httpd::ResponseWriter& w, httpd::Request&) { httpd::Error(w, "404 page not found", 404); }),
      ErrorTable::On<store::Conflict>([](httpd::ResponseWriter& w, httpd::Request& req, const store::Conflict&) {
        toNegotiationsPage(w, req, kNegotiationUnavailable);
      }),
      // An amount that is not a positive value in reais.
      ErrorTable::On<IFoodInvalidValue>([](httpd::ResponseWriter& w, httpd::Request& req, const IFoodInvalidValue&) {
        toNegotiationsPage(w, req, kNegotiationUnavailable);
      }),
  });
  r.Route("GET", kNegotiationsPath, AccessUser, handlerOf(c, ifoodNegotiationsPage, core.StoreErrors()));
  r.Route("POST", std::string(kNegotiationsPath) + "/{id}/responder", AccessUser,
          handlerOf(c, ifoodNegotiationResponse, answers));
  r.Page("waiter/ifood_negotiations");
}

}  // namespace corvanel::web::ifood
