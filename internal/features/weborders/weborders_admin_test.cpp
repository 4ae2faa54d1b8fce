// The web-order admin page through the real server: access, the form sent
// back unchanged, the money and district rules, the checks across fields,
// the messages naming a district, the status section, the CSRF check, and a
// save that keeps what another form saved meanwhile; and the two texts the
// page writes (money fields, quoted names) as tables.

#include "features/weborders/weborders_admin.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "events/bus.h"
#include "store/settings.h"
#include "testing/web/html_check_testing.h"
#include "testing/web/live_testing.h"
#include "token/token.h"
#include "weborders/weborder_events.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::weborders::weborders_admin_tests {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// 15 June 2027 at 15:00 UTC. SetUp puts the test clock there, so what the page says about "now"
// does not depend on the day the tests run.
const store::Time t0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};

bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Percent-encodes byte by byte for a form body: a space becomes "%20" (not "+") and "ã", two bytes
// in UTF-8, becomes "%C3%A3". The loop variable is unsigned because isalnum is undefined for
// negative values and a sign-extended byte would print as more than two hex digits.
std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Exactly enough for '%', two hex digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Turns the listed entities back into characters. "&amp;" comes last on purpose: the text
// "&amp;lt;" must end as "&lt;", and decoding the ampersand first would turn it into "<".
std::string Unescape(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&#34;", "\""}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    // The search goes on one past the character just written, so "&amp;amp;" is decoded once, to
    // "&amp;", and not down to "&".
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, from.size(), to);
  }
  return s;
}

// What a browser submits of the page's settings form as it stands: its
// inputs (checked boxes only) and text areas, in page order.
Fields FormOf(const std::string& page) {
  // On a page without the form `start` is npos and substr throws out_of_range, so the test fails
  // there instead of going on with an empty list.
  const auto start = page.find("action=\"/admin/pedidos-web\"");
  const std::string form = page.substr(start, page.find("</form>", start) - start);
  Fields out;
  // Group 1 holds the attributes of an input; groups 2 and 3 hold the name and the content of a
  // text area. Select elements are not matched, so a field of that kind added to the page would be
  // missing from what the tests post back.
  static const std::regex field(R"re(<input ([^>]*)>|<textarea [^>]*name="([^"]+)"[^>]*>([^<]*)</textarea>)re");
  static const std::regex attr(R"re((\w+)="([^"]*)")re");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), field); it != std::sregex_iterator(); ++it) {
    if ((*it)[2].matched) {
      out.emplace_back((*it)[2].str(), Unescape((*it)[3].str()));
      continue;
    }
    const std::string attrs = (*it)[1].str();
    std::string name, value, type;
    // Reads only name="value" pairs. A bare `checked` has no value and is not seen here, which is
    // why the check further down looks for it in the raw attribute text.
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attr); a != std::sregex_iterator(); ++a) {
      if ((*a)[1] == "name") name = (*a)[2];
      if ((*a)[1] == "value") value = Unescape((*a)[2]);
      if ((*a)[1] == "type") type = (*a)[2];
    }
    // Inputs without a name are not submitted. The token is left out because Post adds the
    // session's own, or none at all when a test wants a forged request.
    if (name.empty() || name == "csrf_token") continue;
    if (type == "checkbox" && attrs.find(" checked") == std::string::npos) continue;
    out.emplace_back(name, value);
  }
  return out;
}

// The text of the page's error message, unescaped; "" without one.
std::string Alert(const std::string& page) {
  // The match is on the exact opening tag, so a change to its classes or role makes this return ""
  // and the refusal test fail. The text runs to the first closing div.
  const std::string mark = "<div class=\"ui negative message\" role=\"alert\">";
  const auto at = page.find(mark);
  if (at == std::string::npos) return "";
  const auto start = at + mark.size();
  return Unescape(page.substr(start, page.find("</div>", start) - start));
}

// `fields` with `name` set to `value` (every occurrence; appended when absent).
Fields With(Fields fields, const std::string& name, const std::string& value) {
  // Appending when absent is how a test ticks a box: FormOf leaves unticked boxes out, so
  // "pay_pix" or "district_remove" may have no entry to change.
  bool found = false;
  for (auto& [k, v] : fields) {
    if (k == name) v = value, found = true;
  }
  if (!found) fields.emplace_back(name, value);
  return fields;
}
Fields Without(Fields fields, const std::string& name) {
  // Drops every entry of the name. For a checkbox that equals unticking it, since a browser sends
  // nothing for an unticked box.
  std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  return fields;
}
// `fields` with the n-th value of `name` (from 0) set to `value`.
Fields WithAt(Fields fields, const std::string& name, std::size_t n, const std::string& value) {
  // `n` counts down only on entries with the right name, because && skips the decrement for the
  // others. With n = 1 the first "district_name" is passed over and the second is set. With too
  // few entries the fields come back unchanged.
  for (auto& [k, v] : fields) {
    if (k == name && n-- == 0) {
      v = value;
      break;
    }
  }
  return fields;
}

TEST(WebAdminTexts, MoneyFieldsAndQuotedNames) {
  // 5 cents checks the zero padding ("0,05"), 123456 the missing thousands dot ("1234,56").
  const std::pair<std::int64_t, std::string> money[] = {
      {0, "0,00"}, {5, "0,05"}, {3050, "30,50"}, {123456, "1234,56"}, {10000000, "100000,00"}};
  for (const auto& [cents, text] : money) EXPECT_EQ(priceInputCents(cents), text) << cents;

  const std::pair<std::string, std::string> quoted[] = {
      {"Centro", "\"Centro\""},
      {"São João", "\"São João\""},
      {"Vila \"Nova\"", R"("Vila \"Nova\"")"},
      {"a\\b", R"("a\\b")"},
      {"linha\nnova\tfim\r", R"("linha\nnova\tfim\r")"},
      {std::string("esc\x1b") + "\x7f", R"("esc\x1b\x7f")"},
      {"c1\xc2\x85", R"("c1\u0085")"},
      {"<b>", "\"<b>\""},
  };
  for (const auto& [in, want] : quoted) EXPECT_EQ(webQuoteText(in), want) << in;
}

// The notices the server published. The bus may deliver on a server thread while the test reads,
// so both sides take the mutex.
struct noticeLog {
  std::mutex mu;
  std::vector<corvanel::weborders::WebOrderChanged> events;
};

// Starts the real server with a listener for web-order notices and signs in an administrator.
// Tests set up state through Settings, which writes to the store and bypasses the page, then act
// through Get and Post and compare what was stored, audited and announced.
class WebAdminTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    envClock.Set(t0);
    // The module has to be in the list when Start runs, so that its subscription exists before the
    // first request. It is taken out right afterwards, so later tests do not start with this one's
    // log. The lambdas hold the log by shared_ptr, which keeps it alive as long as the
    // subscription does.
    testing::testModules().push_back([log = notices](Registrar& r) {
      r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([log](const corvanel::weborders::WebOrderChanged& e) {
        std::lock_guard lock(log->mu);
        log->events.push_back(e);
      });
    });
    Start();
    testing::testModules().pop_back();
    admin = SignIn("admin");
  }
  // Leaves no audit row and no notice, so tests may call it first and still expect both lists to
  // be empty.
  void Settings(const store::SettingsEdit& edit) { st.establishments.UpdateSettings(casa.ID, edit); }
  store::Settings Saved() { return st.establishments.Settings(casa.ID); }
  // The raw JSON of all settings, so a comparison before and after also catches a change in a
  // section this page does not show.
  std::string StoredSettings() {
    return database->Writer()
        .Acquire()
        ->execAndGet("SELECT settings_json FROM establishments WHERE id = " + std::to_string(casa.ID))
        .getString();
  }
  // Rows as "action|target", oldest first.
  std::vector<std::string> Audit() {
    std::vector<std::string> rows;
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "SELECT action || '|' || target FROM audit_log ORDER BY id");
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
  }
  // Returns a copy made under the lock, so the caller can walk it while more notices arrive.
  std::vector<corvanel::weborders::WebOrderChanged> Notices() {
    std::lock_guard lock(notices->mu);
    return notices->events;
  }
  httpd::testing::Response Get(const Login& who, const std::string& path = "/admin/pedidos-web") {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  httpd::testing::Response Post(const Login& who, const Fields& fields, bool csrf = true) {
    // Without the token the body starts with the filler "x=1", so that every field can follow with
    // "&" in both cases.
    std::string body = csrf ? "csrf_token=" + Encode(who.session.CSRFToken) : "x=1";
    for (const auto& [k, v] : fields) body += "&" + Encode(k) + "=" + Encode(v);
    return Do("POST", "/admin/pedidos-web", std::string(kHTTPS) + who.Cookie() + kForm, body);
  }
  // The page's form as it stands now.
  Fields Form() {
    // Always read as the administrator, even when the result is posted as someone else.
    auto page = Get(admin);
    EXPECT_EQ(page.status, 200) << page.body;
    return FormOf(page.body);
  }
  // A usable Pix receiver of the bill settings.
  void PixReady() {
    Settings([](store::Settings& s) {
      s.PixEnabled = true;
      s.PixKey = "12345678000195";
      s.PixMerchantName = "CASA";
      s.PixMerchantCity = "SAO PAULO";
    });
  }
  // Web orders on with pickup and delivery to Centro.
  void Delivering() {
    Settings([](store::Settings& s) {
      s.WebOrdersEnabled = true;
      // The ID is 4 rather than 1, so that tests can tell new ids that follow the largest (5, 6)
      // from ids counted from the start.
      s.WebOrdersPickup = true;
      s.WebOrdersDelivery = true;
      s.WebOrdersDistricts = {{.ID = 4, .Name = "Centro", .FeeCents = 500, .Minutes = 20}};
    });
  }

  Login admin;
  std::shared_ptr<noticeLog> notices = std::make_shared<noticeLog>();
};

TEST_F(WebAdminTest, OnlyAdministratorsReachThePage) {
  auto page = Get(admin);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
  EXPECT_TRUE(Has(page.body, "<title>Pedidos pela web"));
  EXPECT_TRUE(Has(page.body, "Salvar pedidos pela web"));
  const Login manager = SignIn("manager");
  EXPECT_EQ(Get(manager).status, 403);
  EXPECT_EQ(Get(SignIn("waiter")).status, 403);
  // The form is complete and valid, so the 403 comes from the role and not from the fields.
  EXPECT_EQ(Post(manager, Form()).status, 403);

  // Without the form's CSRF token nothing is saved.
  const std::string before = StoredSettings();
  // Ordering is off at this point and the form switches it on, so a save that slipped through
  // would show in the stored JSON.
  auto forged = Post(admin, With(Form(), "web_orders_enabled", "on"), false);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "Requisição inválida.\n");
  EXPECT_EQ(StoredSettings(), before);
  EXPECT_TRUE(Audit().empty());
}

TEST_F(WebAdminTest, TheUnchangedPageSavesTheSameSettings) {
  Delivering();
  // Values that go through a conversion on the way out and back: 3050 cents is shown as "30,50"
  // and must be read as 3050 again.
  Settings([](store::Settings& s) {
    s.WebOrdersMinimumCents = 3050;
    s.WebOrdersPauseMessage = "Volto já";
  });
  const std::string before = StoredSettings();
  auto res = Post(admin, Form());
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/pedidos-web?ok=pedidos-web");
  EXPECT_EQ(StoredSettings(), before);
  // A save that changes nothing is still audited and announced, exactly once. The notice has ID 0,
  // as it concerns the settings and no single order.
  EXPECT_EQ(Audit(), std::vector<std::string>{"settings.update|/admin/pedidos-web"});
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].establishmentID, casa.ID);
  EXPECT_EQ(Notices()[0].notice.ID, 0);
  EXPECT_TRUE(Has(Get(admin, "/admin/pedidos-web?ok=pedidos-web").body, "Configurações do pedido pela web salvas."));
}

TEST_F(WebAdminTest, MoneyAndDistrictsAreReadAsTyped) {
  struct Case {
    std::string minimum;
    std::int64_t cents;
  };
  // Prefix and thousands dots are dropped, and a single decimal digit counts tens of cents: "30,5"
  // is 3050. Empty means no minimum, and 100.000,00 is the largest amount accepted.
  for (const Case& c :
       {Case{"R$ 1.234,56", 123456}, Case{"30", 3000}, Case{"30,5", 3050}, Case{"", 0}, Case{"100.000,00", 10000000}}) {
    auto res = Post(admin, With(Form(), "minimum", c.minimum));
    ASSERT_EQ(res.status, 303) << c.minimum << ": " << res.body;
    EXPECT_EQ(Saved().WebOrdersMinimumCents, c.cents) << c.minimum;
  }

  // Filled blank rows become districts: an empty fee is free, empty minutes
  // take the default; new ids follow the largest, and the list is sorted.
  Delivering();
  // Row 0 is Centro; rows 1 and 2 are blank rows the page offers. Names, fees and minutes belong
  // together by their position among fields of the same name.
  Fields f = Form();
  f = WithAt(f, "district_name", 1, "Bela Vista");
  f = WithAt(f, "district_name", 2, "Aclimação");
  f = WithAt(f, "district_fee", 2, "R$ 7,50");
  f = WithAt(f, "district_minutes", 2, "35");
  auto res = Post(admin, f);
  ASSERT_EQ(res.status, 303) << res.body;
  // Ids are given in row order before sorting: Bela Vista (row 1) gets 5 and Aclimação (row 2)
  // gets 6, though Aclimação is listed first.
  EXPECT_EQ(Saved().WebOrdersDistricts,
            (std::vector<store::WebOrderDistrict>{{.ID = 6, .Name = "Aclimação", .FeeCents = 750, .Minutes = 35},
                                                  {.ID = 5, .Name = "Bela Vista", .FeeCents = 0, .Minutes = 0},
                                                  {.ID = 4, .Name = "Centro", .FeeCents = 500, .Minutes = 20}}));
  // A removal box drops its row by position.
  f = With(Form(), "district_remove", "1");
  ASSERT_EQ(Post(admin, f).status, 303);
  EXPECT_EQ(Saved().WebOrdersDistricts.size(), 2u);
  EXPECT_EQ(Saved().WebOrdersDistricts[1].Name, "Centro");
}

TEST_F(WebAdminTest, EachRefusalNamesTheFirstProblemAndSavesNothing) {
  Delivering();
  const std::string before = StoredSettings();
  const Fields form = Form();
  Fields many = form;
  // Each pass adds a whole row, all four fields, so that positions stay aligned. With Centro that
  // makes 102 districts, over the limit of 100.
  for (int i = 0; i < 101; ++i) {
    many.emplace_back("district_id", "0");
    many.emplace_back("district_name", "Bairro " + std::to_string(i));
    many.emplace_back("district_fee", "1");
    many.emplace_back("district_minutes", "");
  }
  struct Case {
    std::string what;
    Fields fields;
    std::string message;
  };
  // Most values lie just past a limit: 721 hours for 720, 201 characters for 200, "100.000,01" for
  // 100.000,00. "two numbers" breaks two fields and expects the message of the one checked first.
  // "same name" shows that upper and lower case count as equal. "delivery without districts" is
  // refused even with ordering off, unlike a missing payment method, and "pix not usable" relies
  // on PixReady not having run yet.
  const Case cases[] = {
      {"accept 0", With(form, "accept_minutes", "0"), "Prazo para aceitar: informe um número de 1 a 240."},
      {"erase 721", With(form, "erase_hours", "721"),
       "Prazo para apagar os dados do cliente: informe um número de 0 a 720."},
      {"two numbers", With(With(form, "erase_hours", "x"), "start_after_minutes", "601"),
       "Antecedência depois da abertura: informe um número de 0 a 600."},
      {"minimum over", With(form, "minimum", "100.000,01"), "Pedido mínimo: informe um valor como 30,00."},
      {"minimum unreadable", With(form, "minimum", "trinta"), "Pedido mínimo: informe um valor como 30,00."},
      {"pause", With(form, "pause_message", std::string(201, 'a')), "A mensagem da pausa pode ter até 200 caracteres."},
      {"consent", With(form, "consent_text", std::string(501, 'a')),
       "O texto de consentimento pode ter até 500 caracteres."},
      {"name 61", WithAt(form, "district_name", 1, std::string(61, 'b')),
       "Bairro \"" + std::string(61, 'b') + "\": o nome pode ter até 60 caracteres."},
      {"same name", WithAt(form, "district_name", 1, "centro"), "O bairro \"centro\" aparece duas vezes."},
      {"quoted name", WithAt(WithAt(form, "district_name", 1, "Vila \"<Nova>\""), "district_fee", 1, "1.000,01"),
       "Bairro \"Vila \\\"<Nova>\\\"\": informe a taxa como 5,00 (até R$ 1.000,00)."},
      {"minutes 241", WithAt(WithAt(form, "district_name", 1, "Sé"), "district_minutes", 1, "241"),
       "Bairro \"Sé\": informe o tempo de entrega de 0 a 240 minutos."},
      {"101 districts", many, "Cadastre até 100 bairros."},
      {"no mode", Without(Without(form, "pickup"), "delivery"), "Ligue a retirada, a entrega ou as duas."},
      {"delivery without districts", Without(With(form, "district_remove", "0"), "web_orders_enabled"),
       "Para entregar, cadastre pelo menos um bairro atendido, com a taxa."},
      {"no payment", Without(Without(Without(form, "pay_cash"), "pay_card"), "pay_pix"),
       "Escolha pelo menos uma forma de pagamento."},
      {"pix not usable", With(form, "pay_pix", "on"),
       "Para aceitar Pix, configure a chave, o nome e a cidade em Conta e pagamento."},
      {"field error beats a cross-field one", With(Without(Without(form, "pickup"), "delivery"), "prep_minutes", "0"),
       "Tempo estimado de preparo: informe um número de 1 a 240."},
  };
  for (const Case& c : cases) {
    auto res = Post(admin, c.fields);
    EXPECT_EQ(res.status, 400) << c.what;
    // Compares the whole message, so a second problem added to the text would fail too.
    EXPECT_EQ(Alert(res.body), c.message) << c.what;
    EXPECT_EQ(StoredSettings(), before) << c.what;
  }
  EXPECT_TRUE(Audit().empty());
  EXPECT_TRUE(Notices().empty());
  // Outside text reaches the page only escaped.
  auto quoted = Post(admin, WithAt(WithAt(form, "district_name", 1, "Vila <b>"), "district_fee", 1, "x"));
  EXPECT_EQ(quoted.status, 400);
  EXPECT_FALSE(Has(quoted.body, "Vila <b>"));
  EXPECT_TRUE(Has(quoted.body, "Vila &lt;b&gt;"));

  // Ordering off with no payment method passes; with a usable receiver Pix does.
  ASSERT_EQ(
      Post(admin, Without(Without(Without(Without(form, "pay_cash"), "pay_card"), "pay_pix"), "web_orders_enabled"))
          .status,
      303);
  PixReady();
  ASSERT_EQ(Post(admin, With(form, "pay_pix", "on")).status, 303);
  EXPECT_TRUE(Saved().WebOrdersPayPix);
}

TEST_F(WebAdminTest, TheStatusSectionTellsWhetherOrdersComeInNow) {
  EXPECT_TRUE(Has(Get(admin).body, "Pedido pela web desligado."));
  Delivering();
  auto page = Get(admin).body;
  // Open all week unless the opening hours say otherwise.
  if (Has(page, "Recebendo pedidos agora")) {
    EXPECT_TRUE(Has(page, "Recebendo pedidos agora: retirada e entrega.")) << page;
  }
  // The angle brackets in the pause message check that it is escaped in the status section.
  Settings([](store::Settings& s) {
    s.WebOrdersPaused = true;
    s.WebOrdersPauseMessage = "Cozinha <cheia>";
  });
  page = Get(admin).body;
  EXPECT_TRUE(Has(page, "Ligado, mas sem receber agora: Cozinha &lt;cheia&gt;")) << page;
  // No secure address is configured here: the warning shows.
  EXPECT_TRUE(Has(page, "O servidor não tem endereço seguro (HTTPS)."));
  // Without a TV link, the hint; with one, its address.
  EXPECT_TRUE(Has(page, "crie antes o link do monitor TV"));
  const std::string tv = token::New();
  st.tables.SetTVToken(casa.ID, tv);
  EXPECT_TRUE(Has(Get(admin).body, "/tv/" + tv + "/senhas"));
}

TEST_F(WebAdminTest, ASaveKeepsWhatAnotherFormSavedMeanwhile) {
  // Read before the other settings change, like a page left open in a browser. Neither value below
  // is a field of this form, so a save that wrote back a whole stale copy would lose them.
  const Fields form = Form();
  Settings([](store::Settings& s) {
    s.WaitlistMaxSize = 77;
    s.ServicePercentBP = 1250;
  });
  ASSERT_EQ(Post(admin, With(form, "web_orders_enabled", "on")).status, 303);
  const store::Settings s = Saved();
  EXPECT_TRUE(s.WebOrdersEnabled);
  EXPECT_EQ(s.WaitlistMaxSize, 77);
  EXPECT_EQ(s.ServicePercentBP, 1250);
}

}  // namespace
}  // namespace corvanel::web::weborders::weborders_admin_tests
