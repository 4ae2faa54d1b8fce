#pragma once
// The domain event of web orders: a web order of one establishment changed
// (submitted, accepted, its kitchen order moved, dispatched, paid, closed),
// or something establishment-wide did (the pause, the settings, the minute's
// expiry). It carries a notice, never the order: every listener reads what it
// shows again.

#include <cstdint>
#include <optional>
#include <string>

namespace corvanel::weborders {

// What a web-order event says. Only ID reaches the streams' JSON; the courier
// fields let the courier stream decide which courier hears of the change.
struct Notice {
  std::int64_t ID = 0;                            // the web order; 0 for an establishment-wide change
  std::optional<std::int64_t> CourierID;          // the courier assigned after the change
  std::optional<std::int64_t> PreviousCourierID;  // the courier it was taken from, when it changed couriers
  std::string TransferLabel;                      // label of an order that moved between couriers; else empty
};

struct WebOrderChanged {
  std::int64_t establishmentID = 0;
  Notice notice;
};

}  // namespace corvanel::weborders
