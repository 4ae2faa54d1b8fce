/*
 * Keeps a queue of commands for iFood tickets, with at most one row per ticket and action. A
 * command is queued, listed once its next_at has come, and then either finished with a new state
 * or deferred; a failed or obsolete one can be queued again. next_at has two uses: it is the due
 * time of a queued command, and for a sent one the time a later failure report is compared with.
 * Writes run in a transaction and pass silently when no row matches, so a caller learns of the
 * result by reading the states.
 */
#include "sqlitestore/ifood_commands.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <stdexcept>

#include "ifoodformats/instant.h"
#include "ifoodformats/text.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

namespace {

// The most commands one call returns. The rest appear once these have been finished or deferred;
// until then the same first 50 come back.
constexpr std::int64_t kDueCommands = 50;

}  // namespace

// The fraction is cut, not rounded: 999999999 nanoseconds give ".999", so the stamp cannot move
// into the next second.
std::string ifoodStamp(const ifood::Instant& t) {
  std::string whole = ifood::FormatRFC3339(ifood::Instant{.seconds = t.seconds, .nanos = 0});
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(t.nanos / 1'000'000));
  // The whole-second text ends in "Z", and the fraction goes in just before that last character.
  whole.insert(whole.size() - 1, fraction);
  return whole;
}

Time ifoodTime(const std::string& text) {
  const auto at = ifood::ParseRFC3339(text);
  if (!at) throw std::runtime_error("parsing time \"" + text + "\": not an RFC 3339 instant");
  return ifood::ToTime(*at);
}

// Reading claims nothing: a command stays queued and is returned again until it is finished or
// deferred. The id breaks ties between equal due times, so the order is stable.
std::vector<store::IFoodCommand> IFoodCommandArea::DueIFoodCommands(std::int64_t establishmentID, Time now) {
  return withStep("list iFood commands", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT c.id, c.ticket_id, c.action, c.value, c.attempts FROM ifood_commands c "
        "JOIN ifood_tickets t ON t.id = c.ticket_id "
        "WHERE t.establishment_id = ? AND c.state = 'queued' AND c.next_at <= ? ORDER BY c.next_at, c.id LIMIT ?");
    st->bind(1, establishmentID);
    st->bind(2, stamp(now));
    st->bind(3, kDueCommands);
    std::vector<store::IFoodCommand> out;
    while (st->executeStep()) {
      out.push_back(store::IFoodCommand{.ID = st->getColumn(0).getInt64(),
                                        .TicketID = st->getColumn(1).getInt64(),
                                        .Action = st->getColumn(2).getString(),
                                        .Value = st->getColumn(3).getString(),
                                        .Attempts = st->getColumn(4).getInt()});
    }
    return out;
  });
}

// Counts an attempt whatever the new state is. Passing "queued" as the state keeps the command for
// another try at next. Since just a queued row matches, finishing a command a second time changes
// nothing.
void IFoodCommandArea::FinishIFoodCommand(std::int64_t establishmentID, std::int64_t commandID, std::string_view state,
                                          Time next) {
  withStep("finish iFood command", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      db::Stmt st = conn.Prepare(
          "UPDATE ifood_commands SET state = ?, attempts = attempts + 1, next_at = ? "
          "WHERE id = ? AND state = 'queued' "
          "AND ticket_id IN (SELECT id FROM ifood_tickets WHERE establishment_id = ?)");
      st->bind(1, std::string(state));
      // For a command marked "sent" this value is what RejectIFoodCancellation later compares with
      // the time of the failure report.
      st->bind(2, stamp(next));
      st->bind(3, commandID);
      st->bind(4, establishmentID);
      st->exec();
    });
  });
}

// Moves the due time alone. Unlike FinishIFoodCommand it counts no attempt, so a postponed command
// does not use up a try.
void IFoodCommandArea::DeferIFoodCommand(std::int64_t establishmentID, std::int64_t commandID, Time next) {
  withStep("defer iFood command", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      db::Stmt st = conn.Prepare(
          "UPDATE ifood_commands SET next_at = ? WHERE id = ? AND state = 'queued' "
          "AND ticket_id IN (SELECT id FROM ifood_tickets WHERE establishment_id = ?)");
      st->bind(1, stamp(next));
      st->bind(2, commandID);
      st->bind(3, establishmentID);
      st->exec();
    });
  });
}

// The action can serve as the map's key because a ticket has one row per action. A ticket of
// another establishment gives an empty map, not an error.
std::map<std::string, std::string> IFoodCommandArea::IFoodCommandStates(std::int64_t establishmentID,
                                                                        std::int64_t ticketID) {
  return withStep("read iFood command states", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT c.action, c.state FROM ifood_commands c JOIN ifood_tickets t ON t.id = c.ticket_id "
        "WHERE t.establishment_id = ? AND c.ticket_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, ticketID);
    std::map<std::string, std::string> out;
    while (st->executeStep()) out.emplace(st->getColumn(0).getString(), st->getColumn(1).getString());
    return out;
  });
}

// The row is built by a SELECT on the ticket, so an unknown ticket or one of another establishment
// inserts nothing. That SELECT has to keep a WHERE clause, or SQLite would take the ON of ON
// CONFLICT for a join condition.
void IFoodCommandArea::QueueIFoodCommand(std::int64_t establishmentID, std::int64_t ticketID, std::string_view action,
                                         std::string_view value, Time at) {
  withStep("queue iFood command", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // A command already queued or sent keeps its value: asking again while
      // it is on its way changes nothing.
      db::Stmt st = conn.Prepare(
          "INSERT INTO ifood_commands (ticket_id, action, value, state, attempts, next_at) "
          "SELECT id, ?3, ?4, 'queued', 0, ?5 FROM ifood_tickets WHERE id = ?2 AND establishment_id = ?1 "
          "ON CONFLICT (ticket_id, action) DO UPDATE SET value = excluded.value, state = 'queued', attempts = 0, "
          "next_at = excluded.next_at WHERE ifood_commands.state IN ('failed', 'obsolete')");
      // The statement uses numbered parameters, so these indexes follow the numbers ?1 to ?5 and
      // not the places where they stand in the text.
      st->bind(1, establishmentID);
      st->bind(2, ticketID);
      st->bind(3, std::string(action));
      st->bind(4, std::string(value));
      st->bind(5, stamp(at));
      st->exec();
    });
  });
}

// Turns a sent cancellation into a failed one, which lets QueueIFoodCommand accept a new cancel
// for the ticket. A cancel stamped later than the report is left alone, as the report cannot be
// about it, and so is one whose ticket is already cancelled or concluded.
void IFoodCommandArea::RejectIFoodCancellation(std::int64_t establishmentID, std::string_view merchantID,
                                               std::string_view orderID, const ifood::Instant& failedAt) {
  withStep("reject iFood cancellation", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      db::Stmt st = conn.Prepare(
          "UPDATE ifood_commands SET state = 'failed' "
          "WHERE action = 'cancel' AND state = 'sent' AND next_at <= ? AND ticket_id IN ("
          "SELECT id FROM ifood_tickets WHERE establishment_id = ? AND merchant_id = ? AND external_id = ? "
          "AND status NOT IN ('CANCELLED', 'CONCLUDED'))");
      // Cutting the instant to milliseconds gives it the same width as next_at, which the
      // comparison as text relies on. A cancel stamped in the same millisecond as the report
      // counts as sent before it.
      st->bind(1, ifoodStamp(failedAt));
      st->bind(2, establishmentID);
      // Only the arguments are lowered, not the columns, so a stored id matches when it is in
      // lower case.
      st->bind(3, ifood::Lower(merchantID));
      st->bind(4, ifood::Lower(orderID));
      st->exec();
    });
  });
}

}  // namespace corvanel::store::sqlite
