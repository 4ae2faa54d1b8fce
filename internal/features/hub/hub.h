#pragma once
// The waiters' table hub: the page /painel/mesas that mounts the TableHub
// island, and the two endpoints it loads first: the tables overview
// (/api/tables) and the staff catalogue (/api/staff/catalog, the menu as
// staff order from it, with the prices and availability of now). Orders,
// calls and bills are the other modules' endpoints, whose paths the page
// hands to the island.

#include "env/env.h"

namespace corvanel::web {
class Registrar;
class Server;
}  // namespace corvanel::web

namespace corvanel::web::hub {

// Registers the three routes (access "user", refused to couriers), the
// HTTPS-only rules of /api/staff and /api/tables, and the page
// "waiter/tables".
void registerHub(Registrar& r);

}  // namespace corvanel::web::hub
