// Web-order housekeeping in the SQLite store: the pause switch, the minute's
// expiry and erasure with its per-target failures, the hourly purge, the
// pickup board and the order report by channel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/testing.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"
#include "sqlitestore/weborders.h"
#include "sqlitestore/weborders_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using ::testing::HasSubstr;
using ::testing::Not;

// Log records written while alive.
struct HkLogCapture {
  // The logger writes into this member. The destructor body replaces the default logger before
  // members are destroyed, so no record can reach a log that is already gone.
  logging::testing::MemoryLog log;
  HkLogCapture() { logging::SetDefault(logging::NewLogger(log, "text", std::make_shared<logging::LevelVar>())); }
  ~HkLogCapture() { logging::SetDefault(nullptr); }
};

// Drives the housekeeping calls with explicit instants and checks them against raw rows. The
// fixture's clock does not move by itself, so "later" is always a time computed from it and passed
// in.
class WebHousekeepingTest : public WebOrderStoreTest {
 protected:
  store::WebOrderMaintenance maintain(Time at) { return store.webOrders.MaintainWebOrders(at); }
  // An establishment id of 0 stands for the fixture's own establishment.
  store::WebOrder load(std::int64_t webOrderID, std::int64_t establishmentID = 0) {
    return store.webOrders.WebOrder(establishmentID ? establishmentID : est, webOrderID);
  }
  // Reads the column itself, so the check does not depend on how a web order is loaded.
  std::string status(std::int64_t webOrderID) {
    return text("SELECT status FROM web_orders WHERE id = " + id(webOrderID));
  }
  std::string settingsText() { return text("SELECT settings_json FROM establishments WHERE id = " + id(est)); }

  // A delivery with the full set of personal data, a note and, when given,
  // the customer's account.
  store::WebOrder personalDelivery(std::optional<std::int64_t> account = std::nullopt) {
    // Fills every optional text that erasure has to blank; with one of them left empty,
    // expectErased would pass for that field even if it were never cleared.
    store::WebOrderInput in = delivery();
    in.Complement = "apto 3";
    in.Reference = "perto da praça";
    in.Note = "tocar a campainha";
    return create(in, {.CustomerAccount = account});
  }
  std::int64_t customerAccount() {
    exec("INSERT INTO customer_accounts (establishment_id, name, phone, password_hash, created_at) VALUES (" + id(est) +
         ", 'Ana', '11987654321', 'x', 'now')");
    // Nothing here deletes accounts, so the highest id is the row just inserted.
    return scalar("SELECT MAX(id) FROM customer_accounts");
  }

  // The personal data is gone and what the reports need is still there.
  static void expectErased(const store::WebOrder& before, const store::WebOrder& after, Time at) {
    // The erasing UPDATE writes the run's own instant, so the time has to match exactly rather
    // than merely be present.
    EXPECT_EQ(after.ErasedAt, at);
    EXPECT_EQ(after.Name, "");
    EXPECT_EQ(after.Phone, "");
    EXPECT_EQ(after.Street, "");
    EXPECT_EQ(after.HouseNumber, "");
    EXPECT_EQ(after.Complement, "");
    EXPECT_EQ(after.Reference, "");
    EXPECT_EQ(after.Note, "");
    // The district is the one part of the address that stays; the UPDATE blanks street, number,
    // complement and reference only.
    EXPECT_EQ(after.District, before.District);
    EXPECT_EQ(after.Mode, before.Mode);
    EXPECT_EQ(after.Lines, before.Lines);
    EXPECT_EQ(after.SubtotalCents, before.SubtotalCents);
    EXPECT_EQ(after.DeliveryFeeCents, before.DeliveryFeeCents);
    EXPECT_EQ(after.TotalCents, before.TotalCents);
    EXPECT_EQ(after.CreatedAt, before.CreatedAt);
    // The link to the kitchen order has to survive erasure: the report by channel finds a
    // delivery's fee through it.
    EXPECT_EQ(after.OrderID, before.OrderID);
  }
};

// ---- Pause ----

TEST_F(WebHousekeepingTest, PauseSetsTheTwoKeysAndKeepsTheRest) {
  settings(R"({"orders_enabled":true,"web_orders_accept_minutes":7,"timezone":"America/Sao_Paulo"})");
  // Cleaned to one line and cut at 200 characters: the 200th is a blank,
  // trimmed away.
  const std::string message = "Pausa\tbreve\n" + std::string(187, 'a') + " " + std::string(50, 'b');
  store.webOrders.SetWebOrdersPause(est, true, message);
  // The flag must be a JSON boolean. SetWebOrdersPause binds the text "true" and wraps it in
  // json(); without that wrapper json_set would store a string and json_type would answer "text".
  EXPECT_EQ(text("SELECT json_type(settings_json, '$.web_orders_paused') FROM establishments WHERE id = " + id(est)),
            "true");
  store::Settings s = settingsFromDocument(settingsText(), est);
  EXPECT_TRUE(s.WebOrdersPaused);
  // "Pausa breve " takes 12 characters and the run of "a" 187, together 199. The blank after them
  // is the 200th and last one kept by the cut, so trimming it leaves 199 and none of the "b" run.
  EXPECT_EQ(s.WebOrdersPauseMessage, "Pausa breve " + std::string(187, 'a'));
  EXPECT_TRUE(s.OrdersEnabled);
  EXPECT_EQ(s.WebOrdersAcceptMinutes, 7);
  EXPECT_EQ(s.Timezone, "America/Sao_Paulo");

  // Lifting the pause writes both keys again, so the earlier message is overwritten instead of
  // lingering beside a false flag.
  store.webOrders.SetWebOrdersPause(est, false, "");
  s = settingsFromDocument(settingsText(), est);
  EXPECT_FALSE(s.WebOrdersPaused);
  EXPECT_EQ(s.WebOrdersPauseMessage, "");
  EXPECT_EQ(s.WebOrdersAcceptMinutes, 7);

  // No establishment has this id. The first SELECT finds no row and throws before the UPDATE is
  // reached, and the type of the error must come through the method's catch block unchanged.
  EXPECT_THROW(store.webOrders.SetWebOrdersPause(est + 100, true, "x"), NotFound);
}

TEST_F(WebHousekeepingTest, PauseOverADocumentThatIsNoObjectKeepsOnlyThePauseKeys) {
  // Not valid JSON, and it holds a recognisable word that can be searched for in the log
  // afterwards.
  const std::string secret = "{oops, segredo-do-pedido";
  {
    HkLogCapture captured;
    settings(secret);
    store.webOrders.SetWebOrdersPause(est, true, "Volto já");
    // The whole text is compared: json_set starts from '{}' and appends the keys in the order of
    // its arguments, so nothing of the old text can remain.
    EXPECT_EQ(settingsText(), R"({"web_orders_paused":true,"web_orders_pause_message":"Volto já"})");
    // The warning names the establishment and the length, never the text.
    const std::vector<std::string> lines = captured.log.Lines("Documento de configurações inválido; lido como vazio");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("establishment_id=" + id(est)));
    // The logged length counts bytes, because the query casts the text to a BLOB first; size()
    // counts bytes as well.
    EXPECT_THAT(lines[0], HasSubstr("length=" + std::to_string(secret.size())));
    // Searches everything captured, not just the warning, so no other record may carry the stored
    // text either.
    EXPECT_THAT(captured.log.Text(), Not(HasSubstr("segredo")));
  }
  // An array, a string and null are valid JSON, so json_valid alone would let them through. The
  // added json_type check is what swaps them for '{}', the same as text that does not parse.
  for (const std::string doc : {"[1,2]", "\"texto\"", "", "null"}) {
    settings(doc);
    store.webOrders.SetWebOrdersPause(est, false, "");
    EXPECT_EQ(settingsText(), R"({"web_orders_paused":false,"web_orders_pause_message":""})") << doc;
  }
}

// ---- Minute's housekeeping ----

TEST_F(WebHousekeepingTest, ReceivedOrdersExpireAfterTheAcceptWindow) {
  struct Case {
    const char* document;
    // The window the run is expected to apply: the document's own value when usable, else 20.
    int minutes;
  };
  // 0 and 241 lie just outside the accepted range of 1 to 240, and 240 is its upper end. The
  // quoted "5" falls back to 20 although a cast would yield 5, because the query first requires a
  // JSON number.
  const std::vector<Case> cases = {
      {R"({"orders_enabled":true})", 20},
      {R"({"web_orders_accept_minutes":0})", 20},
      {R"({"web_orders_accept_minutes":241})", 20},
      {R"({"web_orders_accept_minutes":"x"})", 20},
      {R"({"web_orders_accept_minutes":"5"})", 20},
      {R"({"web_orders_accept_minutes":-5})", 20},
      {"{not json", 20},
      {R"({"web_orders_accept_minutes":5})", 5},
      {R"({"web_orders_accept_minutes":240})", 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // The run reports every establishment with an expiry, so each case starts without the orders
    // of the case before.
    exec("DELETE FROM web_orders");
    settings(c.document);
    const store::WebOrder w = create(pickup());
    const Time limit = clock + minutes(c.minutes);

    // Exactly at the limit it is still waiting.
    store::WebOrderMaintenance m = maintain(limit);
    EXPECT_TRUE(m.Establishments.empty());
    EXPECT_EQ(status(w.ID), "received");

    // The query keeps orders whose creation is not strictly before now minus the window. With a
    // window of 5 minutes, a run at creation plus 5:00.000 compares equal and keeps the order; one
    // millisecond more puts the cut-off past the creation.
    m = maintain(limit + milliseconds(1));
    EXPECT_EQ(m.Establishments, std::vector<std::int64_t>{est});
    EXPECT_TRUE(m.Failures.empty());
    EXPECT_EQ(status(w.ID), "expired");
    // Expired once: the next run finds nothing.
    EXPECT_TRUE(maintain(limit + minutes(1)).Establishments.empty());
  }

  // The closing data of an expiry, with the default erase time of 24 hours.
  settings(R"({"orders_enabled":true})");
  const store::WebOrder w = create(pickup());
  // One minute beyond the default window of 20, which applies because the document sets none.
  const Time at = clock + minutes(21);
  maintain(at);
  const store::WebOrder e = load(w.ID);
  EXPECT_EQ(e.Status, "expired");
  EXPECT_EQ(e.ClosedAt, at);
  // No user stands behind an expiry: its UPDATE does not touch the closing user.
  EXPECT_EQ(e.ClosedBy, std::nullopt);
  EXPECT_EQ(e.CloseNote, "O restaurante não confirmou o pedido a tempo.");
  EXPECT_EQ(e.EraseAfter, at + hours(24));
  EXPECT_EQ(e.UpdatedAt, at);
  EXPECT_EQ(e.ErasedAt, std::nullopt);
  // Expiry only schedules the erasure, so the personal data is still readable at this point.
  EXPECT_EQ(e.Name, "Ana Souza");
}

TEST_F(WebHousekeepingTest, ExpiredOrdersAreErasedAfterTheEraseHours) {
  for (const int eraseHours : {0, 24}) {
    SCOPED_TRACE(eraseHours);
    exec("DELETE FROM web_orders");
    // 0 is a real setting and not "unset": webEraseAfter keeps it as zero hours, and only a
    // missing or non-numeric value gives 24.
    settings(R"({"web_orders_erase_hours":)" + std::to_string(eraseHours) + "}");
    const store::WebOrder w = personalDelivery();
    const Time at = clock + minutes(21);
    maintain(at);
    if (eraseHours == 0) {
      // With zero hours the order falls due at the very instant of its expiry. The run lists due
      // erasures after it has handled the expiries, and takes those at or before now, so a single
      // run does both.
      expectErased(w, load(w.ID), at);
      continue;
    }
    EXPECT_EQ(load(w.ID).Name, "Ana Souza");
    // One millisecond short of the due time, to show that the erasure does not run early.
    maintain(at + hours(24) - milliseconds(1));
    EXPECT_EQ(load(w.ID).ErasedAt, std::nullopt);
    // Erasure alone: nothing expired in this run.
    const store::WebOrderMaintenance m = maintain(at + hours(24));
    // The list names establishments with an expiry only; an erasure is announced through
    // NoteErasure and adds nothing here.
    EXPECT_TRUE(m.Establishments.empty());
    EXPECT_TRUE(m.Failures.empty());
    expectErased(w, load(w.ID), at + hours(24));
  }
}

TEST_F(WebHousekeepingTest, ErasureClearsTheKitchenOrdersNoteAndAccount) {
  const std::int64_t account = customerAccount();
  const store::WebOrder w = personalDelivery(account);
  // Acceptance copies the note and the account onto the kitchen order, so from here on the
  // personal data exists in two places.
  const std::int64_t order = accept(w.ID).Order->ID;
  // Proves that the copies are there before the erasure. Without this, finding them empty at the
  // end would say nothing.
  EXPECT_EQ(text("SELECT note FROM orders WHERE id = " + id(order)), "tocar a campainha");
  EXPECT_EQ(scalar("SELECT customer_account_id FROM orders WHERE id = " + id(order)), account);
  // Ending the kitchen order triggers the order-closed hook, which closes the web order and sets
  // the erase time read below.
  deliver(order, newUser("Bia"));
  const store::WebOrder delivered = load(w.ID);
  const std::string itemsBefore = text(
      "SELECT group_concat(name || ':' || status, ',') FROM order_items "
      "WHERE order_id = " +
      id(order));

  const Time due = *delivered.EraseAfter;
  maintain(due - milliseconds(1));
  EXPECT_EQ(text("SELECT note FROM orders WHERE id = " + id(order)), "tocar a campainha");

  EXPECT_TRUE(maintain(due).Establishments.empty());
  const store::WebOrder erased = load(w.ID);
  expectErased(delivered, erased, due);
  // IS NULL evaluates to 1 or 0, so the scalar helper gets a number to read even though the column
  // itself is empty.
  EXPECT_EQ(scalar("SELECT customer_account_id IS NULL FROM web_orders WHERE id = " + id(w.ID)), 1);
  EXPECT_EQ(text("SELECT note FROM orders WHERE id = " + id(order)), "");
  EXPECT_EQ(scalar("SELECT customer_account_id IS NULL FROM orders WHERE id = " + id(order)), 1);
  // The kitchen order keeps its lines and amounts.
  EXPECT_EQ(text("SELECT group_concat(name || ':' || status, ',') FROM order_items WHERE order_id = " + id(order)),
            itemsBefore);
  EXPECT_EQ(erased.Order->TotalCents, delivered.Order->TotalCents);
  EXPECT_EQ(erased.Order->Status, "delivered");
}

TEST_F(WebHousekeepingTest, ErasureDropsThePrintJobsOfTheKitchenOrder) {
  // Two kitchen orders with the same note; only this one is delivered later, so the other one's
  // papers must survive the run.
  const std::int64_t order = accept(personalDelivery().ID).Order->ID;
  const std::int64_t stillOpen = accept(personalDelivery().ID).Order->ID;
  exec("INSERT INTO printers (establishment_id, name, host) VALUES (" + id(est) + ", 'Cozinha', '10.0.0.9')");
  // The kitchen's papers carry the order's note, whatever became of them.
  auto job = [&](const std::string& kind, const std::string& orderID, const std::string& status) {
    // The order id is pasted in as SQL text, which lets a caller pass the word NULL for a paper
    // that belongs to no order.
    exec("INSERT INTO print_jobs (establishment_id, printer_id, kind, order_id, document, status) VALUES (" + id(est) +
         ", (SELECT MAX(id) FROM printers), '" + kind + "', " + orderID +
         R"(, '[{"t":"Observação: tocar a campainha"}]', ')" + status + "')");
  };
  // One ticket in each of four states, since the deletion does not look at the state. Together
  // with the cancellation slip below, that makes the five jobs counted before the erasure.
  for (const char* status : {"printed", "failed", "pending", "discarded"}) job("ticket", id(order), status);
  job("cancel", id(order), "printed");
  job("ticket", id(stillOpen), "printed");
  // Its order id is NULL, and an equality test in SQL never matches NULL, so the deletion by order
  // passes it by.
  job("bill", "NULL", "printed");
  deliver(order, newUser("Bia"));

  const Time due = *load(scalar("SELECT id FROM web_orders WHERE order_id = " + id(order))).EraseAfter;
  maintain(due - milliseconds(1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM print_jobs WHERE order_id = " + id(order)), 5);
  EXPECT_TRUE(maintain(due).Failures.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM print_jobs WHERE order_id = " + id(order)), 0);
  // The open order's ticket and the bill's paper are not the erased order's.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM print_jobs WHERE order_id = " + id(stillOpen)), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM print_jobs WHERE kind = 'bill'"), 1);
}

TEST_F(WebHousekeepingTest, ExpiriesOfTwoEstablishmentsComeInOrderOfTheirLowestID) {
  // Created after the fixture's establishment, so sorting the result by establishment would put it
  // last.
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  const std::int64_t a = store.webOrders.CreateWebOrder({}, other, pickup(), clock).ID;
  const std::int64_t b = create(pickup()).ID;
  const std::int64_t c = create(pickup()).ID;
  const std::int64_t d = store.webOrders.CreateWebOrder({}, other, pickup(), clock).ID;
  const store::WebOrderMaintenance m = maintain(clock + minutes(21));
  // Stale orders are walked by web order id and an establishment is added at its first expiry. The
  // lowest id belongs to the second establishment, which therefore leads, and its later order does
  // not list it again.
  EXPECT_EQ(m.Establishments, (std::vector<std::int64_t>{other, est}));
  for (const std::int64_t w : {a, b, c, d}) EXPECT_EQ(status(w), "expired");
}

TEST_F(WebHousekeepingTest, AFailingTargetIsRolledBackAloneAndReported) {
  // Zero erase hours make everything that closes due at once, so expiries and erasures, good and
  // failing, meet in one run.
  settings(R"({"orders_enabled":true,"web_orders_erase_hours":0})");
  const store::WebOrder first = personalDelivery();
  const store::WebOrder refused = personalDelivery();
  const store::WebOrder last = personalDelivery();
  // Two delivered orders due for erasure; the kitchen side of the second fails.
  const std::int64_t waiter = newUser("Bia");
  const std::int64_t keptOrder = accept(personalDelivery().ID).Order->ID;
  deliver(keptOrder, waiter);
  const std::int64_t stuckOrder = accept(personalDelivery().ID).Order->ID;
  deliver(stuckOrder, waiter);
  const store::WebOrder kept = load(scalar("SELECT id FROM web_orders WHERE order_id = " + id(keptOrder)));
  const store::WebOrder stuck = load(scalar("SELECT id FROM web_orders WHERE order_id = " + id(stuckOrder)));

  // RAISE(ABORT) undoes the failing statement but leaves the transaction open, which lets
  // webTarget roll back to its savepoint and go on. "OF status" limits the trigger to the expiry,
  // as the erasing UPDATE does not set that column.
  exec("CREATE TRIGGER hk_refuse_expiry BEFORE UPDATE OF status ON web_orders WHEN OLD.id = " + id(refused.ID) +
       " BEGIN SELECT RAISE(ABORT, 'expiry refused by the test'); END");
  // Clearing the kitchen order's note is the first step of an erasure, so the failure comes before
  // the web order is touched.
  exec("CREATE TRIGGER hk_refuse_erase BEFORE UPDATE OF note ON orders WHEN OLD.id = " + id(stuckOrder) +
       " BEGIN SELECT RAISE(ABORT, 'erasure refused by the test'); END");
  const Time at = clock + minutes(21);
  store::WebOrderMaintenance m = maintain(at);

  EXPECT_EQ(m.Establishments, std::vector<std::int64_t>{est});
  // One failure from each loop. Expiries run first, so theirs is at index 0 whatever the ids are.
  ASSERT_EQ(m.Failures.size(), 2u);
  EXPECT_EQ(m.Failures[0].EstablishmentID, est);
  EXPECT_EQ(m.Failures[0].WebOrderID, refused.ID);
  EXPECT_EQ(m.Failures[0].Step, "expire web order");
  EXPECT_THAT(m.Failures[0].Error, HasSubstr("expiry refused by the test"));
  EXPECT_EQ(m.Failures[1].WebOrderID, stuck.ID);
  // The step names the whole target as passed to webTarget, not the inner step that failed.
  EXPECT_EQ(m.Failures[1].Step, "erase web order");
  EXPECT_THAT(m.Failures[1].Error, HasSubstr("erasure refused by the test"));
  for (const auto& f : m.Failures) EXPECT_THAT(f.Error, Not(HasSubstr("Ana")));

  // The others expired and were erased in the same run.
  for (const store::WebOrder& w : {first, last}) {
    EXPECT_EQ(status(w.ID), "expired");
    expectErased(w, load(w.ID), at);
  }
  expectErased(kept, load(kept.ID), at);
  EXPECT_EQ(text("SELECT note FROM orders WHERE id = " + id(keptOrder)), "");
  // The failed ones are untouched: a web order is never marked erased while
  // its kitchen order keeps the note.
  const store::WebOrder r = load(refused.ID);
  EXPECT_EQ(r.Status, "received");
  EXPECT_EQ(r.ClosedAt, std::nullopt);
  EXPECT_EQ(r.Name, "Ana Souza");
  // Both updates share one savepoint and the kitchen order goes first; its failure keeps the web
  // order from being marked erased, which would drop it from the due list for good.
  EXPECT_EQ(load(stuck.ID).ErasedAt, std::nullopt);
  EXPECT_EQ(load(stuck.ID).Phone, "11987654321");
  EXPECT_EQ(text("SELECT note FROM orders WHERE id = " + id(stuckOrder)), "tocar a campainha");

  // The next run takes them again.
  exec("DROP TRIGGER hk_refuse_expiry; DROP TRIGGER hk_refuse_erase");
  m = maintain(at + minutes(1));
  // The order refused before expires only now, so its establishment is reported again.
  EXPECT_EQ(m.Establishments, std::vector<std::int64_t>{est});
  EXPECT_TRUE(m.Failures.empty());
  expectErased(refused, load(refused.ID), at + minutes(1));
  expectErased(stuck, load(stuck.ID), at + minutes(1));
  EXPECT_EQ(text("SELECT note FROM orders WHERE id = " + id(stuckOrder)), "");
}

// ---- Hourly purge ----

TEST_F(WebHousekeepingTest, PurgeDeletesOnlyClosedErasedOrdersPastTheHistoryAndOldCounters) {
  // A fixed instant, because the cut-offs below are written out as literal dates.
  clock = parseTime("2025-03-13T10:00:00Z");
  const std::int64_t forever = store.establishments.CreateEstablishment("Sempre", "sempre").ID;
  const std::int64_t twoMonths = store.establishments.CreateEstablishment("Dois", "dois").ID;
  exec("UPDATE establishments SET history_months = 1 WHERE id = " + id(est));
  exec("UPDATE establishments SET history_months = 0 WHERE id = " + id(forever));
  exec("UPDATE establishments SET history_months = 2 WHERE id = " + id(twoMonths));
  // A web order of the establishment closed at `closed`, erased or not.
  auto closedOrder = [&](std::int64_t establishmentID, const std::string& closed, bool erased) {
    const std::int64_t w = store.webOrders.CreateWebOrder({}, establishmentID, pickup(), clock).ID;
    // Sets the closing columns by hand. The purge looks only at these and the establishment, so no
    // real expiry is needed to date an order years back.
    exec("UPDATE web_orders SET status = 'expired', closed_at = '" + closed + "', erase_after = '" + closed +
         "', erased_at = " + (erased ? "'" + closed + "'" : std::string("NULL")) + " WHERE id = " + id(w));
    return w;
  };
  // The cut-off of one month is 2025-02-13T10:00:00.000Z, of two 2025-01-13.
  const std::int64_t gone = closedOrder(est, "2025-02-13T09:59:59.999Z", true);
  // Equal to the cut-off to the millisecond; the delete asks for strictly earlier, so it stays.
  const std::int64_t atCutoff = closedOrder(est, "2025-02-13T10:00:00.000Z", true);
  const std::int64_t notErased = closedOrder(est, "2024-01-01T00:00:00.000Z", false);
  const std::int64_t received = create(pickup()).ID;
  // Old by creation but never closed. The age that counts is that of the closing, so it stays.
  exec("UPDATE web_orders SET created_at = '2024-01-01T00:00:00.000Z' WHERE id = " + id(received));
  // A history of 0 months is left out of the list of lengths, so no delete ever covers this
  // establishment.
  const std::int64_t keptForever = closedOrder(forever, "2020-01-01T00:00:00.000Z", true);
  const std::int64_t goneTwo = closedOrder(twoMonths, "2025-01-13T09:59:59.999Z", true);
  // Closed before the one-month cut-off but after the two-month one. It would vanish if the delete
  // for one month were not confined to the establishments that keep one month.
  const std::int64_t keptTwo = closedOrder(twoMonths, "2025-01-14T00:00:00.000Z", true);
  // The purge has no statement for this table, so the row has to go along with its web order
  // through the schema.
  exec(
      "INSERT INTO web_order_courier_changes (web_order_id, from_name, to_courier_id, to_name, changed_by, "
      "changed_by_name, changed_at) VALUES (" +
      id(gone) + ", '', 1, 'Rui', 1, 'Bia', 'x')");
  // Counters: now is 10:00 UTC on the 13th, so the 5th goes and the 6th stays.
  exec("INSERT INTO order_daily_numbers (establishment_id, service_date, value) VALUES (" + id(est) +
       ", '2025-03-05', 9), (" + id(est) + ", '2025-03-06', 4), (" + id(forever) + ", '2025-03-05', 2), (" +
       id(forever) + ", '2025-03-13', 1)");

  // A failing first delete leaves the counters alone too.
  exec("CREATE TRIGGER hk_refuse_purge BEFORE DELETE ON web_orders BEGIN SELECT RAISE(ABORT, 'no purge'); END");
  // The web orders are deleted in a transaction of their own, ahead of the counters. The exception
  // leaves the method before the second step begins.
  try {
    store.webOrders.PurgeWebOrders(clock);
    ADD_FAILURE() << "the purge went through";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("purge web orders"));
  }
  EXPECT_EQ(count("web_orders"), 7);
  EXPECT_EQ(count("order_daily_numbers"), 4);
  exec("DROP TRIGGER hk_refuse_purge");

  store.webOrders.PurgeWebOrders(clock);
  // Only the two orders one millisecond past their own establishment's cut-off are missing from
  // the list.
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM web_orders ORDER BY id)"),
            id(atCutoff) + "," + id(notErased) + "," + id(received) + "," + id(keptForever) + "," + id(keptTwo));
  EXPECT_EQ(count("web_order_courier_changes"), 0);
  // Counters go by a fixed seven days whatever the history length, so even the establishment that
  // keeps everything loses its old one.
  EXPECT_EQ(text("SELECT group_concat(establishment_id || ' ' || service_date, ',') FROM "
                 "(SELECT * FROM order_daily_numbers ORDER BY establishment_id, service_date)"),
            id(est) + " 2025-03-06," + id(forever) + " 2025-03-13");
  (void)goneTwo;
}

// ---- Pickup board ----

TEST_F(WebHousekeepingTest, PickupBoardListsOpenCounterAndPickupNumbers) {
  const std::int64_t waiter = newUser("Bia");
  auto counterOrder = [&](std::vector<store::OrderInputItem> lines) {
    // The counter channel makes the order-created hook draw a daily number, although the order
    // sits on an ordinary table.
    return store.orders.CreateOrder({.StaffAuthor = waiter, .Channel = "counter"}, est, table.ID, cart(lines), clock);
  };
  // Numbered in this order, from 1; the first becomes yesterday's 40 below.
  const store::OrderView yesterday = counterOrder({{.ItemID = suco, .Quantity = 1}});
  const store::OrderView pending = counterOrder({{.ItemID = suco, .Quantity = 1}});
  const store::OrderView web = *accept(create(pickup()).ID).Order;
  // Pending and preparing orders share one list on the board; only "ready" leads to the other.
  store.orders.StartStationItems(est, web.ID, std::nullopt, "Cozinha", clock);
  const store::OrderView ready = counterOrder({{.ItemID = pastel, .Quantity = 1}, {.ItemID = suco, .Quantity = 1}});
  const store::OrderView bare = counterOrder({{.ItemID = suco, .Quantity = 1}});
  const store::OrderView deliveryOrder = *accept(create(delivery()).ID).Order;
  const store::OrderView done = counterOrder({{.ItemID = suco, .Quantity = 1}});
  const store::OrderView tableOrder = guestOrder(cart({{.ItemID = suco, .Quantity = 1}}));
  // Pins the numbering that the expected board relies on: this is the fifth numbered order of the
  // day.
  ASSERT_EQ(bare.DailyNumber, 5);

  // The latest ready instant of the lines not cancelled; a ready order whose
  // lines carry none is still ready.
  exec("UPDATE orders SET status = 'ready' WHERE id IN (" + id(ready.ID) + ", " + id(bare.ID) + ")");
  exec("UPDATE order_items SET status = 'ready', ready_at = '2025-03-09T12:05:00.000Z' WHERE order_id = " +
       id(ready.ID) + " AND menu_item_id = " + id(pastel));
  // The cancelled line has the later instant, 12:09 against 12:05, so a maximum that counted it
  // would show up in the expected board.
  exec("UPDATE order_items SET status = 'cancelled', ready_at = '2025-03-09T12:09:00.000Z' WHERE order_id = " +
       id(ready.ID) + " AND menu_item_id = " + id(suco));
  exec("UPDATE orders SET status = 'delivered' WHERE id = " + id(done.ID));
  // Ready and numbered, so the channel alone keeps it off the board.
  exec("UPDATE orders SET status = 'ready' WHERE id = " + id(deliveryOrder.ID));
  // Yesterday's order still open with its number 40; a table order with a
  // number would still not be shown.
  exec("UPDATE orders SET service_date = '2025-03-08', daily_number = 40 WHERE id = " + id(yesterday.ID));
  exec("UPDATE orders SET service_date = '2025-03-09', daily_number = 8 WHERE id = " + id(tableOrder.ID));

  const store::PickupBoard board = store.webOrders.PickupBoard(est);
  // Each list runs by daily number and not by day: yesterday's order, though created first, comes
  // last with its 40.
  const store::PickupBoard want{
      .Preparing = {{.OrderID = pending.ID, .Number = 2, .Channel = "counter"},
                    {.OrderID = web.ID, .Number = 3, .Channel = "pickup"},
                    {.OrderID = yesterday.ID, .Number = 40, .Channel = "counter"}},
      .Ready = {
          {.OrderID = ready.ID, .Number = 4, .Channel = "counter", .ReadyAt = parseTime("2025-03-09T12:05:00.000Z")},
          {.OrderID = bare.ID, .Number = 5, .Channel = "counter"}}};
  EXPECT_EQ(board, want);

  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  EXPECT_EQ(store.webOrders.PickupBoard(other), store::PickupBoard{});

  // A stored ready instant that does not read fails the board.
  exec("UPDATE order_items SET ready_at = 'ontem' WHERE order_id = " + id(ready.ID) +
       " AND menu_item_id = " + id(pastel));
  // The unreadable text is the order's only ready instant that is not cancelled, so it is the one
  // the query returns and the conversion must reject.
  try {
    store.webOrders.PickupBoard(est);
    ADD_FAILURE() << "the board read an unreadable instant";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("pickup board"));
  }
}

TEST_F(WebHousekeepingTest, PickupBoardShowsAtMost200Numbers) {
  // Numbers are handed out in reverse: the first row inserted gets 205 and the last gets 1.
  // Sorting by id would therefore start at 205, while sorting by number shows 1 to 200 and drops
  // 201 to 205.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
      "INSERT INTO orders (establishment_id, table_id, channel, service_date, daily_number, status) "
      "SELECT " +
      id(est) + ", " + id(table.ID) + ", 'pickup', '2025-03-09', 206 - i, 'pending' FROM n");
  const store::PickupBoard board = store.webOrders.PickupBoard(est);
  ASSERT_EQ(board.Preparing.size(), 200u);
  EXPECT_EQ(board.Preparing.front().Number, 1);
  EXPECT_EQ(board.Preparing.back().Number, 200);
  EXPECT_TRUE(board.Ready.empty());
}

// ---- Report by channel ----

TEST_F(WebHousekeepingTest, ReportCountsEachOrderOnceByChannel) {
  auto table1 = [&](std::vector<store::OrderInputItem> lines) { return guestOrder(cart(lines)).ID; };
  auto setStatus = [&](std::int64_t order, const char* status) {
    // Writes the status directly, so no closing hook runs; the report reads the order's own status
    // and needs nothing else.
    exec("UPDATE orders SET status = '" + std::string(status) + "' WHERE id = " + id(order));
  };
  // A table order split in two: the root cancelled, the part delivered.
  const std::int64_t root = table1({{.ItemID = pastel, .Quantity = 1}});
  const std::int64_t part = table1({{.ItemID = suco, .Quantity = 1}});
  // Both orders now share one root and count as a single order. A delivered part outweighs the
  // cancelled root, so it is reported as delivered, with the part's revenue.
  exec("UPDATE orders SET split_from = " + id(root) + " WHERE id = " + id(part));
  setStatus(root, "cancelled");
  setStatus(part, "delivered");
  // Open, created at the very start of the period.
  const std::int64_t open = table1({{.ItemID = suco, .Quantity = 2}});
  exec("UPDATE orders SET created_at = '2025-03-09T11:00:00.000Z' WHERE id = " + id(open));
  // Delivered with one line cancelled: that line brings nothing.
  const std::int64_t partly = table1({{.ItemID = pastel, .Quantity = 1}, {.ItemID = suco, .Quantity = 3}});
  setStatus(partly, "delivered");
  exec("UPDATE order_items SET status = 'cancelled' WHERE order_id = " + id(partly) +
       " AND menu_item_id = " + id(suco));

  const std::int64_t counter = store.orders
                                   .CreateOrder({.StaffAuthor = newUser("Bia"), .Channel = "counter"}, est, table.ID,
                                                cart({{.ItemID = suco, .Quantity = 1}}), clock)
                                   .ID;
  setStatus(counter, "cancelled");
  const std::int64_t pickedUp = *accept(create(pickup()).ID).OrderID;
  setStatus(pickedUp, "delivered");
  const std::int64_t delivered = *accept(create(delivery()).ID).OrderID;
  setStatus(delivered, "delivered");
  const std::int64_t dropped = *accept(create(delivery()).ID).OrderID;
  // A cancelled delivery contributes neither its lines nor its fee: the expected fee is 500 for
  // one order, not 1000 for two.
  setStatus(dropped, "cancelled");

  // Outside: at the end of the period, just before its start, another
  // establishment's.
  for (const char* at : {"2025-03-09T13:00:00.000Z", "2025-03-09T10:59:59.999Z"}) {
    const std::int64_t o = table1({{.ItemID = suco, .Quantity = 1}});
    // The period includes its start and excludes its end, so an order at exactly 13:00 is out,
    // just like one a millisecond before 11:00.
    exec("UPDATE orders SET status = 'delivered', created_at = '" + std::string(at) + "' WHERE id = " + id(o));
  }
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  exec("INSERT INTO orders (establishment_id, table_id, status, created_at) VALUES (" + id(other) + ", " +
       id(store.tables.CreateTable(other, "Mesa 1").ID) + ", 'delivered', '2025-03-09T12:00:00.000Z')");

  reports::ReportFilter filter{.EstablishmentID = est, .From = clock - hours(1), .To = clock + hours(1)};
  // Channels come in the report's fixed order. The table row holds three orders: the split one,
  // the open one and the partly cancelled one. Its revenue is one suco from the split part plus
  // one pastel from the partly cancelled order; the open order adds none.
  const std::vector<OrderChannelRow> want = {
      {.Channel = "table", .Orders = 3, .Delivered = 2, .Cancelled = 0, .Open = 1, .RevenueCents = 800 + 700},
      {.Channel = "counter", .Orders = 1, .Cancelled = 1},
      {.Channel = "pickup", .Orders = 1, .Delivered = 1, .RevenueCents = 2300},
      {.Channel = "delivery",
       .Orders = 2,
       .Delivered = 1,
       .Cancelled = 1,
       .RevenueCents = 2300,
       .DeliveryFeeCents = 500},
  };
  EXPECT_EQ(store.webOrders.OrderReportByChannel(filter), want);

  // Only tables of the sector: the web orders' technical table has none.
  exec("INSERT INTO sectors (establishment_id, name) VALUES (" + id(est) + ", 'Salão'), (" + id(est) + ", 'Varanda')");
  const std::int64_t salao = scalar("SELECT id FROM sectors WHERE name = 'Salão'");
  exec("UPDATE tables SET sector_id = " + id(salao) + " WHERE id = " + id(table.ID));
  filter.SectorID = salao;
  // The counter order remains because it was placed on the table that now belongs to the sector;
  // the pickup and delivery rows disappear entirely.
  EXPECT_EQ(store.webOrders.OrderReportByChannel(filter),
            (std::vector<OrderChannelRow>{want[0], {.Channel = "counter", .Orders = 1, .Cancelled = 1}}));
  filter.SectorID = scalar("SELECT id FROM sectors WHERE name = 'Varanda'");
  // A channel without orders gets no row at all, so a sector without tables yields an empty report
  // and not four rows of zeros.
  EXPECT_TRUE(store.webOrders.OrderReportByChannel(filter).empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
