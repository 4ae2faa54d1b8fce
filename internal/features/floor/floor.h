#pragma once
// The floor (salão) on the web: the staff's live map (/painel/salao) and its
// snapshot (/api/floor), the plan editor's layout API (/api/floor/layout),
// the administration page with the turnover report and the floor options
// (/admin/salao), and the table moves (transfer, merge, split) with the list
// of a table's movable items. Two realtime kinds belong here: `floor` tells
// every staff stream that the plan, the options or the tables changed, and
// `floor_resync` makes the guests of one table and the sector-filtered
// waiter panels reload after a move.

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/floor.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::floor {

// The data of a `floor` event: what changed ("layout", "options",
// "transfer", "merge" or "split") and the tables concerned (none for the
// plan and the options; origin and destination for a move).
struct floorNotice {
  std::string kind;
  std::vector<std::int64_t> tableIds;
};

// The data of a `floor_resync` event: the guests of this table (and the
// waiter panels filtered by a sector) must reload.
struct floorResync {
  std::int64_t establishmentID = 0;
  std::int64_t tableID = 0;
};

// Published on the server's bus when the floor of an establishment changed
// (its plan, its options, a move): the floor module publishes it on the
// realtime hub as a `floor` event (every staff stream).
struct FloorChanged {
  std::int64_t establishmentID = 0;
  floorNotice notice;
};

// Published on the server's bus after a committed move, once the moved
// orders, calls and bills were published: the floor module publishes
// `floor_resync` for the origin table, then the move's `floor` event.
struct TablesMoved {
  std::int64_t establishmentID = 0;
  std::string kind;  // "transfer", "merge" or "split"
  std::int64_t fromTableID = 0;
  std::int64_t toTableID = 0;
};

// The message of a plan or move field; empty for a field without one.
std::string_view floorFieldMessage(std::string_view field);

// Reads the request's JSON body of at most `limit` bytes (a negative limit
// counts as 0) into `doc`: Content-Type application/json (parameters
// allowed), then one JSON value followed only by white space. Otherwise it
// has answered 400 {"code":"invalid","error":…} and returns false.
bool floorBody(httpd::ResponseWriter& w, httpd::Request& r, nlohmann::json& doc, std::int64_t limit);

// The nearest tenth with one decimal and a decimal comma, halves away from
// zero (2.25 → "2,3", 1 → "1,0").
std::string floorDecimal(double number);

// Registers the floor's routes, path rule, pages, flash text and stream
// extensions.
void registerFloor(Registrar& r);

}  // namespace corvanel::web::floor
