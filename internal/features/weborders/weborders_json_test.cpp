/*
 * Checks the staff and tracking forms of a web order, and the Pix code of its balance, against
 * exact expected text. Three builder functions make the sample orders and WithPix makes the
 * settings; the tests then change fields on those copies and hand both to the functions under
 * test. Comparing dumped text fixes key order and the difference between a null, an empty and an
 * absent member. Nothing is shared or changed between tests, so they can run in any order.
 * Changing a price, time or payment in a builder moves the amounts, instants and txids expected
 * further down.
 */
#include "features/weborders/weborders_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bills/bills.h"
#include "pix/pix.h"
#include "store/instant.h"

namespace corvanel::web::weborders {
namespace {

using ojson = nlohmann::ordered_json;

// Takes "HH:MM" and completes it to a UTC instant on one fixed day, so expected times can be
// worked out by adding minutes: At("18:05") is 2025-03-10T18:05:00Z.
store::Time At(std::string_view hhmm) {
  return store::ParseInstant("2025-03-10T" + std::string(hhmm) + ":00Z").value();
}

// A key of 36 characters in UUID form, which names no person, so the tracking form may show it. It
// is also short enough to leave the description its full 25 bytes.
constexpr std::string_view kRandomKey = "123e4567-e89b-12d3-a456-426614174000";

// A received pickup order as the checkout stored it: no kitchen order yet.
store::WebOrder ReceivedPickup() {
  // Order stays unset here, so the forms have to take their lines from the cart in Lines. The
  // amounts agree with it: 2 × 800 + 1200 = 2800.
  store::WebOrder w;
  w.ID = 43;
  w.EstablishmentID = 1;
  w.Mode = "pickup";
  w.Status = "received";
  w.Lines = {{.ItemID = 10, .Quantity = 2, .Note = "bem quente", .Name = "Coxinha", .UnitPriceCents = 800},
             {.ItemID = 11,
              .Quantity = 1,
              .Name = "Pastel de queijo",
              .UnitPriceCents = 1200,
              .Options = {{"Molho", "Vinagrete", 0, "addon"}}}};
  w.Note = "Retiro às 19h";
  w.SubtotalCents = 2800;
  w.TotalCents = 2800;
  w.PaymentMethod = "pix";
  w.PrepMinutes = 20;
  w.Name = "Bruno Lima";
  w.Phone = "1134567890";
  // CreatedAt is the start of the accept deadline: with the 15 minutes of WithPix, acceptBy comes
  // out as 18:15.
  w.CheckoutAt = w.CreatedAt = w.UpdatedAt = At("18:00");
  return w;
}

// ReceivedPickup accepted into kitchen order 901, daily number 12.
store::WebOrder AcceptedPickup() {
  store::WebOrder w = ReceivedPickup();
  w.Status = "accepted";
  // The ready estimate counts from acceptance: 18:05 plus the 20 PrepMinutes gives the 18:25
  // expected for readyAt.
  w.AcceptedAt = w.UpdatedAt = At("18:05");
  w.OrderID = 901;
  store::OrderView o;
  o.ID = 901;
  o.Status = "pending";
  o.Channel = "pickup";
  o.DailyNumber = 12;
  store::OrderItemView coxinha, pastel;
  coxinha.Name = "Coxinha", coxinha.Quantity = 2, coxinha.UnitPriceCents = 800, coxinha.Status = "pending";
  coxinha.Note = "bem quente";
  // The kitchen pastel carries no options while the cart line has the "Molho" one. The empty
  // options list expected after acceptance therefore shows that the lines come from the kitchen
  // order and no longer from the cart.
  pastel.Name = "Pastel de queijo", pastel.Quantity = 1, pastel.UnitPriceCents = 1200, pastel.Status = "pending";
  o.Items = {coxinha, pastel};
  w.Order = o;
  return w;
}

// Delivery 42, daily number 7, out with a courier: its kitchen order has a
// cancelled drink, and its bill a voided Pix payment and a live cash one.
store::WebOrder DispatchedDelivery() {
  store::WebOrder w;
  w.ID = 42;
  w.EstablishmentID = 1;
  w.Mode = "delivery";
  w.Status = "accepted";
  w.OrderID = 900;
  w.BillID = 55;
  // The cart holds just the pizza while the kitchen order below has three items, so output built
  // from the wrong source would be noticed.
  w.Lines = {{.ItemID = 1, .Quantity = 1, .Name = "Pizza calabresa", .UnitPriceCents = 5200}};
  w.Note = "Tocar o interfone";
  // The stored amounts still count the cancelled drink: 5200 + 2 × 650 + 1500 = 8000, and 8800
  // with the delivery fee. The forms are expected to give 6700 and 7500 instead, which proves that
  // they work the amounts out from the kitchen order's live items.
  w.SubtotalCents = 8000;
  w.DeliveryFeeCents = 800;
  w.TotalCents = 8800;
  w.PaymentMethod = "cash";
  w.ChangeForCents = 5000;
  w.PrepMinutes = 25;
  w.DeliveryMinutes = 40;
  w.District = "Boa Viagem";
  w.Name = "Ana Souza";
  w.Phone = "81987654321";
  w.Street = "Rua das Flores";
  w.HouseNumber = "120";
  w.Complement = "ap 31";
  w.Reference = "perto da padaria";
  w.CheckoutAt = w.CreatedAt = At("18:00");
  w.UpdatedAt = At("18:40");
  // The two estimates have different starting points: readyAt is acceptance plus PrepMinutes
  // (18:05 + 25 = 18:30), arriveAt is dispatch plus DeliveryMinutes (18:40 + 40 = 19:20).
  w.AcceptedAt = At("18:05");
  w.AcceptedBy = 5;
  w.AcceptedByName = "Gerente Rui";
  w.DispatchedAt = At("18:40");
  w.DispatchedBy = 5;
  w.CourierID = 77;
  w.CourierName = "Motoboy Léo";

  store::OrderView o;
  o.ID = 900;
  o.Status = "preparing";
  o.Channel = "delivery";
  o.DailyNumber = 7;
  store::OrderItemView pizza, drink, brownie;
  pizza.Name = "Pizza calabresa", pizza.Quantity = 1, pizza.UnitPriceCents = 5200, pizza.Status = "preparing";
  pizza.Note = "sem cebola";
  // The option's 800 is for display: the line total expected for one pizza stays 5200, so the unit
  // price is used as it stands and the delta is not added on top.
  pizza.Options = {{"Borda", "Catupiry", 800, "addon"}};
  drink.Name = "Guaraná 2 L", drink.Quantity = 2, drink.UnitPriceCents = 650, drink.Status = "cancelled";
  brownie.Name = "Brownie", brownie.Quantity = 1, brownie.UnitPriceCents = 1500, brownie.Status = "ready";
  o.Items = {pizza, drink, brownie};
  w.Order = o;

  // The presence of VoidedAt is what takes the first payment out of the sums, leaving 3000 paid
  // and 500 in tips. The cash figures agree with each other: 5000 tendered − 3000 − 500 tip = 1500
  // change.
  w.Payments = {{.ID = 301,
                 .BillID = 55,
                 .Method = "pix",
                 .AmountCents = 2000,
                 .TxID = "W42N1",
                 .ReceivedAt = At("18:10"),
                 .ReceivedByName = "Caixa Bia",
                 .VoidedAt = At("18:12"),
                 .VoidReason = "valor errado"},
                {.ID = 302,
                 .BillID = 55,
                 .Method = "cash",
                 .AmountCents = 3000,
                 .TipCents = 500,
                 .TenderedCents = 5000,
                 .ChangeCents = 1500,
                 .ReceivedAt = At("18:15"),
                 .ReceivedByName = "Caixa Bia"}};
  return w;
}

// Settings under which a Pix code may be shown, provided the key allows it; tests switch off one
// condition at a time from here. The key is stored as typed, and the accent in the merchant name
// makes the conversion to Pix text visible ("BAR DO ZE").
store::Settings WithPix(std::string_view key) {
  store::Settings s;
  s.WebOrdersAcceptMinutes = 15;
  s.PixEnabled = true;
  s.PixPublic = true;
  s.PixKey = key;
  s.PixMerchantName = "Bar do Zé";
  s.PixMerchantCity = "Recife";
  return s;
}

TEST(WebStaffJSON, ReceivedPickupThenAccepted) {
  const store::Settings settings = WithPix(kRandomKey);
  const store::WebOrder received = ReceivedPickup();
  // The whole text is compared because the page reads these keys: members without a value, such as
  // acceptedAt or orderId, must be present as null, while the pastel's empty note and the lines'
  // missing status must leave no key at all.
  EXPECT_EQ(
      webStaffJSON(received, settings).dump(),
      R"({"id":43,"number":0,"label":"Retirada","mode":"pickup","state":"received",)"
      R"("createdAt":"2025-03-10T18:00:00Z","updatedAt":"2025-03-10T18:00:00Z","acceptBy":"2025-03-10T18:15:00Z",)"
      R"("acceptedAt":null,"acceptedByName":"","dispatchedAt":null,"courierId":null,"closedAt":null,)"
      R"("closeNote":"","readyAt":null,"arriveAt":null,"name":"Bruno Lima","phone":"1134567890",)"
      R"("phoneDisplay":"(11) 3456-7890","address":null,"district":"",)"
      R"("items":[{"name":"Coxinha","quantity":2,"unitPriceCents":800,"totalCents":1600,"options":[],)"
      R"("note":"bem quente"},{"name":"Pastel de queijo","quantity":1,"unitPriceCents":1200,"totalCents":1200,)"
      R"("options":[{"groupName":"Molho","name":"Vinagrete","priceDeltaCents":0,"kind":"addon"}]}],)"
      R"("note":"Retiro às 19h","subtotalCents":2800,"deliveryFeeCents":0,"totalCents":2800,"paidCents":0,)"
      R"("tipCents":0,"balanceCents":2800,"paymentMethod":"pix","changeForCents":null,"payments":[],)"
      R"("erased":false,"orderId":null,"printUrl":"/painel/pedidos-web/43/imprimir"})");

  // Accepted: no deadline any more; the kitchen order gives number, lines
  // with their status and the ready estimate.
  const ojson accepted = webStaffJSON(AcceptedPickup(), settings);
  // Reading a const document with [] requires the key to exist, so this line relies on acceptBy
  // being written as null. A member that may be left out has to be tested with contains() instead.
  EXPECT_EQ(accepted["acceptBy"], nullptr);
  EXPECT_EQ(accepted["state"], "accepted");
  EXPECT_EQ(accepted["label"], "Retirada #12");
  EXPECT_EQ(accepted["readyAt"], "2025-03-10T18:25:00Z");
  EXPECT_EQ(accepted["arriveAt"], nullptr);
  EXPECT_EQ(accepted["orderId"], 901);
  EXPECT_EQ(accepted["items"].dump(),
            R"([{"name":"Coxinha","quantity":2,"unitPriceCents":800,"totalCents":1600,"options":[],)"
            R"("note":"bem quente","status":"pending"},{"name":"Pastel de queijo","quantity":1,)"
            R"("unitPriceCents":1200,"totalCents":1200,"options":[],"status":"pending"}])");
}

TEST(WebStaffJSON, DispatchedDeliveryThenCancelled) {
  const store::Settings settings = WithPix(kRandomKey);
  store::WebOrder w = DispatchedDelivery();
  // The cancelled drink is neither listed nor counted; the voided payment is
  // listed but not counted.
  EXPECT_EQ(webStaffJSON(w, settings).dump(),
            R"({"id":42,"number":7,"label":"Entrega #7","mode":"delivery","state":"dispatched",)"
            R"("createdAt":"2025-03-10T18:00:00Z","updatedAt":"2025-03-10T18:40:00Z","acceptBy":null,)"
            R"("acceptedAt":"2025-03-10T18:05:00Z","acceptedByName":"Gerente Rui",)"
            R"("dispatchedAt":"2025-03-10T18:40:00Z","courierId":77,"courierName":"Motoboy Léo","closedAt":null,)"
            R"("closeNote":"","readyAt":"2025-03-10T18:30:00Z","arriveAt":"2025-03-10T19:20:00Z",)"
            R"("name":"Ana Souza","phone":"81987654321","phoneDisplay":"(81) 98765-4321",)"
            R"("address":{"street":"Rua das Flores","number":"120","complement":"ap 31","district":"Boa Viagem",)"
            R"("reference":"perto da padaria"},"district":"Boa Viagem",)"
            R"("items":[{"name":"Pizza calabresa","quantity":1,"unitPriceCents":5200,"totalCents":5200,)"
            R"("options":[{"groupName":"Borda","name":"Catupiry","priceDeltaCents":800,"kind":"addon"}],)"
            R"("note":"sem cebola","status":"preparing"},{"name":"Brownie","quantity":1,"unitPriceCents":1500,)"
            R"("totalCents":1500,"options":[],"status":"ready"}],"note":"Tocar o interfone",)"
            R"("subtotalCents":6700,"deliveryFeeCents":800,"totalCents":7500,"paidCents":3000,"tipCents":500,)"
            R"("balanceCents":4500,"paymentMethod":"cash","changeForCents":5000,)"
            R"("payments":[{"id":301,"method":"pix","amountCents":2000,"tipCents":0,"tenderedCents":null,)"
            R"("changeCents":0,"txid":"W42N1","receivedAt":"2025-03-10T18:10:00Z","receivedByName":"Caixa Bia",)"
            R"("voided":true,"voidedAt":"2025-03-10T18:12:00Z","voidReason":"valor errado"},)"
            R"({"id":302,"method":"cash","amountCents":3000,"tipCents":500,"tenderedCents":5000,"changeCents":1500,)"
            R"("txid":"","receivedAt":"2025-03-10T18:15:00Z","receivedByName":"Caixa Bia","voided":false,)"
            R"("voidedAt":null,"voidReason":""}],"erased":false,"orderId":900,)"
            R"("printUrl":"/painel/pedidos-web/42/imprimir"})");

  // The whole order cancelled: every item is listed again, the cancelled
  // drink still out of the subtotal; nothing is due, so the live payment is
  // owed back. A note staff wrote on the kitchen order replaces the
  // customer's.
  w.Order->Status = "cancelled";
  w.Order->Note = "cliente desistiu";
  w.ClosedAt = At("18:50");
  w.CloseNote = "cliente desistiu";
  // The amounts follow the state: with the order cancelled the total drops to 0, so the balance is
  // 0 − 3000 = −3000. The negative sign means money to give back, and the subtotal stays at 6700
  // for information.
  const ojson cancelled = webStaffJSON(w, settings);
  EXPECT_EQ(cancelled["state"], "cancelled");
  std::vector<std::string> listed;
  for (const ojson& line : cancelled["items"])
    listed.push_back(line["name"].get<std::string>() + "/" + line["status"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"Pizza calabresa/preparing", "Guaraná 2 L/cancelled", "Brownie/ready"}));
  EXPECT_EQ(cancelled["subtotalCents"], 6700);
  EXPECT_EQ(cancelled["totalCents"], 0);
  EXPECT_EQ(cancelled["balanceCents"], -3000);
  EXPECT_EQ(cancelled["note"], "cliente desistiu");
  EXPECT_EQ(cancelled["closeNote"], "cliente desistiu");

  // Without a courier the key is left out, not written empty.
  w.CourierID.reset();
  // Both courier fields are emptied together to keep the order consistent, although it is the
  // empty name that makes the key disappear.
  w.CourierName.clear();
  EXPECT_FALSE(webStaffJSON(w, settings).contains("courierName"));
}

// Erasure is imitated by hand: the personal texts are emptied and ErasedAt is set, while amounts,
// times and the district stay.
TEST(WebStaffJSON, ErasedDeliveryHasNoAddress) {
  store::WebOrder w = DispatchedDelivery();
  w.Order->Status = "delivered";
  w.ClosedAt = At("19:10");
  w.ErasedAt = At("20:10");
  // District is left out of this chain on purpose of the check below: it survives erasure, yet a
  // district alone must not bring back an address object.
  w.Name = w.Phone = w.Street = w.HouseNumber = w.Complement = w.Reference = w.Note = "";
  const ojson j = webStaffJSON(w, WithPix(kRandomKey));
  EXPECT_EQ(j["address"], nullptr);
  EXPECT_EQ(j["erased"], true);
  EXPECT_EQ(j["name"], "");
  EXPECT_EQ(j["phoneDisplay"], "");
  EXPECT_EQ(j["district"], "Boa Viagem");

  // A delivery keeps its address object while either the street or the house
  // number is there.
  w.HouseNumber = "s/n";
  EXPECT_EQ(webStaffJSON(w, WithPix(kRandomKey))["address"].dump(),
            R"({"street":"","number":"s/n","complement":"","district":"Boa Viagem","reference":""})");
}

// The price is a quarter of the largest 64-bit value, so multiplying it by 20 would overflow. The
// line total has to be capped without ever forming that product, since signed overflow is
// undefined behaviour.
TEST(WebLines, LineTotalPastTheMoneyLimitIsKeptAtTheLimit) {
  store::WebOrder w = ReceivedPickup();
  w.Lines[0].UnitPriceCents = INT64_MAX / 4;
  w.Lines[0].Quantity = 20;
  // The first cart line does have a note ("bem quente"), so its absence here comes from passing
  // false and not from an empty value.
  const ojson lines = webLines(w, false);
  EXPECT_EQ(lines[0]["totalCents"], corvanel::bills::OverLimitCents);
  EXPECT_FALSE(lines[0].contains("note"));
  EXPECT_EQ(webLines(store::WebOrder{}, true), ojson::array());
}

// The choice goes by length alone: 11 characters split as 2, 5 and 4, and 10 as 2, 4 and 4. Other
// lengths come back as stored, so a number with a country code is not cut in the wrong place.
TEST(PhoneDisplay, ElevenAndTenDigitsOthersAsStored) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"11987654321", "(11) 98765-4321"}, {"1134567890", "(11) 3456-7890"},
      {"551198765432", "551198765432"},              // 12 characters
      {"113456789", "113456789"},         {"", ""},  // erased
  };
  for (const auto& [phone, want] : cases) EXPECT_EQ(phoneDisplay(phone), want) << phone;
}

// Every key of the JSON with the path of objects above it ("items.name").
void keysOf(const ojson& j, const std::string& path, std::vector<std::string>& out) {
  // An array adds nothing to the path, so the name of any element in items is reported as
  // "items.name", whatever its index. Scalars end the recursion without adding a key.
  if (j.is_array()) {
    for (const ojson& v : j) keysOf(v, path, out);
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      const std::string here = path.empty() ? k : path + "." + k;
      out.push_back(here);
      keysOf(v, here, out);
    }
  }
}

TEST(WebTrackJSON, DispatchedDeliveryWithoutPersonalData) {
  // This order is paid in cash, so pix is null here although the settings would allow a code and
  // 4500 is still due.
  const store::WebOrder w = DispatchedDelivery();
  const ojson j = webTrackJSON(w, WithPix(kRandomKey));
  EXPECT_EQ(j.dump(),
            R"({"number":7,"label":"Entrega #7","mode":"delivery","state":"dispatched",)"
            R"("createdAt":"2025-03-10T18:00:00Z","acceptedAt":"2025-03-10T18:05:00Z",)"
            R"("dispatchedAt":"2025-03-10T18:40:00Z","closedAt":null,"closeNote":"",)"
            R"("readyAt":"2025-03-10T18:30:00Z","arriveAt":"2025-03-10T19:20:00Z",)"
            R"("items":[{"name":"Pizza calabresa","quantity":1,"unitPriceCents":5200,"totalCents":5200,)"
            R"("options":[{"groupName":"Borda","name":"Catupiry","priceDeltaCents":800,"kind":"addon"}],)"
            R"("status":"preparing"},{"name":"Brownie","quantity":1,"unitPriceCents":1500,"totalCents":1500,)"
            R"("options":[],"status":"ready"}],"subtotalCents":6700,"deliveryFeeCents":800,"totalCents":7500,)"
            R"("paidCents":3000,"balanceCents":4500,"paymentMethod":"cash","changeForCents":5000,"pix":null})");

  // In every state, with the customer's Pix code too: no personal key at any
  // depth ("name" only as an item's or option's name), and no personal text
  // under any key.
  store::WebOrder received = ReceivedPickup(), pix = AcceptedPickup(), rejected = ReceivedPickup();
  rejected.Status = "rejected";
  rejected.ClosedAt = At("18:03");
  rejected.CloseNote = "fora do horário";
  store::WebOrder withPixDelivery = DispatchedDelivery();
  // Choosing Pix on the dispatched delivery makes its 4500 balance produce a real code, so the
  // payload and the QR image are searched for personal text as well.
  withPixDelivery.PaymentMethod = "pix";
  // The phone is listed both as stored and as the tail of its display form, because a formatted
  // number would not match the plain digits. A new personal field in the builders needs its text
  // added here to be covered.
  const std::vector<std::string> personal = {"Ana Souza",  "81987654321",      "98765-4321",  "Rua das Flores",
                                             "ap 31",      "perto da padaria", "Boa Viagem",  "Tocar o interfone",
                                             "sem cebola", "Gerente Rui",      "Motoboy Léo", "Caixa Bia",
                                             "Bruno Lima", "1134567890",       "bem quente",  "Retiro às 19h"};
  for (const store::WebOrder& order : {w, withPixDelivery, received, pix, rejected}) {
    const ojson track = webTrackJSON(order, WithPix(kRandomKey));
    std::vector<std::string> keys;
    keysOf(track, "", keys);
    for (const std::string& key : keys) {
      // For a top-level key rfind finds no dot and returns npos; adding 1 wraps it to 0, so substr
      // gives the whole key. "items.options.name" gives "name".
      const std::string last = key.substr(key.rfind('.') + 1);
      EXPECT_TRUE(last != "phone" && last != "phoneDisplay" && last != "address" && last != "street" &&
                  last != "note" && last != "district" && last != "courierName" && last != "acceptedByName" &&
                  last != "receivedByName" && last != "payments")
          << key;
      if (last == "name") {
        EXPECT_TRUE(key == "items.name" || key == "items.options.name") << key;
      }
    }
    const std::string text = track.dump();
    for (const std::string& p : personal) EXPECT_EQ(text.find(p), std::string::npos) << p << " in " << text;
  }
}

TEST(WebTrackJSON, CloseNoteOnlyWhenItExplainsTheEnd) {
  // The changes are plain function pointers, which works because the lambdas capture nothing. They
  // are applied to a fresh dispatched delivery, so one case can't affect the next.
  struct Case {
    const char* name;
    void (*change)(store::WebOrder&);
    std::string_view state, closeNote;
  };
  const Case cases[] = {
      {"delivered",
       [](store::WebOrder& w) {
         w.Order->Status = "delivered";
         w.ClosedAt = At("19:10");
         // A note is stored on purpose: the tracking form must hold it back after a delivery,
         // where staff may have written about a person.
         w.CloseNote = "deixado com o porteiro";
       },
       "delivered", ""},
      {"cancelled",
       [](store::WebOrder& w) {
         w.Order->Status = "cancelled";
         w.ClosedAt = At("19:10");
         w.CloseNote = "cliente desistiu";
       },
       "cancelled", "cliente desistiu"},
      {"rejected",
       [](store::WebOrder& w) {
         w.Status = "rejected";
         // A rejected or expired web order has no kitchen order, so it is removed to leave Status
         // alone to decide the state.
         w.Order.reset();
         w.ClosedAt = At("18:03");
         w.CloseNote = "fora da área de entrega";
       },
       "rejected", "fora da área de entrega"},
      {"expired",
       [](store::WebOrder& w) {
         w.Status = "expired";
         w.Order.reset();
         w.ClosedAt = At("18:20");
         w.CloseNote = "sem aceite a tempo";
       },
       "expired", "sem aceite a tempo"},
  };
  for (const Case& c : cases) {
    store::WebOrder w = DispatchedDelivery();
    c.change(w);
    const ojson j = webTrackJSON(w, WithPix(kRandomKey));
    EXPECT_EQ(j["state"], c.state) << c.name;
    EXPECT_EQ(j["closeNote"], c.closeNote) << c.name;
  }
}

// The cases start from an accepted pickup paid by Pix with 2800 due, where a code is shown, and
// then take one condition away, so a null result points to that condition.
TEST(WebTrackJSON, PixCodeOnlyForTheEstablishmentsOwnKey) {
  struct Case {
    const char* name;
    std::string key;
    void (*change)(store::WebOrder&, store::Settings&);
    bool shown;
  };
  const auto none = [](store::WebOrder&, store::Settings&) {};
  const Case cases[] = {
      {"random key", std::string(kRandomKey), none, true},
      {"cnpj key", "11.222.333/0001-81", none, true},
      {"cpf key", "529.982.247-25", none, false},
      {"phone key", "+55 11 98765-4321", none, false},
      {"email key", "caixa@exemplo.com", none, false},
      {"pix_public off", std::string(kRandomKey), [](store::WebOrder&, store::Settings& s) { s.PixPublic = false; },
       false},
      {"pix_enabled off", std::string(kRandomKey), [](store::WebOrder&, store::Settings& s) { s.PixEnabled = false; },
       false},
      {"no merchant city", std::string(kRandomKey),
       [](store::WebOrder&, store::Settings& s) { s.PixMerchantCity = ""; }, false},
      {"invalid key", "chave", none, false},
      {"still received", std::string(kRandomKey), [](store::WebOrder& w, store::Settings&) { w = ReceivedPickup(); },
       false},
      {"paying by card", std::string(kRandomKey),
       [](store::WebOrder& w, store::Settings&) { w.PaymentMethod = "card"; }, false},
      {"balance 0", std::string(kRandomKey),
       [](store::WebOrder& w, store::Settings&) {
         // This payment has no VoidedAt and therefore counts: 2800 − 2800 leaves 0, below the 1
         // cent a code needs.
         w.Payments = {{.ID = 1, .Method = "pix", .AmountCents = 2800, .ReceivedAt = At("18:06")}};
       },
       false},
      {"delivered", std::string(kRandomKey),
       [](store::WebOrder& w, store::Settings&) {
         // No payment is added, so it is the closed state that hides the code here and not a
         // settled balance.
         w.Order->Status = "delivered";
         w.ClosedAt = At("18:40");
       },
       false},
  };
  for (const Case& c : cases) {
    store::WebOrder w = AcceptedPickup();
    store::Settings s = WithPix(c.key);
    c.change(w, s);
    const ojson j = webTrackJSON(w, s);
    if (!c.shown) {
      EXPECT_EQ(j["pix"], nullptr) << c.name;
      continue;
    }
    const ojson& code = j["pix"];
    ASSERT_TRUE(code.is_object()) << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : code.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"payload", "qrSvg", "amountCents", "txid"})) << c.name;
    EXPECT_EQ(code["amountCents"], 2800) << c.name;
    // Order 43 has no payments yet, so k is 0 + 1 and the txid is W43N1.
    EXPECT_EQ(code["txid"], "W43N1") << c.name;
    EXPECT_EQ(code["qrSvg"], bills::billQR(code["payload"].get<std::string>())) << c.name;
  }

  // The whole code of the random key: the account (Pix domain, key and the
  // label as description), category, currency, the balance, country,
  // merchant name and city as Pix text, the txid, the checksum.
  EXPECT_EQ(webTrackJSON(AcceptedPickup(), WithPix(kRandomKey))["pix"]["payload"],
            "000201"
            "2673"
            "0014br.gov.bcb.pix"
            "0136123e4567-e89b-12d3-a456-426614174000"
            "0211RETIRADA 12"
            "52040000"
            "5303986"
            "540528.00"
            "5802BR"
            "5909BAR DO ZE"
            "6006RECIFE"
            "62090505W43N1"
            "630424AD");
}

TEST(WebPixCode, TxidCountsEveryPaymentAndDescriptionFitsTheKey) {
  const bills::billPixConfig random = bills::billPixConfigured(WithPix(kRandomKey));
  store::WebOrder w = DispatchedDelivery();

  // The txid numbers the codes of one order: a voided payment counts.
  struct TxidCase {
    const char* name;
    std::vector<store::BillPayment> payments;
    std::string txid;
  };
  const store::BillPayment live{.ID = 1, .Method = "pix", .AmountCents = 1000, .ReceivedAt = At("18:10")};
  store::BillPayment voided = live;
  voided.VoidedAt = At("18:11");
  // The counter must not go back when a payment is voided; otherwise the next code would reuse the
  // txid of an earlier one. With both payments present k is 2 + 1, giving W42N3.
  const TxidCase txids[] = {
      {"first code", {}, "W42N1"},
      {"after a live payment", {live}, "W42N2"},
      {"after a voided payment", {voided}, "W42N2"},
      {"after both", {voided, live}, "W42N3"},
  };
  for (const TxidCase& c : txids) {
    w.Payments = c.payments;
    const std::optional<ojson> code = webPixCode(random, w);
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ((*code)["txid"], c.txid) << c.name;
    // The amount follows the live payments while the txid counts them all: one live payment of
    // 1000 leaves 7500 − 1000 = 6500, and a voided one leaves 7500.
    EXPECT_EQ((*code)["amountCents"], store::BalanceCents(w)) << c.name;
    // BR Code fields are an id, a two-digit length and the value. Field 62 holds subfield 05 with
    // the 5-character txid, so its own length is 2 + 2 + 5 = 9.
    EXPECT_NE((*code)["payload"].get<std::string>().find("62"
                                                         "09"
                                                         "05"
                                                         "05" +
                                                         c.txid),
              std::string::npos)
        << c.name;
  }

  // The description is the label in the room the key leaves, at most 25.
  struct DescriptionCase {
    const char* name;
    std::string key;  // as typed
    std::int64_t number;
    std::string description;
  };
  // A field's length has two digits, so the account field holds at most 99 bytes. The Pix domain
  // takes 18 and the key and description headers 4 each, leaving 73 to share. The 66-byte key
  // leaves 7, exactly "ENTREGA"; the 75-byte key leaves less than nothing, so the description is
  // empty. The random key leaves 37, and the limit of 25 applies.
  const DescriptionCase descriptions[] = {
      {"whole label", std::string(kRandomKey), 7, "ENTREGA 7"},
      {"cut to 25", std::string(kRandomKey), 9223372036854775807, "ENTREGA 92233720368547758"},
      {"7 bytes left by a 66-byte key", std::string(54, 'a') + "@exemplo.com", 7, "ENTREGA"},
      {"no room beside a 75-byte key", std::string(63, 'a') + "@exemplo.com", 7, ""},
  };
  // Without payments the amount is the full 7500 and the txid W42N1 in all the description cases,
  // so just the key and the description vary.
  w.Payments.clear();
  for (const DescriptionCase& c : descriptions) {
    const bills::billPixConfig cfg = bills::billPixConfigured(WithPix(c.key));
    ASSERT_TRUE(cfg.usable) << c.name;
    w.Order->DailyNumber = c.number;
    const std::optional<ojson> code = webPixCode(cfg, w);
    ASSERT_TRUE(code) << c.name;
    // The expected payload uses cfg.key, the form billPixConfigured gives, and not the key as
    // typed, since that is what webPixCode receives.
    EXPECT_EQ((*code)["payload"], pix::Payload(cfg.key, "BAR DO ZE", "RECIFE", 7500, "W42N1", c.description)) << c.name;
  }

  // Nothing to pay, or more paid than due: no code and no error.
  w.Payments = {{.ID = 1, .Method = "cash", .AmountCents = 7500, .ReceivedAt = At("18:10")}};
  EXPECT_FALSE(webPixCode(random, w).has_value());
  // 9000 paid against 7500 makes the balance −1500. It has to be stopped before the payload is
  // built, because a negative amount is refused there with an exception.
  w.Payments[0].AmountCents = 9000;
  EXPECT_FALSE(webPixCode(random, w).has_value());
  w.Payments[0].AmountCents = 7499;
  // One cent due is the smallest balance that still gets a code.
  EXPECT_TRUE(webPixCode(random, w).has_value());
}

TEST(WebPixPayload, KeepsOnlyAShortAlphanumericTxid) {
  const bills::billPixConfig random = bills::billPixConfigured(WithPix(kRandomKey));
  const std::string letters25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  // The limits are tried from both sides: 25 letters are kept, 26 are dropped whole and not cut,
  // and a single hyphen, space or non-ASCII letter drops the txid too.
  const std::pair<std::string, std::string> cases[] = {
      {"W42N1", "W42N1"}, {letters25, letters25}, {"abc123", "abc123"}, {letters25 + "Z", ""},  // 26 characters
      {"W42-N1", ""},     {"W42 N1", ""},         {"W42Ç", ""},         {"", ""},
  };
  for (const auto& [txid, kept] : cases) {
    const ojson code = webPixPayload(random, 1234, txid, "ENTREGA 7");
    EXPECT_EQ(code["txid"], kept) << txid;
    EXPECT_EQ(code["amountCents"], 1234) << txid;
    const std::string payload = code["payload"];
    EXPECT_EQ(payload, pix::Payload(random.key, random.name, random.city, 1234, kept, "ENTREGA 7")) << txid;
    if (kept.empty()) {
      // The BR Code still needs a txid subfield when there is none to give, so it carries three
      // asterisks with length 03, while the txid member stays empty.
      EXPECT_NE(payload.find("0503***"), std::string::npos) << txid;
    }
    EXPECT_EQ(code["qrSvg"], bills::billQR(payload)) << txid;
  }

  // A field the BR Code refuses is thrown, not answered.
  EXPECT_THROW(webPixPayload(random, -1, "W1N1", ""), pix::ErrInvalidBRCode);
}

}  // namespace
}  // namespace corvanel::web::weborders
