#pragma once
// The kitchen mirror of an iFood ticket (ifood_kitchen.cpp): an ordinary
// order with its items on the establishment's hidden technical table (the
// first table of kind 'web', shared with the web orders), routed to one
// production station and print-marked like any order, labelled "iFood #" and
// the display id when loaded. The orders area refuses its own actions on it
// and its table closing and expiry skip it, so only the ticket ends it.
//
// Every function runs inside the write transaction open on `conn`, which the
// caller commits or rolls back; none announces anything (the caller publishes
// the returned view after the commit). Kitchen notes never carry the
// ticket's address, localizer or pickup code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "store/ifood_tickets_store.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store::sqlite {

class OrderHookRegistry;

// What replaces the ticket's personal data in kitchen notes.
inline constexpr std::string_view kIFoodRedacted = "[removido da comanda]";

// Creates the mirror of the due ticket `t`: the order in the state of the
// ticket's status ("CONFIRMED" pending, "PREPARATION_STARTED" preparing,
// ready beyond), its items and options, the print mark, and the ticket's
// link (order_id and station_id), written here rather than through the
// orders area's creation, so no order-created hook runs. Returns the order
// as loaded. NotFound under "find active iFood station" when the
// establishment has no active station (or not the configured one).
store::OrderView createIFoodKitchen(db::Conn& conn, Time now, const store::IFoodTicket& t);

// Closes the mirror of the finished ticket `t`: "delivered" with
// "ifood_concluded", or "cancelled" with "ifood_cancelled"; its items not
// cancelled follow, and the order-closed hooks run. Nothing (no view, no
// error) when the order is no longer open.
std::optional<store::OrderView> closeIFoodKitchen(db::Conn& conn, const OrderHookRegistry& hooks, Time now,
                                                  const store::IFoodTicket& t);

// The establishment's technical table: the one the web orders use
// (webTechnicalTable), created hidden when it has none.
std::int64_t ifoodTechnicalTable(db::Conn& conn, std::int64_t establishmentID, Time now);

// `text` with every occurrence of the ticket's address, then localizer, then
// pickup code replaced by kIFoodRedacted; values of 3 bytes or fewer stay.
std::string ifoodKitchenNote(std::string_view text, const store::IFoodTicket& t);

// Inserts one kitchen item for line `line` of ticket `t` with its options;
// returns its id. `startedAt`/`readyAt` are stored stamps or none.
std::int64_t insertIFoodKitchenItem(db::Conn& conn, std::int64_t orderID, std::int64_t stationID, int position,
                                    std::string_view status, const std::optional<std::string>& startedAt,
                                    const std::optional<std::string>& readyAt, std::string_view step,
                                    const store::IFoodTicket& t, const store::IFoodTicketItem& line, Time now);

// Inserts the options of one kitchen item, in order.
void insertIFoodKitchenOptions(db::Conn& conn, std::int64_t itemID, const std::vector<store::OrderItemOption>& options);

}  // namespace corvanel::store::sqlite
