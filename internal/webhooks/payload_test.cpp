// Message bodies: each event kind against its exact expected text, and the
// rules that decide what a receiver may learn (cancel reasons, first names).

#include <gtest/gtest.h>

#include <chrono>

#include "webhooks/events.h"
#include "webhooks/payload.h"

namespace corvanel::webhooks {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-05 17:04:09 UTC plus `extra`.
Time At(nanoseconds extra = 0ns) {
  // The sum carries nanoseconds, and the cast brings it to the unit Time counts in. sys_days
  // starts the day at 00:00 UTC, so the result does not depend on the machine's time zone:
  // At(2min) is 17:06:09Z everywhere.
  return time_point_cast<Time::duration>(sys_days{2026y / 3 / 5} + 17h + 4min + 9s + extra);
}

// Marshal takes the message id from its caller and writes it as the envelope's "id", which is why
// the expected texts below can hold it literally.
const char* kMessageID = "msg_abcdefghijklmnopqrstuvwxyz";

// Returns a new value on each call, so a test may change its copy without affecting another.
// Several fields hold awkward values on purpose, each tied to one rule of the expected text in
// OrderEnvelope.
source::OrderView SampleOrder() {
  source::OrderView o;
  o.ID = 42;
  o.EstablishmentID = 7;
  o.ChangeSeq = 1031;
  o.Status = "cancelled";
  o.CloseReason = "Cliente desistiu";  // a staff text: never sent
  // With no channel stored and a table set, the body is expected to say "channel":"table".
  o.Channel = "";
  o.Source = "staff";
  // Zero stands for no daily number and comes out as null, not 0.
  o.DailyNumber = 0;
  o.TableID = 3;
  o.TableLabel = "Mesa <3>";
  o.SectorID = 2;
  o.SectorName = "Varanda";
  o.Priority = true;
  // 2 × 2500 for the pizza plus 1 × 600 for the water. The option's 300 is not added: the pizza's
  // line total is expected as 5000, quantity times unit price.
  o.TotalCents = 5600;
  o.CreatedBy = 9;
  // The leading spaces check that the first name is found after trimming; only "Ana" may appear in
  // the body.
  o.CreatedByName = "  Ana Maria";
  // A fraction loses its trailing zeros: 330 ms is written .33Z, and a whole second such as
  // UpdatedAt has no fraction at all.
  o.CreatedAt = At(330ms);
  o.UpdatedAt = At(1s);
  o.ClosedAt = At(2min);
  source::OrderItemView pizza;
  pizza.ID = 100;
  pizza.MenuItemID = 55;
  pizza.Name = "Pizza & Cia";
  pizza.Quantity = 2;
  pizza.UnitPriceCents = 2500;
  pizza.Status = "cancelled";
  pizza.StationID = 4;
  pizza.StationName = "Forno";
  // The second option has an empty Kind, so its "kind" key is left out, while the first keeps
  // "kind":"extra". A delta of 0 is still written.
  pizza.Options = {{.GroupName = "Borda", .Name = "Catupiry", .PriceDeltaCents = 300, .Kind = "extra"},
                   {.GroupName = "Tamanho", .Name = "Grande", .PriceDeltaCents = 0, .Kind = ""}};
  // Uses all nine fractional digits, so a loss of precision anywhere between the view and the text
  // would show.
  pizza.StartedAt = At(123456789ns);
  // Leaves the menu item, station, options and times unset, to fix how absence is written: null
  // for ids and times, "" for the station name and [] for options.
  source::OrderItemView water;
  water.ID = 101;
  water.Name = "Água";
  water.Quantity = 1;
  water.UnitPriceCents = 600;
  water.Status = "pending";
  o.Items = {pizza, water};
  return o;
}

TEST(PayloadTest, OrderEnvelope) {
  // The bill id 12 is not part of the order view; it is handed to NewOrder beside it and becomes
  // "billId".
  const std::string body =
      Marshal(kMessageID, EventOrderCancelled, 7, At(), OrderData{NewOrder(SampleOrder(), 12)});
  // The whole text is compared, so key order, absent keys and explicit nulls all count. Renaming
  // or moving a key in the body fails here. Non-ASCII letters, as in "Água", stay plain UTF-8 and
  // are not escaped.
  EXPECT_EQ(body,
            R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","type":"order.cancelled","version":1,)"
            R"("timestamp":"2026-03-05T17:04:09Z","establishmentId":7,"data":{"order":{"id":42,"version":1031,)"
            R"("status":"cancelled","cancelReason":"staff","channel":"table","source":"staff","dailyNumber":null,)"
            R"("table":{"id":3,"label":"Mesa \u003c3\u003e"},"sector":{"id":2,"name":"Varanda"},"billId":12,)"
            R"("priority":true,"totalCents":5600,"createdBy":{"id":9,"firstName":"Ana"},"confirmedBy":null,)"
            R"("createdAt":"2026-03-05T17:04:09.33Z","confirmedAt":null,"updatedAt":"2026-03-05T17:04:10Z",)"
            R"("closedAt":"2026-03-05T17:06:09Z","items":[)"
            R"({"id":100,"menuItemId":55,"name":"Pizza \u0026 Cia","quantity":2,"unitPriceCents":2500,)"
            R"("totalCents":5000,"status":"cancelled","stationId":4,"stationName":"Forno","options":[)"
            R"({"group":"Borda","name":"Catupiry","kind":"extra","priceDeltaCents":300},)"
            R"({"group":"Tamanho","name":"Grande","priceDeltaCents":0}],)"
            R"("startedAt":"2026-03-05T17:04:09.123456789Z","readyAt":null},)"
            R"({"id":101,"menuItemId":null,"name":"Água","quantity":1,"unitPriceCents":600,"totalCents":600,)"
            R"("status":"pending","stationId":null,"stationName":"","options":[],"startedAt":null,"readyAt":null}]}}})");
}

// Covers the choices OrderEnvelope cannot show with one sample: the reason codes, and the fields
// whose form depends on the order's state.
TEST(PayloadTest, OrderFieldRules) {
  // Cancel reasons: only fixed codes leave the system.
  for (auto [stored, want] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "staff"},
                              {"expired", "expired"},
                              {"rejected", "rejected"},
                              {"cancelled", "client"},
                              {"table_disabled", "table_disabled"},
                              {"released", "staff"}}) {
    // The sample is already cancelled, which is the state in which a reason is given; only the
    // stored reason changes from one pass to the next.
    auto o = SampleOrder();
    o.CloseReason = stored;
    // "cancelled" is translated to "client", while a missing reason and "released" both come out
    // as "staff". Together with the free text of the sample, this shows "staff" as the answer for
    // what is not a listed code.
    EXPECT_EQ(NewOrder(o, std::nullopt).CancelReason, want) << stored.value_or("(none)");
  }

  // Not cancelled: no cancelReason key even with a stored reason; a daily
  // number and a channel are kept; no items gives [].
  auto o = SampleOrder();
  // A status other than "cancelled" must suppress the reason, even though "expired" on the next
  // line is a code that would otherwise be sent.
  o.Status = "ready";
  o.CloseReason = "expired";
  o.Channel = "pickup";
  o.DailyNumber = 17;
  o.Items.clear();
  // Resetting the ids is enough to turn the whole object into null: the sector's and creator's
  // names are still set in the view, and neither may appear.
  o.SectorID.reset();
  o.CreatedBy.reset();
  const std::string body = Marshal(kMessageID, EventOrderReady, 7, At(), OrderData{NewOrder(o, std::nullopt)});
  // npos means the key is absent, which is different from being present with null or "".
  EXPECT_EQ(body.find("cancelReason"), std::string::npos);
  // One fragment with neighbouring keys checks their values and their order together.
  EXPECT_NE(body.find(R"("status":"ready","channel":"pickup","source":"staff","dailyNumber":17,)"), std::string::npos);
  EXPECT_NE(body.find(R"("sector":null,"billId":null,)"), std::string::npos);
  EXPECT_NE(body.find(R"("createdBy":null,)"), std::string::npos);
  // The three braces close the order, the data and the envelope, so this also proves that "items"
  // is the last key.
  EXPECT_NE(body.find(R"("items":[]}}})"), std::string::npos);
}

// Runs one call with nearly everything set and one with the bare minimum, so each optional part is
// seen both present and absent.
TEST(PayloadTest, CallEnvelope) {
  source::CallView c;
  c.ID = 5;
  c.ChangeSeq = 8;
  c.Type = "waiter";
  c.Kind = "custom";
  c.ButtonID = 11;
  c.ButtonLabel = "Guardanapo";
  c.Status = "done";
  // A call passes its stored reason on unchanged. The same "released" on a cancelled order would
  // be reported as "staff".
  c.CloseReason = "released";
  c.TableID = 3;
  c.TableLabel = "10";
  c.SectorID = 2;
  c.SectorName = "Salão";
  c.CreatedAt = At();
  c.AcknowledgedAt = At(30s);
  c.AcknowledgedBy = 4;
  // A comma ends the first name just as a space does, so "Souza,Bruno" gives "Souza".
  c.AcknowledgedByName = "Souza,Bruno";
  // "completedAt" is null although the status is "done": it follows the view's own time, which is
  // not set here, and is not derived from the status.
  EXPECT_EQ(Marshal(kMessageID, EventCallUpdated, 7, At(), CallData{NewCall(c)}),
            R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","type":"call.updated","version":1,)"
            R"("timestamp":"2026-03-05T17:04:09Z","establishmentId":7,"data":{"call":{"id":5,"version":8,)"
            R"("type":"waiter","kind":"custom","button":{"id":11,"label":"Guardanapo"},"status":"done",)"
            R"("closeReason":"released","table":{"id":3,"label":"10"},"sector":{"id":2,"name":"Salão"},)"
            R"("createdAt":"2026-03-05T17:04:09Z","acknowledgedAt":"2026-03-05T17:04:39Z",)"
            R"("acknowledgedBy":{"id":4,"firstName":"Souza"},"completedAt":null}}})");

  // No button, reason, sector or acknowledgement.
  source::CallView bare;
  // Absence takes two forms here: "closeReason" loses its key, while button, sector and the
  // acknowledgement keep theirs with null. The unset ChangeSeq and Kind appear as 0 and "".
  bare.ID = 6;
  bare.Type = "bill";
  bare.Status = "pending";
  bare.TableID = 1;
  bare.TableLabel = "1";
  bare.CreatedAt = At();
  EXPECT_EQ(Marshal(kMessageID, EventCallCreated, 7, At(), CallData{NewCall(bare)}),
            R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","type":"call.created","version":1,)"
            R"("timestamp":"2026-03-05T17:04:09Z","establishmentId":7,"data":{"call":{"id":6,"version":0,)"
            R"("type":"bill","kind":"","button":null,"status":"pending","table":{"id":1,"label":"1"},)"
            R"("sector":null,"createdAt":"2026-03-05T17:04:09Z","acknowledgedAt":null,"acknowledgedBy":null,)"
            R"("completedAt":null}}})");
}

// Like SampleOrder, a new value on each call. It describes an open bill with one item and one
// payment that was later voided.
source::BillView SampleBill() {
  source::BillView b;
  b.ID = 12;
  b.ChangeSeq = 40;
  b.Status = "open";
  b.TableID = 3;
  b.TableLabel = "10";
  // The sector has an id but no name, and the expected object is {"id":2}: an empty name drops its
  // key.
  b.SectorID = 2;
  b.People = 4;
  b.OpenedAt = At();
  b.ServiceEnabled = true;
  b.ServiceBP = 1000;
  b.CouvertEnabled = false;
  // The unit price is sent even while the couvert is disabled; only the CouvertCents total is 0.
  b.CouvertUnitCents = 1500;
  // The figures agree with each other: 5000 − 500 = 4500, service at 1000 basis points (10 %) is
  // 450, total 4950, less 2000 paid leaves 2950. The tip of 200 stays outside total and balance.
  b.Totals = {.SubtotalCents = 5000, .DiscountCents = 500, .ServiceCents = 450, .CouvertCents = 0,
              .TotalCents = 4950, .PaidCents = 2000, .TipCents = 200, .BalanceCents = 2950};
  b.RequestedMethod = "pix";
  b.RequestedSplit = 2;
  b.Items = {{.OrderID = 42, .OrderItemID = 100, .Name = "Pizza", .Quantity = 2, .UnitPriceCents = 2500,
              .TotalCents = 5000, .Status = "delivered", .Options = {{.GroupName = "Borda", .Name = "Catupiry", .PriceDeltaCents = 300, .Kind = ""}}}};
  // A set VoidedAt is what makes the payment "voided":true; the view has no separate flag here.
  b.Payments = {{.ID = 70, .Method = "cash", .AmountCents = 2000, .TipCents = 200, .ChangeCents = 50,
                 .ReceivedAt = At(1min), .ReceivedBy = 9, .ReceivedByName = "Carla Dias",
                 .VoidedAt = At(2min)}};
  return b;
}

// Checks the message about a single payment, which carries the complete bill and, beside it, the
// payment the event is about.
TEST(PayloadTest, BillEnvelopeWithPayment) {
  const auto b = SampleBill();
  const Bill bill = NewBill(b);
  EXPECT_FALSE(bill.ItemsOmitted);
  // The same payment is therefore expected twice with identical text, once in the bill's
  // "payments" array and once under "payment".
  EXPECT_EQ(Marshal(kMessageID, EventBillPaymentVoided, 7, At(), BillData{bill, NewPayment(b.Payments[0])}),
            R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","type":"bill.payment_voided","version":1,)"
            R"("timestamp":"2026-03-05T17:04:09Z","establishmentId":7,"data":{"bill":{"id":12,"version":40,)"
            R"("status":"open","table":{"id":3,"label":"10"},"sector":{"id":2},"people":4,)"
            R"("openedAt":"2026-03-05T17:04:09Z","closedAt":null,"serviceEnabled":true,"servicePercentBp":1000,)"
            R"("couvertEnabled":false,"couvertUnitCents":1500,"subtotalCents":5000,"discountCents":500,)"
            R"("serviceCents":450,"couvertCents":0,"totalCents":4950,"paidCents":2000,"tipCents":200,)"
            R"("balanceCents":2950,"requestedMethod":"pix","requestedSplit":2,"items":[{"orderId":42,)"
            R"("orderItemId":100,"name":"Pizza","quantity":2,"unitPriceCents":2500,"totalCents":5000,)"
            R"("status":"delivered","options":[{"group":"Borda","name":"Catupiry","priceDeltaCents":300}]}],)"
            R"("payments":[{"id":70,"method":"cash","amountCents":2000,"tipCents":200,"changeCents":50,)"
            R"("receivedAt":"2026-03-05T17:05:09Z","receivedBy":{"id":9,"firstName":"Carla"},"voided":true,)"
            R"("voidedAt":"2026-03-05T17:06:09Z"}]},)"
            R"("payment":{"id":70,"method":"cash","amountCents":2000,"tipCents":200,"changeCents":50,)"
            R"("receivedAt":"2026-03-05T17:05:09Z","receivedBy":{"id":9,"firstName":"Carla"},"voided":true,)"
            R"("voidedAt":"2026-03-05T17:06:09Z"}}})");
}

// Follows one bill through three bodies: closed and empty, shortened, and with a payment that
// still stands.
TEST(PayloadTest, BillWithoutPaymentOrItems) {
  auto b = SampleBill();
  b.Items.clear();
  b.Payments.clear();
  b.SectorID.reset();
  b.Status = "closed";
  b.ClosedAt = At(1h);
  Bill bill = NewBill(b);
  // std::nullopt must remove the "payment" key altogether, not write null; the fragment ending in
  // [] and three braces below depends on that.
  std::string body = Marshal(kMessageID, EventBillClosed, 7, At(), BillData{bill, std::nullopt});
  EXPECT_NE(body.find(R"("sector":null,)"), std::string::npos);
  EXPECT_NE(body.find(R"("closedAt":"2026-03-05T18:04:09Z",)"), std::string::npos);
  EXPECT_NE(body.find(R"("items":[],"payments":[]}}})"), std::string::npos) << "no payment key, no itemsOmitted";

  // The shortened form sent when the full bill is too large.
  bill.ItemsOmitted = true;
  // The flag is set on the finished Bill, since NewBill leaves it false. It lets a receiver tell
  // items left out from a bill that has none; both show "items":[].
  body = Marshal(kMessageID, EventBillClosed, 7, At(), BillData{bill, std::nullopt});
  EXPECT_NE(body.find(R"("items":[],"itemsOmitted":true,"payments":[]}}})"), std::string::npos);

  // A payment never voided.
  b.Payments = SampleBill().Payments;
  // Clearing VoidedAt alone must give both "voided":false and "voidedAt":null.
  b.Payments[0].VoidedAt.reset();
  b.Payments[0].ReceivedBy.reset();
  const Payment p = NewPayment(b.Payments[0]);
  EXPECT_FALSE(p.Voided);
  // NewBill is called again because the earlier Bill was built before the payments came back and
  // still has ItemsOmitted set.
  body = Marshal(kMessageID, EventBillPayment, 7, At(), BillData{NewBill(b), p});
  // The two closing braces pick out the separate "payment" object: inside the array, the payment's
  // brace is followed by ] instead.
  EXPECT_NE(body.find(R"("receivedBy":null,"voided":false,"voidedAt":null}})"), std::string::npos);
}

// Uses one entry already called and one still waiting, whose optional fields are filled in
// opposite ways.
TEST(PayloadTest, WaitlistEnvelope) {
  source::WaitlistEntry called{.Number = 12, .Status = "called", .PartySize = 2, .SectorID = 2,
                               .SectorName = "Varanda", .CreatedAt = At(), .CalledAt = At(5min),
                               .CallCount = 1, .TableID = 3, .TableLabel = "10"};
  source::WaitlistEntry waiting{.Number = 13, .Status = "waiting", .PartySize = 4, .CreatedAt = At(1min)};
  // The second argument of NewWaitlistEntry is the place in the queue. The called entry gets 0 and
  // has no "position" key; the waiting one gets 1 and shows "position":1.
  Waitlist q{.Version = 88, .Enabled = true, .Accepting = false, .Reason = "full", .Waiting = 1, .Called = 1,
             .Estimate = Range{10, 20},
             .Entries = {NewWaitlistEntry(called, 0), NewWaitlistEntry(waiting, 1)}};
  EXPECT_EQ(Marshal(kMessageID, EventWaitlistUpdated, 7, At(), WaitlistData{q}),
            R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","type":"waitlist.updated","version":1,)"
            R"("timestamp":"2026-03-05T17:04:09Z","establishmentId":7,"data":{"waitlist":{"version":88,)"
            R"("enabled":true,"accepting":false,"reason":"full","waiting":1,"called":1,)"
            R"("estimate":{"minMinutes":10,"maxMinutes":20},"entries":[)"
            R"({"number":12,"status":"called","partySize":2,"sector":{"id":2,"name":"Varanda"},)"
            R"("createdAt":"2026-03-05T17:04:09Z","calledAt":"2026-03-05T17:09:09Z","callCount":1,)"
            R"("table":{"id":3,"label":"10"}},)"
            R"({"number":13,"status":"waiting","partySize":4,"position":1,"sector":null,)"
            R"("createdAt":"2026-03-05T17:05:09Z","calledAt":null,"callCount":0,"table":null}]}}})");

  // A queue with nothing in it drops the empty "reason" key but keeps "estimate" as null and
  // "entries" as [].
  Waitlist empty{.Version = 1, .Enabled = true, .Accepting = true};
  EXPECT_EQ(Marshal(kMessageID, EventWaitlistUpdated, 7, At(), WaitlistData{empty}),
            R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","type":"waitlist.updated","version":1,)"
            R"("timestamp":"2026-03-05T17:04:09Z","establishmentId":7,"data":{"waitlist":{"version":1,)"
            R"("enabled":true,"accepting":true,"waiting":0,"called":0,"estimate":null,"entries":[]}}})");
}

TEST(PayloadTest, PingEnvelopeAndTextEncoding) {
  // The envelope's time is converted to UTC whatever its source; strings are
  // HTML-safe, with invalid UTF-8 replaced.
  EXPECT_EQ(Marshal(kMessageID, EventPing, 7, At(250ms), PingData{"Teste <ok> & \xff\xe2\x80\xa8", 3}),
            R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","type":"ping","version":1,)"
            R"("timestamp":"2026-03-05T17:04:09.25Z","establishmentId":7,)"
            R"("data":{"message":"Teste \u003cok\u003e \u0026 \ufffd\u2028","endpointId":3}})");
}

TEST(PayloadTest, FirstName) {
  // A name ends at white space, a comma or a semicolon, leading ones are skipped, and the result
  // is cut at 40. The literal around "Dora" is split because a hex escape takes every hex digit
  // that follows, and D is one.
  for (auto [name, want] : {std::pair<std::string, std::string>{"  Ana Maria", "Ana"},
                            {"Souza,Bruno", "Souza"},
                            {"Lima;Caio", "Lima"},
                            {"\xc2\xa0" "Dora" "\xe3\x80\x80" "Reis", "Dora"},  // no-break and ideographic spaces
                            {std::string(50, 'x'), std::string(40, 'x')},
                            {"Ângela", "Ângela"},
                            {" , ;", ""},
                            {"", ""}}) {
    EXPECT_EQ(FirstName(name), want) << name;
  }
  // 40 code points, not bytes.
  std::string accented;
  // Each é takes two bytes in UTF-8, so the input is 45 letters in 90 bytes.
  for (int i = 0; i < 45; ++i) accented += "é";
  // 40 letters of two bytes make 80. A limit counted in bytes would leave 40 bytes, or 20 letters.
  EXPECT_EQ(FirstName(accented).size(), 80u);
}

// Fixes the size and order of the event list, so adding or moving an event means updating these
// positions.
TEST(PayloadTest, CatalogueOrder) {
  const auto events = Events();
  // ASSERT ends the test on a wrong size, since events[10] below would read past the end of a
  // shorter list.
  ASSERT_EQ(events.size(), 15u);
  EXPECT_EQ(events.front().Name, "order.created");
  EXPECT_EQ(events.back().Name, "waitlist.updated");
  EXPECT_EQ(events[10].Label, "Pagamento estornado");
  // A ping can be marshalled but is not in the catalogue; an unknown name gives a null pointer.
  EXPECT_EQ(FindEvent("ping"), nullptr);
  ASSERT_NE(FindEvent("bill.expired"), nullptr);
  EXPECT_EQ(FindEvent("bill.expired")->Group, "Conta");
}

}  // namespace
}  // namespace corvanel::webhooks
