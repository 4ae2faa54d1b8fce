#pragma once
// The orders module's context and route registrations, shared by its
// sources.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "features/guest/presence.h"
#include "orders/service.h"
#include "store/areas.h"
#include "web/core.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::orders {

// What the orders module's handlers use.
struct ordersContext {
  Core& core;                  // answers, audit, transport facts, the guest gate
  corvanel::orders::Service& service;    // the server's order service (the module's own)
  const guest::GuestGate& guest;      // the guest module's gate
  store::TableStore& tables;
  store::OrderStore& orders;
  store::OrderPriorityStore& orderPriority;
  store::EstablishmentStore& establishments;
};

// The open-orders snapshot of OrderSnapshots::Snapshot (orders.h).
nlohmann::ordered_json orderSnapshot(const ordersContext& c, std::int64_t establishmentID,
                                     const store::OrderFilter& filter, std::string_view shape);

// The guest's order API under /api/public/m/{token}/orders (public_api.cpp).
void registerPublicOrders(Registrar& r, const ordersContext& c);
// The staff's order API under /api/orders (staff_api.cpp).
void registerStaffOrders(Registrar& r, const ordersContext& c);

}  // namespace corvanel::web::orders
