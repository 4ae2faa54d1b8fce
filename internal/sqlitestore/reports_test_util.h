/*
 * Turns small structs with default values into SQL INSERT statements, so that a report test states
 * only the values that matter to it. A test creates a table first, hands its id to a bill or an
 * order, and hands those ids on to payments and items; the insert helpers return the new row's id
 * for this chain. Times are given as seconds from base() and become stored stamps through ts(),
 * while absent optionals become SQL NULL. The rows and the report filter share one establishment,
 * est, unless user() or table() is given another.
 */
#pragma once
// Test fixture of the report queries: an establishment on a migrated
// database and rows written straight into its tables, as the other areas
// store them, at instants counted in seconds from a fixed base.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "reports/filter.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {

class ReportsTest : public StoreTest {
 protected:
  // Monday 2 March 2026, 12:00 UTC.
  static Time base() { return parseTime("2026-03-02T12:00:00.000Z"); }
  // The stored stamp `seconds` after base (fractions kept to the millisecond).
  static std::string ts(double seconds) {
    // The cast cuts toward zero, so half a millisecond is added away from zero first to round to
    // the nearest one: -0.0016 s is -1.6 ms, becomes -2.1 and is cut to -2.
    return stamp(base() +
                 std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + (seconds < 0 ? -0.5 : 0.5))));
  }
  static std::string q(const std::string& text) { return "'" + text + "'"; }
  static std::string n(std::int64_t v) { return std::to_string(v); }
  template <class T>
  static std::string opt(const std::optional<T>& v) {
    if (!v) return "NULL";
    // The branch must be chosen at compile time, since std::to_string takes no string and q()
    // takes no number. Optional times do not come through here, because they need ts() first.
    if constexpr (std::is_same_v<T, std::string>) {
      return q(*v);
    } else {
      return std::to_string(*v);
    }
  }
  // SQLite keeps this value per connection and the next insert replaces it, so the helpers read it
  // directly after their own insert.
  std::int64_t lastID() { return scalar("SELECT last_insert_rowid()"); }

  // The period base - 1 h to base + 1 day of the establishment.
  reports::ReportFilter filter(std::optional<std::int64_t> sector = std::nullopt) const {
    // The period runs from 11:00 on 2 March to 12:00 on 3 March, so rows placed a little before
    // base, at negative seconds, still fall inside it.
    return reports::ReportFilter{.LateMinutes = 5,
                        .SectorID = sector,
                        .EstablishmentID = est,
                        .From = base() - std::chrono::hours(1),
                        .To = base() + std::chrono::hours(24)};
  }

  std::int64_t user(const std::string& name, std::int64_t establishment = 0) {
    // Static, so the number goes on rising across tests in the process and two users of the same
    // name still get different e-mails.
    static int seq = 0;
    exec("INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (" +
         n(establishment ? establishment : est) + ", " + q(name) + ", 'u" + std::to_string(++seq) +
         "@x.test', 'x', 'waiter')");
    return lastID();
  }
  std::int64_t sector(const std::string& name) {
    exec("INSERT INTO sectors (establishment_id, name) VALUES (" + n(est) + ", " + q(name) + ")");
    return lastID();
  }
  // Goes through the store's own CreateTable and sets the sector afterwards with an update. An
  // establishment of 0 stands for est.
  std::int64_t table(const std::string& label, std::optional<std::int64_t> sectorID = std::nullopt,
                     std::int64_t establishment = 0) {
    const std::int64_t id = store.tables.CreateTable(establishment ? establishment : est, label).ID;
    if (sectorID) exec("UPDATE tables SET sector_id = " + n(*sectorID) + " WHERE id = " + n(id));
    return id;
  }
  std::int64_t webTable() {
    const std::int64_t id = table("web");
    exec("UPDATE tables SET kind = 'web' WHERE id = " + n(id));
    return id;
  }

  // A bill that left the open state `closed` seconds after base.
  struct Bill {
    std::int64_t table = 0;
    std::string status = "closed";
    double closed = 0;
    std::int64_t people = 1;
    // Left unset, these are written as NULL, which keeps a missing final amount distinct from one
    // of 0 cents.
    std::optional<std::int64_t> subtotal, discount, service, couvert, total, paid, delivery;
    std::optional<std::int64_t> closedBy, discountBy;
    std::string reason;
  };
  // The opening time is derived as one hour before the closing time: with closed = 0 the bill
  // opens at 11:00 and closes at 12:00. closed_at is written whatever the status.
  std::int64_t bill(const Bill& b) {
    exec(
        "INSERT INTO bills (establishment_id, table_id, status, people, opened_at, closed_at, closed_by, close_reason,"
        " final_subtotal_cents, final_discount_cents, final_service_cents, final_couvert_cents, final_total_cents,"
        " final_paid_cents, final_delivery_cents, discount_by) VALUES (" +
        n(est) + ", " + n(b.table) + ", " + q(b.status) + ", " + n(b.people) + ", " + q(ts(b.closed - 3600)) + ", " +
        q(ts(b.closed)) + ", " + opt(b.closedBy) + ", " + q(b.reason) + ", " + opt(b.subtotal) + ", " +
        opt(b.discount) + ", " + opt(b.service) + ", " + opt(b.couvert) + ", " + opt(b.total) + ", " + opt(b.paid) +
        ", " + opt(b.delivery) + ", " + opt(b.discountBy) + ")");
    return lastID();
  }
  struct Payment {
    std::int64_t bill = 0;
    std::string method = "cash";
    std::int64_t amount = 0;
    std::int64_t tip = 0;
    double received = 0;
    std::optional<std::int64_t> by;
    // Seconds after base like received; unset writes NULL, while 0 is a real moment, 12:00:00.
    std::optional<double> voided;
    std::optional<std::int64_t> voidedBy;
  };
  std::int64_t payment(const Payment& p) {
    exec(
        "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, received_at,"
        " received_by, voided_at, voided_by) VALUES (" +
        n(p.bill) + ", " + n(est) + ", " + q(p.method) + ", " + n(p.amount) + ", " + n(p.tip) + ", " +
        q(ts(p.received)) + ", " + opt(p.by) + ", " + (p.voided ? q(ts(*p.voided)) : "NULL") + ", " + opt(p.voidedBy) +
        ")");
    return lastID();
  }
  struct Order {
    std::int64_t table = 0;
    std::string status = "delivered";
    double created = 0;
    // Independent of status: an order keeps the default "delivered" with a NULL closed_at until a
    // test sets this.
    std::optional<double> closed;
    std::string source = "table";
    std::optional<std::int64_t> createdBy;
    std::string channel = "table";
    std::int64_t dailyNumber = 0;
    std::optional<std::int64_t> billID;
    std::optional<std::int64_t> splitFrom;
  };
  std::int64_t order(const Order& o) {
    exec(
        "INSERT INTO orders (establishment_id, table_id, status, created_at, closed_at, source, created_by, channel,"
        " daily_number, bill_id, split_from) VALUES (" +
        n(est) + ", " + n(o.table) + ", " + q(o.status) + ", " + q(ts(o.created)) + ", " +
        (o.closed ? q(ts(*o.closed)) : "NULL") + ", " + q(o.source) + ", " + opt(o.createdBy) + ", " + q(o.channel) +
        ", " + n(o.dailyNumber) + ", " + opt(o.billID) + ", " + opt(o.splitFrom) + ")");
    return lastID();
  }
  struct Item {
    std::int64_t order = 0;
    std::string name;
    std::int64_t price = 0;
    std::int64_t quantity = 1;
    std::string status = "delivered";
    std::optional<std::int64_t> menuItem, station;
    std::optional<double> started, ready;
    double created = 0;
  };
  std::int64_t item(const Item& i) {
    exec(
        "INSERT INTO order_items (order_id, establishment_id, menu_item_id, station_id, name, unit_price_cents,"
        " quantity, status, started_at, ready_at, created_at) VALUES (" +
        n(i.order) + ", " + n(est) + ", " + opt(i.menuItem) + ", " + opt(i.station) + ", " + q(i.name) + ", " +
        n(i.price) + ", " + n(i.quantity) + ", " + q(i.status) + ", " + (i.started ? q(ts(*i.started)) : "NULL") +
        ", " + (i.ready ? q(ts(*i.ready)) : "NULL") + ", " + q(ts(i.created)) + ")");
    return lastID();
  }

  // Initialised while the fixture is built, after the base class that supplies store, so the
  // helpers and filter() can rely on it from the start of the test body.
  std::int64_t est = store.establishments.CreateEstablishment("Casa", "casa").ID;
};

}  // namespace corvanel::store::sqlite
