// The cash register store: opening, supplies and withdrawals, closing with
// frozen figures, reopening, the shift list, the report of a shift and the
// cash received while no shift is open.
//
// Time discipline: every writing operation truncates the current time to the
// millisecond and passes each instant it records through cashNotBefore
// against a floor (the latest closing for an opening, the opening for a
// movement, the opening and then everything the shift counted for a
// closing, the undone closing for a reopening), so a shift's recorded
// instants never go backwards when the server clock steps back a little.
// Periods are compared on the stored instant texts, which sort as the
// instants do.
//
// Money sums are made row by row with the bill arithmetic's checked
// bills::Sum, never with SQL's SUM (which fails the whole statement with
// "integer overflow" past int64): a figure past the money limit is kept as
// ±bills::OverLimitCents, so a shift whose payments pass the limit can still
// be reported, shown with its error line, and closed.

#include "sqlitestore/cash.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <map>

#include "bills/bills.h"
#include "db/db.h"
#include "netutil/text.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"
#include "store/settings.h"

namespace corvanel::store::sqlite {

// Runs parseTime under its own step name, so a stored text that does not parse is reported as a
// cash time. It stands outside the anonymous namespace, unlike most helpers here.
Time cashParse(const std::string& text) {
  return withStep("parse cash time", [&] { return parseTime(text); });
}

namespace {

// The columns cashScan reads, in its order; callers append their own.
#define CASH_SESSION_COLUMNS                                                                                   \
  "SELECT id, establishment_id, status, opening_float_cents, opened_at, opened_by, opened_by_name, closed_at, " \
  "closed_by, closed_by_name, close_note, blind_count, tips_in_drawer, reopen_count"

// A stored instant of a nullable column.
std::optional<Time> cashParsePtr(const std::optional<std::string>& text) {
  // NULL stays an empty optional instead of going to the parser. The closed_at of an open shift
  // and the MAX over no closings both come through here.
  if (!text) return std::nullopt;
  return cashParse(*text);
}

// One shift row whose first columns are CASH_SESSION_COLUMNS.
store::CashSession cashScan(SQLite::Statement& st) {
  // Columns are read by position, so the numbers below must follow the order of
  // CASH_SESSION_COLUMNS. Its 14 columns fill 0 to 13, and CashSessions reads its own two at 14
  // and 15: a column added to the macro shifts those as well.
  store::CashSession s;
  s.ID = st.getColumn(0).getInt64();
  s.EstablishmentID = st.getColumn(1).getInt64();
  s.Status = st.getColumn(2).getString();
  s.OpeningFloatCents = st.getColumn(3).getInt64();
  s.OpenedAt = cashParse(st.getColumn(4).getString());
  s.OpenedBy = optionalID(st.getColumn(5));
  s.OpenedByName = st.getColumn(6).getString();
  s.ClosedAt = cashParsePtr(optionalText(st.getColumn(7)));
  s.ClosedBy = optionalID(st.getColumn(8));
  s.ClosedByName = st.getColumn(9).getString();
  s.CloseNote = st.getColumn(10).getString();
  s.BlindCount = st.getColumn(11).getInt() != 0;
  s.TipsInDrawer = st.getColumn(12).getInt() != 0;
  s.ReopenCount = st.getColumn(13).getInt();
  return s;
}

// The shift with that id in the establishment; NotFound ("find cash
// session") for none, or one of another establishment.
store::CashSession cashSession(db::Conn& conn, std::int64_t establishmentID, std::int64_t sessionID) {
  return withStep("find cash session", [&] {
    db::Stmt st = conn.Prepare(CASH_SESSION_COLUMNS " FROM cash_sessions WHERE id = ? AND establishment_id = ?");
    st->bind(1, sessionID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
    return cashScan(*st);
  });
}

// The name of the acting user, an active, not deleted user of the
// establishment; NotFound ("cash actor") otherwise.
std::string cashActor(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID) {
  // The writing operations store this name as text beside the user's id, so a shift, movement or
  // reopening keeps the name the user had at that moment. The list of voids differs: it joins
  // users and shows the present name.
  return withStep("cash actor", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT name FROM users WHERE id = ? AND establishment_id = ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, userID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getString();
  });
}

// The establishment's cash section: the two cash keys of its settings
// document over their defaults (a document or key that does not decode
// leaves the defaults).
store::CashSettings cashSettings(db::Conn& conn, std::int64_t establishmentID) {
  const std::string text = withStep("cash settings", [&] {
    db::Stmt st = conn.Prepare("SELECT settings_json FROM establishments WHERE id = ?");
    st->bind(1, establishmentID);
    // A missing establishment is an error, not a case for the defaults, which cover only the
    // content of the document.
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getString();
  });
  store::Settings s;
  // The defaults go in before decoding, since decodeSettingsText writes over what it finds and a
  // key it does not set keeps the value from here. The return then copies out just the cash part
  // of the full settings.
  static_cast<store::CashSettings&>(s) = store::DefaultCashSettings();
  decodeSettingsText(text, establishmentID, s);
  return static_cast<const store::CashSettings&>(s);
}

// The payment figures of one method in a period; amount and tip are
// ±bills::OverLimitCents past the money limit.
struct Figures {
  std::int64_t payments = 0;
  std::int64_t amount = 0;
  std::int64_t tip = 0;

  // The closed-shift report compares frozen and recounted figures with this. It compares clamped
  // values: two amounts past the limit in the same direction are equal here, whatever their real
  // sums.
  bool operator==(const Figures&) const = default;
};

// Figures summed payment by payment.
struct FigureSums {
  std::int64_t payments = 0;
  bills::Sum amount;
  bills::Sum tip;

  void Add(std::int64_t amountCents, std::int64_t tipCents) {
    ++payments;
    amount += amountCents;
    tip += tipCents;
  }
  // Turns the running sums into plain figures once the last row is in, so the callers store and
  // compare ordinary integers.
  Figures Done() const { return Figures{payments, amount.Clamped(), tip.Clamped()}; }
};

// The establishment's payment figures by method for the period from `start`
// (included) to `end` (excluded), both stored texts. With an end a payment
// counts unless it was voided before the end; without one (an open shift)
// only payments not voided count. A method without payments has no entry.
std::map<std::string, Figures> cashPaymentTotals(db::Conn& conn, std::int64_t establishmentID,
                                                 const std::string& start, const std::optional<std::string>& end) {
  return withStep("cash payments", [&] {
    // The void rule keeps a closed shift's recount stable. For a shift from 10:00 to 18:00, a
    // payment of 12:00 voided at 17:00 is left out, but one voided at 19:00 still counts, because
    // it was valid at the closing. A payment received at exactly 18:00 belongs to the time after
    // the shift.
    db::Stmt st = end ? conn.Prepare(
                            "SELECT method, amount_cents, tip_cents FROM bill_payments "
                            "WHERE establishment_id = ?1 AND received_at >= ?2 AND received_at < ?3 "
                            "AND (voided_at IS NULL OR voided_at >= ?3)")
                      : conn.Prepare(
                            "SELECT method, amount_cents, tip_cents FROM bill_payments "
                            "WHERE establishment_id = ?1 AND received_at >= ?2 AND voided_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, start);
    // Parameter 3 exists only in the statement with an end; binding it in the other would fail as
    // out of range.
    if (end) st->bind(3, *end);
    std::map<std::string, FigureSums> sums;
    while (st->executeStep()) {
      // The first row of a method creates its entry with zero sums. A method outside CashMethods
      // also gets an entry, but the callers look up only the methods of that list.
      sums[st->getColumn(0).getString()].Add(st->getColumn(1).getInt64(), st->getColumn(2).getInt64());
    }
    std::map<std::string, Figures> out;
    for (const auto& [method, sum] : sums) out.emplace(method, sum.Done());
    return out;
  });
}

// The sums of a shift's supplies and of its withdrawals.
std::pair<std::int64_t, std::int64_t> cashMovementSums(db::Conn& conn, std::int64_t sessionID) {
  return withStep("cash movements", [&] {
    db::Stmt st = conn.Prepare("SELECT kind, amount_cents FROM cash_movements WHERE session_id = ?");
    st->bind(1, sessionID);
    // Any kind other than a supply is added to the withdrawals. AddCashMovement keeps this sound
    // by accepting just the two kinds.
    bills::Sum supply;
    bills::Sum withdrawal;
    while (st->executeStep()) {
      (st->getColumn(0).getString() == CashSupply ? supply : withdrawal) += st->getColumn(1).getInt64();
    }
    // Supplies come first and withdrawals second; CloseCash takes the pair apart in that order.
    return std::make_pair(supply.Clamped(), withdrawal.Clamped());
  });
}

// The establishment's latest closing instant, if any shift was ever closed.
std::optional<Time> cashLastClosing(db::Conn& conn, std::int64_t establishmentID) {
  const std::optional<std::string> text = withStep("last cash", [&] {
    // An aggregate without GROUP BY yields one row even when nothing matches, so the step's result
    // needs no check and "no closing" arrives as NULL. MAX skips the NULL closed_at of an open
    // shift, and a reopening clears that column, so an undone closing no longer counts.
    db::Stmt st = conn.Prepare("SELECT MAX(closed_at) FROM cash_sessions WHERE establishment_id = ?");
    st->bind(1, establishmentID);
    st->executeStep();
    return optionalText(st->getColumn(0));
  });
  return cashParsePtr(text);
}

// The label of a web-order bill, from its first order: the channel's word,
// " #" and the order's daily number; "Pedido pela web" without an order.
std::string webOrderLabel(const std::optional<std::string>& channel, std::int64_t dailyNumber) {
  // An empty channel means the bill has no order; the daily number is then meaningless and is not
  // used.
  if (!channel) return "Pedido pela web";
  // Any channel other than "pickup" and "delivery" falls to the last word. For example, "pickup"
  // with number 12 gives "Retirada #12".
  const char* word = *channel == "pickup" ? "Retirada" : *channel == "delivery" ? "Entrega" : "Balcão";
  return std::string(word) + " #" + std::to_string(dailyNumber);
}

// A frozen row of cash_session_totals.
struct Frozen {
  Figures figures;
  std::int64_t expected = 0;
  // Empty means the method was not counted at the closing, which differs from a count of 0.
  std::optional<std::int64_t> counted;
};

// What a closing froze about cash: the cash row's expected and counted
// amounts (0 without the row) and counted minus expected over every counted
// method.
struct CashTotals {
  std::int64_t expected = 0;
  std::int64_t counted = 0;
  // Covers the other counted methods too, so it need not equal counted minus expected above. With
  // cash expected at 10000 and counted at 9900, and another method expected at 5000 and counted at
  // 5050, it is -100 + 50 = -50.
  std::int64_t difference = 0;
};

// Builds the report of a shift on `conn`, inside the caller's transaction.
store::CashReport cashReport(db::Conn& conn, std::int64_t establishmentID, std::int64_t sessionID) {
  // An open shift is computed live from payments and current settings; a closed one shows its
  // frozen rows, and the recount serves only to find drift. The queries below must see one state
  // of the database, which is why the transaction matters: otherwise a closing or payment between
  // two of them could mix both states in one report.
  store::CashReport r;
  r.Session = cashSession(conn, establishmentID, sessionID);
  // A reference into the report, not a copy: changes made to r.Session below are seen through s
  // too. The lookup has also checked the establishment, so the queries by s.ID alone need no
  // second check.
  const store::CashSession& s = r.Session;

  bills::Sum supply;
  bills::Sum withdrawal;
  withStep("list cash movements", [&] {
    // The id breaks ties, so movements recorded in the same millisecond keep the order of their
    // entry. The sums are taken from the same rows that are listed and so agree with the list.
    db::Stmt st = conn.Prepare(
        "SELECT id, session_id, kind, amount_cents, reason, created_at, created_by, created_by_name "
        "FROM cash_movements WHERE session_id = ? ORDER BY created_at, id");
    st->bind(1, s.ID);
    while (st->executeStep()) {
      store::CashMovement m;
      m.ID = st->getColumn(0).getInt64();
      m.SessionID = st->getColumn(1).getInt64();
      m.Kind = st->getColumn(2).getString();
      m.AmountCents = st->getColumn(3).getInt64();
      m.Reason = st->getColumn(4).getString();
      m.CreatedAt = cashParse(st->getColumn(5).getString());
      m.CreatedBy = optionalID(st->getColumn(6));
      m.CreatedByName = st->getColumn(7).getString();
      (m.Kind == CashSupply ? supply : withdrawal) += m.AmountCents;
      r.Movements.push_back(std::move(m));
    }
  });
  r.SupplyCents = supply.Clamped();
  r.WithdrawalCents = withdrawal.Clamped();

  // The bounds go back through stamp, which also wrote them, because the queries compare texts and
  // need the same format on both sides.
  const std::string start = stamp(s.OpenedAt);
  const std::optional<std::string> end = s.ClosedAt ? std::optional(stamp(*s.ClosedAt)) : std::nullopt;
  const std::map<std::string, Figures> period = cashPaymentTotals(conn, establishmentID, start, end);
  // A method without payments has no entry in the map; zeros stand in, so each method of
  // CashMethods gets a line in the report.
  auto figuresOf = [](const std::map<std::string, Figures>& m, std::string_view method) {
    auto it = m.find(std::string(method));
    return it == m.end() ? Figures{} : it->second;
  };

  if (!s.ClosedAt) {
    // The row's own two flags take their meaning at the closing. Until then the current settings
    // replace them in the report, so a settings change shows at once in an open shift and alters
    // its expected amounts.
    const store::CashSettings settings = cashSettings(conn, establishmentID);
    r.Session.BlindCount = settings.CashBlindCount;
    r.Session.TipsInDrawer = settings.CashTipsInDrawer;
    for (std::string_view method : CashMethods) {
      const Figures f = figuresOf(period, method);
      r.Methods.push_back(store::CashMethodTotal{
          std::string(method), f.payments, f.amount, f.tip,
          CashExpectedCents(method, f.amount, f.tip, s.OpeningFloatCents, r.SupplyCents, r.WithdrawalCents,
                            settings.CashTipsInDrawer),
          std::nullopt});
    }
  } else {
    const std::map<std::string, Frozen> frozen = withStep("list cash totals", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT method, payments, amount_cents, tip_cents, expected_cents, counted_cents "
          "FROM cash_session_totals WHERE session_id = ?");
      st->bind(1, s.ID);
      std::map<std::string, Frozen> out;
      while (st->executeStep()) {
        // optionalID serves here simply as the reader of a nullable integer: the counted amount is
        // NULL for a method nobody counted.
        out[st->getColumn(0).getString()] =
            Frozen{Figures{st->getColumn(1).getInt64(), st->getColumn(2).getInt64(), st->getColumn(3).getInt64()},
                   st->getColumn(4).getInt64(), optionalID(st->getColumn(5))};
      }
      return out;
    });
    for (std::string_view method : CashMethods) {
      auto it = frozen.find(std::string(method));
      // A method without a frozen row, such as one added to CashMethods after this closing, is
      // shown with zeros and no count. Payments of it in the period then appear as drift.
      const Frozen row = it == frozen.end() ? Frozen{} : it->second;
      r.Methods.push_back(store::CashMethodTotal{std::string(method), row.figures.payments, row.figures.amount,
                                                 row.figures.tip, row.expected, row.counted});
      // Drift is the recount minus the frozen figures. If the closing froze 3 payments of 6000 and
      // a payment of 2000 with an earlier received_at was recorded afterwards, the recount gives 4
      // and 8000, so the drift is +1 and +2000. The frozen line itself stays as it was.
      const Figures now = figuresOf(period, method);
      if (now != row.figures) {
        bills::Sum amount(now.amount);
        amount -= row.figures.amount;
        bills::Sum tip(now.tip);
        tip -= row.figures.tip;
        r.Drift.push_back(store::CashDrift{std::string(method), now.payments - row.figures.payments,
                                           amount.Clamped(), tip.Clamped()});
      }
    }
  }

  withStep("list cash voids", [&] {
    // Voids are chosen by when they were voided, not by when the payment was received, so a
    // payment of an earlier shift voided in this one is listed. The LEFT JOINs keep rows without a
    // user or an order, and the MIN(id) subquery picks one order, so a bill with several orders
    // does not repeat its void.
    db::Stmt st = conn.Prepare(
        "SELECT p.id, p.bill_id, p.method, p.amount_cents, p.tip_cents, p.received_at, p.voided_at, "
        "ru.name, vu.name, p.void_reason, t.kind, t.label, o.channel, o.daily_number "
        "FROM bill_payments p JOIN bills b ON b.id = p.bill_id JOIN tables t ON t.id = b.table_id "
        "LEFT JOIN users ru ON ru.id = p.received_by LEFT JOIN users vu ON vu.id = p.voided_by "
        "LEFT JOIN orders o ON o.id = (SELECT MIN(id) FROM orders WHERE bill_id = b.id) "
        "WHERE p.establishment_id = ?1 AND p.voided_at IS NOT NULL AND p.voided_at >= ?2 "
        "AND (?3 IS NULL OR p.voided_at < ?3) ORDER BY p.voided_at, p.id");
    st->bind(1, establishmentID);
    st->bind(2, start);
    if (end) {
      st->bind(3, *end);
    } else {
      // Binding without a value sets NULL, which switches off the upper bound through "?3 IS
      // NULL": an open shift lists its voids up to now.
      st->bind(3);
    }
    while (st->executeStep()) {
      store::CashVoid v;
      v.PaymentID = st->getColumn(0).getInt64();
      v.BillID = st->getColumn(1).getInt64();
      v.Method = st->getColumn(2).getString();
      v.AmountCents = st->getColumn(3).getInt64();
      v.TipCents = st->getColumn(4).getInt64();
      const std::string received = st->getColumn(5).getString();
      v.ReceivedAt = cashParse(received);
      v.VoidedAt = cashParse(st->getColumn(6).getString());
      v.ReceivedByName = optionalText(st->getColumn(7)).value_or("—");
      v.VoidedByName = optionalText(st->getColumn(8)).value_or("—");
      v.Reason = st->getColumn(9).getString();
      // A bill on a table of kind "web" is named after its order instead of the table. Without an
      // order the number column is NULL and reads as 0, which webOrderLabel ignores.
      v.TableLabel = st->getColumn(10).getString() == "web"
                         ? webOrderLabel(optionalText(st->getColumn(12)), st->getColumn(13).getInt64())
                         : st->getColumn(11).getString();
      // Both are stored texts, so a plain string comparison orders them in time. True marks a
      // payment received before this shift began, which this shift's payment totals therefore do
      // not include.
      v.ReceivedBefore = received < start;
      r.Voids.push_back(std::move(v));
    }
  });

  withStep("list cash reopens", [&] {
    // Each row holds one undone closing as ReopenCash saved it, in the order in which the
    // reopenings were recorded.
    db::Stmt st = conn.Prepare(
        "SELECT id, reason, reopened_at, reopened_by_name, closed_at, closed_by_name, close_note, "
        "cash_expected_cents, cash_counted_cents, difference_cents FROM cash_reopens WHERE session_id = ? "
        "ORDER BY id");
    st->bind(1, s.ID);
    while (st->executeStep()) {
      store::CashReopen o;
      o.ID = st->getColumn(0).getInt64();
      o.Reason = st->getColumn(1).getString();
      o.ReopenedAt = cashParse(st->getColumn(2).getString());
      o.ReopenedByName = st->getColumn(3).getString();
      o.ClosedAt = cashParse(st->getColumn(4).getString());
      o.ClosedByName = st->getColumn(5).getString();
      o.CloseNote = st->getColumn(6).getString();
      o.CashExpectedCents = st->getColumn(7).getInt64();
      o.CashCountedCents = st->getColumn(8).getInt64();
      o.DifferenceCents = st->getColumn(9).getInt64();
      r.Reopens.push_back(std::move(o));
    }
  });
  return r;
}

// The cash received since the latest closing while no shift is open; nothing
// while a shift is open or when none was ever closed.
std::optional<store::CashLoose> cashLoose(db::Conn& conn, std::int64_t establishmentID) {
  // The open shift is looked for first because its own period already covers the cash since its
  // opening. This and the queries below belong in one transaction, or a shift could open or close
  // between them.
  const std::int64_t open = withStep("last cash", [&] {
    db::Stmt st = conn.Prepare("SELECT COUNT(*) FROM cash_sessions WHERE establishment_id = ? AND status = 'open'");
    st->bind(1, establishmentID);
    st->executeStep();
    return st->getColumn(0).getInt64();
  });
  if (open > 0) return std::nullopt;
  const std::optional<Time> since = cashLastClosing(conn, establishmentID);
  if (!since) return std::nullopt;
  return withStep("loose cash", [&] {
    // The closing instant is included here, as it is excluded from the closed shift's period: cash
    // received at exactly the closing time counts once, in this figure. Only the "cash" method
    // matters, and voided payments are left out whatever the time of the void.
    db::Stmt st = conn.Prepare(
        "SELECT amount_cents, tip_cents FROM bill_payments "
        "WHERE establishment_id = ? AND method = 'cash' AND voided_at IS NULL AND received_at >= ?");
    st->bind(1, establishmentID);
    st->bind(2, stamp(*since));
    FigureSums sums;
    while (st->executeStep()) sums.Add(st->getColumn(0).getInt64(), st->getColumn(1).getInt64());
    const Figures f = sums.Done();
    return store::CashLoose{*since, f.payments, f.amount, f.tip};
  });
}

// Begins the write transaction of a cash operation in `tx`.
void cashBegin(StoreConn& conn, std::optional<WriteTx>& tx) {
  // The transaction is built in the caller's optional because it must outlive this lambda. Callers
  // declare the optional after the connection, so it is destroyed first, while the connection
  // still exists.
  withStep("begin cash", [&] { tx.emplace(conn); });
}

bool isMethod(std::string_view method) {
  return std::find(CashMethods.begin(), CashMethods.end(), method) != CashMethods.end();
}

}  // namespace

std::pair<std::string, bool> cashText(std::string_view text, std::size_t max) { return storeText(text, max); }

// Stored instants carry milliseconds, so the current time is cut to the same precision before it
// is compared with them. It is rounded down: 12:00:00.9876 becomes 12:00:00.987, not a moment
// still to come.
Time cashClock(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

Time cashNotBefore(Time t, Time floor) {
  // With a floor of 10:00:00.500, a time of 10:00:00.700 is returned unchanged. A time of
  // 10:00:00.300 becomes the floor if the gap of 200 ms is within CashClockTolerance; a larger gap
  // is refused with an error that carries the floor, and nothing is recorded.
  if (t >= floor) return t;
  if (floor - t <= CashClockTolerance) return floor;
  throw CashError("clock", "", floor);
}

store::CashSession CashArea::OpenCash(std::int64_t establishmentID, std::int64_t openingFloatCents,
                                      std::int64_t actingUserID, Time now) {
  // A float of 0 and one of exactly CashMaxCents are both accepted. The check comes before the
  // write connection is taken, so refused input does not hold up other writers.
  if (openingFloatCents < 0 || openingFloatCents > CashMaxCents) throw CashError("invalid", "float");
  now = cashClock(now);
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  cashBegin(conn, tx);

  const std::string actor = cashActor(conn, establishmentID, actingUserID);
  const bool open = withStep("find open cash", [&] {
    db::Stmt st = conn.Prepare("SELECT 1 FROM cash_sessions WHERE establishment_id = ? AND status = 'open'");
    st->bind(1, establishmentID);
    return st->executeStep();
  });
  if (open) throw CashError("already_open");

  Time openedAt = now;
  // The establishment's first shift has no earlier closing, so its opening takes the current time
  // as it is. Later ones do not start before the last closing, which keeps the periods of
  // consecutive shifts from overlapping.
  if (const std::optional<Time> last = cashLastClosing(conn, establishmentID)) openedAt = cashNotBefore(now, *last);

  std::int64_t id = 0;
  // The check above gives the usual answer; the catch turns a violation of the unique index into
  // the same "already_open" for the caller. Other failures pass through unchanged.
  try {
    id = withStep("open cash", [&] {
      db::Stmt st = conn.Prepare(
          "INSERT INTO cash_sessions (establishment_id, opening_float_cents, opened_at, opened_by, opened_by_name) "
          "VALUES (?, ?, ?, ?, ?)");
      st->bind(1, establishmentID);
      st->bind(2, openingFloatCents);
      st->bind(3, stamp(openedAt));
      st->bind(4, actingUserID);
      st->bind(5, actor);
      st->exec();
      return conn->getLastInsertRowid();
    });
  } catch (const Duplicate&) {
    // Another opening won the unique index of open shifts.
    throw CashError("already_open");
  }

  // Columns missing from the INSERT, status among them, take the table's defaults, so the row is
  // read back instead of being assembled here. This happens before the commit, within the same
  // transaction.
  store::CashSession s = cashSession(conn, establishmentID, id);
  withStep("commit cash", [&] { tx->Commit(); });
  return s;
}

std::optional<store::CashSession> CashArea::CurrentCash(std::int64_t establishmentID) {
  // The unique index of open shifts allows one such row, so the first is taken without ordering.
  // No open shift is a normal result here, not NotFound.
  return withStep("find open cash", [&]() -> std::optional<store::CashSession> {
    StoreConn conn = ctx_.Read();
    db::Stmt st =
        conn.Prepare(CASH_SESSION_COLUMNS " FROM cash_sessions WHERE establishment_id = ? AND status = 'open'");
    st->bind(1, establishmentID);
    if (!st->executeStep()) return std::nullopt;
    return cashScan(*st);
  });
}

std::vector<store::CashSessionSummary> CashArea::CashSessions(std::int64_t establishmentID, int limit) {
  // A limit out of range becomes the maximum, not the nearest bound: 0 and -1 both give
  // CashSessionsMax. This also keeps negative numbers away from SQLite, where a negative LIMIT
  // means no limit.
  if (limit < 1 || limit > CashSessionsMax) limit = CashSessionsMax;
  return withStep("list cash sessions", [&] {
    StoreConn conn = ctx_.Read();
    // The subqueries give NULL when the shift has no frozen cash row. An open shift has none,
    // since rows are written at the closing and deleted by a reopening, so its two amounts come
    // out empty.
    db::Stmt st = conn.Prepare(CASH_SESSION_COLUMNS
                               ", (SELECT expected_cents FROM cash_session_totals t WHERE t.session_id = "
                               "cash_sessions.id AND t.method = 'cash'), (SELECT counted_cents FROM "
                               "cash_session_totals t WHERE t.session_id = cash_sessions.id AND t.method = 'cash') "
                               "FROM cash_sessions WHERE establishment_id = ? ORDER BY id DESC LIMIT ?");
    st->bind(1, establishmentID);
    st->bind(2, limit);
    std::vector<store::CashSessionSummary> out;
    while (st->executeStep()) {
      store::CashSessionSummary row;
      static_cast<store::CashSession&>(row) = cashScan(*st);
      row.CashExpectedCents = optionalID(st->getColumn(14));
      row.CashCountedCents = optionalID(st->getColumn(15));
      out.push_back(std::move(row));
    }
    return out;
  });
}

store::CashReport CashArea::CashReport(std::int64_t establishmentID, std::int64_t sessionID) {
  StoreConn conn = ctx_.Read();
  // The report takes several queries; the read transaction makes them see the same snapshot even
  // if a payment or closing is committed meanwhile.
  return readTransaction(conn, "begin cash", "commit cash",
                         [&] { return cashReport(conn, establishmentID, sessionID); });
}

store::CashMovement CashArea::AddCashMovement(std::int64_t establishmentID, std::int64_t sessionID,
                                              std::string_view kind, std::int64_t amountCents,
                                              std::string_view reason, std::int64_t actingUserID, Time now) {
  if (kind != CashSupply && kind != CashWithdrawal) throw CashError("invalid", "kind");
  if (amountCents < 1 || amountCents > CashMaxCents) throw CashError("invalid", "amount");
  auto [text, ok] = cashText(reason, CashTextMax);
  // A movement must say why it was made: a text that is empty after cashText is refused like one
  // that cashText rejects.
  if (!ok || text.empty()) throw CashError("invalid", "reason");
  now = cashClock(now);
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  cashBegin(conn, tx);

  // The shift is read inside the write transaction, so it cannot be closed between the status
  // check and the insert.
  const store::CashSession s = cashSession(conn, establishmentID, sessionID);
  if (s.Status != "open") throw CashError("not_open");
  const std::string actor = cashActor(conn, establishmentID, actingUserID);
  const Time at = cashNotBefore(now, s.OpenedAt);

  // The id is 0 until the insert returns it. The cleaned reason is moved into the movement, so the
  // statement below binds m.Reason and not text.
  store::CashMovement m{0, s.ID, std::string(kind), amountCents, std::move(text), at, actingUserID, actor};
  m.ID = withStep("create cash movement", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO cash_movements (session_id, establishment_id, kind, amount_cents, reason, created_at, "
        "created_by, created_by_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    st->bind(1, s.ID);
    st->bind(2, establishmentID);
    st->bind(3, m.Kind);
    st->bind(4, amountCents);
    st->bind(5, m.Reason);
    st->bind(6, stamp(at));
    st->bind(7, actingUserID);
    st->bind(8, actor);
    st->exec();
    return conn->getLastInsertRowid();
  });
  withStep("commit cash", [&] { tx->Commit(); });
  return m;
}

store::CashReport CashArea::CloseCash(std::int64_t establishmentID, std::int64_t sessionID,
                                      const CashCloseInput& input, std::int64_t actingUserID, Time now) {
  // The cash count is mandatory, though it may be 0; the other methods may be left out and are
  // then frozen as not counted.
  if (!input.Counted.count("cash")) throw CashError("invalid", "counted_cash");
  for (const auto& [method, cents] : input.Counted) {
    // An unknown method must be refused here: the freezing loop walks CashMethods and would
    // otherwise drop its count without a word.
    if (!isMethod(method)) throw CashError("invalid", "method");
    if (cents < 0 || cents > CashMaxCents) throw CashError("invalid", "counted_" + method);
  }
  auto [note, ok] = cashText(input.Note, CashTextMax);
  // Unlike the reasons of movements and reopenings, the note may be empty.
  if (!ok) throw CashError("invalid", "note");
  now = cashClock(now);
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  cashBegin(conn, tx);

  const store::CashSession s = cashSession(conn, establishmentID, sessionID);
  if (s.Status != "open") throw CashError("not_open");
  const std::string actor = cashActor(conn, establishmentID, actingUserID);
  // Read once within the transaction: the same values decide the expected amounts and are stored
  // with the shift, so the frozen figures and the flags beside them agree.
  const store::CashSettings settings = cashSettings(conn, establishmentID);
  const std::string start = stamp(s.OpenedAt);
  Time closedAt = cashNotBefore(now, s.OpenedAt);

  // The closing lies after everything the shift counted: its payments, the
  // voids in its period and its movements.
  const std::optional<std::string> last = withStep("last cash record", [&] {
    // There is no upper bound, so records stamped later than the current time are found as well.
    // Three empty parts give a single NULL, and the closing then keeps the time from the opening
    // check.
    db::Stmt st = conn.Prepare(
        "SELECT MAX(x) FROM ("
        "SELECT MAX(received_at) AS x FROM bill_payments WHERE establishment_id = ?1 AND received_at >= ?2 "
        "UNION ALL SELECT MAX(voided_at) FROM bill_payments WHERE establishment_id = ?1 AND voided_at >= ?2 "
        "UNION ALL SELECT MAX(created_at) FROM cash_movements WHERE session_id = ?3)");
    st->bind(1, establishmentID);
    st->bind(2, start);
    st->bind(3, s.ID);
    st->executeStep();
    return optionalText(st->getColumn(0));
  });
  // The extra millisecond is needed because the period excludes its end. If the last payment and
  // the current time are both 18:00:00.000, the shift closes at 18:00:00.001 and the payment
  // counts; closing at .000 would leave it out. A record further ahead than the clock tolerance
  // allows makes the closing fail with the "clock" error.
  if (last) closedAt = cashNotBefore(closedAt, cashParse(*last) + std::chrono::milliseconds(1));
  const std::string end = stamp(closedAt);

  const std::map<std::string, Figures> period = cashPaymentTotals(conn, establishmentID, start, end);
  // Plain variables rather than a structured binding: the lambda below
  // captures them, which not every compiler of the build accepts.
  const auto movements = cashMovementSums(conn, s.ID);
  const auto supply = movements.first;
  const auto withdrawal = movements.second;

  withStep("freeze cash totals", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO cash_session_totals (session_id, establishment_id, method, payments, amount_cents, tip_cents, "
        "expected_cents, counted_cents) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // A row is written for each method, with zeros where there were no payments, so that the
    // report later finds the closing complete.
    for (std::string_view method : CashMethods) {
      auto it = period.find(std::string(method));
      const Figures f = it == period.end() ? Figures{} : it->second;
      // An executed statement must be reset before it takes new bindings. Resetting does not clear
      // the old values, which is why parameter 8 is set to NULL explicitly below: otherwise an
      // uncounted method would inherit the count of the one before it.
      st->reset();
      st->bind(1, s.ID);
      st->bind(2, establishmentID);
      st->bind(3, std::string(method));
      st->bind(4, f.payments);
      st->bind(5, f.amount);
      st->bind(6, f.tip);
      st->bind(7, CashExpectedCents(method, f.amount, f.tip, s.OpeningFloatCents, supply, withdrawal,
                                    settings.CashTipsInDrawer));
      auto counted = input.Counted.find(std::string(method));
      if (counted != input.Counted.end()) {
        st->bind(8, counted->second);
      } else {
        st->bind(8);
      }
      st->exec();
    }
  });

  {
    // The condition on status repeats the earlier check in the statement itself, so a shift that
    // is not open is left untouched.
    db::Stmt st = conn.Prepare(
        "UPDATE cash_sessions SET status = 'closed', closed_at = ?, closed_by = ?, closed_by_name = ?, "
        "close_note = ?, blind_count = ?, tips_in_drawer = ? WHERE id = ? AND establishment_id = ? "
        "AND status = 'open'");
    st->bind(1, end);
    st->bind(2, actingUserID);
    st->bind(3, actor);
    st->bind(4, note);
    st->bind(5, settings.CashBlindCount ? 1 : 0);
    st->bind(6, settings.CashTipsInDrawer ? 1 : 0);
    st->bind(7, s.ID);
    st->bind(8, establishmentID);
    affected(*st);
  }

  // Built before the commit, the report sees the rows just written, and a failure while building
  // it leaves the closing uncommitted. It recounts the same period that was just frozen.
  store::CashReport report = cashReport(conn, establishmentID, s.ID);
  withStep("commit cash", [&] { tx->Commit(); });
  return report;
}

store::CashSession CashArea::ReopenCash(std::int64_t establishmentID, std::int64_t sessionID,
                                        std::string_view reason, std::int64_t actingUserID, Time now) {
  const auto cleaned = cashText(reason, CashTextMax);  // captured below: no structured binding
  const std::string text = cleaned.first;
  const bool ok = cleaned.second;
  if (!ok || text.empty()) throw CashError("invalid", "reason");
  now = cashClock(now);
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  cashBegin(conn, tx);

  const store::CashSession s = cashSession(conn, establishmentID, sessionID);
  // The second condition also protects the use of *s.ClosedAt below.
  if (s.Status != "closed" || !s.ClosedAt) throw CashError("not_closed");
  const std::int64_t latest = withStep("latest cash", [&] {
    db::Stmt st = conn.Prepare("SELECT MAX(id) FROM cash_sessions WHERE establishment_id = ?");
    st->bind(1, establishmentID);
    st->executeStep();
    return st->getColumn(0).getInt64();
  });
  // Only the newest shift may be reopened. An open shift's period has no end, so an older one
  // would take in the payments of the shifts after it.
  if (latest != s.ID) throw CashError("not_latest");
  const std::string actor = cashActor(conn, establishmentID, actingUserID);
  const Time at = cashNotBefore(now, *s.ClosedAt);

  // The frozen figures are read before they are deleted below; the reopening's record is the place
  // where their cash summary survives.
  const CashTotals cash = withStep("cash totals", [&] {
    db::Stmt st =
        conn.Prepare("SELECT method, expected_cents, counted_cents FROM cash_session_totals WHERE session_id = ?");
    st->bind(1, s.ID);
    CashTotals out;
    bills::Sum difference;
    while (st->executeStep()) {
      const std::int64_t expected = st->getColumn(1).getInt64();
      const std::optional<std::int64_t> counted = optionalID(st->getColumn(2));
      if (st->getColumn(0).getString() == "cash") {
        out.expected = expected;
        out.counted = counted.value_or(0);
      }
      // Methods nobody counted add nothing to the difference. Taking their missing count as 0
      // would report the whole expected amount as a shortage.
      if (counted) {
        difference += *counted;
        difference -= expected;
      }
    }
    out.difference = difference.Clamped();
    return out;
  });

  // The undone closing's instant, closer and note are copied as stored.
  withStep("record cash reopen", [&] {
    // This must run before the UPDATE below, which clears the very columns the SELECT copies from
    // the shift's row.
    db::Stmt st = conn.Prepare(
        "INSERT INTO cash_reopens (session_id, establishment_id, reason, reopened_at, reopened_by, "
        "reopened_by_name, closed_at, closed_by_name, close_note, cash_expected_cents, cash_counted_cents, "
        "difference_cents) SELECT id, establishment_id, ?, ?, ?, ?, closed_at, closed_by_name, close_note, ?, ?, ? "
        "FROM cash_sessions WHERE id = ?");
    st->bind(1, text);
    st->bind(2, stamp(at));
    st->bind(3, actingUserID);
    st->bind(4, actor);
    st->bind(5, cash.expected);
    st->bind(6, cash.counted);
    st->bind(7, cash.difference);
    st->bind(8, s.ID);
    st->exec();
  });
  withStep("clear cash totals", [&] {
    // The next closing inserts a fresh row for each method, so the old ones have to go. An open
    // shift's report does not read them.
    db::Stmt st = conn.Prepare("DELETE FROM cash_session_totals WHERE session_id = ?");
    st->bind(1, s.ID);
    st->exec();
  });
  {
    // The opening instant stays, so the shift again runs from its original start and takes in
    // payments received while it was closed. The two flags are just filler until the next closing
    // writes them; the report of an open shift shows the settings instead.
    db::Stmt st = conn.Prepare(
        "UPDATE cash_sessions SET status = 'open', closed_at = NULL, closed_by = NULL, closed_by_name = '', "
        "close_note = '', blind_count = 0, tips_in_drawer = 1, reopen_count = reopen_count + 1 "
        "WHERE id = ? AND establishment_id = ? AND status = 'closed'");
    st->bind(1, s.ID);
    st->bind(2, establishmentID);
    affected(*st);
  }

  store::CashSession reopened = cashSession(conn, establishmentID, s.ID);
  withStep("commit cash", [&] { tx->Commit(); });
  return reopened;
}

std::optional<store::CashLoose> CashArea::CashLoose(std::int64_t establishmentID) {
  StoreConn conn = ctx_.Read();
  // The search for an open shift, the last closing and the payments are separate queries, so they
  // run on one snapshot.
  return readTransaction(conn, "begin cash", "commit cash", [&] { return cashLoose(conn, establishmentID); });
}

bool CashPaymentJoin::Fits(std::string_view method, std::int64_t amountCents, std::int64_t tipCents) const {
  if (open) {
    // The payment is tried on a copy, so the join stays as it was and can be asked about further
    // payments.
    store::CashReport after = *open;
    for (store::CashMethodTotal& m : after.Methods) {
      // A method missing from the report changes nothing, and the answer then rests on the
      // report's unchanged figures.
      if (m.Method != method) continue;
      ++m.Payments;
      bills::Sum amount(m.AmountCents);
      amount += amountCents;
      bills::Sum tip(m.TipCents);
      tip += tipCents;
      m.AmountCents = amount.Clamped();
      m.TipCents = tip.Clamped();
      // The expected amount is worked out again because it can pass the limit although the
      // method's own amount and tip do not: float and supplies are also among its inputs.
      m.ExpectedCents = CashExpectedCents(m.Method, m.AmountCents, m.TipCents, after.Session.OpeningFloatCents,
                                          after.SupplyCents, after.WithdrawalCents, after.Session.TipsInDrawer);
    }
    return !after.OverLimit();
  }
  // Loose figures cover cash alone, so payments by other methods are not limited while no shift is
  // open.
  if (loose && method == "cash") {
    bills::Sum amount(loose->AmountCents);
    amount += amountCents;
    bills::Sum tip(loose->TipCents);
    tip += tipCents;
    // Amount and tip are also judged together: two sums each just under the limit would pass it
    // once added.
    bills::Sum both(amount);
    both += tip;
    return !both.Over();
  }
  // Reached when there is nothing to protect: neither figure applies, or cashPaymentJoin left it
  // empty because it was already past the limit.
  return true;
}

CashPaymentJoin cashPaymentJoin(db::Conn& conn, std::int64_t establishmentID, Time at) {
  CashPaymentJoin join;
  const std::optional<std::int64_t> openID = withStep("find open cash", [&]() -> std::optional<std::int64_t> {
    // A payment dated before the opening lies outside the shift's period and cannot change its
    // figures, so the shift is not matched. With a shift opened at 10:00, a payment of 09:59 finds
    // no shift here, cashLoose gives nothing either, and the join stays empty.
    db::Stmt st = conn.Prepare(
        "SELECT id FROM cash_sessions WHERE establishment_id = ? AND status = 'open' AND opened_at <= ?");
    st->bind(1, establishmentID);
    st->bind(2, stamp(at));
    if (!st->executeStep()) return std::nullopt;
    return st->getColumn(0).getInt64();
  });
  if (openID) {
    store::CashReport report = cashReport(conn, establishmentID, *openID);
    // A shift already past the limit (payments recorded before these
    // checks) takes further payments: it is shown with its error line and
    // can be closed; refusing would only stop the floor from working.
    if (!report.OverLimit()) join.open = std::move(report);
    return join;
  }
  if (std::optional<store::CashLoose> loose = cashLoose(conn, establishmentID)) {
    bills::Sum both(loose->AmountCents);
    both += loose->TipCents;
    // As with an open shift, loose cash already past the limit is left out of the join, so Fits
    // accepts further payments.
    if (!both.Over()) join.loose = std::move(loose);
  }
  return join;
}

#undef CASH_SESSION_COLUMNS

}  // namespace corvanel::store::sqlite
