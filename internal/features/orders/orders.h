#pragma once
// The orders module: the server's one order service, wired to the realtime
// hub, the order hooks the modules register and the staff's push notices.
// The order routes come with their own modules.

#include "orders/service.h"

namespace corvanel::web {

class Registrar;
class Server;

// Builds the order service and subscribes its followers on the bus: the hub,
// then the order hooks ("created" or "updated"), then the push notice of a
// guest's new order, then for an order that became ready its push notice and
// the "ready" hooks.
void registerOrders(Registrar& r);

// The server's order service (the orders module's).
orders::Service& orderServiceOf(Server& s);

}  // namespace corvanel::web
