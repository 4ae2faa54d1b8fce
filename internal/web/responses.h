#pragma once
// The small answers every handler of the web layer shares: JSON answers and
// errors, the numeric path id and the flash message shown after a form
// redirected with "?ok=".

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::web {

// JSON text with <, >, & written as \u003c, \u003e, \u0026 and U+2028,
// U+2029 escaped, invalid UTF-8 replaced; object keys of `json` sorted,
// those of `ordered_json` in their order.
std::string encodeJSON(const nlohmann::json& value);
std::string encodeJSON(const nlohmann::ordered_json& value);

// Sets Content-Type "application/json; charset=utf-8", writes `status`, then
// the value as JSON and a line feed. A write error is ignored (the status is
// already out).
void jsonResponse(httpd::ResponseWriter& w, int status, const nlohmann::json& value);
void jsonResponse(httpd::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// jsonResponse with {"error": message}.
void jsonError(httpd::ResponseWriter& w, int status, std::string_view message);

// The path value "id" as a base-10 integer: 0 when missing or not a number;
// beyond the 64-bit range, the nearest limit.
std::int64_t pathID(const httpd::Request& r);

// Adds a flash message for `code` to the registry that feature files fill
// at start-up (before the server is built; read-only afterwards).
void registerFlashMessage(std::string code, std::string message);

// The message for the first value of the query parameter "ok": a built-in
// code, else the registry's; empty when there is none.
std::string flash(httpd::Request& r);

}  // namespace corvanel::web
