#pragma once
// The iFood order projection: the marketplace's order detail and the event
// that made the worker read it become one IFoodTicket. Pure and re-entrant:
// no database, clock or network. Every decimal becomes exact cents (or the
// projection fails), nested add-ons are flattened into kitchen-ready lines
// with quantity labels, and the customer's fiscal number is removed from the
// note, the address and every line's observation.

#include <cstdint>
#include <string>
#include <string_view>

#include "ifood/records.h"
#include "store/ifood_tickets_store.h"

namespace corvanel::ifood {

// The category or fulfilment is outside the supported flow (one text, so
// that callers can recognise it).
inline constexpr std::string_view kUnsupportedFlow = "iFood: categoria ou modalidade de pedido fora do fluxo suportado";

// The canonical status of a marketplace status or status code (trimmed,
// case ignored: "PLC"/"PLACED" → "PLACED", "SPS" → "PREPARATION_STARTED",
// "CANCELED" → "CANCELLED", …); "" for anything else.
std::string canonicalOrderStatus(std::string_view text);

// The event's status: that of its FullCode, else that of its Code; "" when
// it carries none.
std::string OrderEventStatus(const Event& e);

// The same table as store::ifoodRank.
inline int orderStatusRank(std::string_view status) { return store::ifoodRank(status); }

// The ticket of order `o` for establishment `establishmentID` at event `e`:
// no ID, OrderID, KitchenStatus or RevisedAt, StationID 0. The status is the
// order's unless the event ranks higher (a cancellation also beats a
// conclusion). Throws Error (or LabeledError around one) with the
// Portuguese text of the first failure; nothing is returned partly filled.
store::IFoodTicket ProjectOrder(std::int64_t establishmentID, const Order& o, const Event& e);

}  // namespace corvanel::ifood
