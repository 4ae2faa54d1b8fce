// The printable bill and the bill settings page through the real server:
// paper sizes and page heights, what the printed bill lists, the settings
// form's saves and refusals, the Pix preview, and a bill settings save that
// keeps what another settings form saved meanwhile.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "features/bills/bills_web.h"
#include "features/bills/bills_internal.h"
#include "store/settings.h"
#include "timezone/timezone.h"
#include "testing/web/html_check_testing.h"
#include "testing/web/live_testing.h"
#include "env/system.h"

namespace corvanel::web::bills {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Percent-encodes byte by byte, so "é" becomes %C3%A9 and a space %20. The loop variable is
// unsigned because isalnum is undefined for negative values, which the bytes of accented letters
// would be as plain char.
std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Checks the three sizing helpers directly, without a server, so a wrong page height in the tests
// below can be told apart from a wrong template.
TEST(BillPrint, PaperSizesAndPageHeight) {
  struct paper {
    std::string largura;
    // An empty optional stands for a width that must be refused.
    std::optional<std::array<int, 4>> want;  // width, margin, content, other
  };
  for (const paper& p : std::vector<paper>{{"", {{80, 4, 72, 58}}},
                                           {"80", {{80, 4, 72, 58}}},
                                           {"58", {{58, 3, 52, 80}}},
                                           {"100", std::nullopt},
                                           {"58mm", std::nullopt},
                                           {" 80", std::nullopt}}) {
    const auto got = billPaperOf(p.largura);
    // This stops the test on a mismatch, so the comparison below can read p.want whenever got has
    // a value.
    ASSERT_EQ(got.has_value(), p.want.has_value()) << p.largura;
    if (got) {
      EXPECT_EQ((std::array<int, 4>{got->width, got->margin, got->content, got->other}), *p.want) << p.largura;
    }
  }

  // Two short names without options and one live payment: 25 lines.
  store::BillView bill;
  // Both names are shorter than 20 characters and add nothing for their length, so the sum is 20 +
  // 2 * 2 + 1 = 25.
  bill.Items = {{.Name = "Prato"}, {.Name = "Suco de laranja"}};
  bill.Payments = {{.ID = 1}, {.ID = 2, .VoidedAt = store::Time{}}};  // the voided one does not count
  EXPECT_EQ(billPrintLines(bill), 25);
  // 25 * 5 + 30 = 155, and with the Pix block 25 * 5 + 90 = 215. The served pages below expect the
  // same two heights.
  EXPECT_EQ(billPrintHeight(25, false), 155);
  EXPECT_EQ(billPrintHeight(25, true), 215);
  // Options count one line each; a name one per 20 characters (not bytes).
  bill.Items.push_back({.Name = "Água com gás e limão siciliano", .Options = {{.Name = "Gelo"}, {.Name = "Limão"}}});
  // The added item brings its two base lines, one for a name of 30 characters and two for its
  // options, in that order.
  EXPECT_EQ(billPrintLines(bill), 25 + 2 + 1 + 2);
}

// Gives each test a house with one dish and helpers that act on the store directly, while pages
// are fetched through the live server. A test prepares its bill through the store and then checks
// only what the page makes of it.
class BillPagesTest : public liveServerTest {
 protected:
  void SetUp() override {
    // The settings sections are registered before the base class sets up, so they are known by the
    // time the first settings are read or written.
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    // The test of two simultaneous saves also relies on this flag: it checks that neither form
    // resets it.
    st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    // The highest id is the category inserted one line above, and in the same way the dish read
    // back below. The price of 5000 cents is the R$ 50,00 behind the sums in the tests.
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + std::to_string(casa.ID) +
         ", (SELECT MAX(id) FROM menu_categories), 'Prato', 5000)");
    dish = database->Writer().Acquire()->execAndGet("SELECT MAX(id) FROM menu_items").getInt64();
  }
  // Borrows the writer connection for this one statement and gives it back at once, so it must not
  // be called while a test still holds that connection.
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }

  // A table's bill with `dishes` orders of one R$ 50,00 dish.
  store::BillView Bill(const std::string& label, int dishes, int people = 2) {
    // A new table for each call, so each bill starts with no orders or payments from another one.
    // Labels are chosen by the tests and differ within a test.
    const store::Table t = st.Areas().tables.CreateTable(casa.ID, label);
    for (int i = 0; i < dishes; ++i) {
      st.Areas().orders.CreateOrder({}, casa.ID, t.ID, store::OrderInput{.Items = {{.ItemID = dish, .Quantity = 1}}},
                                    env::SystemNow());
    }
    // The bill is not created by hand: it is looked up on the table after the orders were placed,
    // which is why the tests ask for at least one dish.
    const store::BillView b = *st.Areas().bills.TableBill(casa.ID, t.ID);
    // Returns the bill as it is after the number of people was set. The view is a snapshot: later
    // payments do not show in it, and the tests use it for its id and opening time.
    return st.Areas().bills.UpdateBill(casa.ID, b.ID, {.People = people}, env::SystemNow());
  }
  // Cash without a tip. The payment itself is returned because the voiding test needs its id.
  store::BillPayment Pay(const store::BillView& b, const Login& who, std::int64_t cents) {
    return st.Areas().bills.AddBillPayment(casa.ID, b.ID, {.Method = "cash", .AmountCents = cents}, who.user.ID,
                                           env::SystemNow()).second;
  }
  // Writes past the form and its checks, so a test can store values exactly as given, such as a
  // Pix key that still has its punctuation.
  void Settings(const store::SettingsEdit& edit) { st.Areas().establishments.UpdateSettings(casa.ID, edit); }

  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  httpd::testing::Response Post(const Login& who, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    // The token of the login's own session goes first, so the request passes as a form sent from
    // that user's page.
    std::string body = "csrf_token=" + Encode(who.session.CSRFToken);
    for (const auto& [k, v] : fields) body += "&" + Encode(k) + "=" + Encode(v);
    return Do("POST", path, std::string(kHTTPS) + who.Cookie() + kForm, body);
  }
  std::vector<std::string> Audit() {
    std::vector<std::string> rows;
    auto conn = database->Writer().Acquire();
    // One text per row, action, target and detail, oldest first, so that a test can compare the
    // whole log at once.
    SQLite::Statement q(*conn, "SELECT action || '|' || target || '|' || detail FROM audit_log ORDER BY id");
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
  }
  std::string StoredSettings() {
    // The raw JSON and not the parsed settings, so that keys no settings field knows are compared
    // as well.
    return database->Writer().Acquire()->execAndGet("SELECT settings_json FROM establishments WHERE id = " +
                                                    std::to_string(casa.ID)).getString();
  }
  // An empty list of problems is the pass; on failure the list itself is shown together with the
  // name of the page.
  static void ExpectSound(const std::string& html, const std::string& what) {
    EXPECT_EQ(testing::HTMLProblems(html), std::vector<std::string>{}) << what;
  }

  std::int64_t dish = 0;
};

// Walks through the states a printed bill can have: part paid, with Pix, with a voided payment,
// overpaid, closed, and with a service rate. The first bill is reused and its payments add up, so
// the order of the steps matters.
TEST_F(BillPagesTest, ThePrintedBillSizesItsPageAndListsTheBill) {
  Start();
  const Login w = SignIn("waiter");
  const Login m = SignIn("manager");
  store::BillView bill = Bill("Mesa 1", 2);
  // Two dishes make R$ 100,00; with R$ 30,00 paid the balance is the R$ 70,00 expected below.
  Pay(bill, w, 3000);
  const std::string path = "/painel/conta/" + std::to_string(bill.ID) + "/imprimir";

  auto res = Get(w, path);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  ExpectSound(res.body, "printed bill");
  // Two items and one payment make 25 lines, hence 155 mm. No width was asked for, so this is the
  // 80 mm roll.
  EXPECT_TRUE(Has(res.body, "<style>@page{size:80mm 155mm;margin:4mm}.bill-print{width:72mm;"));
  EXPECT_TRUE(Has(res.body, "href=\"?largura=58\">Bobina de 58 mm</a>"));
  EXPECT_TRUE(Has(res.body, "<title>Pré-conta &#8212; Corvanel</title>"));
  EXPECT_TRUE(Has(res.body, "Mesa 1 · 2 pessoas"));
  EXPECT_TRUE(Has(res.body, "Saldo a pagar</th><td>R$ 70,00"));
  EXPECT_FALSE(Has(res.body, "Pague com Pix"));  // Pix is off

  res = Get(w, path + "?largura=58");
  // The narrow roll changes width, margin and content but not the height, because the line
  // estimate does not depend on the paper.
  EXPECT_TRUE(Has(res.body, "<style>@page{size:58mm 155mm;margin:3mm}.bill-print{width:52mm;"));
  EXPECT_TRUE(Has(res.body, "href=\"?largura=80\">Bobina de 80 mm</a>"));
  res = Get(w, path + "?largura=100");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Largura de impressão inválida: use 58 ou 80.\n");
  // An id that is not a number and one that belongs to no bill get the same answer.
  EXPECT_EQ(Get(w, "/painel/conta/abc/imprimir").status, 404);
  EXPECT_EQ(Get(w, "/painel/conta/" + std::to_string(bill.ID + 100) + "/imprimir").status, 404);

  // Pix on with a CNPJ key: the block of the balance makes the page 60 mm
  // taller; guests' pix_public does not matter here.
  Settings([](store::Settings& s) {
    // Stored directly, with the punctuation left in the key, so the page has to build a code from
    // this spelling too.
    s.PixEnabled = true;
    s.PixPublic = false;
    s.PixKey = "11.222.333/0001-81";
    s.PixMerchantName = "Casa";
    s.PixMerchantCity = "Recife";
  });
  res = Get(w, path);
  // 215 instead of 155: the same 25 lines with the fixed part of 90 mm.
  EXPECT_TRUE(Has(res.body, "size:80mm 215mm;"));
  EXPECT_TRUE(Has(res.body, "Pague com Pix: <strong>R$ 70,00</strong>"));
  EXPECT_TRUE(Has(res.body, "src=\"data:image/svg+xml;base64,"));
  EXPECT_TRUE(Has(res.body, "alt=\"QR Code do Pix no valor de R$ 70,00\""));
  // The last number of the identifier is N2 with one payment recorded and N3 further down, once a
  // second one was added and voided. The codes differ although the balance is R$ 70,00 both times.
  EXPECT_TRUE(Has(res.body, "Identificador: C" + std::to_string(bill.ID) + "N2"));
  EXPECT_TRUE(Has(res.body, "Confira o nome do recebedor no aplicativo do seu banco antes de pagar."));
  ExpectSound(res.body, "printed bill with Pix");

  // A voided payment is neither listed nor paid, nor a line.
  const store::BillPayment voided = Pay(bill, w, 1111);
  st.Areas().bills.VoidBillPayment(casa.ID, bill.ID, voided.ID, "Engano", m.user.ID, env::SystemNow());
  res = Get(w, path);
  // The same height as before the voided payment: had it counted as a line, the page would be 220
  // mm.
  EXPECT_TRUE(Has(res.body, "size:80mm 215mm;"));
  EXPECT_FALSE(Has(res.body, "R$ 11,11"));
  EXPECT_TRUE(Has(res.body, "Pago</th><td>R$ 30,00"));
  EXPECT_TRUE(Has(res.body, "Identificador: C" + std::to_string(bill.ID) + "N3"));

  // Overpaid by R$ 5,00 after a discount: change to give back, no Pix.
  store::BillView over = Bill("Mesa 2", 1, 1);
  // The full R$ 50,00 is paid before the discount of R$ 5,00 is given, which brings the total to
  // R$ 45,00 and the balance to -500 cents.
  Pay(over, w, 5000);
  st.Areas().bills.SetBillDiscount(casa.ID, over.ID, 500, "Cortesia", m.user.ID, env::SystemNow());
  res = Get(w, "/painel/conta/" + std::to_string(over.ID) + "/imprimir");
  EXPECT_TRUE(Has(res.body, "Mesa 2 · 1 pessoa<"));
  EXPECT_TRUE(Has(res.body, "Troco a devolver</th><td>R$ 5,00"));
  EXPECT_TRUE(Has(res.body, "Desconto</th><td>- R$ 5,00"));
  // The change replaces the balance line, so a guest who is owed money never sees a sum to pay.
  EXPECT_FALSE(Has(res.body, "Saldo a pagar"));
  EXPECT_FALSE(Has(res.body, "Pague com Pix"));

  // A closed bill is a copy under its status, never with a Pix code. A card
  // charged for the bill and its tip shows the tip under the payment, so the
  // copy matches the card slip; the amounts and "Pago" stay the bill's.
  store::BillView closed = Bill("Mesa 3", 1);
  st.Areas().bills.AddBillPayment(casa.ID, closed.ID, {.Method = "credit", .AmountCents = 3000, .TipCents = 300},
                                  w.user.ID, env::SystemNow());
  // 3000 on the card and 2000 in cash cover the dish of 5000, so the bill is settled when it is
  // closed. The tip of 300 is not part of that sum.
  Pay(closed, w, 2000);
  st.Areas().bills.CloseBill(casa.ID, closed.ID, w.user.ID, env::SystemNow());
  res = Get(w, "/painel/conta/" + std::to_string(closed.ID) + "/imprimir");
  EXPECT_TRUE(Has(res.body, "<h2>Conta fechada</h2>"));
  EXPECT_FALSE(Has(res.body, "Pague com Pix"));
  // The tip is written with a no-break space after R$, so that the narrow column cannot split it;
  // the amount beside it has a plain space.
  EXPECT_TRUE(Has(res.body, "<br><small>+ gorjeta R$\u00a03,00</small></th><td>R$ 30,00</td>")) << res.body;
  EXPECT_TRUE(Has(res.body, "Pago</th><td>R$ 50,00"));
  // The first and the last occurrence are the same one, so the word appears once.
  EXPECT_EQ(res.body.find("gorjeta"), res.body.rfind("gorjeta")) << "the cash payment had no tip";
  ExpectSound(res.body, "closed bill with a tip");

  // A service rate: its line and the total without it while applied; "não
  // incluída" and no such total once the charge is taken off.
  Settings([](store::Settings& s) { s.ServicePercentBP = 1050; });
  // Opened after the rate was set, because the page prints the bill's own rate and not the current
  // setting. 10,5% of R$ 50,00 is R$ 5,25.
  store::BillView served = Bill("Mesa 4", 1);
  const std::string servedPath = "/painel/conta/" + std::to_string(served.ID) + "/imprimir";
  res = Get(w, servedPath);
  EXPECT_TRUE(Has(res.body, "Taxa de serviço (opcional) 10,5%</th><td>R$ 5,25"));
  EXPECT_TRUE(Has(res.body, "Total sem a taxa de serviço</th><td>R$ 50,00"));
  EXPECT_TRUE(Has(res.body, "A taxa de serviço é opcional."));
  // Taking the charge off leaves the bill's rate in place. The line therefore stays, now without
  // an amount, while the total without service disappears because nothing was charged.
  st.Areas().bills.UpdateBill(casa.ID, served.ID, {.ServiceEnabled = false}, env::SystemNow());
  res = Get(w, servedPath);
  EXPECT_TRUE(Has(res.body, "Taxa de serviço (opcional) 10,5%</th><td>não incluída"));
  EXPECT_FALSE(Has(res.body, "Total sem a taxa de serviço"));
}

// The same bill is printed under two zones. Its opening time does not change, so only the
// conversion can make the texts differ.
TEST_F(BillPagesTest, PrintedTimesFollowTheSettingsZone) {
  Start();
  const Login w = SignIn("waiter");
  const store::BillView bill = Bill("Mesa 1", 1);
  const std::string path = "/painel/conta/" + std::to_string(bill.ID) + "/imprimir";
  // Builds the expected text on its own from the opening time, so the test does not depend on the
  // clock or on the page's formatting code.
  auto opened = [&](const timezone::Zone& z) {
    const timezone::LocalTime lt = z.ToLocal(bill.OpenedAt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "Aberta em %02d/%02d/%04d %02d:%02d", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute);
    return std::string(buf);
  };
  // The test has set no zone yet, so this also pins the one a house starts with.
  EXPECT_TRUE(Has(Get(w, path).body, opened(*timezone::Zone::Load("America/Sao_Paulo"))));
  Settings([](store::Settings& s) { s.Timezone = "UTC"; });
  EXPECT_TRUE(Has(Get(w, path).body, opened(timezone::Zone::UTC())));
}

// One valid form is saved first; its stored result then serves as the reference that each refused
// variation must leave alone.
TEST_F(BillPagesTest, SettingsSaveAndShowAgain) {
  Start();
  const Login a = SignIn("admin");
  auto page = Get(a, "/admin/conta");
  ASSERT_EQ(page.status, 200) << page.body;
  ExpectSound(page.body, "bill settings");
  EXPECT_FALSE(Has(page.body, "Conferir a chave Pix"));  // no usable receiver yet
  // The page is for administrators alone: even a manager gets 403.
  EXPECT_EQ(Get(SignIn("manager"), "/admin/conta").status, 403);
  EXPECT_EQ(Get(SignIn("waiter"), "/admin/conta").status, 403);

  // Values as people type them: spaces around the percentage, a currency sign with a thousands
  // dot, accents, and a CPF with punctuation. The assertions below show what becomes of each. The
  // couvert checkbox is left out, as a browser does with an unticked one.
  const std::vector<std::pair<std::string, std::string>> form = {
      {"bills_enabled", "on"},       {"bill_public", "yes"},          {"service_percent", " 12,5 "},
      {"service_default_on", "on"},  {"couvert_value", "R$ 1.234,56"}, {"couvert_label", "Música ao vivo"},
      {"bill_expire_hours", "12"},   {"pix_enabled", "on"},           {"pix_key", "529.982.247-25"},
      {"pix_merchant_name", "José da Silva"}, {"pix_merchant_city", "São Paulo"}, {"pix_public", "on"}};
  auto res = Post(a, "/admin/conta", form);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/conta?ok=salvo");
  const store::Settings s = st.Areas().establishments.Settings(casa.ID);
  // " 12,5 " loses its spaces and becomes 1250 hundredths of a percent; the couvert below becomes
  // 123456 cents.
  EXPECT_EQ(s.ServicePercentBP, 1250);
  EXPECT_EQ(s.CouvertCents, 123456);
  EXPECT_EQ(s.CouvertLabel, "Música ao vivo");
  EXPECT_FALSE(s.BillPublic);  // a checkbox other than "on" is off
  // The stored key has digits only, and the name and city lose their accents and small letters.
  EXPECT_EQ(s.PixKey, "52998224725");
  EXPECT_EQ(s.PixMerchantName, "JOSE DA SILVA");
  EXPECT_EQ(s.PixMerchantCity, "SAO PAULO");
  // Compares the whole log: the page views and the two 403 answers above left no entry, and the
  // save left exactly one.
  EXPECT_EQ(Audit(), std::vector<std::string>{"settings.update|/admin/conta|"});

  page = Get(a, "/admin/conta?ok=salvo");
  ExpectSound(page.body, "bill settings with the Pix preview");
  EXPECT_TRUE(Has(page.body, "Alterações salvas."));
  // The round trip back to text: 1250 shows as 12,5 again, and the couvert without its currency
  // sign and thousands dot.
  EXPECT_TRUE(Has(page.body, "name=\"service_percent\" inputmode=\"decimal\" maxlength=\"6\" required value=\"12,5\""));
  EXPECT_TRUE(Has(page.body, "value=\"1234,56\""));
  // The preview of the stored CPF key, with the personal-data warning.
  EXPECT_TRUE(Has(page.body, "Conferir a chave Pix"));
  EXPECT_TRUE(Has(page.body, "Tipo de chave: <strong>CPF</strong> · Pix ligado"));
  EXPECT_TRUE(Has(page.body, "A chave pode ser lida dentro do código."));
  EXPECT_TRUE(Has(page.body, "width=\"220\" height=\"220\""));
  EXPECT_TRUE(Has(page.body, "id=\"pix-copia-cola\" type=\"text\" readonly value=\"00020126"));
  EXPECT_TRUE(Has(page.body, "data-copy=\"#pix-copia-cola\">Copiar código</button>"));

  // Each refused value: 400 with its message and the typed values again,
  // nothing saved, nothing audited; the preview keeps the stored key.
  const std::string before = StoredSettings();
  struct refusal {
    std::string field, value, message;
  };
  // The numbers lie just past each limit: 30,01 over 30%, R$ 10.000,01 over R$ 10.000,00, 41
  // characters over 40, and 0 and 721 around the hours.
  const std::vector<refusal> cases = {
      {"service_percent", "30,01", "Informe a taxa de serviço entre 0 e 30%."},
      {"service_percent", "dez", "Informe a taxa de serviço entre 0 e 30%."},
      {"couvert_value", "10.000,01", "Informe o couvert por pessoa entre R$ 0,00 e R$ 10.000,00."},
      {"couvert_label", std::string(41, 'a'), "O nome do couvert aceita até 40 caracteres."},
      {"bill_expire_hours", "0", "Informe a expiração da conta entre 1 e 720 horas."},
      {"bill_expire_hours", "721", "Informe a expiração da conta entre 1 e 720 horas."},
      {"bill_expire_hours", "doze", "Informe a expiração da conta entre 1 e 720 horas."},
      {"pix_key", "123", "Chave Pix inválida. Use CPF, CNPJ, telefone com +55, e-mail ou chave aleatória."},
      {"pix_merchant_city", "", "Para ligar o Pix, informe a chave, o nome e a cidade do recebedor."},
  };
  for (const refusal& c : cases) {
    auto fields = form;
    // Each case changes a single field of the valid form, so no other check can be the one that
    // refuses.
    for (auto& [k, v] : fields) {
      if (k == c.field) v = c.value;
    }
    res = Post(a, "/admin/conta", fields);
    EXPECT_EQ(res.status, 400) << c.field << "=" << c.value;
    EXPECT_TRUE(Has(res.body, c.message)) << c.message;
    // The typed values, trimmed: the refused one and the others.
    if (!c.value.empty()) {
      // An empty refused value is skipped, since an empty value attribute would say nothing about
      // this field.
      EXPECT_TRUE(Has(res.body, "value=\"" + c.value + "\"")) << c.field;
    }
    // The key comes back with the punctuation that was typed, while the store holds 52998224725.
    // This shows that the form repeats the submission and not the stored settings.
    EXPECT_TRUE(Has(res.body, c.field == "pix_key" ? "value=\"123\"" : "value=\"529.982.247-25\"")) << c.field;
    EXPECT_TRUE(Has(res.body, "Tipo de chave: <strong>CPF</strong>")) << c.field;
  }
  // Checked once after all the cases: a single one that wrote something would change the JSON or
  // add an audit entry.
  EXPECT_EQ(StoredSettings(), before);
  EXPECT_EQ(Audit().size(), 1u);

  // With Pix off, the form without a city saves.
  auto fields = form;
  // An empty pix_enabled is not "on", so it counts as off, and the missing city is then no reason
  // to refuse.
  for (auto& [k, v] : fields) {
    if (k == "pix_merchant_city") v = "";
    if (k == "pix_enabled") v = "";
  }
  ASSERT_EQ(Post(a, "/admin/conta", fields).status, 303);
  EXPECT_FALSE(st.Areas().establishments.Settings(casa.ID).PixEnabled);
  // The preview goes because of the missing city, not because Pix is off; a complete receiver
  // would still be shown.
  EXPECT_FALSE(Has(Get(a, "/admin/conta").body, "Conferir a chave Pix"));  // no city: no usable receiver
}

// The bill settings save is held inside its write (a hook on the store's
// writer connection) while the cash options save: both saves land, and a key
// no form knows stays.
TEST_F(BillPagesTest, ASettingsSaveKeepsWhatAnotherFormSavedMeanwhile) {
  // Adds a key that neither form has a field for. It survives only if a save carries over what it
  // does not know.
  exec("UPDATE establishments SET settings_json = json_set(settings_json, '$.chave_de_outro', 'fica') WHERE id = " +
       std::to_string(casa.ID));
  // The meeting point of the test and the held save: the hook sets reached, the test sets
  // released, and both flags are touched only under the mutex.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, released = false;
  } g;
  Start();
  const Login a = SignIn("admin");
  {
    // The braces give the connection back once the hook is set, as the save needs it for its own
    // write. The hook stays on the connection.
    auto conn = database->Writer().Acquire();
    // SQLite calls this on the writing thread for each changed row, so waiting here keeps the
    // write transaction open. The function must be a plain pointer, which rules out captures; the
    // gate therefore travels as the void argument.
    sqlite3_update_hook(
        conn->getHandle(),
        [](void* arg, int, const char*, const char* table, sqlite3_int64) {
          auto* gt = static_cast<gate*>(arg);
          // Writes to other tables pass straight through, so only a settings save can be stopped.
          if (std::string_view(table) != "establishments") return;
          std::unique_lock lock(gt->mu);
          if (gt->reached) return;  // only the first save is held
          gt->reached = true;
          gt->cv.notify_all();
          // Waiting releases the mutex, which lets the test read reached and set released. The
          // condition guards against waking up without cause.
          gt->cv.wait(lock, [gt] { return gt->released; });
        },
        &g);
  }
  auto billSave = std::async(std::launch::async, [&] {
    return Post(a, "/admin/conta", {{"bills_enabled", "on"}, {"service_percent", "10"}, {"couvert_value", "2,50"},
                                    {"bill_expire_hours", "24"}});
  });
  {
    std::unique_lock lock(g.mu);
    // Once this passes, the bill save is known to be inside its write, so the cash save below
    // really starts in the middle of it.
    ASSERT_TRUE(g.cv.wait_for(lock, 10s, [&] { return g.reached; }));
  }
  auto cashSave = std::async(std::launch::async, [&] {
    return Post(a, "/admin/caixa/opcoes", {{"cash_blind_count", "on"}, {"cash_tips_in_drawer", "on"}});
  });
  // The pause only makes an overlap likely. If the cash save is slower than this, it simply runs
  // after the bill save and the assertions hold all the same.
  std::this_thread::sleep_for(300ms);  // the cash save is under way meanwhile
  {
    // Set under the mutex, so the change cannot fall between the hook's check and its wait, where
    // the wake-up would be lost.
    std::lock_guard lock(g.mu);
    g.released = true;
  }
  g.cv.notify_all();
  // Both results are collected before the hook is removed, so no save is still running when the
  // connection is taken again.
  EXPECT_EQ(billSave.get().status, 303);
  EXPECT_EQ(cashSave.get().status, 303);
  {
    auto conn = database->Writer().Acquire();
    // The hook holds a pointer to g, a local of this test, so it has to go before the test ends.
    // The inner scope then returns the connection, which StoredSettings takes again below.
    sqlite3_update_hook(conn->getHandle(), nullptr, nullptr);
  }

  const store::Settings s = st.Areas().establishments.Settings(casa.ID);
  // The bill form's values and the cash form's flag have to be there together. A save that wrote
  // back a copy read before the other one would have reset one side.
  EXPECT_EQ(s.ServicePercentBP, 1000);
  EXPECT_EQ(s.CouvertCents, 250);
  EXPECT_EQ(s.BillExpireHours, 24);
  EXPECT_TRUE(s.CashBlindCount);
  EXPECT_TRUE(s.OrdersEnabled);  // saved before, by no form here
  EXPECT_TRUE(Has(StoredSettings(), "\"chave_de_outro\":\"fica\""));
}

}  // namespace
}  // namespace corvanel::web::bills
