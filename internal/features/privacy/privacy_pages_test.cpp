// The privacy and accessibility pages: the choice of establishment (slug,
// the only one, the Referer), the generic page, the establishment's texts
// and the places paragraph.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "features/backup/backup_state.h"
#include "features/privacy/privacy.h"
#include "remote/runner.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "web/core.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::privacy::privacy_pages_tests {
namespace {

// A plain search in the HTML, so the expected text has to be written as the page renders it, with
// tags and escaped characters.
bool Shows(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Sends real requests to a running server. The base gives one establishment, "Casa", which is why
// the bare paths show it until Second() adds another. The tests prepare their data before Start(),
// though settings may also change later, as pages are assembled anew for each request.
class PrivacyPagesTest : public testing::liveServerTest {
 protected:
  // Registration comes before the base set-up, so the sections are known when it runs.
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
  }
  // A second establishment, so the bare paths no longer pick one.
  store::Establishment Second() { return st.establishments.CreateEstablishment("Bar B", "bar-b"); }
  // An empty referer sends no header at all, not a header with an empty value. The text is a raw
  // header line and needs its own line end.
  httpd::testing::Response Get(const std::string& target, const std::string& referer = "") {
    return Do("GET", target, referer.empty() ? "" : "Referer: " + referer + "\r\n");
  }
};

TEST_F(PrivacyPagesTest, TheOnlyEstablishmentIsShownWhateverTheReferer) {
  Start();
  for (const std::string path : {"/privacidade", "/acessibilidade"}) {
    // The address is foreign and its token is malformed, yet the answer is a plain 200: with one
    // establishment the Referer is not consulted.
    const auto page = Get(path, "http://outro.example/m/abc");
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
    EXPECT_TRUE(Shows(page.body, "<p class=\"legal-place\">Casa</p>")) << path;
  }
  // The menu link needs a slug, so its presence shows that the page belongs to an establishment.
  EXPECT_TRUE(Shows(Get("/privacidade").body, "Ver o cardápio"));
}

// Two different ways out have to look the same to the visitor. A slug that the pattern refuses is
// answered by the page itself, while one that is merely unknown leaves as store::NotFound and is
// answered by the route's table.
TEST_F(PrivacyPagesTest, MalformedOrUnknownSlugsAreUnavailable) {
  Start();
  for (const std::string slug : {"Casa", "c", "nada-aqui"}) {
    for (const std::string base : {"/privacidade/", "/acessibilidade/"}) {
      const auto page = Get(base + slug);
      EXPECT_EQ(page.status, 404) << base << slug;
      EXPECT_TRUE(Shows(page.body, "Página indisponível.")) << base << slug;
    }
  }
}

// With two establishments the bare address must be settled by the Referer. The first half covers
// addresses that lead to the second establishment, the other half those that must end on the
// generic page.
TEST_F(PrivacyPagesTest, RefererChoosesTheEstablishmentWithSeveral) {
  const store::Establishment b = Second();
  const store::Table active = st.tables.CreateTable(b.ID, "1");
  const store::Table off = st.tables.CreateTable(b.ID, "2");
  // The same table details with the last argument false make it inactive; its token stays
  // well-formed, so only the inactive state can be what refuses it.
  st.tables.UpdateTable(b.ID, off.ID, off.Label, false);
  const std::string waitToken = "abcdefghijklmnopqrstuvwxyz";
  st.waitlist.SetWaitlistToken(b.ID, waitToken, envClock());
  Start();

  // The test client's host is "test", so this address counts as one of the server's own pages.
  const auto redirect = Get("/privacidade", "http://test/m/" + active.PublicToken);
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header.Get("Location"), "/privacidade/bar-b");
  EXPECT_EQ(redirect.header.Get("Cache-Control"), "no-store");
  // The header can occur more than once, so its values are joined before the search.
  std::string vary;
  for (const std::string_view v : redirect.header.Values("Vary")) vary += std::string(v) + ",";
  EXPECT_TRUE(Shows(vary, "Referer")) << vary;
  EXPECT_TRUE(Shows(vary, "Accept-Encoding")) << vary;  // added, not replaced

  // Covers a host in capitals, the waitlist's join page with its token in the query, and a path
  // with a slash at the end.
  for (const std::string& referer : std::vector<std::string>{"http://TEST/cardapio/bar-b", "http://test/fila?c=" + waitToken,
                                    "http://test/acessibilidade/bar-b/"}) {
    const auto page = Get("/acessibilidade", referer);
    EXPECT_EQ(page.status, 303) << referer;
    EXPECT_EQ(page.header.Get("Location"), "/acessibilidade/bar-b") << referer;
  }

  const std::string longHead = "http://test/cardapio/bar-b?";
  // Pads the address to 2049 bytes, one more than is read. The part before the padding would lead
  // to "bar-b", so the length alone must be the reason for refusing it.
  const std::string longReferer = longHead + std::string(2049 - longHead.size(), 'x');
  ASSERT_EQ(longReferer.size(), 2049u);
  // One case for each way to fail: no header, an inactive table, another host, excess length, a
  // malformed table token, a waitlist path that is not the join page, a malformed waitlist token
  // and text that names no host.
  for (const std::string& referer : std::vector<std::string>{std::string(), "http://test/m/" + off.PublicToken,
                                    "http://outro/m/" + active.PublicToken, longReferer, "http://test/m/curto",
                                    "http://test/fila/outra?c=" + waitToken, "http://test/fila?c=ABC", "::"}) {
    const auto page = Get("/privacidade", referer);
    // A Referer of no use is not an error: the visitor still gets a page.
    EXPECT_EQ(page.status, 200) << referer;
    EXPECT_TRUE(Shows(page.body, "Atendimento pelo QR da mesa")) << referer;
  }
}

// The ticket's address holds the token of one entry, not the establishment's, so the slug must be
// found through the entry.
TEST_F(PrivacyPagesTest, WaitlistTicketRefererFindsItsEstablishment) {
  const store::Establishment b = Second();
  st.establishments.UpdateSettings(b.ID, [](store::Settings& s) { s.WaitlistEnabled = true; });
  st.waitlist.SetWaitlistToken(b.ID, "abcdefghijklmnopqrstuvwxyz", envClock());
  const store::WaitlistJoin join =
      st.waitlist.CreateWaitlistEntry(b.ID, store::WaitlistInput{.Source = "qr", .PartySize = 2, .ClientID = "visitante"}, envClock());
  Start();
  const auto page = Get("/privacidade", "http://test/fila/acompanhar?s=" + join.Entry.PublicToken);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header.Get("Location"), "/privacidade/bar-b");
}

TEST_F(PrivacyPagesTest, TheGenericPageDescribesEveryFeature) {
  // Needed because a single establishment would be shown in place of the generic page.
  Second();
  Start();
  const std::string body = Get("/privacidade").body;
  EXPECT_TRUE(Shows(body, "Alguns botões da página da mesa abrem sites de terceiros"));
  EXPECT_TRUE(Shows(body, "Os formulários opcionais de fila e pesquisa podem pedir dados de contato por HTTPS"));
  EXPECT_TRUE(Shows(body, "A localização do aparelho só é usada se você permitir"));
  for (const std::string id : {"presence", "survey", "waitlist", "staff-2fa", "customer_account"}) {
    EXPECT_TRUE(Shows(body, "id=\"conf-dado-" + id + "\"")) << id;
  }
  // The generic page has no one to name as responsible.
  EXPECT_FALSE(Shows(body, "Responsável pelos dados"));
  // The cookie list: accounts first, though the public menu registered first.
  EXPECT_LT(body.find("<code>corvanel_customer</code>"), body.find("<code>corvanel_visitor</code>"));
}

TEST_F(PrivacyPagesTest, TheEstablishmentsTexts) {
  // One line end inside a paragraph and a long run of blank lines, to tell a line break from a
  // paragraph break in the HTML below.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.PrivacyExtra = "Linha um\nlinha dois\n\n\n\nOutro"; });
  Start();
  std::string body = Get("/privacidade").body;
  // No controller is set, so the establishment's name takes its place.
  EXPECT_TRUE(Shows(body, "<dt>Responsável pelos dados</dt><dd>Casa</dd>"));
  EXPECT_TRUE(Shows(body, "Fale com a equipe do estabelecimento."));
  // The default rights text, in two paragraphs.
  EXPECT_TRUE(Shows(body, "<p>Para tirar dúvidas, saber se há dados seus, pedir uma cópia, corrigir ou excluir, fale com "
                        "a equipe ou use o contato desta página.</p><p>O cadastro feito na pesquisa"));
  EXPECT_TRUE(Shows(body, "<p>Linha um<br>linha dois</p><p>Outro</p>"));

  // Changed while the server is running: the next request must already show the new texts, without
  // a restart.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.PrivacyController = "Casa Ltda.";
    s.PrivacyRights = "Escreva para <b>nós</b>.";
  });
  body = Get("/privacidade").body;
  EXPECT_TRUE(Shows(body, "<dd>Casa Ltda.</dd>"));
  // The establishment's text is shown as text, so its markup comes out escaped.
  EXPECT_TRUE(Shows(body, "<p>Escreva para &lt;b&gt;nós&lt;/b&gt;.</p>"));
}

TEST_F(PrivacyPagesTest, BackupSentenceNamesOnlyWhatIsConfigured) {
  // A token without an address: no remote server. (An address without a
  // token does not pass the configuration's own check.)
  cfg.RemoteToken = "segredo";
  // Set before Build(), like the rest of the configuration, so that the server is made with it.
  cfg.BackupKeep = 1;
  Build();
  const privacyModule& c = web::testing::Owned<privacyModule>(*srv);
  // Empty apart from its defaults, so the paragraph on external links stays out of the count.
  privacyContext ctx;
  EXPECT_EQ(privacyPlaces(c, ctx).size(), 2u);  // no runner attached
  // Only the presence of a runner matters to the wording; it is never asked to make a backup here.
  backup::SetBackupRunner(*srv, std::make_shared<remote::Runner>());
  EXPECT_EQ(privacyPlaces(c, ctx).at(2),
            "É feita uma cópia de segurança diária do banco de dados e das imagens, guardada no mesmo computador (ficam "
            "as 1 cópia mais recente). Um dado apagado pode continuar nessas cópias até que elas sejam substituídas.");
  // The first server is stopped before the configuration changes and a second one is built.
  Stop();

  // The token from the first half is still set, so the address now completes the pair and the
  // remote clause must appear.
  cfg.RemoteURL = "https://backup.example";
  cfg.BackupPassphrase = "uma senha bem longa";
  cfg.BackupKeep = 7;
  cfg.BackupExternalDir = dir / "externo";
  Build();
  backup::SetBackupRunner(*srv, std::make_shared<remote::Runner>());
  ctx.ExternalLinks = true;
  // The module is fetched again because it belongs to the new server.
  const std::vector<std::string> places = privacyPlaces(web::testing::Owned<privacyModule>(*srv), ctx);
  // Stops the test here if a paragraph is missing, as the lines below read by index.
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[2],
            "É feita uma cópia de segurança diária do banco de dados e das imagens, guardada no mesmo computador (ficam "
            "as 7 cópias mais recentes), com uma cópia em outra unidade de armazenamento do estabelecimento, e enviada a "
            "um servidor remoto configurado pelo estabelecimento, cifrada com senha. Um dado apagado pode continuar "
            "nessas cópias até que elas sejam substituídas.");
  EXPECT_TRUE(places[3].starts_with("Alguns botões da página da mesa abrem sites de terceiros"));
}

TEST_F(PrivacyPagesTest, ForeignVisitorsAreToldTheTextIsPortuguese) {
  // English has to be among the offered languages for the request below to count as one in
  // English.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.Languages = {"en"}; });
  Start();
  EXPECT_TRUE(Shows(Get("/privacidade?lang=en").body, "Este texto está disponível somente em português."));
  EXPECT_FALSE(Shows(Get("/privacidade").body, "disponível somente em português"));
}

TEST_F(PrivacyPagesTest, AccessibilityListsInTheirOrder) {
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.AccessibilityContact = "acesso@casa.br"; });
  Start();
  const std::string body = Get("/acessibilidade").body;
  // Each search starts where the previous item was found, so the loop passes only if the items
  // come in this order.
  std::size_t at = 0;
  for (const std::string item : {"Leitor de tela:", "Teclado:", "Toque:", "Zoom:", "Movimento:", "Cor:",
                                 "Sem JavaScript:", "Papel:", "A cor da marca", "As fotos dos pratos",
                                 "O cardápio em PDF", "O sistema não gera", "As páginas existem somente",
                                 "Ainda não houve"}) {
    const std::size_t found = body.find("<li>" + item, at);
    // Must stop at a missing item, because its position is the start of the next search.
    ASSERT_NE(found, std::string::npos) << item;
    at = found;
  }
  EXPECT_TRUE(Shows(body, "<p>Se alguma parte destas páginas não funcionar para você"));
  EXPECT_TRUE(Shows(body, "acesso@casa.br"));
  // The link to the other page keeps the slug, so the visitor stays with the same establishment.
  EXPECT_TRUE(Shows(body, "href=\"/privacidade/casa\""));
}

}  // namespace
}  // namespace corvanel::web::privacy::privacy_pages_tests
