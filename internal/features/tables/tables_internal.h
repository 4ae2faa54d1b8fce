#pragma once
// What the sources of the tables module share.

#include <cstdint>
#include <string_view>

#include "httpd/http.h"
#include "store/registries.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/tables_store.h"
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
  corvanel::orders::Service& orders;  // publishes the orders a closed table ended
  corvanel::calls::Service& calls;    // publishes the calls a closed table ended
  const bool& loopbackTLS;  // the server's managed-network mode, set after construction
};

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
