/*
 * Checks a request's Content-Type against the route's rule and turns its body into one parsed
 * value or a 400 answer. The media check runs before or after the read, as readFirst says, which
 * decides the error reported when both would fail. When readJSONBody returns nothing, the answer
 * is already written and the caller must not send another.
 */
#include "web/json_body.h"

#include <string>

#include "httpd/media_type.h"
#include "netutil/text.h"
#include "web/responses.h"

namespace corvanel::web {

bool jsonMediaType(std::string_view contentType, JSONMedia rule) {
  if (rule == JSONMedia::TypeOnly) return httpd::MediaTypeName(contentType) == "application/json";
  const std::optional<httpd::MediaType> parsed = httpd::ParseMediaType(contentType);
  if (!parsed || parsed->type != "application/json") return false;
  for (std::size_t i = 0; i < parsed->params.size(); ++i) {
    const httpd::MediaType::Param& p = parsed->params[i];
    if (rule == JSONMedia::Parameters && p.spaced) return false;
    if (rule == JSONMedia::DistinctParameters) {
      // Compares with the earlier parameters only, so each pair is checked once.
      for (std::size_t j = 0; j < i; ++j) {
        if (parsed->params[j].name == p.name) return false;
      }
    }
  }
  return true;
}

void jsonBodyError(httpd::ResponseWriter& w, const JSONBodyRules& rules, std::string_view text) {
  if (rules.code.empty()) return jsonError(w, 400, text);
  jsonResponse(w, 400, nlohmann::ordered_json{{"code", std::string(rules.code)}, {"error", std::string(text)}});
}

std::optional<nlohmann::json> readJSONBody(httpd::ResponseWriter& w, httpd::Request& r, const JSONBodyRules& rules) {
  const auto mediaOK = [&] {
    if (jsonMediaType(r.header.Get("Content-Type"), rules.media)) return true;
    jsonBodyError(w, rules, rules.wrongMedia);
    return false;
  };
  if (!rules.readFirst && !mediaOK()) return std::nullopt;
  std::string text;
  try {
    // Set before reading, since ReadAll is what fails on a longer body. A negative limit becomes
    // 0.
    r.body.Limit(rules.limit < 0 ? 0 : rules.limit);
    text = r.body.ReadAll();
  } catch (const std::exception&) {
    jsonBodyError(w, rules, rules.unreadable);
    return std::nullopt;
  }
  if (rules.readFirst) {
    if (rules.blankIsNull && netutil::TrimSpace(text).empty()) return nlohmann::json(nullptr);
    if (!mediaOK()) return std::nullopt;
  }
  // parse refuses anything but blanks after the value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  // Discarded means a syntax error. The JSON literal null is a valid value and passes.
  if (value.is_discarded()) {
    jsonBodyError(w, rules, rules.invalidJSON);
    return std::nullopt;
  }
  return value;
}

}  // namespace corvanel::web
