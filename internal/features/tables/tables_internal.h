#pragma once
// What the sources of the tables module share.

#include <cstdint>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/registries.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/tables_store.h"
#include "store/unit_of_work.h"
#include "web/core.h"

namespace corvanel::calls {
class Service;
}
namespace corvanel::orders {
class Service;
}

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::tables {

// What the tables module's handlers use.
struct tablesContext {
  Core& core;
  store::TableStore& tables;
  store::TableDeleter& tableDeleter;
  store::SectorStore& sectors;
  store::EstablishmentStore& est;
  store::UnitOfWork& work;            // the closing writes' unit, after whose commit they are announced
  corvanel::orders::Service& orders;  // publishes the orders a closed table ended
  corvanel::calls::Service& calls;    // publishes the calls a closed table ended
  const bool& loopbackTLS;  // the server's managed-network mode, set after construction
};

// The module's commands (tables_commands.cpp): each runs its write in the
// unit of work and, once it committed, announces what it ended, in this
// order: the orders it closed (through the order service), the calls it
// closed (through the call service), then TableGone when the table's guest
// streams end. A write that throws announces nothing.
// tableUpdate saves label, active and sector; a table left inactive is gone.
void tableUpdate(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID, const std::string& label,
                 bool active, store::SectorChange sector);
// A new token for the table: its old link is gone (TableGone only).
void tableRegenerateToken(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID);
// Deletes the table: it is gone.
void tableDelete(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID);

// The message of every refusal while the managed network is blocked.
inline constexpr const char* kTablesNetworkBlocked =
    "Conecte o computador à rede da loja e clique em Atualizar IP antes de criar mesas ou imprimir os QR Codes.";

// Managed-network mode (the loopback HTTPS mode) is on.
bool managedNetwork(const tablesContext& c);
// The public URL is empty or reachable only from this computer.
bool publicAddressLocal(const tablesContext& c);
// Managed-network mode is on and the public address is local only.
bool networkBlocked(const tablesContext& c);

// GET /admin/mesas/{id}/qr.svg and GET /admin/mesas/imprimir (tables_print.cpp).
void tableQR(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void printTables(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The tables page with `message` (status 400 when not empty, else 200), or,
// for a form posted from the first-steps guide, the guide's tables step with
// the message. A failed form reopens its dialog with what was typed.
void renderTablesOf(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message);

}  // namespace corvanel::web::tables
