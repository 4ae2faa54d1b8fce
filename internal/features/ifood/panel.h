#pragma once
// The iFood staff panel (panel.cpp): the page /painel/ifood from which
// waiters, managers and administrators follow the iFood orders of the bound
// establishment and act on them. Every action is only queued here (or, for
// the delivery code, checked at once); the worker sends it and iFood's later
// events change the ticket. The same page shows the cancellation form of one
// ticket with iFood's live reasons.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "ifood/records.h"
#include "store/ifood_tickets_store.h"
#include "store/staff_users_store.h"
#include "store/store_store.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

struct ifoodContext;

// What the panel's handlers use: the module's context, the establishment's
// settings (its time zone) and the staff list (the active couriers).
struct ifoodPanelContext {
  ifoodContext& ifood;
  store::EstablishmentStore& establishments;
  store::StaffUserStore& staff;
};

// The label of a payment method (compared in upper case): "Pix",
// "Dinheiro", "Cartão de débito", "Cartão de crédito", "Vale", "Carteira
// digital"; any other method as received; "Pagamento do pedido" when empty.
std::string ifoodPanelPaymentLabel(std::string_view method);

// The cancellation form the panel shows above the tickets.
struct ifoodPanelCancellation {
  std::int64_t ID = 0;  // the ticket
  std::string DisplayID;
  std::vector<corvanel::ifood::CancellationReason> Reasons;
};

// Renders the panel (status 200, template "waiter/ifood") for the bound
// establishment's tickets, with the cancellation form when given and
// `problem` as the page's problem unless the query's `ok` names another. A
// failure to read the tickets, the settings, the couriers, a courier
// assignment or a pending revision renders the internal error page; a
// failure to read command states only adds a problem text.
void renderIFoodPanel(const ifoodPanelContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                      std::int64_t establishmentID, store::IFoodTicketStore& tickets,
                      const std::optional<ifoodPanelCancellation>& cancellation, std::string_view problem);

// Registers the panel's routes (GET /painel/ifood, GET
// /painel/ifood/{id}/cancelar, POST /painel/ifood/{id}/{action}), its
// template and its side-menu line, shown to the staff of the bound
// establishment.
void registerIFoodPanel(Registrar& r, ifoodContext& c);

}  // namespace corvanel::web::ifood
