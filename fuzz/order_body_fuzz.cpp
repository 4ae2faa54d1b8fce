// Order bodies sent by guests and staff: the first line of the input is the
// Content-Type, the rest the body. Each record's reader either accepts the
// body and writes nothing, or answers 400 with a JSON error (itself or through
// the order routes' error table), never anything else.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "features/orders/order_json.h"
#include "fuzz/fuzz_util.h"
#include "httpd/recorder.h"
#include "web/error_table.h"

using namespace corvanel;

namespace {

template <class Body>
void decode(std::string_view contentType, std::string_view body) {
  httpd::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", std::string(contentType));
  r.body = httpd::Body::FromString(std::string(body));
  httpd::ResponseRecorder w;
  Body out;
  bool ok = false;
  try {
    ok = web::orders::decodeOrderBody(w, r, out);
  } catch (const std::exception& e) {
    // A body of the wrong shape leaves the reader as a failure that the
    // order routes' error table answers: answer it as that table does.
    static const web::ErrorTable::Rules rules = web::orders::orderErrorRules();
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& x) { return x.takes(e); });
    if (rule == rules.end() || rule->internal) __builtin_trap();
    rule->answer(w, r, e);
  }
  if (ok) {
    if (w.status != 200 || !w.body.empty()) __builtin_trap();
    return;
  }
  if (w.status != 400) __builtin_trap();
  const nlohmann::json answer = nlohmann::json::parse(w.body, nullptr, false);
  if (!answer.is_object() || !answer.contains("error")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [contentType, body] = fuzz::FirstLine(fuzz::Text(data, size));
  decode<web::orders::publicOrderBody>(contentType, body);
  decode<web::orders::staffOrderBody>(contentType, body);
  decode<web::orders::reasonBody>(contentType, body);
  decode<web::orders::priorityBody>(contentType, body);
  return 0;
}
