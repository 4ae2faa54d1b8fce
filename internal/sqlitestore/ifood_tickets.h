#pragma once
// The iFood ticket area (ifood_tickets.cpp) and the ticket functions that the
// order revisions share with it: reading a ticket row, the checks of outside
// text, validation, the replacement rule, writing inside the caller's
// transaction, and the copy of the details that only revisions change once
// the kitchen has the order. The kitchen mirror is ifood_kitchen.h.
//
// The stored document (data_json) is the whole ticket as compact JSON, keys
// in the record's order, optional members left out when empty, an empty line
// list as [], written with ID 0 and without the kitchen order and status.
// The keys "type", "fleet", "address" and "pendingCents" are read by SQL
// queries of the own-fleet deliveries and never change. The two time columns
// hold RFC 3339 UTC text with up to nine fraction digits, trailing zeros
// dropped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "sqlitestore/context.h"
#include "store/ifood_tickets_store.h"

namespace SQLite {
class Statement;
}

namespace corvanel::store::sqlite {

class IFoodTicketArea : protected Area, public store::IFoodTicketStore {
 public:
  explicit IFoodTicketArea(Context& ctx) : Area(ctx) {}

  bool HasIFoodTicket(std::int64_t establishmentID, std::string_view merchantID, std::string_view orderID) override;
  store::IFoodTicket IFoodTicket(std::int64_t establishmentID, std::int64_t ticketID) override;
  std::vector<store::IFoodTicket> IFoodTickets(std::int64_t establishmentID) override;
  store::IFoodUpsert UpsertIFoodTicket(const store::IFoodTicket& ticket, Time now) override;
};

// The select list and joins that scanIFoodTicket reads, in its column order:
// the ticket's eleven columns and its kitchen order's status (empty without
// one). Queries append their WHERE clause; the ticket table is `t`.
inline constexpr std::string_view kIFoodTicketSelect =
    "SELECT t.id, t.establishment_id, t.merchant_id, t.external_id, t.display_id, t.status, t.station_id, "
    "t.order_id, t.created_at, t.external_at, t.data_json, coalesce(o.status, '') "
    "FROM ifood_tickets t LEFT JOIN orders o ON o.id = t.order_id AND o.establishment_id = t.establishment_id ";

// The WHERE clause of IFoodTickets (one parameter, the establishment): every
// unfinished ticket and the 100 finished ones with the highest ids, highest
// id first.
inline constexpr std::string_view kIFoodTicketListWhere =
    "WHERE t.establishment_id = ?1 AND (t.status NOT IN ('CONCLUDED', 'CANCELLED') OR t.id IN ("
    "SELECT id FROM ifood_tickets WHERE establishment_id = ?1 AND status IN ('CONCLUDED', 'CANCELLED') "
    "ORDER BY id DESC LIMIT 100)) ORDER BY t.id DESC";

// Fills `t` from the current row of a kIFoodTicketSelect query: the document
// first, then the columns over it; the kitchen status from the join. Throws
// "decode iFood ticket: …", "decode iFood creation time: …" or "decode iFood
// event time: …" for a row that does not read back.
void scanIFoodTicket(SQLite::Statement& row, store::IFoodTicket& t);

// Whether `text` is valid UTF-8 of at most `max` code points without NUL.
// Nothing else is refused: every door that shows ticket texts escapes them.
bool ifoodSafeText(std::string_view text, std::size_t max);

// Throws Conflict under the first failing check's words ("invalid iFood
// ticket identity", "invalid iFood fulfillment", "invalid iFood ticket
// details", "invalid iFood amount", "invalid iFood item", "duplicate iFood
// line identity", "invalid iFood option").
void validateIFoodTicket(const store::IFoodTicket& t);

// Whether `incoming` replaces the stored ticket: a finished ticket only by a
// strictly later CANCELLED over CONCLUDED; an unfinished one unless the
// update is older or ranks lower; at the same time only a changed status.
bool shouldReplaceIFoodTicket(const store::IFoodTicket& stored, const store::IFoodTicket& incoming);

// Writes `t` inside the transaction open on `conn`: inserts it when `isNew`
// (setting t.ID), else updates the establishment's row t.ID (merchant,
// order id and creation time never change). A finished ticket loses its
// address, localizer and pickup code, and its notes are redacted, first.
// Failures: "write iFood ticket: …".
void writeIFoodTicket(db::Conn& conn, store::IFoodTicket& t, bool isNew);

// Puts the details that only revisions change once the kitchen has the
// order onto `to`: the lines, the note, the seven amounts, the payments and
// the sponsorships of `from`.
void copyIFoodRevisionDetails(store::IFoodTicket& to, const store::IFoodTicket& from);

// The stored document of `t` (see the top).
std::string encodeIFoodTicket(const store::IFoodTicket& t);

// The time columns' text of an instant.
std::string ifoodTicketTime(const ifood::Instant& t);

}  // namespace corvanel::store::sqlite
