// Bill views and lists: the one loader every bill operation returns its
// bill through, the open bill of a table, the summary lists by status, and
// the bill section of the settings that opening a bill needs. An open bill's
// totals are worked out at every read from its live items and payments; a
// bill that has left "open" shows the totals frozen in its row. The summary
// that order creation checks takes the running subtotal the database keeps
// on the open bill's row instead of summing its lines.

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "bills/bills.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"
#include "store/errors.h"
#include "store/settings.h"

namespace corvanel::store::sqlite {

namespace {

// Prepares and binds a query, failing with `step` in front; the caller then
// steps it with eachRow.
template <class Bind>
db::Stmt query(db::Conn& conn, std::string_view step, const char* sql, Bind&& bind) {
  return withStep(step, [&] {
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    return st;
  });
}

// Runs `fn` on every row; failures while stepping are passed on as they
// come (a database failure as DatabaseError).
template <class F>
void eachRow(db::Stmt& st, F&& fn) {
  try {
    while (st->executeStep()) fn(*st);
  } catch (...) {
    passError();
  }
}

}  // namespace

std::optional<Time> billTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseTime(*text);
}

std::optional<store::BillTotals> billScan(SQLite::Statement& st, store::Bill& b) {
  b.ID = st.getColumn(0).getInt64();
  b.EstablishmentID = st.getColumn(1).getInt64();
  b.TableID = st.getColumn(2).getInt64();
  b.TableLabel = st.getColumn(3).getString();
  b.SectorID = optionalID(st.getColumn(4));
  b.Status = st.getColumn(5).getString();
  b.People = st.getColumn(6).getInt();
  b.ServiceBP = st.getColumn(7).getInt();
  b.ServiceEnabled = st.getColumn(8).getInt() != 0;
  b.CouvertUnitCents = st.getColumn(9).getInt64();
  b.CouvertLabel = st.getColumn(10).getString();
  b.CouvertEnabled = st.getColumn(11).getInt() != 0;
  b.DiscountCents = st.getColumn(12).getInt64();
  b.DiscountReason = st.getColumn(13).getString();
  b.RequestedMethod = st.getColumn(14).getString();
  b.RequestedSplit = st.getColumn(15).getInt();
  b.OpenedBy = optionalID(st.getColumn(17));
  b.ClosedBy = optionalID(st.getColumn(20));
  b.CloseReason = st.getColumn(21).getString();
  b.ChangeSeq = st.getColumn(22).getInt64();
  withStep("parse bill time", [&] {
    b.OpenedAt = parseTime(st.getColumn(16).getString());
    b.UpdatedAt = parseTime(st.getColumn(18).getString());
    b.ClosedAt = billTime(optionalText(st.getColumn(19)));
  });
  if (b.Status == store::BillOpen || st.getColumn(27).isNull()) return std::nullopt;
  auto frozen = [&](int i) { return st.getColumn(i).isNull() ? 0 : st.getColumn(i).getInt64(); };
  store::BillTotals t;
  t.SubtotalCents = frozen(23);
  t.DiscountCents = frozen(24);
  t.ServiceCents = frozen(25);
  t.CouvertCents = frozen(26);
  t.TotalCents = frozen(27);
  t.PaidCents = frozen(28);
  t.TipCents = frozen(29);
  t.BalanceCents = t.TotalCents - t.PaidCents;
  return t;
}

namespace {

// Adds to `out` the amounts and tips of the payments not voided of the
// establishment's open bills (no `billID`), or of the one bill, by bill id.
void livePaymentRows(db::Conn& conn, std::int64_t establishmentID, std::optional<std::int64_t> billID,
                     std::map<std::int64_t, billLive>& out) {
  db::Stmt st = query(conn, "list bill payments",
                      billID ? "SELECT p.bill_id, p.amount_cents, p.tip_cents FROM bill_payments p "
                               "JOIN bills b ON b.id = p.bill_id WHERE b.establishment_id = ? AND b.id = ? "
                               "AND p.voided_at IS NULL"
                             : "SELECT p.bill_id, p.amount_cents, p.tip_cents FROM bills b "
                               "JOIN bill_payments p ON p.bill_id = b.id WHERE b.establishment_id = ? "
                               "AND b.status = 'open' AND p.voided_at IS NULL",
                      [&](SQLite::Statement& q) {
                        q.bind(1, establishmentID);
                        if (billID) q.bind(2, *billID);
                      });
  eachRow(st, [&](SQLite::Statement& r) {
    billLive& live = out[r.getColumn(0).getInt64()];
    live.amounts.push_back(r.getColumn(1).getInt64());
    live.tips.push_back(r.getColumn(2).getInt64());
  });
}

// The item lines of one bill that billLiveRows lists, summed by SQLite in a
// single aggregate row instead of being read one row per line (a bill may
// hold thousands): TOTAL of their products, a real number (TOTAL never fails
// with an integer overflow as SUM does, and SQLite makes a product past
// int64 a real number, past the limit as well).
struct liveLineSum {
  double total = 0;

  // What bills::Subtotal gives for the same lines: AmountTooLarge when the
  // sum passes the limit, else the sum. The order_items table's checks keep
  // every unit price and quantity at 0 or more, so no line is invalid and
  // every partial sum up to 2^53 is an integer that a double holds exactly;
  // the limit is 2^53 - 1, so the total is the exact sum while that sum is
  // within the limit, and stays above the limit once the exact sum passes it.
  std::int64_t Subtotal() const {
    static_assert(bills::MaxMoneyCents == (std::int64_t{1} << 53) - 1);
    if (!(total <= static_cast<double>(bills::MaxMoneyCents))) throw bills::AmountTooLarge();
    return static_cast<std::int64_t>(total);
  }
};

liveLineSum liveLineSumOf(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID) {
  db::Stmt st = query(conn, "sum bill items",
                      "SELECT TOTAL(oi.unit_price_cents * oi.quantity) FROM orders o "
                      "JOIN order_items oi ON oi.order_id = o.id WHERE o.establishment_id = ? "
                      "AND o.bill_id = ? AND o.status <> 'cancelled' AND oi.status <> 'cancelled'",
                      [&](SQLite::Statement& q) {
                        q.bind(1, establishmentID);
                        q.bind(2, billID);
                      });
  liveLineSum sum;
  eachRow(st, [&](SQLite::Statement& r) {
    sum.total = r.getColumn(0).getDouble();
  });
  return sum;
}

// The totals of `bill` from the subtotal that `subtotal()` works out and the
// payments of `live`: BillTotalsError "totais da conta <id>: <cause>" when
// they cannot be worked out.
template <class Subtotal>
store::BillTotals liveTotals(const Subtotal& subtotal, const billLive& live, const store::Bill& bill) {
  std::int64_t sub = 0;
  std::int64_t paid = 0;
  std::int64_t tips = 0;
  try {
    sub = subtotal();
    for (const std::int64_t a : live.amounts) paid = bills::Add(paid, a);
    for (const std::int64_t t : live.tips) tips = bills::Add(tips, t);
  } catch (const bills::Error& e) {
    throw BillTotalsError("totais da conta " + std::to_string(bill.ID) + ": " + e.what());
  }
  return billTotals(sub, paid, tips, bill);
}

}  // namespace

std::map<std::int64_t, billLive> billLiveRows(db::Conn& conn, std::int64_t establishmentID,
                                             std::optional<std::int64_t> billID) {
  std::map<std::int64_t, billLive> out;
  {
    db::Stmt st = query(conn, "list bill items",
                        billID ? "SELECT o.bill_id, oi.unit_price_cents, oi.quantity FROM orders o "
                                 "JOIN order_items oi ON oi.order_id = o.id WHERE o.establishment_id = ? "
                                 "AND o.bill_id = ? AND o.status <> 'cancelled' AND oi.status <> 'cancelled'"
                               : "SELECT o.bill_id, oi.unit_price_cents, oi.quantity FROM bills b "
                                 "JOIN orders o ON o.bill_id = b.id AND o.establishment_id = b.establishment_id "
                                 "JOIN order_items oi ON oi.order_id = o.id WHERE b.establishment_id = ? "
                                 "AND b.status = 'open' AND o.status <> 'cancelled' AND oi.status <> 'cancelled'",
                        [&](SQLite::Statement& q) {
                          q.bind(1, establishmentID);
                          if (billID) q.bind(2, *billID);
                        });
    eachRow(st, [&](SQLite::Statement& r) {
      out[r.getColumn(0).getInt64()].lines.push_back(bills::Line{r.getColumn(1).getInt64(), r.getColumn(2).getInt64()});
    });
  }
  livePaymentRows(conn, establishmentID, billID, out);
  return out;
}

store::BillTotals billLiveTotals(const billLive& live, const store::Bill& bill) {
  return liveTotals([&] { return bills::Subtotal(live.lines); }, live, bill);
}

store::BillTotals billTotals(std::int64_t subtotalCents, std::int64_t paidCents, std::int64_t tipCents,
                             const store::Bill& bill) {
  bills::Amounts a;
  try {
    a = bills::Compute(subtotalCents, bill.DiscountCents, bill.ServiceEnabled, bill.ServiceBP, bill.CouvertEnabled,
                       bill.CouvertUnitCents, bill.People, paidCents);
  } catch (const bills::Error& e) {
    throw BillTotalsError("totais da conta " + std::to_string(bill.ID) + ": " + e.what());
  }
  return store::BillTotals{.SubtotalCents = a.SubtotalCents,
                           .DiscountCents = a.DiscountCents,
                           .ServiceCents = a.ServiceCents,
                           .CouvertCents = a.CouvertCents,
                           .TotalCents = a.TotalCents,
                           .PaidCents = a.PaidCents,
                           .TipCents = tipCents,
                           .BalanceCents = a.BalanceCents};
}

// Reads the establishment's bill `billID` into `bill`; its frozen totals when
// it has left open. NotFound when there is no such bill.
static std::optional<store::BillTotals> findBill(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID,
                                                 store::Bill& bill) {
  db::Stmt st = query(conn, "find bill", BILL_COLUMNS " " BILL_FROM "WHERE b.establishment_id = ? AND b.id = ?",
                      [&](SQLite::Statement& q) {
                        q.bind(1, establishmentID);
                        q.bind(2, billID);
                      });
  if (!withStep("find bill", [&] { return st->executeStep(); })) NotFound().ThrowWithStep("find bill");
  return billScan(*st, bill);
}

std::map<std::int64_t, std::vector<store::BillPayment>> billPayments(db::Conn& conn, std::int64_t establishmentID,
                                                                     const std::vector<std::int64_t>& billIDs) {
  std::map<std::int64_t, std::vector<store::BillPayment>> out;
  if (billIDs.empty()) return out;
  // The ids travel as one JSON array, so the statement's text never depends
  // on them.
  const std::string ids = nlohmann::json(billIDs).dump();
  db::Stmt st = query(conn, "list bill payments",
                      "SELECT p.id, p.bill_id, p.method, p.amount_cents, p.tip_cents, p.tendered_cents, p.payer, "
                      "p.txid, p.received_at, p.received_by, COALESCE(u.name, ''), p.voided_at, p.voided_by, "
                      "p.void_reason FROM bill_payments p "
                      "JOIN bills b ON b.id = p.bill_id AND b.establishment_id = ?2 "
                      "LEFT JOIN users u ON u.id = p.received_by AND u.establishment_id = ?2 "
                      "WHERE p.bill_id IN (SELECT value FROM json_each(?1)) ORDER BY p.bill_id, p.received_at, p.id",
                      [&](SQLite::Statement& q) {
                        q.bind(1, ids);
                        q.bind(2, establishmentID);
                      });
  eachRow(st, [&](SQLite::Statement& r) {
    store::BillPayment p;
    p.ID = r.getColumn(0).getInt64();
    p.BillID = r.getColumn(1).getInt64();
    p.Method = r.getColumn(2).getString();
    p.AmountCents = r.getColumn(3).getInt64();
    p.TipCents = r.getColumn(4).getInt64();
    p.TenderedCents = optionalID(r.getColumn(5));
    p.Payer = r.getColumn(6).getString();
    p.TxID = r.getColumn(7).getString();
    p.ReceivedBy = optionalID(r.getColumn(9));
    p.ReceivedByName = r.getColumn(10).getString();
    p.VoidedBy = optionalID(r.getColumn(12));
    p.VoidReason = r.getColumn(13).getString();
    withStep("parse bill payment time", [&] {
      p.ReceivedAt = parseTime(r.getColumn(8).getString());
      p.VoidedAt = billTime(optionalText(r.getColumn(11)));
    });
    if (p.TenderedCents) p.ChangeCents = bills::ChangeCents(*p.TenderedCents, p.AmountCents, p.TipCents);
    out[p.BillID].push_back(std::move(p));
  });
  return out;
}

store::BillView billLoad(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID) {
  store::BillView v;
  std::optional<store::BillTotals> frozen = findBill(conn, establishmentID, billID, v);

  // The live items, each also a line of the subtotal; options are attached
  // through the item's place in the list.
  billLive live;
  std::unordered_map<std::int64_t, std::size_t> placeOf;
  auto byBill = [&](SQLite::Statement& q) {
    q.bind(1, billID);
    q.bind(2, establishmentID);
  };
  {
    db::Stmt st = query(
        conn, "list bill items",
        "SELECT oi.id, oi.order_id, oi.name, oi.quantity, oi.unit_price_cents, oi.note, oi.status, oi.created_at "
        "FROM orders o JOIN order_items oi ON oi.order_id = o.id "
        "WHERE o.bill_id = ? AND o.establishment_id = ? AND o.status <> 'cancelled' AND oi.status <> 'cancelled' "
        "ORDER BY o.created_at, o.id, oi.position, oi.id",
        byBill);
    eachRow(st, [&](SQLite::Statement& r) {
      store::BillItem item;
      item.OrderItemID = r.getColumn(0).getInt64();
      item.OrderID = r.getColumn(1).getInt64();
      item.Name = r.getColumn(2).getString();
      const std::int64_t quantity = r.getColumn(3).getInt64();
      item.Quantity = static_cast<int>(quantity);
      item.UnitPriceCents = r.getColumn(4).getInt64();
      item.Note = r.getColumn(5).getString();
      item.Status = r.getColumn(6).getString();
      item.CreatedAt = withStep("parse bill item time", [&] { return parseTime(r.getColumn(7).getString()); });
      try {
        item.TotalCents = bills::LineTotal(item.UnitPriceCents, quantity);
      } catch (const bills::Error& e) {
        throw BillTotalsError("item " + std::to_string(item.OrderItemID) + " da conta " + std::to_string(billID) +
                                 ": " + e.what());
      }
      live.lines.push_back(bills::Line{item.UnitPriceCents, quantity});
      placeOf.emplace(item.OrderItemID, v.Items.size());
      v.Items.push_back(std::move(item));
    });
  }
  {
    db::Stmt st = query(conn, "list bill options",
                        "SELECT op.order_item_id, op.group_name, op.name, op.price_delta_cents, op.kind "
                        "FROM orders o JOIN order_items oi ON oi.order_id = o.id "
                        "JOIN order_item_options op ON op.order_item_id = oi.id "
                        "WHERE o.bill_id = ? AND o.establishment_id = ? ORDER BY op.id",
                        byBill);
    eachRow(st, [&](SQLite::Statement& r) {
      auto it = placeOf.find(r.getColumn(0).getInt64());
      if (it == placeOf.end()) return;  // a cancelled item or order
      v.Items[it->second].Options.push_back(store::OrderItemOption{.GroupName = r.getColumn(1).getString(),
                                                                   .Name = r.getColumn(2).getString(),
                                                                   .PriceDeltaCents = r.getColumn(3).getInt64(),
                                                                   .Kind = r.getColumn(4).getString()});
    });
  }

  auto payments = billPayments(conn, establishmentID, {billID});
  for (store::BillPayment& p : payments[billID]) {
    if (!p.VoidedAt) {
      live.amounts.push_back(p.AmountCents);
      live.tips.push_back(p.TipCents);
    }
    v.Payments.push_back(std::move(p));
  }

  v.Totals = frozen ? *frozen : billLiveTotals(live, v);
  return v;
}

std::int64_t billRunningSubtotal(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID) {
  static_assert(bills::MaxMoneyCents == 9007199254740991, "the bill subtotal triggers spell the limit out");
  const std::optional<std::int64_t> kept = withStep("bill running subtotal", [&] {
    db::Stmt st = conn.Prepare("SELECT live_subtotal_cents FROM bills WHERE establishment_id = ? AND id = ?");
    st->bind(1, establishmentID);
    st->bind(2, billID);
    if (!st->executeStep()) throw NotFound();
    return optionalID(st->getColumn(0));
  });
  if (kept) return *kept;
  // Unknown: the item lines summed by SQLite (a bill may hold thousands of
  // them), kept again when the sum is within the limit.
  const std::int64_t sum = liveLineSumOf(conn, establishmentID, billID).Subtotal();
  withStep("keep bill running subtotal", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE bills SET live_subtotal_cents = ? WHERE establishment_id = ? AND id = ? "
        "AND status = 'open'");
    st->bind(1, sum);
    st->bind(2, establishmentID);
    st->bind(3, billID);
    st->exec();
  });
  return sum;
}

store::BillSummary billSummary(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID) {
  store::BillSummary s;
  std::optional<store::BillTotals> frozen = findBill(conn, establishmentID, billID, s);
  if (frozen) {
    s.Totals = *frozen;
  } else {
    // The running subtotal, the payments row by row.
    std::map<std::int64_t, billLive> payments;
    livePaymentRows(conn, establishmentID, billID, payments);
    auto it = payments.find(billID);
    s.Totals = liveTotals([&] { return billRunningSubtotal(conn, establishmentID, billID); },
                          it == payments.end() ? billLive{} : it->second, s);
  }
  return s;
}

std::int64_t billOpenID(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID) {
  return withStep("find open bill", [&] {
    db::Stmt st =
        conn.Prepare("SELECT id FROM bills WHERE establishment_id = ? AND table_id = ? AND status = 'open'");
    st->bind(1, establishmentID);
    st->bind(2, tableID);
    return st->executeStep() ? st->getColumn(0).getInt64() : std::int64_t{0};
  });
}

store::BillSettings billSettings(db::Conn& conn, std::int64_t establishmentID) {
  const std::string document = withStep("bill settings", [&] {
    db::Stmt st = conn.Prepare("SELECT settings_json FROM establishments WHERE id = ?");
    st->bind(1, establishmentID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getString();
  });
  // The document is read key by key over the bill section's defaults; a
  // key that does not read keeps its default.
  store::Settings s;
  static_cast<store::BillSettings&>(s) = store::DefaultBillSettings();
  decodeSettingsText(document, establishmentID, s);
  store::BillSettings b = s;
  store::NormalizeBillSettings(b);
  return b;
}

store::BillView BillArea::Bill(std::int64_t establishmentID, std::int64_t billID) {
  StoreConn conn = ctx_.Read();
  return readTransaction(conn, "begin bill read", "commit bill read",
                         [&] { return billLoad(conn, establishmentID, billID); });
}

std::optional<store::BillView> BillArea::TableBill(std::int64_t establishmentID, std::int64_t tableID) {
  StoreConn conn = ctx_.Read();
  return readTransaction(conn, "begin bill read", "commit bill read", [&] {
    withStep("find bill table", [&] {
      db::Stmt st = conn.Prepare("SELECT 1 FROM tables WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
      st->bind(1, establishmentID);
      st->bind(2, tableID);
      if (!st->executeStep()) throw NotFound();
    });
    std::optional<store::BillView> v;
    if (const std::int64_t billID = billOpenID(conn, establishmentID, tableID); billID != 0) {
      v = billLoad(conn, establishmentID, billID);
    }
    return v;
  });
}

std::vector<store::BillSummary> BillArea::Bills(std::int64_t establishmentID, std::string_view status, int limit) {
  const bool open = status == store::BillOpen;
  if (!open && status != store::BillClosed && status != store::BillExpired && status != store::BillCancelled) {
    throw BillError(std::string(store::billcode::Invalid), "status");
  }
  if (limit < 1 || limit > store::BillListMax) limit = store::BillListMax;
  StoreConn conn = ctx_.Read();
  return readTransaction(conn, "begin bill read", "commit bill read", [&] {
    std::vector<store::BillSummary> out;
    std::vector<std::size_t> live;  // the places of the bills without frozen totals
    {
      auto bind = [&](SQLite::Statement& q) {
        q.bind(1, establishmentID);
        q.bind(2, std::string(status));
        q.bind(3, limit);
      };
      db::Stmt st = open ? query(conn, "list bills",
                                 BILL_COLUMNS " " BILL_FROM
                                              "WHERE b.establishment_id = ? AND b.status = ? "
                                              "ORDER BY b.opened_at, b.id LIMIT ?",
                                 bind)
                         : query(conn, "list bills",
                                 BILL_COLUMNS " " BILL_FROM
                                              "WHERE b.establishment_id = ? AND b.status = ? "
                                              "ORDER BY b.closed_at DESC, b.id DESC LIMIT ?",
                                 bind);
      eachRow(st, [&](SQLite::Statement& r) {
        store::BillSummary s;
        if (std::optional<store::BillTotals> frozen = billScan(r, s)) {
          s.Totals = *frozen;
        } else {
          live.push_back(out.size());
        }
        out.push_back(std::move(s));
      });
    }
    // Open bills: the rows of every open bill in two reads; a closed bill
    // without frozen totals (none is written so) is read on its own.
    std::map<std::int64_t, billLive> rows;
    if (open && !live.empty()) rows = billLiveRows(conn, establishmentID, std::nullopt);
    for (const std::size_t i : live) {
      store::BillSummary& s = out[i];
      if (!open) rows = billLiveRows(conn, establishmentID, s.ID);
      auto it = rows.find(s.ID);
      s.Totals = billLiveTotals(it == rows.end() ? billLive{} : it->second, s);
    }
    return out;
  });
}

}  // namespace corvanel::store::sqlite
