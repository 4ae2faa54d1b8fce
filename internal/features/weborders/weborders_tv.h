#pragma once
// The pickup-number TV board (weborders_tv.cpp): the payload of numbers in
// preparation and ready to collect, its ordering rule and the board's routes.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "store/records_store.h"
#include "store/weborders.h"

namespace corvanel::web {
class ErrorTable;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::weborders {

struct webContext;

// How many ready numbers the board lists.
inline constexpr std::size_t kPickupReadyShown = 24;

// Whether `a` is shown before `b` in the ready column: the most recently
// readied first, numbers readied at the same instant in descending order, a
// number without a ready time after every one that has one.
bool webReadyAfter(const store::PickupNumber& a, const store::PickupNumber& b);

// The board payload of the establishment: {"preparing", "ready",
// "serverTime"}, each number as {"number", "channel"[, "readyAt"]}. The ready
// list is sorted stably with webReadyAfter and cut to its first 24. Throws
// the store's failure.
nlohmann::ordered_json webTVPayload(const webContext& c, std::int64_t establishmentID);

// The board on the TV module's shell (its page and PIN login under
// /tv/{token}/senhas), its snapshot and stream under /api/tv/{token}/senhas.
void registerWebOrdersTV(Registrar& r, const webContext& c, const ErrorTable& errors);

}  // namespace corvanel::web::weborders
