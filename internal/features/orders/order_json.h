#pragma once
// What every order endpoint shares: the three JSON shapes of an order
// ("public" for guests, "kds" for the kitchen display, "staff" for the staff
// panels; any other name is the staff shape), the answer for a failed order
// operation, and the decoder of order request bodies.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/orders.h"
#include "web/error_table.h"

namespace corvanel::web::orders {

// The order in the shape named. Never fails. Instants are UTC RFC 3339 with
// the stored milliseconds (trailing zeros dropped); dailyNumber is left out
// at 0; an item without options has options null; prepMinutes and
// productionStep (kitchen and staff items) are left out when empty; lang
// (kitchen and staff) only for "en" and "es".
nlohmann::ordered_json orderJSON(std::string_view shape, const store::OrderView& order);

// The rules of an error table of order routes (web/error_table.h): a body
// of the wrong shape 400 {"error": "JSON inválido."}; an OrderError with its status, code and message (and items for
// "item_unavailable" and "out_of_stock"); Conflict 409 {"error": "Pedido
// indisponível para esta ação."}; NotFound 404 {"error": "Mesa ou prato
// indisponível."}; anything else, as the table does, logged and answered 500.
ErrorTable::Rules orderErrorRules();

// A key of a body that must tell a missing key, null and a value apart.
template <class T>
struct bodyField {
  enum class State { Missing, Null, Set };
  State state = State::Missing;
  T value{};
  bool set() const { return state == State::Set; }
};

// The guest's order: the cart and, when sent, the position for the
// presence check. (An allergy is accepted and dropped.)
struct publicOrderBody {
  store::OrderInput input;
  std::optional<double> lat, lng, accuracy;
};

// A staff order for a table.
struct staffOrderBody {
  std::int64_t tableID = 0;
  store::OrderInput input;
};

// The reason of a reject or cancel.
struct reasonBody {
  std::string reason;
};

// The priority mark.
struct priorityBody {
  bodyField<bool> priority;
};

// The kitchen's sold-out switch of a dish.
struct availabilityBody {
  bodyField<bool> available;
};

// Reads the request's JSON body into the record: the Content-Type must be
// application/json (parameters allowed), else 400 {"error": "Envie o pedido
// como application/json."}; the body at most 16384 bytes and exactly one
// JSON value (whitespace may follow), else 400 {"error": "JSON inválido."}.
// Members of the wrong type throw a failure that orderErrorRules answers as
// that same 400. Members the record does not have are ignored; null leaves a
// member as it was. Returns false after answering.
bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, publicOrderBody& out);
bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, staffOrderBody& out);
bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, reasonBody& out);
bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, priorityBody& out);
bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, availabilityBody& out);

}  // namespace corvanel::web::orders
