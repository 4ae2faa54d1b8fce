// The cash register on a real database: a shift's life from opening to
// reopening, the frozen figures and their drift, voids across shifts, the
// clock floors, the shift list and loose cash, and the refusals that change
// nothing. Bills and payments are plain rows written by the tests.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bills/bills.h"
#include "sqlitestore/cash.h"
#include "sqlitestore/test_db.h"
#include "store/cash.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Time at(const char* text) { return parseTime(text); }

// Runs fn and answers the CashError it throws.
template <class F>
CashError cashErrorOf(F&& fn) {
  // An exception of another type, NotFound for instance, is not caught here: it leaves the helper
  // and fails the test through gtest.
  try {
    fn();
  } catch (const CashError& e) {
    return e;
  }
  // When fn throws nothing, the failure is recorded without stopping the test, and the caller gets
  // the code "none", which matches no expected code, so its own comparison fails as well.
  ADD_FAILURE() << "no CashError";
  return CashError("none");
}

// Gives each test two establishments, an admin and a table in the first one. Shifts go through
// store.cash, while users, bills and payments are inserted with plain SQL, so a test can put a
// payment at an instant, or with an amount, of its choosing.
class CashTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
    ana = addUser(est, "Ana");
    mesa = store.tables.CreateTable(est, "Mesa 5").ID;
  }

  std::int64_t addUser(std::int64_t establishment, const char* name, int active = 1, bool deleted = false) {
    // Static, so the number in the e-mail keeps growing over all calls in the process and two
    // users never share an address, even with the same name.
    static int n = 0;
    exec("INSERT INTO users (establishment_id, name, email, password_hash, role, active, deleted_at) VALUES (" +
         std::to_string(establishment) + ", '" + name + "', 'c" + std::to_string(++n) + "@x.br', 'x', 'admin', " +
         std::to_string(active) + ", " + (deleted ? "'2025-01-01T00:00:00.000Z'" : "NULL") + ")");
    // Reads back the id of the row just inserted. This holds as long as ids grow and nothing else
    // inserts in between; bill and pay rely on the same.
    return scalar("SELECT max(id) FROM users");
  }
  // A closed bill on the table (several may share a table).
  std::int64_t bill(std::int64_t table) {
    // The bill's own instants lie in January, far from the March shifts. What places a payment in
    // a shift is its received_at, not the times of its bill.
    exec("INSERT INTO bills (establishment_id, table_id, status, opened_at, closed_at) VALUES (" +
         std::to_string(est) + ", " + std::to_string(table) +
         ", 'closed', '2025-01-01T00:00:00.000Z', '2025-01-01T01:00:00.000Z')");
    return scalar("SELECT max(id) FROM bills");
  }
  std::int64_t pay(const char* method, std::int64_t amount, const char* received, std::int64_t tip = 0,
                   std::optional<std::int64_t> billID = std::nullopt) {
    // Without a bill id each payment gets a new closed bill on the table. The received instant
    // goes into the row as written, so it may also fall inside a shift that is already closed.
    const std::int64_t b = billID ? *billID : bill(mesa);
    exec("INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, received_at, "
         "received_by) VALUES (" +
         std::to_string(b) + ", " + std::to_string(est) + ", '" + method + "', " + std::to_string(amount) + ", " +
         std::to_string(tip) + ", '" + received + "', " + std::to_string(ana) + ")");
    return scalar("SELECT max(id) FROM bill_payments");
  }
  void voidPayment(std::int64_t payment, const char* when) {
    // voided_by stays unset, which is why the reports show "—" as the name of whoever voided the
    // payment.
    exec("UPDATE bill_payments SET voided_at = '" + std::string(when) +
         "', void_reason = 'errado' WHERE id = " + std::to_string(payment));
  }
  void settings(const char* json) {
    // Replaces the whole JSON, so a key left out of the new text falls back to its default. The
    // text sits inside a quoted SQL literal and must hold no single quote.
    exec("UPDATE establishments SET settings_json = '" + std::string(json) + "' WHERE id = " + std::to_string(est));
  }
  // Opens at `open`, closes at `close` with the cash count.
  std::int64_t shift(const char* open, const char* close, std::int64_t counted = 0) {
    // The float is zero. A `counted` of 0 is still a count: the closing requires one for cash, and
    // leaving it out would be refused with "counted_cash".
    const std::int64_t id = store.cash.OpenCash(est, 0, ana, at(open)).ID;
    store.cash.CloseCash(est, id, CashCloseInput{{{"cash", counted}}, ""}, ana, at(close));
    return id;
  }
  // Every row of the cash tables, to show that a refusal changed nothing.
  std::string cashRows() {
    // The inner COALESCE calls matter: in SQL, joining text with NULL gives NULL, and group_concat
    // skips NULL, so an open shift or an uncounted method would vanish from the snapshot. The
    // outer one turns empty tables into an empty string.
    return text(
        "SELECT COALESCE(group_concat(x, ';'), '') FROM ("
        "SELECT id || status || COALESCE(closed_at, '') || reopen_count AS x FROM cash_sessions "
        "UNION ALL SELECT 'm' || id FROM cash_movements "
        "UNION ALL SELECT 't' || session_id || method || COALESCE(counted_cents, '-') FROM cash_session_totals "
        "UNION ALL SELECT 'r' || id FROM cash_reopens)");
  }

  std::int64_t est = 0, other = 0, ana = 0, mesa = 0;
};

TEST(CashRoutines, TextTrimsCountsCodePointsAndRefusesControls) {
  // Exactly the limit used below. Surrounded by a tab and a line break it still passes, because
  // trimming comes before both the count and the control check; one more letter is refused.
  const std::string c200(200, 'a');
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  } cases[] = {
      {"  troco  ", "troco", true},
      {"\t" + c200 + "\n", c200, true},
      {c200 + "a", c200 + "a", false},
      {"ação ção", "ação ção", true},
      {"linha\nquebrada", "linha\nquebrada", false},
      {"del\x7f", "del\x7f", false},
      {"c1 \xc2\x85 meio", "c1 \xc2\x85 meio", false},  // U+0085 inside
      {"nul" + std::string(1, '\0') + "x", "nul" + std::string(1, '\0') + "x", false},
      {"   ", "", true},
  };
  // The text is compared in refused cases too: it comes back trimmed but neither shortened nor
  // cleaned. White space alone gives an empty text that is accepted, so a caller that needs a
  // reason has to refuse the empty one itself.
  for (const Case& c : cases) {
    EXPECT_EQ(cashText(c.in, 200), std::make_pair(c.out, c.ok)) << c.in;
  }
  // Code points, not bytes: 200 "ç" are 400 bytes and still fit.
  std::string cedilhas;
  for (int i = 0; i < 200; ++i) cedilhas += "ç";
  // Counting bytes would refuse this text, as 400 is above 200. The next line adds one letter to
  // reach 201 code points and shows that the limit still applies.
  EXPECT_TRUE(cashText(cedilhas, 200).second);
  EXPECT_FALSE(cashText(cedilhas + "ç", 200).second);
}

TEST(CashRoutines, ClockTruncatesAndFloorAllowsTwoMinutesOfLag) {
  // The last three digits are dropped, not rounded: .123987 gives .123, where rounding would give
  // .124.
  EXPECT_EQ(cashClock(at("2025-03-09T12:00:00.123987Z")), at("2025-03-09T12:00:00.123Z"));
  const Time floor = at("2025-03-09T12:00:00.000Z");
  // An instant after the floor passes unchanged. The floor only replaces instants that lag it.
  EXPECT_EQ(cashNotBefore(floor + seconds(5), floor), floor + seconds(5));
  EXPECT_EQ(cashNotBefore(floor, floor), floor);
  // The tolerance includes its end: 120 s behind still gives the floor, and one millisecond more
  // throws.
  EXPECT_EQ(cashNotBefore(floor - seconds(120), floor), floor);
  const CashError e = cashErrorOf([&] { cashNotBefore(floor - seconds(120) - milliseconds(1), floor); });
  EXPECT_EQ(e.Code, "clock");
  // The error carries the floor, not the refused instant, so the caller can tell which recorded
  // time the clock has fallen behind.
  EXPECT_EQ(e.At, floor);
  EXPECT_STREQ(e.what(), "Caixa: clock");
}

// A shift with a float, a cash payment and a count: six frozen rows in method
// order, only cash counted, a difference over cash alone; cash tips join the
// expected cash only while tips count in the drawer.
TEST_F(CashTest, CloseFreezesSixMethodsWithTheTipsRule) {
  // With tips in the drawer the expected cash is 10000 float + 4200 received + 300 tips = 14500;
  // without them it is 14200. An empty settings object behaves as if tips count.
  struct Case {
    const char* settings;
    std::int64_t expectedCash;
  } cases[] = {{"{}", 14500}, {"{\"cash_tips_in_drawer\":false}", 14200}};
  // Each case runs on its own day, since an opening may not precede the latest closing. Starting
  // at 10 keeps the day at two digits, as the date text needs.
  int day = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    settings(c.settings);
    const std::string d = "2025-03-" + std::to_string(day++);
    const CashSession open = store.cash.OpenCash(est, 10000, ana, at((d + "T10:00:00.000Z").c_str()));
    EXPECT_EQ(open.Status, "open");
    EXPECT_EQ(open.OpeningFloatCents, 10000);
    EXPECT_EQ(open.OpenedByName, "Ana");
    // The shift read back through the reader pool must equal the one the write returned, names and
    // settings included.
    EXPECT_EQ(store.cash.CurrentCash(est), open);
    pay("cash", 4200, (d + "T11:00:00.000Z").c_str(), 300);
    pay("pix", 1000, (d + "T11:05:00.000Z").c_str(), 100);

    // The same count of 14200 serves both cases, so the difference is -300 when tips belong in the
    // drawer and 0 when they do not.
    const CashReport r = store.cash.CloseCash(est, open.ID, CashCloseInput{{{"cash", 14200}}, "  fim  "}, ana,
                                              at((d + "T18:00:00.000Z").c_str()));
    EXPECT_EQ(r.Session.Status, "closed");
    EXPECT_EQ(r.Session.ClosedAt, at((d + "T18:00:00.000Z").c_str()));
    EXPECT_EQ(r.Session.ClosedByName, "Ana");
    EXPECT_EQ(r.Session.CloseNote, "fim");
    EXPECT_EQ(r.Session.TipsInDrawer, c.expectedCash == 14500);
    ASSERT_EQ(r.Methods.size(), 6u);
    // All six methods are present in the fixed order of CashMethods, even those without a payment,
    // so a report can be read by position.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.Methods[i].Method, CashMethods[i]);
    EXPECT_EQ(r.Methods[0], (CashMethodTotal{"cash", 1, 4200, 300, c.expectedCash, 14200}));
    // Pix expects 1000 + 100 = 1100 in both cases: the drawer setting decides over cash tips only.
    // With no count given, the counted amount is absent rather than zero.
    EXPECT_EQ(r.Methods[1], (CashMethodTotal{"pix", 1, 1000, 100, 1100, std::nullopt}));
    EXPECT_EQ(r.Methods[5], (CashMethodTotal{"other", 0, 0, 0, 0, std::nullopt}));
    // Only counted methods enter the difference. The 1100 expected in pix is left out of the
    // expected sum, otherwise an uncounted method would look like missing money.
    EXPECT_EQ(r.Difference(), (CashDifference{c.expectedCash, 14200, 14200 - c.expectedCash, true}));
    EXPECT_EQ(r.CashTipCents(), c.expectedCash == 14500 ? 300 : 0);
    EXPECT_TRUE(r.Drift.empty());
    // The report returned by the closing and the one read afterwards from the frozen rows must be
    // identical.
    EXPECT_EQ(r, store.cash.CashReport(est, open.ID));

    const std::string sid = std::to_string(open.ID);
    // Looks at the stored rows themselves: an uncounted method is kept as NULL, so it stays
    // distinct from one counted as zero. The rows appear here by method name, not in the order of
    // CashMethods.
    EXPECT_EQ(text("SELECT group_concat(method || ':' || expected_cents || ':' || COALESCE(counted_cents, 'null'), "
                   "' ') FROM cash_session_totals WHERE session_id = " + sid),
              "cash:" + std::to_string(c.expectedCash) +
                  ":14200 credit:0:null debit:0:null other:0:null pix:1100:null voucher:0:null");
    EXPECT_EQ(store.cash.CurrentCash(est), std::nullopt);
    // A closed shift takes neither a second closing nor a new movement. Both are refused with the
    // same code.
    EXPECT_EQ(cashErrorOf([&] {
                store.cash.CloseCash(est, open.ID, CashCloseInput{{{"cash", 0}}, ""}, ana, clock);
              }).Code,
              "not_open");
    EXPECT_EQ(cashErrorOf([&] { store.cash.AddCashMovement(est, open.ID, "supply", 100, "troco", ana, clock); }).Code,
              "not_open");
  }
}

// Movements count in the expected cash; a withdrawal larger than the drawer
// gives a negative amount; the open report reads the current settings.
TEST_F(CashTest, MovementsAndTheOpenReport) {
  // Blind counting is switched on while cash_tips_in_drawer is left out, so the report has to
  // combine a stored setting with a default.
  settings("{\"cash_blind_count\":true}");
  const CashSession s = store.cash.OpenCash(est, 5000, ana, at("2025-03-09T10:00:00.000Z"));
  const CashMovement sup =
      store.cash.AddCashMovement(est, s.ID, "supply", 2000, "  moedas  ", ana, at("2025-03-09T10:30:00.000Z"));
  EXPECT_EQ(sup.Reason, "moedas");
  EXPECT_EQ(sup.CreatedByName, "Ana");
  EXPECT_EQ(sup.CreatedBy, ana);
  // The amount is given as a positive number; the kind decides its sign in the expected cash. The
  // 9000 exceeds the 7000 from float and supply, and the shift accepts it.
  store.cash.AddCashMovement(est, s.ID, "withdrawal", 9000, "sangria", ana, at("2025-03-09T10:40:00.000Z"));
  pay("cash", 1000, "2025-03-09T10:50:00.000Z");

  const CashReport r = store.cash.CashReport(est, s.ID);
  EXPECT_TRUE(r.Session.BlindCount);
  EXPECT_TRUE(r.Session.TipsInDrawer);
  ASSERT_EQ(r.Movements.size(), 2u);
  EXPECT_EQ(r.Movements[0], sup);
  EXPECT_EQ(r.SupplyCents, 2000);
  EXPECT_EQ(r.WithdrawalCents, 9000);
  // This comes to -1000, and the figure is not raised to zero.
  EXPECT_EQ(r.Method("cash").ExpectedCents, 1000 + 5000 + 2000 - 9000);
  EXPECT_EQ(r.Method("cash").CountedCents, std::nullopt);
  // Nothing has been counted yet, so the difference is the empty default, not a shortage of the
  // whole expected amount.
  EXPECT_EQ(r.Difference(), CashDifference{});
  EXPECT_TRUE(r.Drift.empty());
  // Received money covers payments only. The float, the supply and the withdrawal do not enter it.
  EXPECT_EQ(r.ReceivedCents(), (CashReceived{1000, 0}));
}

// The clock floors: an opening never precedes the latest closing, a movement
// never precedes the opening, a closing lies after the shift's last payment.
TEST_F(CashTest, RecordedInstantsNeverGoBackwards) {
  const std::int64_t first = store.cash.OpenCash(est, 0, ana, at("2025-03-09T10:00:00.000Z")).ID;
  // Truncation brings the closing's .500900 down to .500, the very instant of this payment. A
  // payment at the closing instant belongs to the time after the shift, so the closing moves to
  // .501 and the payment stays inside.
  pay("cash", 100, "2025-03-09T11:00:00.500Z");
  // Closing in the same millisecond as the payment (the clock finer than that).
  const CashReport closed =
      store.cash.CloseCash(est, first, CashCloseInput{{{"cash", 100}}, ""}, ana, at("2025-03-09T11:00:00.500900Z"));
  EXPECT_EQ(closed.Session.ClosedAt, at("2025-03-09T11:00:00.501Z"));
  EXPECT_EQ(closed.Method("cash").Payments, 1);

  const std::string before = cashRows();
  // This is 180 s behind the latest closing, above the 120 s allowed, so it is refused. The error
  // names that closing as the instant to reach.
  const CashError late = cashErrorOf([&] { store.cash.OpenCash(est, 0, ana, at("2025-03-09T10:57:00.501Z")); });
  EXPECT_EQ(late.Code, "clock");
  EXPECT_EQ(late.At, at("2025-03-09T11:00:00.501Z"));
  EXPECT_EQ(cashRows(), before);

  const CashSession second = store.cash.OpenCash(est, 0, ana, at("2025-03-09T10:58:30.501Z"));  // 90 s behind
  // A lag of 90 s is tolerated, but the clock's own value is not stored: the opening takes the
  // instant of the latest closing, so the two shifts do not overlap.
  EXPECT_EQ(second.OpenedAt, at("2025-03-09T11:00:00.501Z"));
  EXPECT_EQ(text("SELECT opened_at FROM cash_sessions WHERE id = " + std::to_string(second.ID)),
            "2025-03-09T11:00:00.501Z");
  const CashMovement m = store.cash.AddCashMovement(est, second.ID, "supply", 1, "x", ana, at("2025-03-09T10:59:00Z"));
  // 10:59:00 lies about 61 s before the opening and is lifted to it. The next call, more than ten
  // minutes behind, is refused.
  EXPECT_EQ(m.CreatedAt, second.OpenedAt);
  EXPECT_EQ(cashErrorOf([&] {
              store.cash.AddCashMovement(est, second.ID, "supply", 1, "x", ana, at("2025-03-09T10:50:00Z"));
            }).Code,
            "clock");
  // A closing with the clock behind the opening lands after the movement.
  const CashReport c2 =
      store.cash.CloseCash(est, second.ID, CashCloseInput{{{"cash", 1}}, ""}, ana, at("2025-03-09T10:59:00Z"));
  // The movement sits exactly on the opening instant. One millisecond more puts the closing after
  // it and gives the shift a period that is not empty.
  EXPECT_EQ(c2.Session.ClosedAt, second.OpenedAt + milliseconds(1));
}

// A void after a closing leaves the closed shift's figures and shows up in
// the later shift that holds it; a counted payment changed after the closing
// is a drift of its method.
TEST_F(CashTest, VoidsAndDriftAcrossShifts) {
  const std::int64_t web = store.tables.CreateTable(est, "web").ID;
  exec("UPDATE tables SET kind = 'web' WHERE id = " + std::to_string(web));
  // One web bill gets orders and the other gets none, to exercise both labels a web payment can
  // have in the list of voids.
  const std::int64_t webBill = bill(web), webEmpty = bill(web);
  // The label comes from the first of the two orders: pickup 7 gives "Retirada #7", and delivery 8
  // on the same bill does not show.
  exec("INSERT INTO orders (establishment_id, table_id, bill_id, channel, daily_number) VALUES (" +
       std::to_string(est) + ", " + std::to_string(web) + ", " + std::to_string(webBill) + ", 'pickup', 7)");
  exec("INSERT INTO orders (establishment_id, table_id, bill_id, channel, daily_number) VALUES (" +
       std::to_string(est) + ", " + std::to_string(web) + ", " + std::to_string(webBill) + ", 'delivery', 8)");

  const std::int64_t first = store.cash.OpenCash(est, 0, ana, at("2025-03-09T10:00:00.000Z")).ID;
  const std::int64_t cash = pay("cash", 5000, "2025-03-09T10:30:00.000Z", 0, webBill);
  const std::int64_t pix = pay("pix", 2000, "2025-03-09T10:40:00.000Z");
  const std::int64_t early = pay("debit", 700, "2025-03-09T10:45:00.000Z", 0, webEmpty);
  store.cash.CloseCash(est, first, CashCloseInput{{{"cash", 5000}, {"pix", 2000}}, ""}, ana,
                       at("2025-03-09T11:00:00Z"));

  // The second shift starts 15 minutes after the first one closed, so payments of the first lie
  // clearly before it.
  const std::int64_t second = store.cash.OpenCash(est, 0, ana, at("2025-03-09T11:15:00.000Z")).ID;
  const std::int64_t mesaPay = pay("credit", 900, "2025-03-09T11:20:00.000Z");
  // The voids happen in the order cash, credit, debit, while the debit payment was recorded before
  // the credit one. The list expected below follows the instant of the void, not the payment id.
  voidPayment(cash, "2025-03-09T11:30:00.000Z");
  voidPayment(mesaPay, "2025-03-09T11:35:00.000Z");
  voidPayment(early, "2025-03-09T11:40:00.000Z");
  // With both user references empty, the report still lists the void and shows "—" for the missing
  // names.
  exec("UPDATE bill_payments SET voided_by = NULL, received_by = NULL WHERE id = " + std::to_string(early));

  CashReport r1 = store.cash.CashReport(est, first);
  EXPECT_EQ(r1.Method("cash"), (CashMethodTotal{"cash", 1, 5000, 0, 5000, 5000}));
  // A void made after the closing is not a drift: the payment was valid when the drawer was
  // counted, so it still counts in the first shift's period.
  EXPECT_TRUE(r1.Drift.empty());
  EXPECT_TRUE(r1.Voids.empty());  // voided after its period

  const CashReport r2 = store.cash.CashReport(est, second);
  // The second shift holds all three voids because they fall in its period, whenever the payments
  // were received. ReceivedBefore tells the earlier payments from the credit one, received and
  // voided in the same shift.
  ASSERT_EQ(r2.Voids.size(), 3u);
  EXPECT_EQ(r2.Voids[0], (CashVoid{cash, webBill, "Retirada #7", "cash", 5000, 0, at("2025-03-09T10:30:00Z"),
                                   at("2025-03-09T11:30:00Z"), "Ana", "—", "errado", true}));
  EXPECT_EQ(r2.Voids[1].TableLabel, "Mesa 5");
  EXPECT_FALSE(r2.Voids[1].ReceivedBefore);
  EXPECT_EQ(r2.Voids[2].TableLabel, "Pedido pela web");
  EXPECT_EQ(r2.Voids[2].ReceivedByName, "—");
  EXPECT_EQ(r2.Method("credit").Payments, 0);  // voided while the shift is open

  // Closing the later shift keeps the void in its closed period.
  const CashReport closed2 =
      store.cash.CloseCash(est, second, CashCloseInput{{{"cash", 0}}, ""}, ana, at("2025-03-09T12:00:00Z"));
  EXPECT_EQ(closed2.Voids, r2.Voids);

  exec("UPDATE bill_payments SET amount_cents = 2500 WHERE id = " + std::to_string(pix));
  r1 = store.cash.CashReport(est, first);
  // Drift is today's figure minus the frozen one, here 2500 - 2000 = 500 with no change in the
  // number of payments. Methods that did not change are left out.
  EXPECT_EQ(r1.Drift, (std::vector<CashDrift>{{"pix", 0, 500, 0}}));
  EXPECT_EQ(r1.Method("pix").AmountCents, 2000);  // the frozen figure stays
  // A payment recorded late with an instant inside the closed period.
  pay("pix", 100, "2025-03-09T10:50:00.000Z", 10);
  // Even a payment voided later can drift, as it still belongs to the first period: debit gains 50
  // in tips. Pix now shows one more payment, 500 + 100 = 600 in amount and 10 in tips.
  exec("UPDATE bill_payments SET tip_cents = 50 WHERE id = " + std::to_string(early));
  EXPECT_EQ(store.cash.CashReport(est, first).Drift,
            (std::vector<CashDrift>{{"pix", 1, 600, 10}, {"debit", 0, 0, 50}}));
}

// Reopening undoes the newest closing only; closing again freezes afresh
// and the reopening keeps what the undone closing said about cash.
TEST_F(CashTest, ReopenTheNewestShift) {
  const std::int64_t old = shift("2025-03-08T10:00:00Z", "2025-03-08T18:00:00Z");
  const std::int64_t s = store.cash.OpenCash(est, 1000, ana, at("2025-03-09T10:00:00Z")).ID;
  pay("cash", 3000, "2025-03-09T11:00:00Z");
  pay("pix", 500, "2025-03-09T11:10:00Z");
  // Cash expects 1000 + 3000 = 4000 and is counted 100 short; pix expects 500 and is counted 200
  // over. The reopening below has to keep both the cash figures and the overall difference of
  // +100.
  store.cash.CloseCash(est, s, CashCloseInput{{{"cash", 3900}, {"pix", 700}}, "nota"}, ana, at("2025-03-09T18:00:00Z"));

  // The older shift is closed too, but a later one exists. Reopening it would let its running
  // period overlap that shift.
  EXPECT_EQ(cashErrorOf([&] { store.cash.ReopenCash(est, old, "rever", ana, at("2025-03-09T18:10:00Z")); }).Code,
            "not_latest");

  // Both settings are changed to the opposite of the defaults, so the checks below can tell which
  // of the two the reopened row carries.
  settings("{\"cash_blind_count\":true,\"cash_tips_in_drawer\":false}");
  // A second user makes it visible that the reopening records who reopened apart from who had
  // closed.
  const std::int64_t bia = addUser(est, "Bia");
  const CashSession reopened = store.cash.ReopenCash(est, s, "  conferir  ", bia, at("2025-03-09T18:30:00Z"));
  EXPECT_EQ(reopened.Status, "open");
  EXPECT_EQ(reopened.ClosedAt, std::nullopt);
  EXPECT_EQ(reopened.ClosedBy, std::nullopt);
  EXPECT_EQ(reopened.ClosedByName, "");
  EXPECT_EQ(reopened.CloseNote, "");
  EXPECT_FALSE(reopened.BlindCount);  // the table defaults, not the settings
  EXPECT_TRUE(reopened.TipsInDrawer);
  EXPECT_EQ(reopened.ReopenCount, 1);
  EXPECT_EQ(reopened.OpenedAt, at("2025-03-09T10:00:00Z"));
  EXPECT_EQ(reopened.OpeningFloatCents, 1000);
  // The frozen rows are removed with the reopening, so the next closing can write its six without
  // meeting old ones.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cash_session_totals WHERE session_id = " + std::to_string(s)), 0);
  EXPECT_EQ(cashErrorOf([&] { store.cash.ReopenCash(est, s, "de novo", ana, at("2025-03-09T18:31:00Z")); }).Code,
            "not_closed");

  // The period runs again: a payment received after the undone closing counts.
  pay("cash", 200, "2025-03-09T18:20:00Z");
  const CashReport open = store.cash.CashReport(est, s);
  EXPECT_TRUE(open.Session.BlindCount);  // an open shift shows the current settings
  EXPECT_FALSE(open.Session.TipsInDrawer);
  EXPECT_EQ(open.Method("cash").Payments, 2);
  ASSERT_EQ(open.Reopens.size(), 1u);
  // The 4000 and 3900 concern cash alone, while the last figure sums all counted methods: -100 in
  // cash and +200 in pix give 100.
  const CashReopen expected{open.Reopens[0].ID, "conferir", at("2025-03-09T18:30:00Z"), "Bia",
                            at("2025-03-09T18:00:00Z"), "Ana", "nota", 4000, 3900, -100 + 200};
  EXPECT_EQ(open.Reopens[0], expected);

  // The expected cash now includes the late payment: 1000 + 3000 + 200 = 4200, which the new count
  // matches.
  const CashReport again =
      store.cash.CloseCash(est, s, CashCloseInput{{{"cash", 4200}}, ""}, bia, at("2025-03-09T19:00:00Z"));
  EXPECT_EQ(again.Method("cash"), (CashMethodTotal{"cash", 2, 3200, 0, 4200, 4200}));
  // The earlier pix count of 700 does not carry over: each closing stores just the counts it is
  // given.
  EXPECT_EQ(again.Method("pix").CountedCents, std::nullopt);
  EXPECT_EQ(again.Session.ClosedByName, "Bia");
  EXPECT_EQ(again.Reopens, open.Reopens);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cash_session_totals WHERE session_id = " + std::to_string(s)), 6);

  // A reopening may not precede the closing it undoes by more than the lag.
  const CashError e = cashErrorOf([&] { store.cash.ReopenCash(est, s, "x", ana, at("2025-03-09T18:57:59Z")); });
  EXPECT_EQ(e.Code, "clock");
  EXPECT_EQ(e.At, at("2025-03-09T19:00:00Z"));
}

// Refused input and foreign or inactive ids change nothing.
TEST_F(CashTest, RefusalsChangeNothing) {
  const std::int64_t s = store.cash.OpenCash(est, 0, ana, at("2025-03-09T10:00:00Z")).ID;
  store.cash.AddCashMovement(est, s, "supply", 100, "troco", ana, at("2025-03-09T10:01:00Z"));
  const std::int64_t inactive = addUser(est, "Inativo", 0), deleted = addUser(est, "Excluído", 1, true),
                     stranger = addUser(other, "Outro");
  // An open shift of the other establishment, written directly, so its id exists but must not be
  // found from the first one.
  exec("INSERT INTO cash_sessions (establishment_id, opened_at) VALUES (" + std::to_string(other) +
       ", '2025-03-09T09:00:00.000Z')");
  const std::int64_t foreign = scalar("SELECT max(id) FROM cash_sessions");
  const Time now = at("2025-03-09T11:00:00Z");
  const std::string r201(201, 'r');

  // Builds a call to run later; 0 for user or session means the admin and the open shift. The
  // inner lambda copies its arguments, because they are gone by the time the case runs.
  auto move = [&](const char* kind, std::int64_t amount, std::string reason, std::int64_t user = 0,
                  std::int64_t session = 0) {
    return [=, this] {
      store.cash.AddCashMovement(est, session ? session : s, kind, amount, reason, user ? user : ana, now);
    };
  };
  // Captures the counts and the note by value for the same reason. The map lets a case name a
  // method that the register does not know, such as "card".
  auto close = [&](std::map<std::string, std::int64_t> counted, std::string note = "", std::int64_t user = 0) {
    return [=, this] { store.cash.CloseCash(est, s, CashCloseInput{counted, note}, user ? user : ana, now); };
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* code;  // nullptr: NotFound
    const char* field;
  } cases[] = {
      {"kind refund", move("refund", 100, "x"), "invalid", "kind"},
      {"amount 0", move("supply", 0, "x"), "invalid", "amount"},
      {"amount above the limit", move("withdrawal", 1000000001, "x"), "invalid", "amount"},
      {"reason blank", move("supply", 100, " \t "), "invalid", "reason"},
      {"reason 201", move("supply", 100, r201), "invalid", "reason"},
      {"reason line break", move("supply", 100, "a\nb"), "invalid", "reason"},
      {"movement on a foreign shift", move("supply", 100, "x", 0, foreign), nullptr, ""},
      {"movement by an inactive user", move("supply", 100, "x", inactive), nullptr, ""},
      {"no cash count", close({{"pix", 100}}), "invalid", "counted_cash"},
      {"card", close({{"cash", 0}, {"card", 100}}), "invalid", "method"},
      {"pix -1", close({{"cash", 0}, {"pix", -1}}), "invalid", "counted_pix"},
      {"cash above the limit", close({{"cash", 1000000001}}), "invalid", "counted_cash"},
      {"note 201", close({{"cash", 0}}, r201), "invalid", "note"},
      {"note control", close({{"cash", 0}}, "a\x01"), "invalid", "note"},
      {"close by a deleted user", close({{"cash", 0}}, "", deleted), nullptr, ""},
      {"close by another establishment's user", close({{"cash", 0}}, "", stranger), nullptr, ""},
      {"float -1", [&] { store.cash.OpenCash(est, -1, ana, now); }, "invalid", "float"},
      {"float above the limit", [&] { store.cash.OpenCash(est, 1000000001, ana, now); }, "invalid", "float"},
      {"second open shift", [&] { store.cash.OpenCash(est, 0, ana, now); }, "already_open", ""},
      {"reopen blank", [&] { store.cash.ReopenCash(est, s, "  ", ana, now); }, "invalid", "reason"},
      {"reopen open", [&] { store.cash.ReopenCash(est, s, "x", ana, now); }, "not_closed", ""},
      {"reopen foreign", [&] { store.cash.ReopenCash(est, foreign, "x", ana, now); }, nullptr, ""},
      {"report foreign", [&] { store.cash.CashReport(est, foreign); }, nullptr, ""},
  };
  const std::string before = cashRows();
  // All cases run on the same open shift, one after another. That works only because each refusal
  // leaves the rows as they were, which is checked after every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "accepted";
    } catch (const CashError& e) {
      // Stops here if NotFound was expected, before a null code could reach the comparison on the
      // next line.
      ASSERT_NE(c.code, nullptr) << e.what();
      EXPECT_EQ(e.Code, c.code);
      EXPECT_EQ(e.Field, c.field);
    } catch (const NotFound& e) {
      // A NotFound is right only for cases without a code: foreign shifts and users who are
      // inactive, deleted or from elsewhere.
      EXPECT_EQ(c.code, nullptr) << e.what();
    }
    EXPECT_EQ(cashRows(), before);
  }

  // The limits themselves are accepted.
  const CashMovement m = store.cash.AddCashMovement(est, s, "withdrawal", 1000000000, std::string(200, 'r'), ana, now);
  EXPECT_EQ(m.Reason.size(), 200u);
  const CashReport r = store.cash.CloseCash(
      est, s, CashCloseInput{{{"cash", 1000000000}, {"other", 0}}, std::string(200, 'n')}, ana, now);
  // A count of 0 for a method without payments is kept as a count, not treated as missing.
  EXPECT_EQ(r.Method("other").CountedCents, 0);
  EXPECT_EQ(store.cash.OpenCash(est, 1000000000, ana, now).OpeningFloatCents, 1000000000);
}

TEST_F(CashTest, SessionListIsNewestFirstAndCapped) {
  // 205 closed shifts exceed the cap of 200. Written in one statement, they all share one instant
  // and have no frozen figures.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
       "INSERT INTO cash_sessions (establishment_id, status, opened_at, closed_at) SELECT " +
       std::to_string(est) + ", 'closed', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z' FROM n");
  exec("INSERT INTO cash_sessions (establishment_id, opened_at) VALUES (" + std::to_string(other) +
       ", '2025-01-01T00:00:00.000Z')");
  const std::int64_t counted = shift("2025-03-09T10:00:00Z", "2025-03-09T11:00:00Z", 700);
  const std::int64_t open = store.cash.OpenCash(est, 0, ana, at("2025-03-09T12:00:00Z")).ID;

  // Zero, a negative limit and anything above 200 all give 200 rows. Smaller positive limits are
  // taken as they are.
  struct Case {
    int limit;
    std::size_t rows;
  } cases[] = {{0, 200}, {-1, 200}, {500, 200}, {201, 200}, {200, 200}, {5, 5}, {1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(store.cash.CashSessions(est, c.limit).size(), c.rows) << c.limit;
  }
  const std::vector<CashSessionSummary> list = store.cash.CashSessions(est, 3);
  EXPECT_EQ(list[0].ID, open);
  // An open shift has no frozen rows, so both cash figures are absent. The closed one below shows
  // 0 expected, since absent and zero mean different things.
  EXPECT_EQ(list[0].CashExpectedCents, std::nullopt);
  EXPECT_EQ(list[0].CashCountedCents, std::nullopt);
  EXPECT_EQ(list[1].ID, counted);
  EXPECT_EQ(list[1].CashExpectedCents, 0);
  EXPECT_EQ(list[1].CashCountedCents, 700);
  EXPECT_EQ(list[1].ClosedByName, "Ana");
  EXPECT_LT(list[2].ID, counted);
}

TEST_F(CashTest, LooseCashSinceTheLatestClosing) {
  EXPECT_EQ(store.cash.CashLoose(est), std::nullopt);  // never closed
  const std::int64_t s = store.cash.OpenCash(est, 0, ana, at("2025-03-09T10:00:00Z")).ID;
  pay("cash", 100, "2025-03-09T11:00:00Z");
  EXPECT_EQ(store.cash.CashLoose(est), std::nullopt);  // a shift is open
  store.cash.CloseCash(est, s, CashCloseInput{{{"cash", 100}}, ""}, ana, at("2025-03-09T12:00:00Z"));
  // Once a shift has closed and none is open, the result exists even with nothing received. The
  // 100 paid at 11:00 belongs to the closed shift and is not counted.
  EXPECT_EQ(store.cash.CashLoose(est), (CashLoose{at("2025-03-09T12:00:00Z"), 0, 0, 0}));

  // Received at the very instant of the closing, and therefore already loose: a shift's period
  // leaves out its closing instant, so no payment falls in both.
  pay("cash", 200, "2025-03-09T12:00:00Z", 20);
  pay("pix", 300, "2025-03-09T12:30:00Z");
  voidPayment(pay("cash", 400, "2025-03-09T12:40:00Z"), "2025-03-09T12:41:00Z");
  pay("cash", 50, "2025-03-09T13:00:00Z");
  // Only the two valid cash payments count: 200 + 50 = 250 and 20 in tips. The pix payment and the
  // voided cash are left out.
  EXPECT_EQ(store.cash.CashLoose(est), (CashLoose{at("2025-03-09T12:00:00Z"), 2, 250, 20}));

  // Opening a shift ends the loose cash at once, although the payments before 14:00 precede the
  // new period.
  store.cash.OpenCash(est, 0, ana, at("2025-03-09T14:00:00Z"));
  EXPECT_EQ(store.cash.CashLoose(est), std::nullopt);
  EXPECT_EQ(store.cash.CashLoose(other), std::nullopt);
}

// Payments written before they were checked against the money limit: 1 030
// cash tips at the limit, whose sum passes int64. The register still reports
// the shift (the figures past the limit kept one cent past it, the others
// as they are), closes it, freezes and reopens it, tells the loose cash, and
// a new shift starts clean.
TEST_F(CashTest, FiguresPastTheMoneyLimitDoNotStopTheRegister) {
  constexpr std::int64_t kOver = bills::OverLimitCents;
  auto tips = [&](const char* received) {
    // The bill is created while the text is being built, before this insert runs, so the 1030
    // payments of one call share a single bill. Each has an amount of 100, so the amounts stay
    // small and only the tips pass the limit.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1030) "
         "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, received_at) "
         "SELECT " + std::to_string(bill(mesa)) + ", " + std::to_string(est) + ", 'cash', 100, " +
         std::to_string(bills::MaxMoneyCents) + ", '" + received + "' FROM n");
  };
  const std::int64_t id = store.cash.OpenCash(est, 5000, ana, at("2025-03-09T10:00:00.000Z")).ID;
  tips("2025-03-09T11:00:00.000Z");
  pay("pix", 2500, "2025-03-09T11:30:00.000Z");

  const CashReport open = store.cash.CashReport(est, id);
  EXPECT_TRUE(open.OverLimit());
  // The amount remains exact at 1030 x 100 = 103000. The tips are held at kOver, and so is the
  // expected cash, which includes them.
  EXPECT_EQ(open.Method("cash"), (CashMethodTotal{"cash", 1030, 103000, kOver, kOver, std::nullopt}));
  EXPECT_EQ(open.Method("pix"), (CashMethodTotal{"pix", 1, 2500, 0, 2500, std::nullopt}));
  // Each sum is held on its own: the amounts still add up to 103000 + 2500 = 105500 while the tips
  // stay at kOver.
  EXPECT_EQ(open.ReceivedCents(), (CashReceived{105500, kOver}));

  const CashReport closed = store.cash.CloseCash(est, id, CashCloseInput{{{"cash", 1000}, {"pix", 2500}}, ""}, ana,
                                                 at("2025-03-09T12:00:00.000Z"));
  EXPECT_TRUE(closed.OverLimit());
  EXPECT_EQ(closed.Method("cash").ExpectedCents, kOver);
  // With the expected side past the limit, the difference is held at -kOver as well; it is not
  // 1000 - kOver, which would look like an exact figure.
  EXPECT_EQ(closed.Method("cash").DifferenceCents(), -kOver);
  EXPECT_EQ(closed.Method("pix").DifferenceCents(), 0);
  EXPECT_EQ(closed.Difference(), (CashDifference{kOver, 3500, -kOver, true}));
  // The frozen and the current figures are held at the same value, so an unchanged shift shows no
  // drift.
  EXPECT_TRUE(closed.Drift.empty());
  EXPECT_EQ(store.cash.CashReport(est, id), closed);
  EXPECT_EQ(store.cash.CashSessions(est, 1).at(0).CashExpectedCents, kOver);

  // A second batch half an hour after the closing, first seen as loose cash and then taken in by
  // the reopened shift.
  tips("2025-03-09T12:30:00.000Z");
  EXPECT_EQ(store.cash.CashLoose(est), (CashLoose{at("2025-03-09T12:00:00.000Z"), 1030, 103000, kOver}));

  store.cash.ReopenCash(est, id, "recontar", ana, at("2025-03-09T13:00:00.000Z"));
  const CashReport reopened = store.cash.CashReport(est, id);
  ASSERT_EQ(reopened.Reopens.size(), 1u);
  EXPECT_EQ(reopened.Reopens[0].CashExpectedCents, kOver);
  EXPECT_EQ(reopened.Reopens[0].CashCountedCents, 1000);
  EXPECT_EQ(reopened.Reopens[0].DifferenceCents, -kOver);
  // Both batches count, 2 x 1030 = 2060, because the reopened period runs on past 12:30. Payment
  // counts are not held at the money limit.
  EXPECT_EQ(reopened.Method("cash").Payments, 2060);
  store.cash.CloseCash(est, id, CashCloseInput{{{"cash", 0}}, ""}, ana, at("2025-03-09T13:30:00.000Z"));

  // The oversized payments lie before the closing at 13:30, so none of them reaches this period.
  // Expected cash is 0 + 700 + 30 = 730, with tips in the drawer by default.
  const std::int64_t next = store.cash.OpenCash(est, 0, ana, at("2025-03-09T14:00:00.000Z")).ID;
  pay("cash", 700, "2025-03-09T14:10:00.000Z", 30);
  const CashReport fresh = store.cash.CashReport(est, next);
  EXPECT_FALSE(fresh.OverLimit());
  EXPECT_EQ(fresh.Method("cash").ExpectedCents, 730);
}

}  // namespace
}  // namespace corvanel::store::sqlite
