#pragma once
// The orders module's context and route registrations, shared by its
// sources.

#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <utility>

#include "features/guest/presence.h"
#include "orders/service.h"
#include "store/areas.h"
#include "store/orders.h"
#include "store/unit_of_work.h"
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
  store::UnitOfWork& work;     // the commands' unit, after whose commit they announce
};

// The module's commands (orders_commands.cpp): each runs its write in the
// unit of work and, once it committed, announces the changed order through
// the order service (an OrderChanged on the bus); a write that throws
// announces nothing. They return once the announcements ran.
//
// A staff action on the order (`write`, one of the store's actions), given
// the order's status read before it: announced with Changed, so an order
// that became ready runs the ready followers too.
store::OrderView orderAct(const ordersContext& c, std::int64_t establishmentID, std::int64_t orderID,
                          const std::function<store::OrderView()>& write);
// Sets the order's priority; announced only when it changed (the bool).
std::pair<store::OrderView, bool> orderSetPriority(const ordersContext& c, std::int64_t establishmentID,
                                                   std::int64_t orderID, std::int64_t userID, bool priority,
                                                   store::Time now);
// A guest withdraws an order of their own.
store::OrderView orderCancelByClient(const ordersContext& c, const store::OrderContext& ctx,
                                     std::int64_t establishmentID, std::int64_t tableID, std::int64_t orderID,
                                     std::string_view clientID, store::Time now);
// Closes the orders open for too long (store::OrderStore::ExpireOrders,
// which commits order by order): `recorded` gets what it did, then each
// closed order is announced. A failure of the whole run goes to `failed`,
// announcing nothing.
void ordersExpire(const ordersContext& c, store::Time now, const std::function<void(const std::exception&)>& failed,
                  const std::function<void(const store::ExpiredOrders&)>& recorded);

// The open-orders snapshot of OrderSnapshots::Snapshot (orders.h).
nlohmann::ordered_json orderSnapshot(const ordersContext& c, std::int64_t establishmentID,
                                     const store::OrderFilter& filter, std::string_view shape);

// The guest's order API under /api/public/m/{token}/orders (public_api.cpp).
void registerPublicOrders(Registrar& r, const ordersContext& c);
// The staff's order API under /api/orders (staff_api.cpp).
void registerStaffOrders(Registrar& r, const ordersContext& c);

}  // namespace corvanel::web::orders
