// The iFood staff panel: GET /painel/ifood lists the bound establishment's
// tickets of the runtime's iFood store with one button per action the
// ticket allows now and its sending state; GET /painel/ifood/{id}/cancelar
// shows the same page with iFood's live cancellation reasons for one
// ticket; POST /painel/ifood/{id}/{action} queues confirm, start, ready,
// cancel and, with a courier, dispatch, or checks the customer's delivery
// code at once ("verify"). Every route first applies the iFood access rule
// (access.h): a plain 404 for anyone but the staff of the bound
// establishment, couriers included.
//
// Outside text (customer notes, addresses, item names, reasons) reaches the
// page only through the escaping template; the address and the localizer
// are emptied for every ticket that is not an own-fleet delivery.

#include "features/ifood/panel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "auth/middleware.h"
#include "features/ifood/access.h"
#include "features/ifood/commands.h"
#include "features/ifood/couriers.h"
#include "features/ifood/link_page.h"
#include "features/ifood/revisions.h"
#include "features/ifood/runtime.h"
#include "features/ifood/sender.h"
#include "ifood/environment.h"
#include "ifoodformats/text.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/errors.h"
#include "store/ifood_commands_store.h"
#include "store/menu_rules.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/views/data.h"
#include "web/views/format.h"

namespace corvanel::web::ifood {

namespace {

using nlohmann::json;

// Turns stored iFood tickets into one staff page and turns button presses into queued commands,
// with the redirect as the link between the two. A GET loads the tickets, builds one JSON view per
// ticket and hands the lot to a template. A POST checks the ticket, the action and the form in
// that order, queues, then redirects here with an `ok` code that the next GET translates into a
// message. The cancellation page reuses the same renderer with a form added. Failures that need
// their own answer travel as small exception types, which the error tables set up at registration
// turn into a redirect or a page.
constexpr const char* kIFoodPanelPath = "/painel/ifood";
// Upper bound given to parseLimitedForm for a panel form, which carries just `value` and, for a
// dispatch, `courier_id`. A longer field added to the form has to fit in it as well.
constexpr std::int64_t kIFoodPanelFormLimit = 4096;

// The messages of the query key `ok`: feedback, or a problem that replaces
// any problem set before.
struct ifoodPanelOutcome {
  // Compared with the whole `ok` value, so a code passed to panelRedirect has to be spelled
  // exactly as here; with an unlisted code the page opens without a message.
  const char* code;
  const char* text;
  bool problem;
};
constexpr ifoodPanelOutcome kIFoodPanelOutcomes[] = {
    {"ifood-acao", "Solicitação registrada. A situação do pedido muda quando o iFood confirmar.", false},
    {"ifood-entregador", "Entregador atribuído ao pedido em rota.", false},
    {"ifood-verificado", "Código validado. Aguarde a conclusão do pedido pelo iFood.", false},
    {"ifood-falha", "Não foi possível registrar a ação. Atualize o painel e confira o pedido antes de tentar de novo.",
     true},
    {"ifood-nao-disponivel", "A ação não está disponível para este pedido. Confira a situação e atualize a página.",
     true},
};

// Set once for the page however many tickets failed, because the tickets share one flag. It gives
// way to a problem text the caller passed in.
constexpr const char* kIFoodPanelStatesUnread =
    "Não foi possível consultar todas as solicitações. Atualize a página para tentar de novo.";
constexpr const char* kIFoodPanelReasonsUnread =
    "Não foi possível buscar os motivos de cancelamento no iFood. Tente novamente.";
// Takes the place of the dispatch command's own sending state while a revision is pending, and
// comes with the button blocked.
constexpr const char* kIFoodPanelRevisionHold = "Aguarde a atualização da alteração antes de despachar.";
// A revision iFood never confirmed no longer holds the dispatch back; the
// staff are told so.
constexpr const char* kIFoodPanelRevisionStalled =
    "O iFood não confirmou a alteração deste pedido. A saída para entrega foi liberada com os itens mostrados aqui.";

// The fleet matters for a DELIVERY alone. A delivery whose fleet is neither MERCHANT nor IFOOD
// falls through to the last line, as does an unknown type, so the staff are not told a wrong way
// of handing the order over.
std::string panelFulfillment(const store::IFoodTicket& t) {
  if (t.Type == "TAKEOUT") return "Retirada no balcão";
  if (t.Type == "DELIVERY" && t.Fleet == "MERCHANT") return "Entrega própria";
  if (t.Type == "DELIVERY" && t.Fleet == "IFOOD") return "Entrega pelo iFood";
  if (t.Type == "DINE_IN") return "Consumo no local";
  return "Modalidade a confirmar";
}

std::string panelMarketplaceStatus(std::string_view status) {
  // Built on the first call and kept. The keys are views of string literals, which live as long as
  // the program, so a key added here must not point into a temporary string.
  static const std::map<std::string_view, const char*> labels = {
      {"PLACED", "Aguardando aceite"},
      {"CONFIRMED", "Aceito"},
      {"PREPARATION_STARTED", "Em preparo"},
      {"READY_TO_PICKUP", "Pronto"},
      {"DISPATCHED", "Saiu para entrega"},
      {"DELIVERED", "Entregue"},
      {"CONCLUDED", "Concluído"},
      {"CANCELLED", "Cancelado"},
  };
  const auto it = labels.find(status);
  // A status missing from the table gets a neutral text instead of the raw code, so a new iFood
  // status still gives a readable page.
  return it != labels.end() ? it->second : "Aguardando atualização";
}

std::string panelLocalStatus(const store::IFoodTicket& t) {
  const std::string& k = t.KitchenStatus;
  if (k == "pending") return "Na fila";
  if (k == "preparing") return "Preparando";
  if (k == "ready") return "Pronto";
  if (k == "delivered") return "Encerrado";
  if (k == "cancelled") return "Cancelado";
  // Reached when the kitchen status is none of the five above. A ticket with a scheduled time is
  // then waiting for that time, one without it for being sent to the kitchen.
  return t.ScheduledFor ? "Aguardando horário de preparo" : "Aguardando envio à cozinha";
}

std::string panelSponsorLabel(std::string_view name) {
  if (name == "CHAIN") return "Pago pela rede";
  if (name == "IFOOD") return "Pago pelo iFood";
  if (name == "EXTERNAL") return "Pago por parceiro externo";
  if (name == "MERCHANT") return "Pago pela loja";
  return "Outro patrocinador";
}

// "05/03 às 14:07" in the zone. The zone's offset is taken at the instant
// held in the range a system-clock time holds (1677 to 2262), and the date
// is worked out in whole seconds, so an instant of any year from 1 to 9999
// is shown without overflow.
std::string panelLocalStamp(const corvanel::ifood::Instant& at, const timezone::Zone& zone) {
  const int offset = zone.OffsetAt(corvanel::ifood::ToTime(at));
  const std::chrono::sys_seconds local{std::chrono::seconds(at.seconds + offset)};
  // floor rounds towards the past, also for instants before 1970, so the time of day left in
  // `local - day` stays between 0 and 24 hours. A plain truncating cast would give negative hours
  // there. The offset is added before this step, so 01:30 UTC at an offset of -10800 seconds
  // becomes 22:30 of the previous day.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u às %02d:%02d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

// A price difference of an option: "+ R$ 2,00", "-R$ 1,00", or empty.
std::string panelPriceDelta(std::int64_t cents) {
  if (cents > 0) return "+ " + views::Money(cents);
  // No sign is added here, because Money writes the minus itself; the plus has to be added by
  // hand.
  if (cents < 0) return views::Money(cents);
  return "";
}

// The change to give for a payment: change-for minus value when above 0.
std::int64_t panelChangeCents(const store::IFoodPayment& p) {
  std::int64_t change = 0;
  // For a value of 4230 and change for 5000 the result is 770. When no change was asked for, 0
  // minus 4230 is negative and gives 0, as does a subtraction that overflows, so callers can test
  // `change > 0` and need no other check.
  if (__builtin_sub_overflow(p.ChangeForCents, p.ValueCents, &change) || change < 0) return 0;
  return change;
}

// The sending state of an action's command: its text and whether the button
// is blocked.
std::pair<std::string, bool> panelCommandState(const std::map<std::string, std::string>& states,
                                               std::string_view action) {
  const auto it = states.find(std::string(action));
  if (it == states.end()) return {"", false};
  if (it->second == store::IFoodCommandQueued) return {"Na fila de envio", true};
  if (it->second == store::IFoodCommandSent) return {"Aguardando confirmação do iFood", true};
  // A failed command leaves the button usable so that the staff can try again, whereas queued and
  // sent ones block it to avoid a second request. A state not listed here reads like no command at
  // all.
  if (it->second == store::IFoodCommandFailed) return {"Falhou. Você pode tentar de novo.", false};
  return {"", false};
}

// The part of a staff user the page needs. The list is read once per page and shared by all ticket
// views.
struct panelCourierOption {
  std::int64_t id = 0;
  std::string name;
};

// The establishment's active couriers, in the staff list's order (by name).
std::vector<panelCourierOption> panelActiveCouriers(const ifoodPanelContext& c, std::int64_t establishmentID) {
  std::vector<panelCourierOption> out;
  for (store::User& u : c.staff.Users(establishmentID)) {
    // Inactive couriers are left out, so a ticket may still name a courier who is not among the
    // choices.
    if (u.Active && u.Role == store::RoleCourier) out.push_back({u.ID, std::move(u.Name)});
  }
  return out;
}

// The courier choice of a form, with `selected` preselected.
json panelCourierChoices(const std::vector<panelCourierOption>& couriers, std::int64_t selected) {
  json out = json::array();
  for (const panelCourierOption& o : couriers) {
    // The id goes out as text because it comes back as a form value. When `selected` matches none
    // of the couriers, no entry is preselected.
    out.push_back({{"ID", std::to_string(o.id)}, {"Name", o.name}, {"Selected", o.id == selected}});
  }
  return out;
}

std::string panelConnectionText(std::int32_t pollState) {
  switch (pollState) {
    case ifoodPollOK:
      return "Última consulta de eventos concluída.";
    case ifoodPollFailed:
      return "A última consulta de eventos falhou. O sistema tentará de novo.";
    case ifoodPollLinkWait:
      return "Aguardando o vínculo da loja no Portal do Parceiro.";
    case ifoodPollRefused:
      return "O iFood recusou as credenciais ou o acesso à loja configurada.";
    // Also covers any poll state without a case of its own, so a state added to the runtime reads
    // as "no poll yet" until it gets a text here.
    default:
      return "Aguardando a primeira consulta ao iFood.";
  }
}

std::string panelEnvironmentText(const corvanel::ifood::Environment& env) {
  if (env.Text() == corvanel::ifood::kProduction) return "Produção";
  if (env.Text() == corvanel::ifood::kHomologation) return "Homologação";
  // Any other environment gives an empty text instead of a guess between production and
  // homologation.
  return "";
}

// Both handlers use this to test a request against the ifoodCommands list, the same list the
// buttons are drawn from. An old page or a hand-written request is thus measured against the
// ticket as it is now.
bool panelHasAction(const std::vector<std::string>& actions, std::string_view action) {
  for (const std::string& a : actions) {
    if (a == action) return true;
  }
  return false;
}

// The view of one ticket (the panel's ticket record, laid out for the
// template). Throws a failure to read the courier assignment or the
// pending-revision test; a failure to read command states sets
// `statesUnread`.
json panelTicketView(const ifoodPanelContext& c, ifoodRuntime& rt, store::IFoodTicket t, const timezone::Zone& zone,
                     const std::vector<panelCourierOption>& couriers, bool showFiscal, bool& statesUnread) {
  // Decides what the rest of the view may show: the address, the localizer, the courier, the
  // dispatch button and the code check all depend on it.
  const bool storeDelivery = t.Type == "DELIVERY" && t.Fleet == "MERCHANT";
  std::optional<store::IFoodCourierAssignment> courier;
  bool assignInTransit = false;
  if (storeDelivery) {
    courier = ifoodCourierAssignment(c.ifood, t.EstablishmentID, t.ID);
    // A courier can be assigned after departure when the ticket is DISPATCHED and either has no
    // assignment row, or has a row whose courier is inactive and whose code is not validated. A
    // validated code closes this, even in a row without a courier.
    assignInTransit = t.Status == "DISPATCHED" && (!courier || (!courier->Active && !courier->VerifiedAt));
  } else {
    // `t` is this function's own copy, so clearing here leaves the stored ticket alone. It has to
    // happen before the view object below copies both fields.
    t.Address.clear();
    t.Localizer.clear();
  }

  bool revisionPending = false;
  bool revisionStalled = false;
  // The revision test is made just for tickets accepted but not yet out, where a changed order can
  // still matter to the dispatch. Other tickets skip the store read and keep both flags false. At
  // most one flag is set: Pending blocks the dispatch button further down, Stalled adds a notice.
  if (t.Status == "CONFIRMED" || t.Status == "PREPARATION_STARTED" || t.Status == "READY_TO_PICKUP") {
    const store::IFoodRevisionPending p = ifoodHasPendingRevision(c.ifood, t);
    revisionPending = p == store::IFoodRevisionPending::Pending;
    revisionStalled = p == store::IFoodRevisionPending::Stalled;
  }

  const std::string id = std::to_string(t.ID);
  json v = {
      {"ID", id},
      {"Anchor", "pedido-ifood-" + id},
      {"DisplayID", t.DisplayID},
      {"Fulfillment", panelFulfillment(t)},
      {"MarketplaceStatus", panelMarketplaceStatus(t.Status)},
      {"LocalStatus", panelLocalStatus(t)},
      {"PreparationTime", t.ScheduledFor && !t.ScheduledFor->IsZero() ? panelLocalStamp(*t.ScheduledFor, zone) : ""},
      {"RevisionTime", t.RevisedAt ? panelLocalStamp(*t.RevisedAt, zone) : ""},
      {"RevisionPending", revisionPending},
      {"RevisionStalled", revisionStalled ? kIFoodPanelRevisionStalled : ""},
      {"StoreDelivery", storeDelivery},
      {"ShowFiscal", showFiscal},
      {"Note", t.Note},
      {"PickupCode", t.PickupCode},
      {"Address", t.Address},
      {"Localizer", t.Localizer},
      {"AssignInTransit", assignInTransit && !couriers.empty()},
      {"Courier", ""},
      {"Cancel", nullptr},
      {"CanVerify", false}};

  if (courier) {
    // A code validated by staff before any assignment leaves a row without
    // a courier: it shows only the validation.
    std::string line;
    // Puts the separator before every part but the first, so the parts can be present in any
    // combination: an inactive courier with a validated code reads "Entregador: … · Inativo ·
    // Código validado".
    auto add = [&line](std::string_view part) {
      if (!line.empty()) line += " · ";
      line += part;
    };
    if (courier->CourierID > 0) add("Entregador: " + courier->CourierName);
    if (courier->CourierID > 0 && !courier->Active) add("Inativo");
    if (courier->VerifiedAt) add("Código validado");
    v["Courier"] = line;
  }
  // Nothing is preselected: 0 is below the smallest courier id that the dispatch form accepts, so
  // the staff have to choose.
  if (assignInTransit && !couriers.empty()) v["TransitCouriers"] = panelCourierChoices(couriers, 0);

  json items = json::array();
  for (const store::IFoodTicketItem& it : t.Items) {
    json options = json::array();
    for (const store::OrderItemOption& o : it.Options) {
      options.push_back({{"Group", o.GroupName}, {"Name", o.Name}, {"Price", panelPriceDelta(o.PriceDeltaCents)}});
    }
    items.push_back({{"Quantity", std::to_string(it.Quantity)},
                     {"Name", it.Name},
                     {"Total", views::Money(it.TotalCents)},
                     {"Note", it.Note},
                     {"Options", std::move(options)}});
  }
  v["Items"] = std::move(items);

  json amounts = json::array();
  auto amount = [&amounts](std::string label, std::int64_t cents) {
    amounts.push_back({{"Label", std::move(label)}, {"Value", views::Money(cents)}});
  };
  // Subtotal, total, paid online and still to collect are shown even at zero, because a zero there
  // is information. Delivery, other fees and discounts appear when they differ from zero.
  amount("Subtotal", t.SubtotalCents);
  if (t.DeliveryCents != 0) amount("Entrega", t.DeliveryCents);
  if (t.FeesCents != 0) amount("Outras taxas", t.FeesCents);
  if (t.DiscountCents != 0) amount("Descontos", t.DiscountCents);
  // The sponsors are relabelled in the view only; the ticket keeps iFood's names.
  for (const store::IFoodSponsor& s : t.Sponsorships) amount(panelSponsorLabel(s.Name), s.ValueCents);
  amount("Total", t.TotalCents);
  amount("Pago online", t.PrepaidCents);
  amount("A cobrar", t.PendingCents);
  v["Amounts"] = std::move(amounts);

  json payments = json::array();
  for (const store::IFoodPayment& p : t.Payments) {
    // Both change lines depend on this one result, so a payment that needs no change shows neither
    // the change nor the note it was asked for.
    const std::int64_t change = panelChangeCents(p);
    payments.push_back({{"Label", ifoodPanelPaymentLabel(p.Method)},
                        {"Brand", p.Brand},
                        {"Value", views::Money(p.ValueCents)},
                        {"Prepaid", p.Prepaid},
                        {"Change", change > 0 ? views::Money(change) : ""},
                        {"ChangeFor", change > 0 ? views::Money(p.ChangeForCents) : ""}});
  }
  // Read before the move on the next line, which leaves `payments` without its content.
  v["HasPayments"] = !payments.empty();
  v["Payments"] = std::move(payments);

  json commands = json::array();
  const std::vector<std::string> actions = ifoodCommands(&rt, t);
  std::map<std::string, std::string> states;
  // A ticket that allows no action needs no states, which saves a store read for each finished
  // order in the list.
  if (!actions.empty()) {
    try {
      states = ifoodCommandStates(&rt, t.EstablishmentID, t.ID);
    } catch (const std::exception& e) {
      c.ifood.core.logAt(logging::Level::Warn, "iFood: falha ao ler as solicitações do pedido",
                         {{"ticket_id", t.ID}, {"error", e.what()}});
      // The error stops at this ticket and the page still opens. `states` stays empty, so its
      // commands appear without a sending state, and the flag makes the page ask for a reload.
      statesUnread = true;
    }
  }
  // Reads `states` by reference, so it has to be used after the read above. "Blocked" and
  // "Disabled" start out equal; the dispatch branch is where they part.
  auto command = [&](std::string_view action, const char* label) {
    auto [state, blocked] = panelCommandState(states, action);
    return json{{"Code", std::string(action)}, {"Label", label},      {"State", state},
                {"Blocked", blocked},          {"Disabled", blocked}, {"IsDispatch", false}};
  };
  for (const std::string& a : actions) {
    if (a == store::IFoodActionConfirm) {
      commands.push_back(command(a, "Aceitar pedido"));
    } else if (a == store::IFoodActionStart) {
      commands.push_back(command(a, "Iniciar preparo"));
    } else if (a == store::IFoodActionReady) {
      commands.push_back(command(a, "Informar que está pronto"));
    } else if (a == store::IFoodActionDispatch) {
      if (!storeDelivery) continue;
      json d = command(a, "Despachar pedido");
      // Overrides the command's own state, so a pending revision hides "Falhou" or an empty state
      // and blocks a dispatch that was otherwise possible.
      if (revisionPending) {
        d["State"] = kIFoodPanelRevisionHold;
        d["Blocked"] = true;
      }
      d["IsDispatch"] = true;
      d["NoCouriers"] = couriers.empty();
      // "Blocked" covers a command under way or a pending revision, "Disabled" adds the lack of an
      // active courier. It is worked out after the revision check because it reads the value that
      // check may have changed.
      d["Disabled"] = d["Blocked"].get<bool>() || couriers.empty();
      // Preselects the courier already assigned, if any. One who has since become inactive is not
      // in the list, so nothing is preselected then.
      d["Couriers"] = panelCourierChoices(couriers, courier ? courier->CourierID : 0);
      commands.push_back(std::move(d));
    } else if (a == store::IFoodActionCancel) {
      // Cancelling stays out of the command list and gets a field of its own, which is null when
      // the ticket cannot be cancelled.
      v["Cancel"] = command(a, "Cancelar pedido");
    } else if (a == store::IFoodActionVerify) {
      // The check needs a typed code, so it becomes a flag for a form and not a button. It goes
      // away once the code is validated.
      v["CanVerify"] = storeDelivery && (!courier || !courier->VerifiedAt);
    }
  }
  v["Commands"] = std::move(commands);
  return v;
}

// The ticket id of the path: a positive base-10 number, else nothing.
std::optional<std::int64_t> panelPathTicket(const httpd::Request& r) {
  // "0", "-5", "abc" and a number too large for 64 bits all give nothing, which the callers answer
  // with a 404.
  return netutil::ParseIntField(r.PathValue("id"), 1, std::numeric_limits<std::int64_t>::max());
}

void panelNotFound(httpd::ResponseWriter& w) { httpd::Error(w, "404 page not found", 404); }

void panelRedirect(httpd::ResponseWriter& w, httpd::Request& r, std::string_view code) {
  // Status 303 makes the browser follow with a GET, so reloading the page after an action does not
  // send the form again.
  httpd::Redirect(w, r, std::string(kIFoodPanelPath) + "?ok=" + std::string(code), 303);
}

// The cancellation's command states could not be read: back to the panel
// with "ifood-nao-disponivel".
struct panelUnavailable : std::runtime_error {
  // Carries no cause because its handler just redirects; the type alone picks the answer.
  panelUnavailable() : std::runtime_error("ação do iFood indisponível") {}
};

// The cancellation reasons could not be fetched (the text is the cause's):
// the panel with its problem line, logged.
struct panelReasonsUnread : std::runtime_error {
  // The handler's grant is gone by the time the error table acts, so the exception carries what
  // the page needs to be drawn again. The ticket store is kept by address and must outlive the
  // handler call.
  panelReasonsUnread(const std::string& cause, std::int64_t establishment, store::IFoodTicketStore& tickets,
                     std::int64_t ticketID)
      : std::runtime_error(cause), establishment(establishment), tickets(&tickets), ticketID(ticketID) {}
  std::int64_t establishment;
  store::IFoodTicketStore* tickets;
  std::int64_t ticketID;
};

// A panel action that could not be queued (the text is the cause's): back
// to the panel with "ifood-falha", logged.
struct panelActionFailed : std::runtime_error {
  // Keeps the ticket and the action for the log line, since the error handler sees the request but
  // not the local variables of the action.
  panelActionFailed(const std::string& cause, std::int64_t ticketID, std::string action)
      : std::runtime_error(cause), ticketID(ticketID), action(std::move(action)) {}
  std::int64_t ticketID;
  std::string action;
};

// Reads the path's ticket of the establishment: a plain 404 when the id is
// not a positive number (nothing returned: it has answered); store::NotFound,
// which the store errors answer with the same 404, when there is no such
// ticket; the internal error page for another failure.
std::optional<store::IFoodTicket> panelReadTicket(const ifoodPanelContext& c, httpd::ResponseWriter& w,
                                                  httpd::Request& r, const ifoodPanelGrant& g) {
  const std::optional<std::int64_t> id = panelPathTicket(r);
  if (!id) {
    panelNotFound(w);
    return std::nullopt;
  }
  try {
    return g.tickets.IFoodTicket(g.establishment, *id);
  } catch (const std::exception& e) {
    // Rethrown as it is, because the error table picks the answer by type; wrapping it like the
    // rest would turn a missing ticket into an internal error page.
    if (store::IsNotFound(e)) throw;
    throw InternalError(e, "iFood: falha ao ler o pedido", {{"error", e.what()}});
  }
}

// The request's bounds for a call to iFood: its cancellation.
corvanel::ifood::Context panelRequestContext(const httpd::Request& r) {
  corvanel::ifood::Context ctx;
  ctx.stop = r.cancel;
  return ctx;
}

void ifoodPanel(const ifoodPanelContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto g = ifoodPanelAccess(c.ifood, w, r);
  // Without a grant the access check has already written the answer, so nothing more may be
  // written here. The other handlers follow the same rule.
  if (!g) return;
  renderIFoodPanel(c, w, r, g->establishment, g->tickets, std::nullopt, "");
}

void ifoodCancelPanel(const ifoodPanelContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto g = ifoodPanelAccess(c.ifood, w, r);
  if (!g) return;
  const std::optional<store::IFoodTicket> t = panelReadTicket(c, w, r, *g);
  if (!t) return;
  ifoodRuntime* rt = c.ifood.runtime.get();
  // The null test comes first because ifoodCommands is given the runtime. The current ticket must
  // still allow cancelling, whatever the page that held the link showed.
  if (rt == nullptr || !panelHasAction(ifoodCommands(rt, *t), store::IFoodActionCancel)) {
    return panelRedirect(w, r, "ifood-nao-disponivel");
  }
  try {
    const auto states = ifoodCommandStates(rt, g->establishment, t->ID);
    // A cancellation already queued or sent needs no second form. One that failed is not blocked
    // and gets the form again.
    if (panelCommandState(states, store::IFoodActionCancel).second) return panelRedirect(w, r, "ifood-nao-disponivel");
  } catch (const std::exception&) {
    throw panelUnavailable();  // the command states unread: not the route's store failure
  }
  std::vector<corvanel::ifood::CancellationReason> reasons;
  try {
    // The call to iFood comes last, after the local checks, so a request that cannot lead to a
    // cancellation costs no outside call. It ends early if the request is cancelled.
    reasons = ifoodCancellationReasons(*rt, panelRequestContext(r), *t);
  } catch (const std::exception& e) {
    throw panelReasonsUnread(e.what(), g->establishment, g->tickets, t->ID);
  }
  renderIFoodPanel(c, w, r, g->establishment, g->tickets,
                   ifoodPanelCancellation{t->ID, t->DisplayID, std::move(reasons)}, "");
}

// A delivery code: 4 to 8 ASCII digits.
bool panelDeliveryCode(std::string_view v) {
  // The length is checked in bytes, which equals the number of digits because the loop rejects
  // everything else. "1234" passes; "123", "12 34" and "123456789" do not.
  if (v.size() < 4 || v.size() > 8) return false;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

void ifoodPanelAction(const ifoodPanelContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto g = ifoodPanelAccess(c.ifood, w, r);
  if (!g) return;
  // Checked ahead of the action name, and before any store read; panelReadTicket parses the id
  // again to get its value.
  if (!panelPathTicket(r)) return panelNotFound(w);
  const std::string action(r.PathValue("action"));
  // Only the panel's actions exist under this path.
  if (action != store::IFoodActionConfirm && action != store::IFoodActionStart && action != store::IFoodActionReady &&
      action != store::IFoodActionDispatch && action != store::IFoodActionCancel &&
      action != store::IFoodActionVerify) {
    return panelNotFound(w);
  }
  const std::optional<store::IFoodTicket> t = panelReadTicket(c, w, r, *g);
  if (!t) return;
  ifoodRuntime* rt = c.ifood.runtime.get();
  // The action has to be both known to the panel and allowed by the ticket now. A known action
  // that came too late is a normal event, hence the redirect with a message and not a 404.
  if (rt == nullptr || !panelHasAction(ifoodCommands(rt, *t), action))
    return panelRedirect(w, r, "ifood-nao-disponivel");

  if (!parseLimitedForm(r, kIFoodPanelFormLimit)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  // The one free field of the form: the chosen reason for a cancellation, the customer's code for
  // a verification, and empty for the other actions. It is trimmed before the checks below, so
  // spaces alone count as empty.
  const std::string value(netutil::TrimSpace(r.PostForm().Get("value")));
  if (action == store::IFoodActionCancel) {
    const std::size_t n = charCount(value);
    if (n < 1 || n > 128) return panelRedirect(w, r, "ifood-nao-disponivel");
  } else if (action == store::IFoodActionVerify) {
    if (!panelDeliveryCode(value)) return panelRedirect(w, r, "ifood-nao-disponivel");
  } else if (!value.empty()) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  // The same test as in the ticket view. It is repeated because the view merely hides the
  // controls, while a request can name the action directly.
  const bool storeDelivery = t->Type == "DELIVERY" && t->Fleet == "MERCHANT";
  if ((action == store::IFoodActionDispatch || action == store::IFoodActionVerify) && !storeDelivery) {
    return panelRedirect(w, r, "ifood-nao-disponivel");
  }

  try {
    if (action == store::IFoodActionDispatch) {
      const std::optional<std::int64_t> courier = netutil::ParseIntField(
          r.PostForm().Get("courier_id"), 1, std::numeric_limits<std::int64_t>::max(), {.trimSpace = true});
      if (!courier) return panelRedirect(w, r, "ifood-nao-disponivel");
      // A dispatch has its own path because it also records a courier, together with the user who
      // made the choice. The courier id has been checked for its form alone, as a positive number.
      queueIFoodCourierDispatch(c.ifood, g->establishment, t->ID, auth::User(r)->ID, *courier);
    } else {
      queueIFoodAction(c.ifood, panelRequestContext(r), g->establishment, t->ID, action, value);
    }
  } catch (const std::exception& e) {
    // Whatever failed, the cause is wrapped with the ticket and the action, and the route's error
    // table logs it and redirects.
    throw panelActionFailed(e.what(), t->ID, action);
  }
  // Reached after the action was accepted, so a failed one leaves no audit entry here. The last
  // argument is empty, which keeps the delivery code out of the entry.
  c.ifood.core.audit(r, "ifood." + action, std::to_string(t->ID), "");
  panelRedirect(w, r, action == store::IFoodActionVerify ? "ifood-verificado" : "ifood-acao");
}

}  // namespace

std::string ifoodPanelPaymentLabel(std::string_view method) {
  // The upper-case copy serves the comparisons, while an unknown method is returned from the
  // original text: "pix" gives "Pix", and "Outro" stays "Outro".
  const std::string m = corvanel::ifood::Upper(method);
  if (m == "PIX") return "Pix";
  if (m == "CASH") return "Dinheiro";
  if (m == "DEBIT" || m == "DEBIT_CARD") return "Cartão de débito";
  if (m == "CREDIT" || m == "CREDIT_CARD") return "Cartão de crédito";
  if (m == "VOUCHER" || m == "FOOD_VOUCHER" || m == "MEAL_VOUCHER") return "Vale";
  if (m == "DIGITAL_WALLET") return "Carteira digital";
  if (method.empty()) return "Pagamento do pedido";
  return std::string(method);
}

void renderIFoodPanel(const ifoodPanelContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                      std::int64_t establishmentID, store::IFoodTicketStore& tickets,
                      const std::optional<ifoodPanelCancellation>& cancellation, std::string_view problem) {
  Core& core = c.ifood.core;
  ifoodRuntime* rt = c.ifood.runtime.get();
  const store::User* user = auth::User(r);
  // This function is also called from the cancellation route's error handler, so it checks the
  // runtime and the user itself and does not lean on an earlier check.
  if (rt == nullptr || user == nullptr) return panelNotFound(w);
  const bool manager = user->Role == store::RoleAdmin || user->Role == store::RoleManager;

  std::string problemText(problem);
  json list = json::array();
  std::vector<panelCourierOption> couriers;
  try {
    std::vector<store::IFoodTicket> all = tickets.IFoodTickets(establishmentID);
    const store::Settings settings = c.establishments.Settings(establishmentID);
    const timezone::Zone zone = store::ScheduleLocation(settings.Timezone);
    couriers = panelActiveCouriers(c, establishmentID);
    bool statesUnread = false;
    for (store::IFoodTicket& t : all) {
      // Tickets of another merchant than the runtime's are skipped, so orders kept from a
      // different store do not show actions that would go out for the current one.
      if (t.MerchantID != rt->merchant) continue;
      // `t` is moved from here and must not be read afterwards. The last but one argument decides
      // whether the fiscal part is shown: to administrators and managers, not to waiters.
      list.push_back(panelTicketView(c, *rt, std::move(t), zone, couriers, manager, statesUnread));
    }
    // A problem from the caller is more specific and stays. The `ok` lookup below may still
    // replace either one.
    if (statesUnread && problemText.empty()) problemText = kIFoodPanelStatesUnread;
  } catch (const std::exception& e) {
    throw InternalError(e, "iFood: falha ao montar o painel", {{"error", e.what()}});
  }

  std::string feedback;
  const std::string ok(r.Query().Get("ok"));
  // The query value is compared and not printed, so an unknown code has no effect on the page.
  // "ifood-acao" fills the feedback and leaves a problem standing, while "ifood-falha" overwrites
  // the problem.
  for (const ifoodPanelOutcome& o : kIFoodPanelOutcomes) {
    if (ok != o.code) continue;
    (o.problem ? problemText : feedback) = o.text;
  }

  json couriersView = json::array();
  for (const panelCourierOption& o : couriers) couriersView.push_back({{"ID", std::to_string(o.id)}, {"Name", o.name}});

  // Stays null on the plain panel, which is how the template data tells that there is no
  // cancellation form to show.
  json cancel = nullptr;
  if (cancellation) {
    json reasons = json::array();
    for (const corvanel::ifood::CancellationReason& reason : cancellation->Reasons) {
      reasons.push_back({{"Code", reason.Code}, {"Description", reason.Description}});
    }
    const std::string id = std::to_string(cancellation->ID);
    cancel = {{"ID", id},
              {"Anchor", "pedido-ifood-" + id},
              {"DisplayID", cancellation->DisplayID},
              {"HasReasons", !cancellation->Reasons.empty()},
              {"Reasons", std::move(reasons)}};
  }

  std::string linkPath;
  // The link page is offered to administrators alone, and only when the runtime has a link
  // gateway; an empty path means no link.
  if (user->Role == store::RoleAdmin && ifoodLinkGatewayOf(*rt)) linkPath = "/painel/ifood/vinculo";

  // Taken before the list is moved into the data below, after which its size no longer tells
  // anything.
  const bool empty = list.empty();
  json data = {{"Tickets", std::move(list)},
               {"NoTickets", empty},
               {"Cancellation", std::move(cancel)},
               {"Feedback", feedback},
               {"Problem", problemText},
               {"Connection", panelConnectionText(rt->pollState.load())},
               {"Couriers", std::move(couriersView)},
               {"Environment", panelEnvironmentText(rt->environment)},
               {"LinkURL", linkPath},
               {"OutsideEnvironment", rt->outsideEnvironment.load()}};
  core.render(w, r, 200, "waiter/ifood", "Pedidos iFood", std::move(data));
}

void registerIFoodPanel(Registrar& r, ifoodContext& ic) {
  Core& core = r.Core();
  // The registrar takes ownership because the handlers and the error lambdas below keep referring
  // to this context long after the function has returned.
  const auto& c =
      r.Own(std::make_unique<ifoodPanelContext>(ifoodPanelContext{ic, r.Stores().establishments, r.Stores().staff}));
  r.Route("GET", kIFoodPanelPath, AccessUser, handlerOf(c, ifoodPanel, core.StoreErrors()));
  const ErrorTable& cancelErrors = r.Errors({
      ErrorTable::On<panelUnavailable>([](httpd::ResponseWriter& w, httpd::Request& req, const panelUnavailable&) {
        panelRedirect(w, req, "ifood-nao-disponivel");
      }),
      ErrorTable::On<panelReasonsUnread>(
          [&c](httpd::ResponseWriter& w, httpd::Request& req, const panelReasonsUnread& e) {
            c.ifood.core.logAt(logging::Level::Warn, "iFood: falha ao buscar os motivos de cancelamento",
                               {{"ticket_id", e.ticketID}, {"error", e.what()}});
            // Draws the panel in answer to the same request, without the form, so the staff keep
            // the ticket list and can try again. An `ok` in the query could still replace this
            // problem text.
            renderIFoodPanel(c, w, req, e.establishment, *e.tickets, std::nullopt, kIFoodPanelReasonsUnread);
          }),
  });
  const ErrorTable& actionErrors = r.Errors({ErrorTable::On<panelActionFailed>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const panelActionFailed& e) {
        // The delivery code is never part of a failure's text.
        c.ifood.core.logAt(logging::Level::Warn, "iFood: ação do painel não registrada",
                           {{"ticket_id", e.ticketID}, {"action", e.action}, {"error", e.what()}});
        panelRedirect(w, req, "ifood-falha");
      })});
  r.Route("GET", "/painel/ifood/{id}/cancelar", AccessUser, handlerOf(c, ifoodCancelPanel, cancelErrors));
  r.Route("POST", "/painel/ifood/{id}/{action}", AccessUser, handlerOf(c, ifoodPanelAction, actionErrors));
  r.Page("waiter/ifood");
  // The panel's side-menu line, for the staff of the establishment iFood is
  // bound to (the pages answer 404 to everyone else).
  r.MenuEntry({.Label = "Pedidos iFood",
               .Path = kIFoodPanelPath,
               .Icon = "package",
               .Hint = "Acompanhe e atenda os pedidos recebidos pelo iFood",
               .Order = 57,
               .Roles = views::MenuRoles::AllButCouriers,
               .Prefix = true,
               .ForEstablishment = [&ic](std::int64_t establishmentID) {
                 // Worked out each time the menu asks, so it follows the runtime's present state.
                 // The null test comes first because without a runtime there is no establishment
                 // to compare. `ic` is held by reference and must live as long as the menu entry.
                 return ic.runtime != nullptr && ic.runtime->establishment == establishmentID;
               }});
}

}  // namespace corvanel::web::ifood
