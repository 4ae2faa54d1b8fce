#pragma once
// The strict reader of a JSON request body that every JSON route shares:
// the media type, the size limit, one JSON value with nothing but blanks
// after it, and the answer when any of them fails. Each route gives its own
// limit, media-type rule and texts, so its answers stay its own.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::web {

// Which Content-Type values a JSON route takes.
enum class JSONMedia {
  // The text before any ";" is application/json (any case); the
  // parameters are not read.
  TypeOnly,
  // The whole value parses as application/json with parameters written
  // "name=value", no blanks around "=".
  Parameters,
  // The whole value parses as application/json, blanks allowed around "=",
  // no parameter named twice.
  DistinctParameters,
};

// Whether `contentType` passes `rule` for application/json.
bool jsonMediaType(std::string_view contentType, JSONMedia rule);

struct JSONBodyRules {
  std::int64_t limit = 0;  // bytes; a longer body fails as unreadable
  JSONMedia media = JSONMedia::TypeOnly;
  // Read the body before checking the media type (a body error then comes
  // first), and with blankIsNull an empty or blank body passes as null
  // whatever its media type.
  bool readFirst = false;
  bool blankIsNull = false;
  // The answer (400) of each failure: {"code": code, "error": text} in that
  // order, or {"error": text} when code is empty.
  std::string_view code;
  std::string_view wrongMedia;   // another media type
  std::string_view unreadable;   // the body could not be read or passed the limit
  std::string_view invalidJSON;  // not one JSON value
};

// Reads the request's body as one JSON value under `rules`; none after
// answering 400.
std::optional<nlohmann::json> readJSONBody(httpd::ResponseWriter& w, httpd::Request& r, const JSONBodyRules& rules);

// The 400 answer of `rules` with `text`, for the checks a route makes of the
// value afterwards.
void jsonBodyError(httpd::ResponseWriter& w, const JSONBodyRules& rules, std::string_view text);

}  // namespace corvanel::web
