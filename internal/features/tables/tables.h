#pragma once
// Table administration (/admin/mesas): the list of tables with their QR
// codes and public links, the forms that create, edit, re-key and delete a
// table, a table's QR code as an SVG file, and the printable QR sheets.
// Every change that ends what guests or devices hold (disabling, re-keying,
// deleting) is published at once: the calls it closed go out through the
// call service, then a "table_gone" event ends the table's guest streams.

#include <cstdint>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::tables {

// Published on the server's bus when a table's link or the table itself is
// gone (disabled, re-keyed, deleted): the tables module publishes
// "table_gone", which ends the table's guest streams.
struct TableGone {
  std::int64_t establishmentID = 0;
  std::int64_t tableID = 0;
};

// The download name of a table's QR code: "mesa-", the label with every
// character (code point) that is not an ASCII letter, digit or "-" replaced
// by "-", then ".svg" ("Mesa 1/A" → "mesa-Mesa-1-A.svg").
std::string tableQRFileName(std::string_view label);

// The sheet formats of the print page: "a4", "cartao", "termica58",
// "termica80".
bool tablePrintFormat(std::string_view format);

// Registers the routes, pages and the tables error page of the batch form.
void registerTables(Registrar& r);

}  // namespace corvanel::web::tables
