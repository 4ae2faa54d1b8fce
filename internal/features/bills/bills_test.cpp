// The bill's web vocabulary without a server: money and percentage texts,
// the decimal reader, the JSON of a bill, the body reader, the error
// answers, the bill's Pix code and the QR image cache.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "features/bills/bills_web.h"
#include "httpd/recorder.h"
#include "pix/pix.h"
#include "qr/qr.h"

namespace corvanel::web::bills {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Both texts are taken from the same int64, so each row shows where they part: the money text
// always has two cent digits, while the percentage drops trailing zeros. 1050 gives "10,50" and
// "10,5", 1000 gives "10,00" and "10", and 1005 keeps its inner zero in both.
TEST(BillTexts, MoneyAndPercent) {
  struct Case {
    std::int64_t v;
    std::string money, percent;
  } cases[] = {
      {0, "0,00", "0"},
      {-5, "-0,05", "-0,05"},
      {123456, "1234,56", "1234,56"},
      {1000, "10,00", "10"},
      {1050, "10,50", "10,5"},
      {1005, "10,05", "10,05"},
      {3000, "30,00", "30"},
      {INT64_MIN, "-92233720368547758,08", "-92233720368547758,08"},
      {INT64_MAX, "92233720368547758,07", "92233720368547758,07"},
  };
  // The negative rows need care in any change of the formatting: -5 has a whole part of zero, so
  // the sign can't come from the division, and INT64_MIN has no positive counterpart in 64 bits,
  // so plain negation would overflow.
  for (const Case& c : cases) {
    EXPECT_EQ(billMoney(c.v), c.money) << c.v;
    EXPECT_EQ(billPercentText(c.v), c.percent) << c.v;
  }
}

// The refused rows mark the edges of the two accepted forms. "1.234" is not read as 1234, because
// a plain number takes at most two digits after its point and a grouped one must end in a comma
// and two digits; "1.234,5" fails for the same reason. One billion reais is the last value taken,
// and one real more is refused.
TEST(BillTexts, Decimal) {
  struct Case {
    std::string text;
    // Empty means the text was refused, which is different from a value of zero.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"R$ 1.234,56", 123456},
      {"1234.5", 123450},
      {"0,5", 50},
      {"12,5 %", 1250},
      {"10", 1000},
      {"  R$12,50  ", 1250},
      {"999999999", 99999999900},
      {"1.000.000.000,00", 100000000000},
      {"1.000.000.001,00", std::nullopt},
      {"9.999.999.999.999.999.999.999,00", std::nullopt},  // past 64 bits while read
      {"1000000000", std::nullopt},                        // ten plain digits
      {"1.234", std::nullopt},
      {"1.234,5", std::nullopt},
      {"", std::nullopt},
      {"R$", std::nullopt},
      {"%", std::nullopt},
      {"-1", std::nullopt},
      {"1,234", std::nullopt},
      {"12,", std::nullopt},
      {"١٢", std::nullopt},  // digits other than ASCII
      {"12%%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(billDecimal(c.text), c.want) << c.text;
}

// An open bill without items or payments, the common start of the JSON and Pix tests. Its id 12
// shows up again in the transaction ids, such as "C12N3".
store::BillView sampleBill() {
  const store::Time at = sys_days{2025y / 3 / 9} + 12h;
  store::BillView b;
  b.ID = 12;
  b.TableID = 4;
  b.TableLabel = "Mesa <4>";
  b.Status = "open";
  b.People = 2;
  // The half second is there to show in the JSON: 500 ms must come out as ".5", without trailing
  // zeros.
  b.OpenedAt = at + 500ms;
  b.UpdatedAt = at;
  return b;
}

// The keys of an object in the order the text writes them.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  // The ordered type is needed here: plain nlohmann::json sorts its keys, so every order would
  // look alphabetical and the comparisons would prove nothing.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The bill is turned into JSON twice, first bare, to pin empty lists and nulls, then with a
// closing time, an item and two payments, to pin the nested objects.
TEST(BillJSON, KeysListsNullsAndTimes) {
  store::BillView b = sampleBill();
  nlohmann::ordered_json j = billView(b);
  EXPECT_EQ(keysOf(j.dump()),
            (std::vector<std::string>{"id", "tableId", "tableLabel", "status", "openedAt", "closedAt", "closeReason",
                                      "people", "requestedMethod", "requestedSplit", "items", "subtotalCents",
                                      "discountCents", "discountReason", "serviceEnabled", "servicePercentBp",
                                      "serviceCents", "couvertEnabled", "couvertUnitCents", "couvertLabel",
                                      "couvertCents", "totalCents", "paidCents", "tipCents", "balanceCents",
                                      "payments", "changeSeq"}));
  // A JSON value that was never assigned dumps as "null", so a list without entries has to be
  // created as an array explicitly.
  EXPECT_EQ(j["items"].dump(), "[]");
  EXPECT_EQ(j["payments"].dump(), "[]");
  // On a non-const object, operator[] inserts null for a key that is missing, so this check alone
  // would pass without "closedAt"; the key list compared above proves that the key is written.
  EXPECT_TRUE(j["closedAt"].is_null());
  EXPECT_EQ(j["openedAt"], "2025-03-09T12:00:00.5Z");

  const store::Time at = sys_days{2025y / 3 / 9} + 12h;
  b.ClosedAt = at + 120ms;
  b.Items.push_back(store::BillItem{.OrderID = 1, .OrderItemID = 2, .Name = "Prato", .Quantity = 1,
                                    .UnitPriceCents = 1000, .TotalCents = 1000, .Status = "ready", .CreatedAt = at});
  // The amounts fit together: 4200 for the bill, 300 tip and 500 change make up the 5000 tendered.
  store::BillPayment cash{.ID = 7, .BillID = 12, .Method = "cash", .AmountCents = 4200, .TipCents = 300,
                          .TenderedCents = 5000, .ChangeCents = 500, .ReceivedAt = at};
  // TenderedCents is left unset, which must become null and not 0. The void time itself has no key
  // in the payment's JSON; it shows only as "voided": true.
  store::BillPayment voided{.ID = 8, .BillID = 12, .Method = "pix", .AmountCents = 100, .ReceivedAt = at,
                            .VoidedAt = at, .VoidReason = "erro"};
  b.Payments = {cash, voided};
  // The JSON is a copy of the bill's values, so it has to be built again after the changes to b.
  j = billView(b);
  EXPECT_EQ(j["closedAt"], "2025-03-09T12:00:00.12Z");
  EXPECT_EQ(j["items"][0]["options"].dump(), "[]");
  EXPECT_EQ(j["items"][0]["createdAt"], "2025-03-09T12:00:00Z");
  EXPECT_EQ(keysOf(j["items"][0].dump()),
            (std::vector<std::string>{"orderId", "orderItemId", "name", "quantity", "unitPriceCents", "totalCents",
                                      "options", "note", "status", "createdAt"}));
  EXPECT_EQ(keysOf(j["payments"][0].dump()),
            (std::vector<std::string>{"id", "method", "amountCents", "tipCents", "tenderedCents", "changeCents", "payer",
                                      "txid", "receivedAt", "receivedByName", "voided", "voidReason"}));
  EXPECT_EQ(j["payments"][0]["tenderedCents"], 5000);
  EXPECT_EQ(j["payments"][0]["voided"], false);
  EXPECT_TRUE(j["payments"][1]["tenderedCents"].is_null());
  EXPECT_EQ(j["payments"][1]["voided"], true);

  // The summary is taken from the same filled bill, yet its row carries no items, payments or tip.
  EXPECT_EQ(keysOf(billSummaryJSON(b.Summary()).dump()),
            (std::vector<std::string>{"id", "tableId", "tableLabel", "status", "openedAt", "closedAt", "people",
                                      "totalCents", "paidCents", "balanceCents", "requestedMethod",
                                      "requestedSplit"}));
}

// A request with a body and a Content-Type, through billBody into the three
// kinds of field; the answer (status 0 when accepted) and what was read.
struct bodyResult {
  int status = 0;
  std::string error;
  std::optional<std::int64_t> n;
  std::optional<bool> flag;
  std::optional<std::string> text;
};

// The defaults describe the ordinary call, a JSON body that may not be empty, so a case names only
// what it changes.
bodyResult readBody(const std::string& body, const std::string& contentType = "application/json",
                    bool allowEmpty = false) {
  httpd::Request r;
  r.method = "POST";
  // An empty contentType leaves the header out altogether, which is how the cases test a request
  // without one.
  if (!contentType.empty()) r.header.Set("Content-Type", contentType);
  r.body = httpd::Body::FromString(body);
  httpd::ResponseRecorder w;
  bodyResult out;
  // The type of each pointer selects the alternative of billField's target, and with it the JSON
  // type the member must have. The pointers lead into `out`, which outlives the call.
  if (!billBody(w, r, {{"n", &out.n}, {"flag", &out.flag}, {"text", &out.text}}, allowEmpty)) {
    out.status = w.status;
    const json answer = json::parse(w.body);
    // Checked here for each refusal, so the cases need to compare only the message and the status.
    EXPECT_EQ(answer["code"], "invalid");
    out.error = answer["error"];
  }
  return out;
}

TEST(BillBody, ReadsStrictly) {
  const std::string unreadable = "Corpo da requisição ilegível ou grande demais.";
  const std::string notJSON = "JSON inválido.";
  const std::string mediaType = "Envie os dados como application/json.";
  // An empty error marks an accepted request. Among the refused numbers, 1e3 is whole in value but
  // is not written as an integer, and 9223372036854775808 is one past INT64_MAX. The last row is
  // 8193 blanks: its message shows that the size is judged before the content.
  struct Case {
    std::string body, contentType, error;
  } cases[] = {
      {R"({"n":2})", "application/json", ""},
      {R"({"n":2})", "Application/JSON; charset=utf-8", ""},
      {R"({"n":2})", "application/json;", ""},
      {R"({"n":2})", "application/x-www-form-urlencoded", mediaType},
      {R"({"n":2})", "", mediaType},
      {R"({"n":2})", "application/json; charset", mediaType},
      {R"({"n":2})", "application/json; a=1; a=2", mediaType},
      {R"({"n":2})", "application/jsonx", mediaType},
      {R"({"n":2})", "text/json", mediaType},
      {R"({"n":1}{"n":2})", "application/json", notJSON},
      {R"({"n":1} x)", "application/json", notJSON},
      {R"({"n":1.5})", "application/json", notJSON},
      {R"({"n":1e3})", "application/json", notJSON},
      {R"({"n":"2"})", "application/json", notJSON},
      {R"({"n":true})", "application/json", notJSON},
      {R"({"n":9223372036854775808})", "application/json", notJSON},
      {R"({"flag":"true"})", "application/json", notJSON},
      {R"({"flag":1})", "application/json", notJSON},
      {R"({"text":3})", "application/json", notJSON},
      {"[1]", "application/json", notJSON},
      {"3", "application/json", notJSON},
      {R"("x")", "application/json", notJSON},
      {"", "application/json", notJSON},
      {std::string(8193, ' '), "application/json", unreadable},
  };
  for (const Case& c : cases) {
    // Names the failing case, including failures inside readBody; the cut at 40 characters keeps
    // the 8193-byte body out of the output.
    SCOPED_TRACE(c.body.substr(0, 40) + " | " + c.contentType);
    const bodyResult got = readBody(c.body, c.contentType);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.status, c.error.empty() ? 0 : 400);
  }

  // Exactly 8192 bytes are read.
  std::string big = R"({"n":-9223372036854775808,"flag":false,"text":"a","other":[1,{}]})";
  // Blanks after the object are valid JSON, so padding reaches the size limit without changing
  // what is read.
  big += std::string(8192 - big.size(), ' ');
  const bodyResult full = readBody(big);
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.n, INT64_MIN);
  // An unset optional is not equal to false, so this also proves that the member was read. The
  // nested "other" member caused no refusal.
  EXPECT_EQ(full.flag, false);
  EXPECT_EQ(full.text, "a");

  // Absent and null members stay unset; an empty body only when allowed.
  const bodyResult nulls = readBody(R"({"n":null,"text":null})");
  EXPECT_EQ(nulls.status, 0);
  // The optionals are tested for presence, not for their values: a flag read as false would count
  // as set here.
  EXPECT_FALSE(nulls.n || nulls.flag || nulls.text);
  // With allowEmpty, a blank body needs no Content-Type either.
  EXPECT_EQ(readBody(" \n", "", true).status, 0);
  EXPECT_EQ(readBody("null").status, 0);
}

// Each code is answered with its own status and message. The balance appears only for "balance"
// and "over_balance", the field only for "invalid"; a field without a message of its own, such as
// "mesa", gets the general one, and an unlisted code such as "other" is answered as "invalid".
TEST(BillErrors, Answers) {
  struct Case {
    std::string code, field;
    std::int64_t balance;
    int status;
    std::string answer;
  } cases[] = {
      {"balance", "", -500, 409,
       R"({"code":"balance","error":"Para fechar, o saldo da conta precisa ser zero.","balanceCents":-500})"},
      {"over_balance", "", 1200, 409,
       R"({"code":"over_balance","error":"O valor passa do saldo da conta.","balanceCents":1200})"},
      {"no_bill", "", 0, 409, R"({"code":"no_bill","error":"Esta mesa não tem conta aberta."})"},
      {"not_open", "", 0, 409, R"({"code":"not_open","error":"Esta conta já foi encerrada."})"},
      {"has_payments", "", 0, 409,
       R"({"code":"has_payments","error":"Estorne os pagamentos antes de cancelar a conta."})"},
      {"pix_disabled", "", 0, 409, R"({"code":"pix_disabled","error":"O Pix não está configurado."})"},
      {"already_voided", "", 0, 409, R"({"code":"already_voided","error":"Este pagamento já foi estornado."})"},
      {"bills_disabled", "", 0, 403, R"({"code":"bills_disabled","error":"A conta da mesa está desativada."})"},
      {"invalid", "people", 0, 400, R"({"code":"invalid","field":"people","error":"Informe de 1 a 999 pessoas."})"},
      {"invalid", "status", 0, 400, R"({"code":"invalid","field":"status","error":"Situação de conta inválida."})"},
      {"invalid", "mesa", 0, 400, R"({"code":"invalid","field":"mesa","error":"Dados inválidos."})"},
      {"other", "txid", 0, 400,
       R"({"code":"invalid","field":"txid","error":"O identificador aceita até 40 letras, números, ponto, hífen ou sublinhado."})"},
  };
  for (const Case& c : cases) {
    httpd::ResponseRecorder w;
    billErrorCode(w, c.code, c.field, c.balance);
    EXPECT_EQ(w.status, c.status) << c.code;
    // Comparing parsed values ignores the order of the keys, so the next check compares the raw
    // text up to the first comma, for example {"code":"no_bill", to pin "code" in front.
    EXPECT_EQ(json::parse(w.body), json::parse(c.answer)) << c.code;
    EXPECT_EQ(w.body.substr(0, w.body.find(',')), c.answer.substr(0, c.answer.find(','))) << "code first";
  }
}

TEST(BillPix, ConfigurationTxIDAndDescription) {
  store::BillSettings st;
  st.PixKey = "+55 (11) 98765-4321";
  st.PixMerchantName = "Restaurante Exemplo";
  st.PixMerchantCity = "São Paulo";
  billPixConfig cfg = billPixConfigured(st);
  EXPECT_TRUE(cfg.usable);
  // Normalising keeps the plus sign and the digits and drops the blanks, brackets and hyphen.
  EXPECT_EQ(cfg.key, "+5511987654321");
  EXPECT_EQ(cfg.kind, "phone");
  EXPECT_EQ(cfg.city, "SAO PAULO");
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and the braced list would not compile. Each change spoils one setting:
  // the key, a name of which no text remains, or the city.
  for (auto change : {+[](store::BillSettings& s) { s.PixKey = "11111111111"; },
                      +[](store::BillSettings& s) { s.PixMerchantName = "%%% !!"; },
                      +[](store::BillSettings& s) { s.PixMerchantCity = ""; }}) {
    // A fresh copy for each change, so that one spoiled setting alone must make the configuration
    // unusable.
    store::BillSettings bad = st;
    change(bad);
    EXPECT_FALSE(billPixConfigured(bad).usable);
  }

  store::BillView bill = sampleBill();
  // Two listed payments, the second voided below, give 2 + 1 = 3 and so "C12N3". Voiding leaves
  // the number as it is; only another payment moves it on.
  bill.Payments.resize(2);
  bill.Payments[1].VoidedAt = bill.OpenedAt;
  EXPECT_EQ(billPixTxID(bill), "C12N3");
  bill.Payments.resize(3);
  EXPECT_EQ(billPixTxID(bill), "C12N4");
  store::BillView huge = bill;
  huge.ID = INT64_MAX;  // "C" + 19 digits + "N4" is 22 characters: still usable
  EXPECT_EQ(billPixTxID(huge), "C9223372036854775807N4");
  // 99999 payments give the number 100000, which together with the 19-digit id goes past the 25
  // characters allowed, and the result is empty instead of a shortened id.
  huge.Payments.resize(99999);
  EXPECT_EQ(billPixTxID(huge), "");  // 26 characters

  // Back to two payments, so the code built below carries "C12N3" again.
  bill.Payments.resize(2);
  bill.TableLabel = "Mesa 4 – Varanda do Jardim Açaí";
  const billPixCode code = billPixBuild(cfg, bill, 1234);
  EXPECT_EQ(code.txid, "C12N3");
  EXPECT_EQ(code.amountCents, 1234);
  // The label is put in capitals, its long dash becomes a hyphen, and it is cut at 25 bytes, in
  // the middle of "JARDIM". Since pix::Payload builds the expected text too, this checks the
  // arguments billPixBuild passes, not the payload's format.
  EXPECT_EQ(code.payload, pix::Payload(cfg.key, cfg.name, cfg.city, 1234, "C12N3", "MESA 4 - VARANDA DO JARDI"));
  EXPECT_EQ(code.svg, qr::SVG(std::string_view(code.payload), 4));

  // A key of 73 bytes leaves no room for a description.
  st.PixKey = std::string(61, 'a') + "@exemplo.com";  // 73 bytes
  cfg = billPixConfigured(st);
  // Stops the test here if the key is refused or has another length, since the last comparison
  // means something only for a usable key of 73 bytes.
  ASSERT_TRUE(cfg.usable);
  ASSERT_EQ(cfg.key.size(), 73u);
  // The label is still the long one, so the empty description comes from the key's length alone.
  EXPECT_EQ(billPixBuild(cfg, bill, 1234).payload, pix::Payload(cfg.key, cfg.name, cfg.city, 1234, "C12N3", ""));
}

TEST(BillQR, CacheStartsAgainWhenFullAndKeepsNoFailure) {
  // Counts the drawings, which is how the test tells a hit from a miss: the returned text is the
  // same for both. The renderer holds it by reference, so it is declared before the cache.
  std::atomic<int> renders = 0;
  billQRCache cache([&](std::string_view payload) {
    ++renders;
    if (payload == "falha") throw std::runtime_error("encode QR: text too long for a QR code");
    return "<svg>" + std::string(payload) + "</svg>";
  });
  // 128 distinct payloads fill the cache exactly to billQRCache::Limit, and none of them may empty
  // it yet.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(cache.Get("p" + std::to_string(i)), "<svg>p" + std::to_string(i) + "</svg>");
  EXPECT_EQ(renders, 128);
  EXPECT_EQ(cache.Size(), 128u);
  EXPECT_EQ(cache.Get("p5"), "<svg>p5</svg>");  // a hit
  EXPECT_EQ(renders, 128);

  cache.Get("p128");  // the 129th distinct payload empties the cache
  EXPECT_EQ(renders, 129);
  EXPECT_EQ(cache.Size(), 1u);
  // "p5" was a hit before the cache was emptied; now it is missing and is stored beside "p128",
  // which makes two entries.
  cache.Get("p5");  // drawn again
  EXPECT_EQ(renders, 130);
  EXPECT_EQ(cache.Size(), 2u);

  EXPECT_THROW(cache.Get("falha"), std::runtime_error);
  // Still "p128" and "p5": the failure added no entry and removed none.
  EXPECT_EQ(cache.Size(), 2u);

  // The shared cache draws with the QR function at module size 4.
  EXPECT_EQ(billQR("00020126"), qr::SVG(std::string_view("00020126"), 4));
}

}  // namespace
}  // namespace corvanel::web::bills
