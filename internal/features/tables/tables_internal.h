#pragma once
// What the sources of the tables module share.

#include <cstdint>

#include "httpd/http.h"

namespace corvanel::web {

class Server;
class Registrar;

// The message of every refusal while the managed network is blocked.
inline constexpr const char* kTablesNetworkBlocked =
    "Conecte o computador à rede da loja e clique em Atualizar IP antes de criar mesas ou imprimir os QR Codes.";

// Managed-network mode (the loopback HTTPS mode) is on.
bool managedNetwork(const Server& s);
// The public URL is empty or reachable only from this computer.
bool publicAddressLocal(const Server& s);
// Managed-network mode is on and the public address is local only.
bool networkBlocked(const Server& s);

// GET /admin/mesas/{id}/qr.svg and GET /admin/mesas/imprimir (tables_print.cpp).
void tableQR(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void printTables(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace corvanel::web
