#pragma once
// The iFood revision area (ifood_revisions.cpp): applying an order revision
// to a ticket and its kitchen order in one write transaction, recording the
// event in ifood_order_revisions first, and the reads around it. The kitchen
// order keeps every line that did not change (its status and id stay), lines
// that changed are cancelled and inserted again as "pending", and a line is
// never deleted. Nothing is announced from here: the caller publishes the
// returned kitchen view after the commit.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.h"
#include "sqlitestore/context.h"
#include "store/ifood_revisions_store.h"
#include "store/ifood_tickets_store.h"
#include "store/orders.h"

namespace corvanel::store::sqlite {

class IFoodRevisionArea : protected Area, public store::IFoodRevisionStore {
 public:
  explicit IFoodRevisionArea(Context& ctx) : Area(ctx) {}

  std::optional<store::OrderView> ApplyIFoodRevision(const store::IFoodTicket& revised, std::string_view eventID,
                                                     const ifood::Instant& changedAt, Time now) override;
  bool HasIFoodRevision(std::int64_t establishmentID, std::int64_t ticketID, std::string_view eventID) override;
  store::IFoodPendingRevision HasPendingIFoodRevision(std::int64_t establishmentID, std::int64_t ticketID,
                                                      std::string_view merchantID) override;
  store::IFoodTicket IFoodRevisionTicket(std::int64_t establishmentID, std::string_view merchantID,
                                         std::string_view orderID) override;
};

// The pending-revision query of HasPendingIFoodRevision (parameters: ticket
// id, establishment id, merchant id): the revision events of the ticket's
// order not done, with their attempts, in no particular order. Its code test
// is the condition of the partial index ifood_revision_inbox_by_order, so the
// inbox is read through that index (an ORDER BY on the creation time would
// make the planner take the merchant's whole event index instead).
inline constexpr std::string_view kIFoodPendingRevisionSQL =
    "SELECT e.id, coalesce(p.attempts, 0) FROM ifood_tickets t "
    "JOIN ifood_event_inbox e ON e.merchant_id = t.merchant_id AND e.order_id = t.external_id "
    "LEFT JOIN ifood_event_processing p ON p.id = e.id "
    "WHERE t.id = ? AND t.establishment_id = ? AND t.merchant_id = ? "
    "AND (upper(e.code) IN ('OPA', 'ORDER_PATCHED') OR upper(e.full_code) = 'ORDER_PATCHED') "
    "AND (p.id IS NULL OR p.done = 0)";

// Revises the kitchen order of the updated ticket `t` inside the transaction
// open on `conn`: matches its lines to the ticket's (by iFood line id, then
// by content for lines without one), cancels the lines left over, updates
// the kept ones whose position, price, line id or options moved, inserts the
// new ones as "pending" at the station of ifoodRevisionStation (`station` is
// the configured one), and refreshes the order's status, note and total.
// Returns the order as loaded when anything changed; nothing when nothing
// did or the order is already delivered or cancelled.
std::optional<store::OrderView> reviseIFoodKitchen(db::Conn& conn, std::int64_t station, Time now,
                                                   const store::IFoodTicket& t);

// The iFood line id of every line of the establishment's order that has one,
// by kitchen line id.
std::map<std::int64_t, std::string> ifoodKitchenLineIDs(db::Conn& conn, std::int64_t establishmentID,
                                                        std::int64_t orderID);

// The station for new lines of a revised order and its production step
// ("assembly" at a pizza-flow station, else empty): the active station that
// is the ticket's `ticketStation`, else the configured `station`, else (when
// `station` is 0) the first active one by sort order. NotFound, bare, when
// there is none.
std::pair<std::int64_t, std::string> ifoodRevisionStation(db::Conn& conn, std::int64_t establishmentID,
                                                          std::int64_t ticketStation, std::int64_t station);

// Whether kitchen line `n` is still the ticket line `line` of ticket `t`:
// the same name (the kitchen's trimmed), quantity, note (as the kitchen
// shows it) and option choices. Prices are not compared: a new price keeps
// the kitchen line.
bool ifoodSameKitchenItem(const store::OrderItemView& n, const store::IFoodTicketItem& line,
                          const store::IFoodTicket& t);

}  // namespace corvanel::store::sqlite
