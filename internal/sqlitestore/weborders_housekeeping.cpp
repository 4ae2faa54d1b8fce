// Web-order housekeeping: the pause switch, the minute's expiry and erasure,
// the purge of old closed orders, the pickup board and the report by channel.
//
// The minute's run is one write transaction over every establishment. Each
// expiry and each erasure is a target of its own in a savepoint: a target
// that fails is rolled back alone, reported and skipped, and the rest of the
// run still commits (the next minute tries the failed one again). Failure
// reports carry the database's words only, never the customer's data.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "logging/logging.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/report_queries.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"
#include "store/settings_sections_guest.h"

namespace corvanel::store::sqlite {

namespace {

// The longest pause message customers see.
constexpr std::size_t pauseMessageLimit = 200;

// The most numbers the pickup board shows.
constexpr int pickupBoardLimit = 200;

// Daily-number counters are kept this many days back from the UTC date of
// the run.
constexpr int dailyNumberDays = 7;

constexpr const char* expiryNote = "O restaurante não confirmou o pedido a tempo.";

// Runs `fn` in a savepoint of the open transaction. A failure rolls back what
// fn wrote and is added to `failures` under the target; the caller goes on.
// Returns whether fn succeeded.
template <class F>
bool webTarget(db::Conn& conn, std::vector<store::WebOrderMaintenanceFailure>& failures, std::int64_t establishmentID,
               std::int64_t webOrderID, const char* step, F&& fn) {
  conn.Exec("SAVEPOINT web_order_target");
  try {
    fn();
  } catch (const std::exception& e) {
    failures.push_back(store::WebOrderMaintenanceFailure{
        .EstablishmentID = establishmentID, .WebOrderID = webOrderID, .Step = step, .Error = e.what()});
    conn.Exec("ROLLBACK TO web_order_target");
    conn.Exec("RELEASE web_order_target");
    return false;
  }
  conn.Exec("RELEASE web_order_target");
  return true;
}

struct WebTarget {
  std::int64_t id = 0;
  std::int64_t establishment = 0;
  std::optional<std::int64_t> order;
};

}  // namespace

void WebOrderArea::SetWebOrdersPause(std::int64_t establishmentID, bool paused, std::string_view message) {
  const std::string text = WebOrderText(message, pauseMessageLimit);
  try {
    StoreConn sc = ctx_.Write();
    WriteTx tx(sc);
    db::Conn& conn = sc;
    // A stored text that is not a JSON object is replaced by a document with
    // the two pause keys alone (the next settings save completes it). It may
    // hold personal data, so only its length is logged.
    withStep("read web orders pause", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT CASE WHEN json_valid(settings_json) THEN json_type(settings_json) = 'object' ELSE 0 END, "
          "length(CAST(settings_json AS BLOB)) FROM establishments WHERE id = ?");
      st->bind(1, establishmentID);
      if (!st->executeStep()) throw NotFound();
      if (st->getColumn(0).getInt() == 0) {
        logging::Warn("Documento de configurações inválido; lido como vazio",
                      {{"establishment_id", establishmentID}, {"length", st->getColumn(1).getInt64()}});
      }
    });
    {
      // One statement: every other key stays as stored.
      db::Stmt st = conn.Prepare(
          "UPDATE establishments SET settings_json = json_set(CASE WHEN json_valid(settings_json) "
          "AND json_type(settings_json) = 'object' THEN settings_json ELSE '{}' END, "
          "'$.web_orders_paused', json(?), '$.web_orders_pause_message', ?) WHERE id = ?");
      st->bind(1, paused ? "true" : "false");
      st->bind(2, text);
      st->bind(3, establishmentID);
      affected(*st);
    }
    withStep("commit web orders pause", [&] { tx.Commit(); });
  } catch (...) {
    passError();
  }
}

store::WebOrderMaintenance WebOrderArea::MaintainWebOrders(Time now) {
  try {
    StoreConn sc = ctx_.Write();
    std::optional<WriteTx> tx;
    withStep("begin web maintenance", [&] { tx.emplace(sc); });
    db::Conn& conn = sc;
    const std::string at = stamp(now);
    store::WebOrderMaintenance out;

    // Received orders past the establishment's accept window: its
    // "web_orders_accept_minutes" as a whole number when the document holds
    // one from 1 to 240, else 20. Both sides are instants (Julian days), the
    // window subtracted by the date arithmetic so that an order exactly at
    // the limit compares equal and stays.
    std::vector<WebTarget> stale;
    withStep("list stale web orders", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT w.id, w.establishment_id FROM web_orders w JOIN establishments e ON e.id = w.establishment_id "
          "WHERE w.status = 'received' AND julianday(w.created_at) < julianday(?1, printf('-%d minutes', "
          "CASE WHEN NOT json_valid(e.settings_json) THEN 20 "
          "WHEN json_type(e.settings_json, '$.web_orders_accept_minutes') IN ('integer', 'real') "
          "AND CAST(json_extract(e.settings_json, '$.web_orders_accept_minutes') AS INTEGER) BETWEEN 1 AND 240 "
          "THEN CAST(json_extract(e.settings_json, '$.web_orders_accept_minutes') AS INTEGER) ELSE 20 END)) "
          "ORDER BY w.id");
      st->bind(1, at);
      while (st->executeStep()) stale.push_back(WebTarget{st->getColumn(0).getInt64(), st->getColumn(1).getInt64()});
    });

    for (const WebTarget& t : stale) {
      bool expired = false;
      webTarget(conn, out.Failures, t.establishment, t.id, "expire web order", [&] {
        const std::string erase = webEraseAfter(conn, t.establishment, now);
        withStep("expire web order", [&] {
          db::Stmt st = conn.Prepare(
              "UPDATE web_orders SET status = 'expired', closed_at = ?1, close_note = ?2, erase_after = ?3, "
              "updated_at = ?1 WHERE id = ?4 AND status = 'received'");
          st->bind(1, at);
          st->bind(2, expiryNote);
          st->bind(3, erase);
          st->bind(4, t.id);
          expired = st->exec() == 1;
        });
      });
      if (expired && std::find(out.Establishments.begin(), out.Establishments.end(), t.establishment) ==
                         out.Establishments.end()) {
        out.Establishments.push_back(t.establishment);
      }
    }

    // Erasures that are due, those of this run's expiries included. The
    // kitchen order (with its print jobs) goes first: it is found through
    // the web order, which must not be marked erased while its kitchen order
    // keeps the note or the account, so both are one target.
    std::vector<WebTarget> due;
    withStep("list web orders to erase", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT id, establishment_id, order_id FROM web_orders "
          "WHERE erased_at IS NULL AND erase_after IS NOT NULL AND erase_after <= ?1 ORDER BY id");
      st->bind(1, at);
      while (st->executeStep()) {
        due.push_back(
            WebTarget{st->getColumn(0).getInt64(), st->getColumn(1).getInt64(), optionalID(st->getColumn(2))});
      }
    });
    bool erased = false;
    for (const WebTarget& t : due) {
      erased |= webTarget(conn, out.Failures, t.establishment, t.id, "erase web order", [&] {
        if (t.order) {
          withStep("erase web order account and notes",
                   [&] { return orderrows::eraseNoteAndAccount(conn, t.establishment, *t.order); });
          // The kitchen's print jobs of the order carry its note on paper. The
          // order is closed by now, so none of them is still needed: printed,
          // failed or still queued, they go with the note.
          withStep("erase web order print jobs", [&] {
            db::Stmt st = conn.Prepare("DELETE FROM print_jobs WHERE establishment_id = ?1 AND order_id = ?2");
            st->bind(1, t.establishment);
            st->bind(2, *t.order);
            st->exec();
          });
        }
        withStep("erase web orders", [&] {
          db::Stmt st = conn.Prepare(
              "UPDATE web_orders SET customer_name = '', customer_phone = '', address_street = '', "
              "address_number = '', address_complement = '', address_reference = '', note = '', "
              "customer_account_id = NULL, erased_at = ?1 WHERE id = ?2 AND erased_at IS NULL");
          st->bind(1, at);
          st->bind(2, t.id);
          st->exec();
        });
      });
    }

    withStep("commit web maintenance", [&] { tx->Commit(); });
    if (erased) ctx_.NoteErasure();
    return out;
  } catch (...) {
    passError();
  }
}

void WebOrderArea::PurgeWebOrders(Time now) {
  try {
    StoreConn sc = ctx_.Write();
    db::Conn& conn = sc;
    // Establishments that keep the same number of months share a cut-off, so
    // one delete per distinct history length (0 keeps everything).
    withStep("purge web orders", [&] {
      WriteTx tx(sc);
      std::vector<std::int64_t> months;
      {
        db::Stmt st = conn.Prepare(
            "SELECT DISTINCT history_months FROM establishments WHERE history_months > 0 ORDER BY history_months");
        while (st->executeStep()) months.push_back(st->getColumn(0).getInt64());
      }
      for (const std::int64_t m : months) {
        // Only orders both closed and erased: a closed order whose personal
        // data is still due for erasure stays until the erasure ran.
        db::Stmt st = conn.Prepare(
            "DELETE FROM web_orders WHERE closed_at IS NOT NULL AND erased_at IS NOT NULL AND closed_at < ?1 "
            "AND establishment_id IN (SELECT id FROM establishments WHERE history_months = ?2)");
        st->bind(1, stamp(monthsBefore(now, m)));
        st->bind(2, m);
        st->exec();
      }
      tx.Commit();
    });
    withStep("purge daily numbers", [&] {
      db::Stmt st = conn.Prepare("DELETE FROM order_daily_numbers WHERE service_date < ?");
      st->bind(1, stamp(now - std::chrono::hours(24 * dailyNumberDays)).substr(0, 10));
      st->exec();
    });
  } catch (...) {
    passError();
  }
}

store::PickupBoard WebOrderArea::PickupBoard(std::int64_t establishmentID) {
  try {
    StoreConn conn = ctx_.Read();
    return withStep("pickup board", [&] {
      // Stored stamps share one form, so the greatest text is the latest.
      db::Stmt st = conn.Prepare(
          "SELECT o.id, o.daily_number, o.channel, o.status, (SELECT MAX(i.ready_at) FROM order_items i "
          "WHERE i.order_id = o.id AND i.status <> 'cancelled') FROM orders o "
          "WHERE o.establishment_id = ?1 AND o.channel IN ('pickup', 'counter') AND o.daily_number > 0 "
          "AND o.status IN ('pending', 'preparing', 'ready') ORDER BY o.daily_number, o.id LIMIT ?2");
      st->bind(1, establishmentID);
      st->bind(2, pickupBoardLimit);
      store::PickupBoard board;
      while (st->executeStep()) {
        store::PickupNumber n{.OrderID = st->getColumn(0).getInt64(),
                              .Number = st->getColumn(1).getInt64(),
                              .Channel = st->getColumn(2).getString()};
        if (st->getColumn(3).getString() == "ready") {
          n.ReadyAt = optionalTime(st->getColumn(4));
          board.Ready.push_back(std::move(n));
        } else {
          board.Preparing.push_back(std::move(n));
        }
      }
      return board;
    });
  } catch (...) {
    passError();
  }
}

std::vector<OrderChannelRow> WebOrderArea::OrderReportByChannel(const reports::ReportFilter& filter) {
  // parts: each order of the period with its root (the order it was split
  // from, else itself), channel and status and, when delivered, what it
  // sold (its lines that were not cancelled) and its web order's delivery
  // fee. One row per root comes back: the smallest channel of its parts,
  // delivered when any part was, else open when any part is, else
  // cancelled. The SUMs add the parts of one order, whose lines together stay
  // within the money limit; the channels' sums are checked here.
  static constexpr const char* kSQL =
      "WITH parts AS ("
      " SELECT COALESCE(o.split_from, o.id) AS root, o.channel AS channel, o.status AS status,"
      " CASE WHEN o.status = 'delivered' THEN"
      "  (SELECT COALESCE(SUM(i.unit_price_cents * i.quantity), 0) FROM order_items i"
      "   WHERE i.order_id = o.id AND i.status <> 'cancelled')"
      " ELSE 0 END AS revenue,"
      " CASE WHEN o.status = 'delivered' THEN"
      "  COALESCE((SELECT w.delivery_fee_cents FROM web_orders w"
      "   WHERE w.order_id = o.id AND w.establishment_id = o.establishment_id), 0)"
      " ELSE 0 END AS fee"
      " FROM orders o"
      " WHERE o.establishment_id = ?1 AND o.created_at >= ?2 AND o.created_at < ?3"
      " AND (?4 IS NULL OR EXISTS (SELECT 1 FROM tables t WHERE t.id = o.table_id"
      "  AND t.establishment_id = ?1 AND t.sector_id = ?5))"
      ")"
      " SELECT MIN(channel),"
      " CASE WHEN MAX(status = 'delivered') THEN 'delivered'"
      "  WHEN MAX(status IN ('pending', 'preparing', 'ready')) THEN 'open'"
      "  ELSE 'cancelled' END,"
      " SUM(revenue), SUM(fee)"
      " FROM parts GROUP BY root";
  try {
    StoreConn conn = ctx_.Read();
    return withStep("order report channels", [&] {
      db::Stmt st = conn.Prepare(kSQL);
      orderReportArgs(filter).bind(*st);
      struct channel {
        OrderChannelRow row;
        bills::Sum revenue;
        bills::Sum fees;
      };
      std::map<std::string, channel> channels;
      while (st->executeStep()) {
        std::string name = st->getColumn(0).getString();
        channel& c = channels[name];
        c.row.Channel = std::move(name);
        ++c.row.Orders;
        const std::string state = st->getColumn(1).getString();
        ++(state == "delivered" ? c.row.Delivered : state == "open" ? c.row.Open : c.row.Cancelled);
        c.revenue += st->getColumn(2).getInt64();
        c.fees += st->getColumn(3).getInt64();
      }
      std::vector<OrderChannelRow> out;
      for (const char* name : {"table", "counter", "pickup", "delivery"}) {
        auto it = channels.find(name);
        if (it == channels.end()) continue;
        it->second.row.RevenueCents = it->second.revenue.Clamped();
        it->second.row.DeliveryFeeCents = it->second.fees.Clamped();
        out.push_back(std::move(it->second.row));
      }
      return out;
    });
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
