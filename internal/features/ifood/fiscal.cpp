// The iFood fiscal view, GET /painel/ifood/{id}/fiscal (managers and
// administrators): the order is read from iFood at every opening, its
// customer's CPF or CNPJ is shown once, and the view is recorded in the
// audit trail with the ticket id and no detail. Nothing of the document is
// written anywhere: not to the ticket, the database, a log line or an audit
// detail; failures are logged by ticket and status only. Every answer of
// the route, the route layer's refusals included, is "private, no-store"
// and sends no referrer.

#include "features/ifood/fiscal.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "features/ifood/access.h"
#include "features/ifood/runtime.h"
#include "ifood/errors.h"
#include "ifood/records.h"
#include "ifoodformats/text.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "web/core.h"
#include "web/module.h"

namespace corvanel::web::ifood {

namespace {

constexpr const char* kIFoodFiscalUnreadable =
    "Os dados fiscais não puderam ser consultados no iFood. Tente novamente.";
constexpr const char* kIFoodFiscalUnrecognised =
    "O iFood retornou um documento que não pôde ser identificado como CPF ou CNPJ.";

void fiscalNotFound(httpd::ResponseWriter& w) { httpd::Error(w, "404 page not found", 404); }

void ifoodFiscal(const ifoodContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto g = ifoodPanelAccess(c, w, r);
  if (!g) return;
  w.Headers().Set("Referrer-Policy", "no-referrer");
  const store::User* u = auth::User(r);
  const std::optional<std::int64_t> id =
      netutil::ParseIntField(r.PathValue("id"), 1, std::numeric_limits<std::int64_t>::max());
  if (!id || u == nullptr || (u->Role != store::RoleAdmin && u->Role != store::RoleManager)) return fiscalNotFound(w);

  ifoodRuntime* rt = c.runtime.get();
  store::IFoodTicket t;
  try {
    t = g->tickets.IFoodTicket(g->establishment, *id);
  } catch (const std::exception& e) {
    if (store::IsNotFound(e)) throw;  // the store errors' plain 404
    throw InternalError(e, "iFood: falha ao ler o pedido", {{"error", e.what()}});
  }
  if (rt == nullptr || t.MerchantID != rt->merchant) return fiscalNotFound(w);

  const std::string ticket = std::to_string(t.ID);
  nlohmann::json data = {
      {"ID", ticket}, {"Anchor", "pedido-ifood-" + ticket}, {"DisplayID", t.DisplayID}, {"Kind", ""}, {"Document", ""},
      {"Problem", ""}};
  try {
    corvanel::ifood::Context ctx;
    ctx.stop = r.cancel;
    const corvanel::ifood::Order o = rt->readOrder(ctx, t.ExternalID);
    if (corvanel::ifood::EqualFold(o.Merchant.ID, t.MerchantID) && corvanel::ifood::EqualFold(o.ID, t.ExternalID)) {
      const corvanel::ifood::FiscalDocumentResult doc = corvanel::ifood::FiscalDocument(o.Customer);
      data["Kind"] = doc.Kind;
      data["Document"] = doc.Number;
      if (doc.Number.empty() && !netutil::TrimSpace(o.Customer.DocumentNumber).empty())
        data["Problem"] = kIFoodFiscalUnrecognised;
      c.core.audit(r, "ifood.fiscal.view", ticket, "");
      return c.core.render(w, r, 200, "waiter/ifood_fiscal", "Dados fiscais iFood", std::move(data));
    }
    c.core.logAt(logging::Level::Warn, "iFood: dados fiscais de outro pedido", {{"ticket_id", t.ID}});
  } catch (const std::exception& e) {
    // Only the status: nothing iFood sent is repeated in the log.
    std::vector<logging::Attr> attrs = {{"ticket_id", t.ID}};
    if (const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(e)) attrs.push_back({"status", api->Status});
    c.core.logAt(logging::Level::Warn, "iFood: falha ao consultar os dados fiscais", attrs);
  }
  data["Problem"] = kIFoodFiscalUnreadable;
  c.core.render(w, r, 502, "waiter/ifood_fiscal", "Dados fiscais iFood", std::move(data));
}

// Every answer of the route is private and sends no referrer.
httpd::Handler fiscalPrivateAnswers(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Headers().Set("Cache-Control", "private, no-store");
    w.Headers().Set("Referrer-Policy", "no-referrer");
    next(w, r);
  };
}

}  // namespace

void registerIFoodFiscal(Registrar& r, ifoodContext& c) {
  Core& core = r.Core();
  r.Route("GET", "/painel/ifood/{id}/fiscal", AccessManager,
          handlerOf<ifoodContext>(c, ifoodFiscal, core.StoreErrors()), RoutePolicy{.wrap = {fiscalPrivateAnswers}});
  r.Page("waiter/ifood_fiscal");
}

}  // namespace corvanel::web::ifood
