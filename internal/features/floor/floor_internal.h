#pragma once
// What the floor module's files share.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "httpd/http.h"
#include "store/floor.h"

namespace corvanel::web {

class Server;

// The JSON of one sector plan: id (null for the tables without sector),
// name, cols, rows.
nlohmann::ordered_json floorSectorJSON(const store::FloorPlan& plan);
// The JSON of a table's placement: id, label, sectorId, sectorName, x, y,
// w, h, shape, seats.
nlohmann::ordered_json floorPlaceJSON(const store::FloorTable& table);

// Reads an integer member of a decoded body: absent or null leaves `out`
// as it is; anything but a JSON integer within 64 bits is false.
bool floorInt(const nlohmann::json& doc, std::string_view key, std::int64_t& out);

// The answer of a body that does not decode into its record.
void floorInvalidJSON(httpd::ResponseWriter& w);

// Handlers of floor_admin.cpp.
void floorLayoutGet(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void floorLayoutSave(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void floorAdminPage(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void floorAdminSave(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

// Handlers of floor_moves.cpp.
void floorTransfer(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void floorMerge(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void floorSplit(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void floorTableItems(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace corvanel::web
