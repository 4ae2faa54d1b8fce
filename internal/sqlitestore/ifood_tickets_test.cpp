/*
 * Exercises the ticket area through the fixture's upsert against a real database file, then checks
 * the outcome both through the area's readers and by direct SQL. The cases cover validation
 * limits, the stored document, the rule for replacing older updates, the hand-over to the kitchen,
 * redaction of finished tickets and the list. Tickets come from a fixture helper that takes a
 * status, an order number and a time; reusing a number addresses the same stored ticket, a new
 * number creates another.
 */
#include "sqlitestore/ifood_tickets.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/ifood_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using Ticket = store::IFoodTicket;

// Each case spoils or stretches a ticket that is otherwise valid, so the message seen belongs to
// that one change. Limits are tested on both sides, for instance 10,000,000,000 cents accepted and
// one more refused.
TEST_F(IFoodStoreTest, RefusesBadTicketsBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(Ticket&)> change;
    const char* failure;  // empty: accepted
  };
  // One character over the display id's limit of 80.
  const std::string longName(81, 'x');
  std::string wide;
  // Each "é" is two bytes in UTF-8, so this is 160 bytes but 80 code points; a limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 80; ++i) wide += "é";
  const std::vector<Case> cases = {
      {"amount -1", [](Ticket& t) { t.SubtotalCents = -1; }, "invalid iFood amount: conflict"},
      {"amount past the limit", [](Ticket& t) { t.PendingCents = 10'000'000'001; }, "invalid iFood amount: conflict"},
      {"amount at the limit", [](Ticket& t) { t.PendingCents = 10'000'000'000; }, ""},
      {"251 lines", [](Ticket& t) { t.Items.resize(251, t.Items[1]); }, "invalid iFood ticket details: conflict"},
      {"a line of 21", [](Ticket& t) { t.Items[0].Quantity = 21; }, "invalid iFood item: conflict"},
      {"two lines with one id", [](Ticket& t) { t.Items[1].ExternalID = t.Items[0].ExternalID; },
       "duplicate iFood line identity: conflict"},
      {"two lines without id",
       [](Ticket& t) {
         // With both ids empty the lines must not count as duplicates of each other.
         t.Items[0].ExternalID.clear();
         t.Items[1].ExternalID.clear();
       },
       ""},
      {"display id of 81", [&](Ticket& t) { t.DisplayID = longName; }, "invalid iFood ticket identity: conflict"},
      {"display id of 80 wide letters", [&](Ticket& t) { t.DisplayID = wide; }, ""},
      {"NUL in a note", [](Ticket& t) { t.Items[0].Note = std::string("a\0b", 3); }, "invalid iFood item: conflict"},
      {"invalid UTF-8", [](Ticket& t) { t.Note = "caf\xc3"; }, "invalid iFood ticket details: conflict"},
      {"unknown fulfilment", [](Ticket& t) { t.Type = "DINE_IN"; }, "invalid iFood fulfillment: conflict"},
      {"takeout with a fleet", [](Ticket& t) { t.Type = "TAKEOUT"; }, "invalid iFood fulfillment: conflict"},
      {"unknown status", [](Ticket& t) { t.Status = "NEW"; }, "invalid iFood ticket identity: conflict"},
      {"DISPATCHED without lines", [](Ticket& t) { t.Items.clear(); }, "invalid iFood ticket details: conflict"},
      {"option of another kind", [](Ticket& t) { t.Items[0].Options[0].Kind = "extra"; },
       "invalid iFood option: conflict"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh number per case keeps accepted tickets from updating one another. DISPATCHED is
    // unfinished, so lines are required, and it ranks high enough to open a kitchen order.
    Ticket t = ticket("DISPATCHED", ++n);
    c.change(t);
    const std::int64_t before = count("ifood_tickets");
    if (*c.failure == '\0') {
      EXPECT_NO_THROW(upsert(t)) << c.name;
      continue;
    }
    try {
      // Only Conflict is caught below, so an error of another type fails the test instead of
      // passing as a refusal.
      upsert(t);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const store::Conflict& e) {
      EXPECT_STREQ(e.what(), c.failure) << c.name;
    }
    // A refusal must leave the table as it was, with no half-written row.
    EXPECT_EQ(count("ifood_tickets"), before) << c.name;
  }
  // Three cases are accepted, so three orders in status 'ready' are expected; a refused ticket
  // that still opened an order would break the match.
  EXPECT_EQ(count("orders", "status = 'ready'"), count("ifood_tickets")) << "a mirror for every accepted ticket";
}

// Covers the round trip through columns and document, the normalising of ids, and the exact text
// of a document.
TEST_F(IFoodStoreTest, ReadsBackWhatItStoredWithTheDocumentKeysInRecordOrder) {
  Ticket t = ticket("PLACED");
  // Upper case and padding here, lower case and trimmed in `want`, show what the upsert changes
  // before storing.
  t.MerchantID = "  3FA85F64-5717-4562-B3FC-2C963F66AFA6 ";
  t.ExternalID = ifoodOrderID(1) + " ";
  t.DisplayID = " 4821 ";
  t.Sponsorships = {{.Name = "IFOOD", .ValueCents = 300}};
  t.DiscountCents = 300;
  // The two payments complement each other: the first has change but no brand, the second a brand
  // but no change, so both optional members are read back present and absent.
  t.Payments = {{.Method = "CASH", .ValueCents = 6500, .ChangeForCents = 10000},
                {.Method = "CREDIT", .Brand = "VISA", .ValueCents = 300, .Prepaid = true}};
  t.Note = "Tocar a campainha";
  // All nine fraction digits are used, so any loss of precision in the stored text would show.
  t.ScheduledFor = ifoodAt("2025-03-09T13:00:00.123456789Z");
  const Ticket stored = upsert(t).Ticket;

  // Starts from the ticket as sent and replaces only the id and the three normalised texts; any
  // other difference is a failure.
  Ticket want = t;
  want.ID = stored.ID;
  want.MerchantID = kIFoodMerchant;
  want.ExternalID = ifoodOrderID(1);
  want.DisplayID = "4821";
  EXPECT_EQ(stored, want);
  // Compares the row read back as well as the returned ticket, since the upsert builds its result
  // in memory.
  EXPECT_EQ(store.ifoodTickets.IFoodTicket(est, stored.ID), want);
  EXPECT_TRUE(store.ifoodTickets.HasIFoodTicket(est, kIFoodMerchant, ifoodOrderID(1)));
  EXPECT_FALSE(store.ifoodTickets.HasIFoodTicket(est, "3FA85F64-5717-4562-B3FC-2C963F66AFA6", ifoodOrderID(1)))
      << "compared exactly as given";
  // Only one ticket exists yet, so no condition is needed. The half second is stored as ".5",
  // without trailing zeros.
  EXPECT_EQ(text("SELECT created_at || ' ' || external_at FROM ifood_tickets"),
            "2025-03-09T11:50:00Z 2025-03-09T11:55:00.5Z");

  // A finished ticket without lines: the document of the fields left, with
  // the empty line list written as [].
  Ticket bare = ticket("CANCELLED", 2);
  // Allowed because the ticket is CANCELLED; an open one without lines is refused.
  bare.Items.clear();
  bare.SubtotalCents = bare.DeliveryCents = bare.TotalCents = bare.PendingCents = 0;
  upsert(bare);
  // Compares the whole text, so a moved key, an extra optional member or a dropped zero amount
  // fails here.
  EXPECT_EQ(text("SELECT data_json FROM ifood_tickets WHERE external_id = '" + ifoodOrderID(2) + "'"),
            R"({"id":0,"displayId":"4821","type":"DELIVERY","fleet":"IFOOD","status":"CANCELLED","items":[],)"
            R"("subtotalCents":0,"deliveryCents":0,"discountCents":0,"feesCents":0,"totalCents":0,)"
            R"("prepaidCents":0,"pendingCents":0,"createdAt":"2025-03-09T11:50:00Z",)"
            R"("externalAt":"2025-03-09T11:55:00.5Z"})");

  try {
    store.ifoodTickets.IFoodTicket(est, 999);
    ADD_FAILURE() << "found";
  } catch (const store::NotFound& e) {
    // The step's words stand in front of the error's own text, and the type stays NotFound.
    EXPECT_STREQ(e.what(), "find iFood ticket: no rows in result set");
  }
}

// Each case sends its steps in turn to one ticket and checks the status and event time that
// remain. A refused step must leave both untouched, so the time tells a kept row from a rewritten
// one.
TEST_F(IFoodStoreTest, NewerInformationReplacesOnlyForwards) {
  struct Step {
    const char* status;
    const char* at;
    // False sends the update without lines, which only a finished status may do.
    bool withLines = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* status;  // stored at the end
    const char* at;
  };
  const std::vector<Case> cases = {
      {"same time and status",
       {{"PLACED", "2025-03-09T11:55:00Z"}, {"PLACED", "2025-03-09T11:55:00Z"}},
       "PLACED",
       "2025-03-09T11:55:00Z"},
      {"same time, new status",
       {{"PLACED", "2025-03-09T11:55:00Z"}, {"CANCELLED", "2025-03-09T11:55:00Z"}},
       "CANCELLED",
       "2025-03-09T11:55:00Z"},
      {"older update",
       {{"PLACED", "2025-03-09T11:55:00Z"}, {"CANCELLED", "2025-03-09T11:54:00Z"}},
       "PLACED",
       "2025-03-09T11:55:00Z"},
      {"CONFIRMED after PREPARATION_STARTED",
       {{"PREPARATION_STARTED", "2025-03-09T11:55:00Z"}, {"CONFIRMED", "2025-03-09T11:56:00Z"}},
       "PREPARATION_STARTED",
       "2025-03-09T11:55:00Z"},
      {"CANCELLED strictly after CONCLUDED",
       {{"CONCLUDED", "2025-03-09T11:55:00Z"}, {"CANCELLED", "2025-03-09T11:55:00.000000001Z"}},
       "CANCELLED",
       "2025-03-09T11:55:00.000000001Z"},
      {"CANCELLED with CONCLUDED's time",
       {{"CONCLUDED", "2025-03-09T11:55:00Z"}, {"CANCELLED", "2025-03-09T11:55:00Z"}},
       "CONCLUDED",
       "2025-03-09T11:55:00Z"},
      {"CONCLUDED after CANCELLED",
       {{"CANCELLED", "2025-03-09T11:55:00Z"}, {"CONCLUDED", "2025-03-09T11:59:00Z"}},
       "CANCELLED",
       "2025-03-09T11:55:00Z"},
      {"terminal without lines",
       {{"PLACED", "2025-03-09T11:55:00Z"}, {"CONCLUDED", "2025-03-09T11:58:00Z", false}},
       "CONCLUDED",
       "2025-03-09T11:58:00Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Raised once per case, not per step, so all steps of a case meet the same row.
    ++n;
    for (const Step& s : c.steps) {
      Ticket t = ticket(s.status, n, s.at);
      if (!s.withLines) t.Items.clear();
      upsert(t);
    }
    const std::string where = "external_id = '" + ifoodOrderID(n) + "'";
    EXPECT_EQ(text("SELECT status FROM ifood_tickets WHERE " + where), c.status) << c.name;
    EXPECT_EQ(text("SELECT external_at FROM ifood_tickets WHERE " + where), c.at) << c.name;
    // Read through the area too, because lines and amounts are only in the document and not in the
    // columns checked above.
    const Ticket stored = store.ifoodTickets.IFoodTicket(est, scalar("SELECT id FROM ifood_tickets WHERE " + where));
    // This includes the last case, whose closing step brought no lines and must not erase the
    // stored ones.
    EXPECT_EQ(stored.Items, ticket("PLACED").Items) << c.name << ": the lines stay";
    EXPECT_EQ(stored.TotalCents, 6800) << c.name;
  }
}

// A CONFIRMED ticket opens its kitchen order at once; from then on a newer update may move status,
// time and display id but not lines, note or money.
TEST_F(IFoodStoreTest, OnceTheKitchenHasTheOrderOnlyStatusAndTimeFollow) {
  const Ticket first = upsert(ticket("CONFIRMED")).Ticket;
  // Stops here if no order was opened, since the rest of the test would then follow the other
  // rule.
  ASSERT_TRUE(first.OrderID);
  Ticket later = ticket("PREPARATION_STARTED", 1, "2025-03-09T11:57:00Z");
  // The update is consistent in itself: a line is gone and subtotal and total both drop by 800,
  // from 6100 to 5300 and from 6800 to 6000. It is ignored because of the kitchen order, not
  // because it is invalid.
  later.Items.pop_back();
  later.Note = "outra nota";
  later.SubtotalCents = 5300;
  later.TotalCents = 6000;
  // The display id is not among the protected details, so this change does go through.
  later.DisplayID = "4822";
  const store::IFoodUpsert r = upsert(later);
  EXPECT_EQ(r.Ticket.Status, "PREPARATION_STARTED");
  EXPECT_EQ(r.Ticket.DisplayID, "4822");
  EXPECT_EQ(r.Ticket.Items, first.Items);
  EXPECT_EQ(r.Ticket.Note, first.Note);
  EXPECT_EQ(r.Ticket.SubtotalCents, 6100);
  EXPECT_EQ(r.Ticket.TotalCents, 6800);
  EXPECT_EQ(r.Ticket.OrderID, first.OrderID);
  EXPECT_FALSE(r.Kitchen) << "a later status does not touch the open mirror";
  // The protected values must also be what was written, not just what was returned.
  EXPECT_EQ(store.ifoodTickets.IFoodTicket(est, first.ID), r.Ticket);
  EXPECT_EQ(text("SELECT status FROM orders"), "pending");
}

// Checks the two conditions for opening a kitchen order: a status of at least CONFIRMED, and a
// scheduled time that is absent or reached.
TEST_F(IFoodStoreTest, MirrorsOnlyDueConfirmedTickets) {
  EXPECT_FALSE(upsert(ticket("PLACED", 1)).Kitchen);

  Ticket scheduled = ticket("CONFIRMED", 2);
  scheduled.ScheduledFor = ifoodAt("2025-03-09T12:30:00Z");  // the fixture's clock is 12:00
  const store::IFoodUpsert waiting = upsert(scheduled);
  EXPECT_FALSE(waiting.Kitchen);
  EXPECT_FALSE(waiting.Ticket.OrderID);
  // Kept to show later that opening the order does not rewrite the document.
  const std::string doc = text("SELECT data_json FROM ifood_tickets WHERE id = " + id(waiting.Ticket.ID));

  // The same update when it is due: nothing to write, yet the kitchen step runs.
  clock += std::chrono::minutes(30);
  // Same status and event time, so the update itself is dropped. The clock now reads 12:30,
  // exactly the scheduled time, which already counts as due.
  const store::IFoodUpsert due = upsert(scheduled);
  // Must hold before the next lines look inside the optional.
  ASSERT_TRUE(due.Kitchen);
  EXPECT_EQ(due.Ticket.OrderID, due.Kitchen->ID);
  EXPECT_EQ(due.Ticket.KitchenStatus, "pending");
  // The link to the order is stored in its column only, so the document stays the same byte for
  // byte.
  EXPECT_EQ(text("SELECT data_json FROM ifood_tickets WHERE id = " + id(waiting.Ticket.ID)), doc);
  EXPECT_EQ(scalar("SELECT order_id FROM ifood_tickets WHERE id = " + id(waiting.Ticket.ID)), due.Kitchen->ID);

  EXPECT_FALSE(upsert(ticket("CANCELLED", 3)).Kitchen) << "finished without ever reaching the kitchen";
  // Only the scheduled ticket reached the kitchen; the placed and the cancelled one left no order
  // behind.
  EXPECT_EQ(count("orders"), 1);
}

// Follows one delivery from open to finished and looks for its address and localizer in the
// returned ticket, the document and the raw database files.
TEST_F(IFoodStoreTest, AFinishedTicketKeepsNoAddressOrCodes) {
  const std::string address = "Rua Quarenta e Dois, 4242 - Vila Secreta";
  Ticket t = ticket("CONFIRMED");
  t.Fleet = "MERCHANT";
  t.Address = address;
  t.Localizer = "98765432";
  t.PickupCode = "7Q1";  // 3 bytes: left alone
  // Repeats all three values in free text, so clearing the separate members alone would not be
  // enough.
  t.Note = "Entregar em " + address + ", localizador 98765432, código 7Q1";
  t.Items[0].Note = "porteiro: " + address;
  const store::IFoodUpsert open = upsert(t);
  EXPECT_EQ(open.Ticket.Address, address) << "kept while the ticket is open";
  EXPECT_EQ(open.Kitchen->Note, "Entregar em [removido da comanda], localizador [removido da comanda], código 7Q1")
      << "the kitchen never sees them";
  EXPECT_EQ(open.Kitchen->Items[0].Note, "porteiro: [removido da comanda]");

  Ticket done = ticket("CONCLUDED", 1, "2025-03-09T12:40:00Z");
  done.Fleet = "MERCHANT";
  // Without lines the closing update keeps the stored ticket's content, address included, so the
  // redaction has to work on the stored values and not on the sender's.
  done.Items.clear();
  const store::IFoodUpsert r = upsert(done);
  const std::string doc = text("SELECT data_json FROM ifood_tickets");
  // The keys themselves must be gone, not just hold empty text.
  for (const char* key : {"\"address\"", "\"localizer\"", "\"pickupCode\""}) {
    EXPECT_EQ(doc.find(key), std::string::npos) << key << " in " << doc;
  }
  // The address and localizer are replaced inside the sentence, while the three-byte code stays
  // readable.
  EXPECT_EQ(r.Ticket.Note, "Entregar em [removido da comanda], localizador [removido da comanda], código 7Q1");
  EXPECT_EQ(r.Ticket.Items[0].Note, "porteiro: [removido da comanda]");
  EXPECT_TRUE(r.Ticket.Address.empty() && r.Ticket.Localizer.empty() && r.Ticket.PickupCode.empty());

  // Not in a freed page either, once the log is checkpointed.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  for (const char* file : {"corvanel.db", "corvanel.db-wal"}) {
    // Read as raw bytes, because a query shows only live rows and not what remains elsewhere in
    // the file.
    std::ifstream in(dir / file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("Quarenta e Dois"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("98765432"), std::string::npos) << file;
  }
}

// Places open tickets before, among and after 150 finished ones, so that neither age nor position
// decides whether an open ticket is listed.
TEST_F(IFoodStoreTest, ListsEveryOpenTicketAndTheHundredNewestFinished) {
  std::vector<std::int64_t> open, finished;
  int n = 0;
  open.push_back(upsert(ticket("PLACED", ++n)).Ticket.ID);
  for (int i = 0; i < 150; ++i) {
    // Alternates both finished statuses, so the limit of 100 must apply to them together and not
    // to each.
    Ticket t = ticket(i % 2 ? "CONCLUDED" : "CANCELLED", ++n);
    finished.push_back(upsert(t).Ticket.ID);
    // Falls among the newest hundred finished tickets, which are those of i = 50 to 149, and must
    // not use up one of their places.
    if (i == 70) open.push_back(upsert(ticket("PLACED", ++n)).Ticket.ID);
  }
  open.push_back(upsert(ticket("PLACED", ++n)).Ticket.ID);

  std::vector<std::int64_t> want(open);
  // Ids rise with each insert, so the last hundred pushed are the newest. With the three open
  // tickets the list has 103 entries.
  want.insert(want.end(), finished.end() - 100, finished.end());
  // Sorting through reverse iterators gives descending order, the order the list promises.
  std::sort(want.rbegin(), want.rend());
  std::vector<std::int64_t> got;
  for (const Ticket& t : store.ifoodTickets.IFoodTickets(est)) got.push_back(t.ID);
  EXPECT_EQ(got, want);
  // Another establishment sees none of these tickets and gets an empty list, not an error.
  EXPECT_TRUE(store.ifoodTickets.IFoodTickets(est + 100).empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
