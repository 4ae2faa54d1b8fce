// The compliance page: what administrators see, the checks of a save, what a
// save stores and what it leaves alone.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "features/privacy/privacy.h"
#include "httpd/values.h"
#include "testing/web/live_testing.h"
#include "web/core.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::privacy::compliance_admin_tests {
namespace {

bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Repeats whole byte sequences, so a multi-byte character stays intact: 161 copies of "é" are 161
// characters but 322 bytes in UTF-8.
std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Every test begins with a started server and a signed-in administrator. Save and Audit build on
// that state, so neither can be used before SetUp has run.
class ComplianceAdminTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    Start();
    admin = SignIn("admin");
  }
  // Posts the form with `fields` (the others empty) as the administrator.
  httpd::testing::Response Save(const std::vector<std::pair<std::string, std::string>>& fields) {
    // The token must belong to the same session as the cookie sent below, hence both come from
    // `admin`.
    std::string body = "csrf_token=" + admin.session.CSRFToken;
    // Only values are escaped, so field names must be plain form names. Escaping lets line breaks,
    // tabs and accented letters in a value survive the form encoding.
    for (const auto& [name, value] : fields) body += "&" + name + "=" + httpd::QueryEscape(value);
    return Do("POST", "/admin/conformidade", std::string(kHTTPS) + kForm + admin.Cookie(), body);
  }
  // Gives one "action|target" string per entry, oldest first, so the last element is the newest
  // entry.
  std::vector<std::string> Audit() {
    std::vector<std::string> rows;
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "SELECT action || '|' || target FROM audit_log ORDER BY id");
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
  }

  // Filled by SetUp; its cookie and CSRF token sign the requests of the tests.
  Login admin;
};

TEST_F(ComplianceAdminTest, AdministratorsSeeThePageAndManagersDoNot) {
  // The page's default texts follow the settings: 1000 basis points must appear below as a service
  // charge of 10%.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.BillsEnabled = true;
    s.ServicePercentBP = 1000;
  });
  const auto page = Do("GET", "/admin/conformidade", std::string(kHTTPS) + admin.Cookie());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  for (const std::string text : {"<h1>Conformidade</h1>", "href=\"/privacidade/casa\"", "href=\"/acessibilidade/casa\"",
                                 "http://192.168.0.10:8080/privacidade/casa", "Ver o texto padrão",
                                 "Para tirar dúvidas, saber se há dados seus", "A taxa de serviço de 10% é opcional.",
                                 "Hoje", "Últimos 7 dias", "Últimos 30 dias", "guardados por 400 dias",
                                 "href=\"/admin/conformidade\""}) {
    EXPECT_TRUE(Has(page.body, text)) << text;
  }
  // One row header per listed day: the summary emits fourteen days even when no view was counted.
  // Searching again from `at + 1` steps past the match just found, without which the loop would
  // not end.
  std::size_t rows = 0;
  for (std::size_t at = page.body.find("<tr><th scope=\"row\">"); at != std::string::npos;
       at = page.body.find("<tr><th scope=\"row\">", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 14u);

  const Login manager = SignIn("manager");
  const auto refused = Do("GET", "/admin/conformidade", std::string(kHTTPS) + manager.Cookie());
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(Has(refused.body, "Acesso negado."));
  // The closing quote ties the search to the end of a link's address, so this checks that a
  // manager's menu offers no entry to the page.
  EXPECT_FALSE(Has(Do("GET", "/admin/mesas", std::string(kHTTPS) + manager.Cookie()).body, "/admin/conformidade\""));
}

TEST_F(ComplianceAdminTest, LimitsCountCharactersAndOnlyTheFirstIsReported) {
  // A baseline, since setup may already have left audit entries; the checks below compare against
  // it.
  const std::size_t audits = Audit().size();
  // One character over the limit of 160. The second field is long as well, to show that the answer
  // names just the first.
  const auto refused = Save({{"privacy_controller", Repeat("é", 161)}, {"privacy_contact", Repeat("x", 200)}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(Has(refused.body, "O campo «Responsável pelos dados» aceita até 160 caracteres."));
  EXPECT_FALSE(Has(refused.body, "Contato para dúvidas e pedidos» aceita"));
  EXPECT_TRUE(Has(refused.body, Repeat("é", 161)));  // shown back
  // A refused save must leave both the settings and the audit log untouched.
  EXPECT_TRUE(st.establishments.Settings(casa.ID).PrivacyController.empty());
  EXPECT_EQ(Audit().size(), audits);

  // Exactly at the limit: 160 characters pass although they take 320 bytes. The other fields cover
  // clean-up: trailing blanks are dropped, a line break in the contact becomes a space and runs of
  // spaces shrink to one, while four line breaks in the extra text become two, keeping the
  // paragraph.
  const auto saved = Save({{"privacy_controller", Repeat("é", 160)},
                           {"privacy_rights", Repeat("a", 2000) + "   \t  "},
                           {"privacy_contact", "fale\ncom a   gente"},
                           {"privacy_extra", "um\n\n\n\ndois"}});
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header.Get("Location"), "/admin/conformidade?ok=salvo");
  const store::Settings s = st.establishments.Settings(casa.ID);
  EXPECT_EQ(s.PrivacyController, Repeat("é", 160));
  EXPECT_EQ(s.PrivacyRights, Repeat("a", 2000));
  EXPECT_EQ(s.PrivacyContact, "fale com a gente");
  EXPECT_EQ(s.PrivacyExtra, "um\n\ndois");
  const std::vector<std::string> entries = Audit();
  // Must stop the test on failure, because `back()` on an empty list is undefined.
  ASSERT_EQ(entries.size(), audits + 1);
  EXPECT_EQ(entries.back(), "settings.update|/admin/conformidade");

  // Do returns the 303 itself, so the redirect's target is requested by hand.
  const auto after = Do("GET", "/admin/conformidade?ok=salvo", std::string(kHTTPS) + admin.Cookie());
  EXPECT_TRUE(Has(after.body, "Alterações salvas."));
  EXPECT_TRUE(Has(after.body, "value=\"fale com a gente\""));
}

TEST_F(ComplianceAdminTest, ASaveLeavesOtherSettingsAsStored) {
  ASSERT_EQ(Do("GET", "/admin/conformidade", std::string(kHTTPS) + admin.Cookie()).status, 200);
  // Another form's change between the page's read and its save.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.ServicePercentBP = 1250;
    s.WaitlistEnabled = true;
  });
  // Posts a single field. A save that wrote back the settings as they were when the page was read
  // would undo both changes above.
  ASSERT_EQ(Save({{"payment_notice", "Pix e dinheiro"}}).status, 303);
  const store::Settings s = st.establishments.Settings(casa.ID);
  EXPECT_EQ(s.PaymentNotice, "Pix e dinheiro");
  EXPECT_EQ(s.ServicePercentBP, 1250);
  EXPECT_TRUE(s.WaitlistEnabled);
}

}  // namespace
}  // namespace corvanel::web::privacy::compliance_admin_tests
