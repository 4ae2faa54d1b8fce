// The printers page, its forms and the printing endpoints through the whole
// server, with fake printers on loopback and an injected name resolver.

#include "features/printing/printers_admin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/printing/documents.h"
#include "features/printing/printers.h"
#include "testing/features/printing_testing.h"
#include "httpclient/guard.h"
#include "netutil/text.h"
#include "token/token.h"
#include "env/system.h"

namespace corvanel::web::printing {
namespace {

using nlohmann::json;

// Percent-encodes a form value byte by byte, so a UTF-8 character becomes one escape per byte: "é"
// gives "%C3%A9" and a space gives "%20". ASCII letters, digits, "-", "." and "_" pass unchanged.
std::string Encode(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned because isalnum does not accept a negative char, and a
  // sign-extended byte would print as more than two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Exactly enough for "%", two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Runs the server with a replaced name resolver and a signed-in admin. Post and Get send requests
// the way a browser session would, with the login's cookie and, for Post, its CSRF token in the
// form body.
class PrintersPageTest : public testing::printingTest {
 protected:
  void SetUp() override {
    printingTest::SetUp();
    // The server has to be up before the next statement, which reaches into its Printing service.
    // The resolver is replaced before the first request, so the host checks in these tests do not
    // depend on the machine's DNS.
    Start();
    // Names on the printers' network: one local, one pointing outside.
    srv->Service<Printing>().options.resolve = [](const std::string& host, std::stop_token,
                                                   std::chrono::steady_clock::time_point) {
      if (host == "caixa.local") return std::vector<netutil::IP>{*netutil::IP::Parse("192.168.0.9")};
      // Two addresses for one name, so the checks also meet a name with an IPv4 and an IPv6
      // answer.
      if (host == "localhost") {
        return std::vector<netutil::IP>{*netutil::IP::Parse("127.0.0.1"), *netutil::IP::Parse("::1")};
      }
      if (host == "fora.example") return std::vector<netutil::IP>{*netutil::IP::Parse("8.8.8.8")};
      // Any other name fails to resolve, which the form reports as a name not found on the
      // network; "nada.local" below takes this path.
      throw httpclient::ResolveError("lookup " + host + ": no such host");
    };
    admin = SignIn("admin");
  }
  // The token goes in front of the caller's fields, and an empty body sends the token alone
  // without a trailing "&". The body must already be form-encoded, since nothing is escaped here.
  httpd::testing::Response Post(const Login& who, const std::string& path, const std::string& body = "") {
    return Do("POST", path, std::string(kHTTPS) + kForm + who.Cookie(),
              "csrf_token=" + who.session.CSRFToken + (body.empty() ? "" : "&" + body));
  }
  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  // Builds a valid form except for what the case changes. Port, paper width, columns and copies
  // are left out, so the server's defaults apply unless `extra` gives them. `extra` is appended as
  // it stands: it must start with "&" and be encoded already.
  static std::string Form(const std::string& name, const std::string& host, const std::string& extra = "") {
    return "name=" + Encode(name) + "&host=" + Encode(host) + "&codepage=cp860&cut=on&confirm_close=on&active=on" +
           extra;
  }
  // A plain substring search in the raw body, so a text that HTML escaping would alter has to go
  // through EscapeHTML before it is looked for.
  bool Has(const httpd::testing::Response& res, std::string_view text) {
    return res.body.find(text) != std::string::npos;
  }
  Login admin;
};

// Follows one save from the form to the stored row, the page shown after the redirect and the
// audit log. No printer listens for this test, so saving must not depend on reaching one.
TEST_F(PrintersPageTest, CreateShowsTheRowAndAudits) {
  const std::string port = std::to_string(12345);
  auto res = Post(admin, "/admin/impressoras",
                  "name=Cozinha&host=127.0.0.1&port=" + port +
                      "&paper_mm=80&codepage=cp860&copies=1&cut=on&confirm_close=on&active=on");
  ASSERT_EQ(res.status, 303) << res.body;
  // The redirect carries only a key; the page requested below turns that key into the flash text.
  EXPECT_EQ(res.header.Get("Location"), "/admin/impressoras?ok=impressoras-salva");
  const auto printers = st.printers.Printers(casa.ID);
  ASSERT_EQ(printers.size(), 1u);
  const std::string id = std::to_string(printers[0].ID);
  auto page = Get(admin, "/admin/impressoras?ok=impressoras-salva");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(Has(page, "Impressora salva."));
  EXPECT_TRUE(Has(page, "Ainda sem impressão"));
  // The form sent no column count, so the 48 recorded here is the default for 80 mm paper. Audit
  // lines are compared as action, target id and details, separated by "|".
  EXPECT_TRUE(Audited("printer.save|" + id + "|impressora=" + id + " endereco=127.0.0.1:" + port +
                      " bobina=80 colunas=48 pagina=cp860 corte=sim vias=1 confirmar=sim ativa=sim"));
  // One save leaves two audit entries: the detailed one above and a "printer.create" one, of which
  // only the action is checked.
  bool generic = false;
  for (const std::string& a : Audit()) generic = generic || a.starts_with("printer.create|");
  EXPECT_TRUE(generic);
}

TEST_F(PrintersPageTest, HostsAreCheckedAndStoredInCanonicalForm) {
  // An empty `message` marks a host that must be accepted, and then `stored` is compared with the
  // saved row. In a refused case `stored` is not looked at.
  struct Case {
    std::string host, stored, message;
  };
  const std::string outside =
      "Use um endereço da rede local (como 192.168.x.x, 10.x.x.x ou 172.16.x.x a 172.31.x.x). Impressora fora da "
      "rede do estabelecimento não é aceita.";
  const std::string invalid =
      "Endereço inválido: use o IP da impressora (por exemplo, 192.168.0.50) ou um nome da rede.";
  int n = 0;
  // "Caixa.Local" is accepted only because it is lowered before the lookup, as the resolver above
  // knows just "caixa.local". "fe80::1%eth0" is read as an address and fails on the policy, while
  // the underscore in "impressora_1" and the leading hyphen in "-x.local" fail as names. The 254
  // letters are one more than a DNS name may have and get the length message, not the invalid one.
  for (const Case& c : {Case{"[FD00::10]", "fd00::10", ""}, Case{"::ffff:192.168.0.5", "192.168.0.5", ""},
                        Case{" 192.168.0.50. ", "192.168.0.50", ""}, Case{"Caixa.Local", "caixa.local", ""},
                        Case{"8.8.8.8", "", outside}, Case{"fe80::1%eth0", "", outside},
                        Case{"impressora_1", "", invalid}, Case{"-x.local", "", invalid},
                        Case{"nada.local", "", "Não foi possível encontrar esse nome na rede agora. Use o endereço IP da impressora."},
                        Case{"fora.example", "", "Esse nome aponta para fora da rede local. " + outside},
                        Case{"", "", "Informe o endereço IP da impressora (por exemplo, 192.168.0.50)."},
                        Case{std::string(254, 'a'), "", "Endereço longo demais."}}) {
    // Printer names are unique within an establishment, so each case needs its own; the name also
    // identifies the row this case created.
    const std::string name = "P" + std::to_string(++n);
    auto res = Post(admin, "/admin/impressoras", Form(name, c.host));
    if (c.message.empty()) {
      EXPECT_EQ(res.status, 303) << c.host << res.body;
      // Name and host are matched together because the printers saved by earlier cases are still
      // in the list.
      bool found = false;
      for (const store::Printer& p : st.printers.Printers(casa.ID))
        found = found || (p.Name == name && p.Host == c.stored);
      EXPECT_TRUE(found) << c.host;
    } else {
      EXPECT_EQ(res.status, 400) << c.host;
      EXPECT_TRUE(Has(res, netutil::EscapeHTML(c.message))) << c.host;
      // A refused creation answers with the page itself, holding the new-printer dialog and the
      // field to mark, instead of redirecting.
      EXPECT_TRUE(Has(res, "id=\"modal-novo\"")) << c.host;
      EXPECT_TRUE(Has(res, "data-error-field=\"host\"")) << c.host;
    }
  }
}

// The server's own listening ports are refused as printer targets, on every
// address of this machine, with a message that names the port as the
// server's own (not the outside-network one: loopback is a printer address on
// any other port); the same port on another device, and the printers' own
// port here, stay allowed. The unspecified address stays outside the network
// whatever the port. A printer stored with such a port before the check gets
// a blocked test page.
TEST_F(PrintersPageTest, TheServersOwnPortsAreNoPrinter) {
  const std::string own =
      "Esse endereço e porta são do próprio Corvanel neste computador, não de uma impressora. Confira o IP da "
      "impressora e a porta (normalmente 9100).";
  const std::string outside =
      "Use um endereço da rede local (como 192.168.x.x, 10.x.x.x ou 172.16.x.x a 172.31.x.x). Impressora fora da "
      "rede do estabelecimento não é aceita.";
  Printing& printing = srv->Service<Printing>();
  // By default the listeners come from the configuration (":8080" here).
  auto configured = Post(admin, "/admin/impressoras", Form("Config", "127.0.0.1", "&port=8080"));
  EXPECT_EQ(configured.status, 400);
  EXPECT_TRUE(Has(configured, netutil::EscapeHTML(own)));
  // Loopback is refused here because of the port alone, so the text about the local network must
  // not appear.
  EXPECT_FALSE(Has(configured, "Use um endereço da rede local"));

  const std::string http = addr.substr(addr.rfind(':') + 1);  // this test server's own port
  // Nothing has to listen on this port: it counts as the server's own because the listener list
  // below names it.
  const std::string https = "18443";
  printing.options.ownListeners = netutil::OwnListeners::Of(
      {":" + http, ":" + https}, [] { return std::vector{*netutil::IP::Parse("192.168.0.10")}; });
  struct Case {
    std::string host, port, message;
  };
  int n = 0;
  for (const Case& c : {Case{"127.0.0.1", http, own}, Case{"[::1]", http, own}, Case{"localhost", http, own},
                        Case{"0.0.0.0", http, outside}, Case{"192.168.0.10", http, own}, Case{"127.0.0.1", https, own},
                        Case{"127.0.0.1", "9100", ""}, Case{"127.0.0.1", "", ""},
                        Case{"caixa.local", http, ""}, Case{"192.168.0.9", https, ""}}) {
    const std::string name = "P" + std::to_string(++n);
    auto res = Post(admin, "/admin/impressoras", Form(name, c.host, "&port=" + c.port));
    const std::string target = c.host + ":" + c.port;
    if (c.message.empty()) {
      EXPECT_EQ(res.status, 303) << target << res.body;
    } else {
      EXPECT_EQ(res.status, 400) << target;
      EXPECT_TRUE(Has(res, netutil::EscapeHTML(c.message))) << target;
      EXPECT_TRUE(Has(res, "data-error-field=\"host\"")) << target;
    }
  }
  // Only the four cases with an empty message may have left a row; the refused ones, including the
  // first request on port 8080, stored nothing.
  EXPECT_EQ(st.printers.Printers(casa.ID).size(), 4u);

  // Put into the store without passing the form, which would have refused this port. The check
  // therefore has to be made again when something is printed.
  const store::Printer old = AddPrinter("Antiga", static_cast<std::uint16_t>(std::stoi(http)));
  const std::string id = std::to_string(old.ID);
  auto test = Post(admin, "/admin/impressoras/" + id + "/teste");
  EXPECT_EQ(test.header.Get("Location"), "/admin/impressoras?teste=blocked&impressora=" + id + "#impressora-" + id);
  // A blocked test page still leaves a job, failed with the code "blocked", so the attempt shows
  // up in the printer's history.
  const store::PrintJob job = Jobs().at(0);
  EXPECT_EQ(job.PrinterID, old.ID);
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.LastError, "blocked");
}

TEST_F(PrintersPageTest, FormFieldsDefaultsLimitsAndReopenedDialog) {
  // Sixty characters but 120 bytes in UTF-8. It is accepted further down while one more "é" is
  // refused, which shows that the limit counts characters and not bytes.
  const std::string sixty = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string body, message;
  };
  // The numeric cases sit just outside their ranges: 0 and 65536 for the port, 65 columns, 4
  // copies. In a form body a bare "+" stands for a space, so "+58" does not arrive as the exact
  // text "58" and is refused. The code page case writes its body by hand because Form already
  // sends cp860.
  for (const Case& c :
       {Case{Form(sixty + "é", "10.0.0.5"), "Informe um nome de 1 a 60 caracteres."},
        Case{Form("   ", "10.0.0.5"), "Informe um nome de 1 a 60 caracteres."},
        Case{Form("A", "10.0.0.5", "&port=0"), "Informe uma porta de 1 a 65535 (normalmente 9100)."},
        Case{Form("A", "10.0.0.5", "&port=65536"), "Informe uma porta de 1 a 65535 (normalmente 9100)."},
        Case{Form("A", "10.0.0.5", "&paper_mm=+58"), "Escolha a bobina de 58 ou de 80 mm."},
        Case{Form("A", "10.0.0.5", "&columns=65"), "Informe de 24 a 64 colunas (32 em 58 mm e 48 em 80 mm, em geral)."},
        Case{"name=A&host=10.0.0.5&codepage=cp437", "Escolha a página de código."},
        Case{Form("A", "10.0.0.5", "&copies=4"), "Informe de 1 a 3 vias."}}) {
    auto res = Post(admin, "/admin/impressoras", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_TRUE(Has(res, c.message)) << c.body;
  }
  // Each refusal must come before any write, so no case above may leave a printer behind.
  EXPECT_TRUE(st.printers.Printers(casa.ID).empty());

  // Fields sent empty are treated like missing ones: the port becomes 9100, and the columns follow
  // the paper, 32 for 58 mm. Copies are not sent at all and become 1.
  ASSERT_EQ(Post(admin, "/admin/impressoras", Form(sixty, "10.0.0.5", "&port=&paper_mm=58&columns=")).status, 303);
  const store::Printer p = st.printers.Printers(casa.ID).at(0);
  EXPECT_EQ(p.Port, 9100);
  EXPECT_EQ(p.PaperMM, 58);
  EXPECT_EQ(p.Columns, 32);
  EXPECT_EQ(p.Copies, 1);

  // A duplicate name (ignoring case) on an edit reopens the edit dialog with
  // the typed values and the field marked.
  ASSERT_EQ(Post(admin, "/admin/impressoras", Form("Cozinha", "10.0.0.6")).status, 303);
  auto dup = Post(admin, "/admin/impressoras/" + std::to_string(p.ID), Form("cozinha", "10.0.0.7"));
  EXPECT_EQ(dup.status, 400);
  EXPECT_TRUE(Has(dup, "Já existe uma impressora com esse nome."));
  EXPECT_TRUE(Has(dup, "data-error-field=\"name\""));
  EXPECT_TRUE(Has(dup, "10.0.0.7"));
  const auto modal = dup.body.find("id=\"modal-editar\"");
  ASSERT_NE(modal, std::string::npos);
  // The search is limited to the 400 bytes after the dialog's id, so that another dialog marked as
  // open elsewhere on the page does not satisfy the check.
  EXPECT_NE(dup.body.substr(modal, 400).find("data-open"), std::string::npos);

  // Two printers exist already, the sixty-character one and "Cozinha", so counting starts at 3 and
  // stops with the list exactly full. The next creation is the first that must fail.
  for (int i = 3; i <= store::MaxPrinters; ++i) {
    ASSERT_EQ(Post(admin, "/admin/impressoras", Form("P" + std::to_string(i), "10.0.0.8")).status, 303);
  }
  auto limit = Post(admin, "/admin/impressoras", Form("Mais uma", "10.0.0.8"));
  EXPECT_EQ(limit.status, 400);
  EXPECT_TRUE(Has(limit, "O limite é de 20 impressoras por estabelecimento."));
}

TEST_F(PrintersPageTest, RoutesAndBillChoicesChangeOnlyTheirKeys) {
  const store::Printer p = AddPrinter("Cozinha", 9100);
  const std::string pid = std::to_string(p.ID);
  // A station switched off keeps its route through the save.
  store::Station forno{.Name = "Forno"};
  st.stations.CreateStation(casa.ID, forno);
  // The route is set while the station is still active; switching the station off afterwards
  // leaves a route that the form below does not mention.
  Routes({{forno.ID, p.ID, true}});
  forno.Active = false;
  st.stations.UpdateStation(casa.ID, forno);
  // A value from another part of the settings, used as a marker: if the routing form wrote back
  // more than its own keys, the 42 would be lost.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.ReturnSeconds = 42; });
  const store::Settings before = st.establishments.Settings(casa.ID);

  const std::string kitchen = std::to_string(cozinha);
  auto res = Post(admin, "/admin/roteamento-impressao",
                  "station_" + kitchen + "=" + pid + "&auto_" + kitchen + "=on&station_" + std::to_string(bar) +
                      "=0&bill_printer=" + pid + "&close_printer=&bill_on_request=on");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/impressoras?ok=impressoras-rotas");
  // The bar was sent with printer 0, which means no printer, and so has no route at all. The
  // switched-off station keeps its row although the form had no field for it.
  EXPECT_EQ(st.printers.PrinterRoutes(casa.ID),
            (std::vector<store::PrinterRoute>{{cozinha, p.ID, true}, {forno.ID, p.ID, true}}));
  store::Settings after = st.establishments.Settings(casa.ID);
  EXPECT_EQ(after.PrintBillPrinterID, p.ID);
  EXPECT_EQ(after.PrintClosePrinterID, 0);
  EXPECT_TRUE(after.PrintBillOnRequest);
  EXPECT_EQ(after.ReturnSeconds, 42);
  EXPECT_EQ(after.Timezone, before.Timezone);
  EXPECT_EQ(after.OrdersEnabled, before.OrdersEnabled);
  // Both stored routes are automatic, yet the entry says one: the route kept for the switched-off
  // station is not counted there.
  EXPECT_TRUE(Audited("printer.routes||estacoes=2 automaticas=1 preconta=" + pid +
                      " fechamento=0 ao_pedir_conta=sim"));

  // Another establishment's printer, or anything but a decimal id, is refused.
  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  const store::Printer foreign =
      st.printers.CreatePrinter(other.ID, store::PrinterInput{.Name = "X", .Host = "10.0.0.1"}, env::SystemNow());
  // The plus sign is written as "%2B" because these values go into the body unencoded and a bare
  // "+" would be decoded to a space. The first value is a real printer id, but one of another
  // establishment.
  for (const std::string& v : {std::to_string(foreign.ID), std::string("%2B") + pid, std::string("x")}) {
    auto bad = Post(admin, "/admin/roteamento-impressao", "station_" + kitchen + "=" + v);
    EXPECT_EQ(bad.status, 400) << v;
    EXPECT_TRUE(Has(bad, "Escolha uma impressora cadastrada para a estação Cozinha.")) << v;
  }
  auto badBill = Post(admin, "/admin/roteamento-impressao", "close_printer=" + std::to_string(foreign.ID));
  EXPECT_TRUE(Has(badBill, "Escolha uma impressora cadastrada para a conta."));

  // Without a bill printer the on-request box is saved off.
  ASSERT_EQ(Post(admin, "/admin/roteamento-impressao", "bill_printer=0&bill_on_request=on").status, 303);
  EXPECT_FALSE(st.establishments.Settings(casa.ID).PrintBillOnRequest);
}

TEST_F(PrintersPageTest, DeletingTheBillPrinterClearsOnlyThePrintKeys) {
  const store::Printer caixa = AddPrinter("Caixa", 9100);
  const store::Printer bar = AddPrinter("Bar", 9100);
  // Two different printers are chosen, so the test can tell clearing the deleted printer's key
  // from clearing them all. The on-request box goes with the bill printer it depends on.
  st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) {
    s.PrintBillPrinterID = caixa.ID;
    s.PrintClosePrinterID = bar.ID;
    s.PrintBillOnRequest = true;
  });
  // Another section saved after the page was read stays as saved.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.ReturnSeconds = 33; });
  auto res = Post(admin, "/admin/impressoras/" + std::to_string(caixa.ID) + "/excluir");
  ASSERT_EQ(res.status, 303);
  EXPECT_EQ(res.header.Get("Location"), "/admin/impressoras?ok=impressoras-excluida");
  const store::Settings s = st.establishments.Settings(casa.ID);
  EXPECT_EQ(s.PrintBillPrinterID, 0);
  EXPECT_FALSE(s.PrintBillOnRequest);
  EXPECT_EQ(s.PrintClosePrinterID, bar.ID);
  EXPECT_EQ(s.ReturnSeconds, 33);
  EXPECT_TRUE(Audited("printer.delete|" + std::to_string(caixa.ID) + "|impressora=" + std::to_string(caixa.ID)));
}

TEST_F(PrintersPageTest, TestPageGoesStraightToThePrinter) {
  corvanel::testing::FakePrinter fake;
  const store::Printer p = AddPrinter("Cozinha", fake.Port());
  const std::string id = std::to_string(p.ID);
  auto ok = Post(admin, "/admin/impressoras/" + id + "/teste");
  ASSERT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/impressoras?teste=ok&impressora=" + id + "#impressora-" + id);
  // Checked at once, without waiting: the test page is delivered during the request, unlike queued
  // jobs, for which the tests below poll with Eventually.
  ASSERT_EQ(fake.Received().size(), 1u);
  const auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Kind, "test");
  EXPECT_EQ(jobs[0].Status, "printed");
  EXPECT_TRUE(Has(Get(admin, "/admin/impressoras?teste=ok&impressora=" + id),
                  "Página de teste enviada para Cozinha. Confira o papel: a régua precisa caber numa linha e os "
                  "acentos precisam sair certos."));

  // A port where the connection is refused, so the attempt ends with the code "refused" instead of
  // a timeout.
  corvanel::testing::FakePrinter::ClosedPort closed;
  const store::Printer off = AddPrinter("Bar", closed.port);
  const std::string offID = std::to_string(off.ID);
  // A failed delivery is still a redirect. The result code travels in the query, and the page
  // builds its sentence from that code and the printer's name.
  auto refused = Post(admin, "/admin/impressoras/" + offID + "/teste");
  EXPECT_EQ(refused.header.Get("Location"),
            "/admin/impressoras?teste=refused&impressora=" + offID + "#impressora-" + offID);
  auto page = Get(admin, "/admin/impressoras?teste=refused&impressora=" + offID);
  EXPECT_TRUE(Has(page, "A página de teste não chegou a Bar: A impressora recusou a conexão: confira a porta "
                        "(normalmente 9100) e se ela aceita impressão em rede."));
  EXPECT_TRUE(Has(page, "Tentar de novo")) << "the failed test job is offered for retry";

  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  // The printer has the same name as the local one, so only its id can give it away. An id of
  // another establishment in the query must produce no result text.
  const store::Printer foreign =
      st.printers.CreatePrinter(other.ID, store::PrinterInput{.Name = "Cozinha", .Host = "10.0.0.1"}, env::SystemNow());
  EXPECT_FALSE(Has(Get(admin, "/admin/impressoras?teste=ok&impressora=" + std::to_string(foreign.ID)),
                   "Página de teste enviada"));
}

// Prepares one job in each state that matters (failed, printed, pending and a test page) and then
// tries the manager's actions on them.
TEST_F(PrintersPageTest, JobRetryReprintAndDiscard) {
  const store::Printer p = AddPrinter("Cozinha", 9100);
  const auto t = env::SystemNow();
  const store::PrintJobInput ticket{.PrinterID = p.ID, .Kind = "ticket", .Title = "Comanda · Mesa 4 · Cozinha",
                                    .Document = printDocument({escpos::Line{.Text = "1x Pastel"}})};
  const std::int64_t failed = st.printers.EnqueuePrintJobs(casa.ID, {ticket}, t).front().ID;
  // With MaxAttempts at 1 the first failure is final, so the job ends as failed instead of waiting
  // in the queue for another attempt.
  st.printers.PrintAttemptFailed(casa.ID, p.ID, failed,
                                 store::PrintFailure{.Code = "timeout", .MaxAttempts = 1, .RetryAt = t}, t);
  // Queued together after the failure; the first is marked as printed just below and the second
  // stays pending.
  const auto jobs = st.printers.EnqueuePrintJobs(casa.ID, {ticket, ticket}, t);
  const std::int64_t printed = jobs[0].ID, pending = jobs[1].ID;
  st.printers.PrintJobDone(casa.ID, p.ID, printed, t);
  const store::PrintJob test = st.printers.RecordTestPrint(
      casa.ID,
      store::PrintJobInput{.PrinterID = p.ID, .Kind = "test", .Title = "Página de teste", .Document = ticket.Document},
      "", t);
  auto path = [](std::int64_t id, const char* action) {
    return "/admin/impressoras/trabalhos/" + std::to_string(id) + "/" + action;
  };
  const Login manager = SignIn("manager");

  auto retry = Post(manager, path(failed, "reimprimir"));
  EXPECT_EQ(retry.header.Get("Location"), "/admin/impressoras?ok=impressoras-fila");
  // A failed job is put back in the queue under its own id, as its paper never came out.
  EXPECT_EQ(st.printers.PrintJob(casa.ID, failed).Status, "pending");
  EXPECT_TRUE(Has(Get(manager, "/admin/impressoras?ok=impressoras-fila"), "O trabalho voltou para a fila."));

  ASSERT_EQ(Post(manager, path(printed, "reimprimir")).status, 303);
  // Reprinting a printed job creates a new one, listed first, with the same document, the reprint
  // mark and the manager as requester.
  const store::PrintJob again = Jobs().front();
  EXPECT_TRUE(again.Reprint);
  EXPECT_EQ(again.Status, "pending");
  EXPECT_EQ(again.Document, ticket.Document);
  EXPECT_EQ(again.RequestedBy, manager.user.ID);

  struct Case {
    std::string path, message;
  };
  // A job that is still waiting will print anyway, so reprinting it would only duplicate it, and
  // one already printed has nothing left to discard.
  for (const Case& c : {Case{path(pending, "reimprimir"), "Este trabalho ainda está na fila."},
                        Case{path(test.ID, "reimprimir"), "Este trabalho ainda está na fila."},
                        Case{path(printed, "descartar"), "Só dá para descartar trabalho na fila ou que falhou."}}) {
    auto res = Post(manager, c.path);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_TRUE(Has(res, c.message)) << c.path;
  }
  ASSERT_EQ(Post(manager, path(pending, "descartar")).status, 303);
  EXPECT_EQ(st.printers.PrintJob(casa.ID, pending).Status, "discarded");

  // The update takes the whole record, so name, host and port are repeated and only the active
  // flag really changes. The printed job keeps pointing to this printer, which is why its reprint
  // is now refused.
  store::PrinterInput offInput{.Name = "Cozinha", .Host = "127.0.0.1", .Port = 9100, .Active = false};
  st.printers.UpdatePrinter(casa.ID, p.ID, offInput, t);
  auto off = Post(manager, path(printed, "reimprimir"));
  EXPECT_EQ(off.status, 400);
  EXPECT_TRUE(Has(off, "A impressora deste trabalho está desligada no cadastro. Ligue-a para reimprimir."));
}

// Waiters get no access to the page. Managers may open it, handle jobs and resume a printer, while
// saving printers or routes is left to the admin.
TEST_F(PrintersPageTest, AccessAndIdsOfOtherEstablishments) {
  const store::Printer p = AddPrinter("Cozinha", 9100);
  const Login manager = SignIn("manager");
  const Login waiter = SignIn("waiter");
  EXPECT_EQ(Get(waiter, "/admin/impressoras").status, 403);
  EXPECT_EQ(Get(manager, "/admin/impressoras").status, 200);
  EXPECT_EQ(Post(manager, "/admin/impressoras", Form("Nova", "10.0.0.2")).status, 403);
  EXPECT_EQ(Post(manager, "/admin/roteamento-impressao", "").status, 403);

  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  const store::Printer foreign =
      st.printers.CreatePrinter(other.ID, store::PrinterInput{.Name = "X", .Host = "10.0.0.1"}, env::SystemNow());
  // Malformed ids and ids of another establishment get the same plain 404, so the answer does not
  // reveal whether such a printer exists.
  for (const std::string& path :
       {std::string("/admin/impressoras/abc/retomar"), "/admin/impressoras/" + std::to_string(foreign.ID) + "/retomar",
        "/admin/impressoras/" + std::to_string(foreign.ID) + "/teste",
        "/admin/impressoras/" + std::to_string(foreign.ID) + "/excluir",
        std::string("/admin/impressoras/trabalhos/x/descartar")}) {
    auto res = Post(admin, path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
  // The delete request above was among the refused paths, so the other establishment must still
  // have its printer.
  EXPECT_EQ(st.printers.Printers(other.ID).size(), 1u);
  EXPECT_EQ(Post(manager, "/admin/impressoras/" + std::to_string(p.ID) + "/retomar").status, 303);
}

// ---- The status and on-demand endpoints ----

class PrintingAPITest : public PrintersPageTest {
 protected:
  // Parsing throws when the body is not JSON, which fails the test at that point.
  json JSON(const httpd::testing::Response& res) { return json::parse(res.body); }
};

TEST_F(PrintingAPITest, StatusListsStatesBillPrinterAndRole) {
  auto empty = Get(admin, "/api/printing/status");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header.Get("Cache-Control"), "no-store");
  json body = JSON(empty);
  // The time differs on every run, so its UTC ending is checked separately and the key removed
  // before the rest is compared as a whole.
  const std::string serverTime = body["serverTime"];
  EXPECT_TRUE(serverTime.ends_with("Z"));
  body.erase("serverTime");
  EXPECT_EQ(body, json::parse(R"({"printers":[],"failing":0,"bill":null,"canManage":true})"));

  const store::Printer caixa = AddPrinter("Caixa", 9100);
  const store::Printer bar = AddPrinter("Bar", 9100);
  const auto t = env::SystemNow();
  // No attempt limit is given, so each job stays queued for a retry while its printer counts as
  // failing.
  for (const store::Printer& p : {caixa, bar}) {
    const auto job =
        st.printers.EnqueuePrintJobs(casa.ID, {{.PrinterID = p.ID, .Kind = "ticket", .Document = "{}"}}, t);
    st.printers.PrintAttemptFailed(casa.ID, p.ID, job[0].ID, store::PrintFailure{.Code = "refused", .RetryAt = t}, t);
  }
  // Bar has a failure on record when it is switched off, and being off takes precedence: its state
  // is "off", its message is empty and the failing count drops to 1.
  st.printers.UpdatePrinter(casa.ID, bar.ID, store::PrinterInput{.Name = "Bar", .Host = "127.0.0.1", .Active = false},
                            t);
  st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) { s.PrintBillPrinterID = caixa.ID; });

  const Login waiter = SignIn("waiter");
  body = JSON(Get(waiter, "/api/printing/status"));
  EXPECT_EQ(body["canManage"], false);
  EXPECT_EQ(body["failing"], 1);
  ASSERT_EQ(body["printers"].size(), 2u);
  const json off = body["printers"][0];  // Bar, by name
  EXPECT_EQ(off["state"], "off");
  EXPECT_TRUE(off["failingSince"].is_null());
  EXPECT_EQ(off["message"], "");
  const json failing = body["printers"][1];
  EXPECT_EQ(failing["state"], "failing");
  EXPECT_EQ(failing["error"], "refused");
  // The failed attempt did not use up the job, so it still counts as pending.
  EXPECT_EQ(failing["pending"], 1);
  EXPECT_TRUE(failing["failingSince"].get<std::string>().ends_with("Z"));
  // The bill entry repeats the chosen printer's current state, so a client need not look it up in
  // the list.
  EXPECT_EQ(body["bill"], json({{"name", "Caixa"}, {"printerId", caixa.ID}, {"state", "failing"}}));
}

TEST_F(PrintingAPITest, BillPrintQueuesThePreBill) {
  corvanel::testing::FakePrinter fake;
  const store::BillView bill =
      st.Areas().bills.OpenBill(casa.ID, table.ID, 2, std::nullopt, env::SystemNow()).Bill;
  const Login waiter = SignIn("waiter");
  // These requests have no body, so the CSRF token travels in a header instead of a form field.
  auto post = [&](std::int64_t id) {
    return Do("POST", "/api/printing/bills/" + std::to_string(id),
              std::string(kHTTPS) + waiter.Cookie() + "X-CSRF-Token: " + waiter.session.CSRFToken + "\r\n");
  };
  auto none = post(bill.ID);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "{\"code\":\"no_printer\",\"error\":\"Nenhuma impressora escolhida para a pré-conta. Um "
                       "administrador escolhe em Impressoras.\"}\n");
  // No printer is chosen at this point either, yet the unknown bill gets its own answer: the bill
  // is looked up before the printer.
  EXPECT_EQ(post(bill.ID + 100).body, "{\"code\":\"not_found\",\"error\":\"Conta não encontrada.\"}\n");

  const store::Printer caixa = AddPrinter("Caixa", fake.Port());
  st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) { s.PrintBillPrinterID = caixa.ID; });
  auto sent = post(bill.ID);
  // The answer is 202 because the job is only queued: it is reported as pending, and the paper is
  // awaited further down.
  ASSERT_EQ(sent.status, 202) << sent.body;
  const json job = JSON(sent)["job"];
  EXPECT_EQ(job["status"], "pending");
  EXPECT_EQ(job["kind"], "bill");
  EXPECT_EQ(job["printerId"], caixa.ID);
  EXPECT_EQ(job["printer"], "Caixa");
  EXPECT_EQ(job["title"], printTitle({"Pré-conta", bill.TableLabel}));
  EXPECT_EQ(job["reprint"], false);
  EXPECT_EQ(st.printers.PrintJob(casa.ID, job["id"]).RequestedBy, waiter.user.ID);
  EXPECT_TRUE(Eventually([&] { return fake.Received().size() == 1; }));
  EXPECT_TRUE(Audited("print.bill|" + std::to_string(bill.ID) + "|conta=" + std::to_string(bill.ID) +
                      " impressora=" + std::to_string(caixa.ID) + " trabalho=" + job["id"].dump()));

  // The settings still name this printer, so the refusal differs from the one for a bill printer
  // that was never chosen.
  st.printers.UpdatePrinter(
      casa.ID, caixa.ID, store::PrinterInput{.Name = "Caixa", .Host = "127.0.0.1", .Active = false}, env::SystemNow());
  auto off = post(bill.ID);
  EXPECT_EQ(off.status, 409);
  EXPECT_NE(off.body.find("A impressora da pré-conta foi desligada ou excluída."), std::string::npos);
}

class KitchenPrintingTest : public PrintingAPITest {
 protected:
  void SetUp() override {
    PrintingAPITest::SetUp();
    // The kitchen screen has no user login: this link token identifies the establishment, and the
    // room PIN, stored as a hash, opens the session.
    link = token::New();
    st.stations.SetKDSToken(casa.ID, link);
    st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) { s.TVRoomPIN = accounts.Hash("4321"); });
  }
  // A room PIN session on the kitchen link and the display's CSRF token.
  std::pair<std::string, std::string> RoomSession() {
    // Returns "name=value" up to the first ";", ready for a Cookie header, or an empty string if
    // the cookie was not set. Including "=" in the prefix keeps a longer name that begins the same
    // way from matching.
    auto cookie = [](const httpd::testing::Response& res, const std::string& name) {
      for (std::string_view c : res.header.Values("Set-Cookie"))
        if (c.starts_with(name + "=")) return std::string(c.substr(0, c.find(';')));
      return std::string();
    };
    // The steps depend on each other: this page sets the nonce, the PIN form must return it as
    // cookie and as field, the login then sets the session cookie, and only a page read with that
    // session holds the CSRF token.
    auto page = Do("GET", "/kds/" + link, kHTTPS);
    const std::string nonce = cookie(page, "__Host-corvanel_tv_login");
    auto login = Do("POST", "/kds/" + link + "/pin", std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n",
                    "tv_nonce=" + nonce.substr(nonce.find('=') + 1) + "&pin=4321");
    const std::string session = "Cookie: " + cookie(login, "corvanel_tv") + "\r\n";
    auto board = Do("GET", "/kds/" + link, std::string(kHTTPS) + session);
    // The token sits in JSON that was escaped for HTML, so its quotes appear as "&quot;" and the
    // value runs up to the next one.
    const std::string mark = "&quot;csrfToken&quot;:&quot;";
    const auto at = board.body.find(mark);
    EXPECT_NE(at, std::string::npos);
    const auto from = at + mark.size();
    return {session, board.body.substr(from, board.body.find("&quot;", from) - from)};
  }
  std::string link;
};

TEST_F(KitchenPrintingTest, StationStatesAndTicketsOnDemand) {
  const auto [session, csrf] = RoomSession();
  const std::string api = "/api/kds/" + link + "/printing";
  json empty = JSON(Do("GET", api, std::string(kHTTPS) + session));
  EXPECT_EQ(empty["stations"], json::array());
  EXPECT_EQ(empty["failing"], json::array());

  corvanel::testing::FakePrinter fake;
  const store::Printer p = AddPrinter("Cozinha", fake.Port());
  // The two items belong to different stations, kitchen and bar, so the order splits into two
  // tickets once both stations have a route.
  const store::Order order = GuestOrder({pastel, suco});
  const std::string post = api + "/orders/" + std::to_string(order.ID);
  const std::string headers = std::string(kHTTPS) + session + "X-CSRF-Token: " + csrf + "\r\n";
  auto unrouted = Do("POST", post, headers);
  EXPECT_EQ(unrouted.status, 409);
  EXPECT_EQ(unrouted.body, "{\"code\":\"no_printer\",\"error\":\"Esta estação não tem impressora. Um administrador "
                           "escolhe em Impressoras.\"}\n");

  // Two stations on one failing printer: two entries, one failing printer.
  Routes({{cozinha, p.ID, false}, {bar, p.ID, true}});
  const auto t = env::SystemNow();
  const auto stuck =
      st.printers.EnqueuePrintJobs(casa.ID, {{.PrinterID = p.ID, .Kind = "ticket", .Document = "{}"}}, t);
  // The failure carries no attempt limit, so the job stays queued and the shared printer is shown
  // as failing at both stations.
  st.printers.PrintAttemptFailed(casa.ID, p.ID, stuck[0].ID, store::PrintFailure{.Code = "timeout", .RetryAt = t}, t);
  json states = JSON(Do("GET", api, std::string(kHTTPS) + session));
  ASSERT_EQ(states["stations"].size(), 2u);
  EXPECT_EQ(states["stations"][0]["state"], "failing");
  EXPECT_EQ(states["stations"][1]["auto"], true);
  EXPECT_EQ(states["failing"].size(), 1u);
  // Closes the stuck job so that it is no longer waiting on the printer that has to deliver the
  // tickets below.
  st.printers.PrintJobDone(casa.ID, p.ID, stuck[0].ID, t);

  auto bad = Do("POST", post, std::string(kHTTPS) + session + "X-CSRF-Token: x" + csrf + "\r\n");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(JSON(bad)["error"], "Requisição inválida. Reabra o KDS.");

  // With `estacao` only that station's part of the order is queued, hence one job although the
  // order also has an item for the bar.
  auto first = Do("POST", post + "?estacao=" + std::to_string(cozinha), headers);
  ASSERT_EQ(first.status, 202) << first.body;
  json jobs = JSON(first)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["reprint"], false);
  EXPECT_EQ(jobs[0]["kind"], "ticket");
  const std::string jobID = jobs[0]["id"].dump();
  EXPECT_TRUE(Audited("print.ticket|" + std::to_string(order.ID) + "|pedido=" + std::to_string(order.ID) +
                      " estacao=" + std::to_string(cozinha) + " impressora=" + std::to_string(p.ID) +
                      " trabalho=" + jobID + " reimpressao=nao"));
  bool named = false;
  {
    // The block ends the connection's use as soon as the name is read; the statement is declared
    // after it and so is destroyed first.
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "SELECT user_name FROM audit_log WHERE action = 'print.ticket'");
    while (q.executeStep()) named = q.getColumn(0).getString() == "KDS";
  }
  EXPECT_TRUE(named);
  // A room session belongs to no user, so the job has no requester and the audit log shows "KDS"
  // as the name.
  EXPECT_FALSE(st.printers.PrintJob(casa.ID, std::stoll(jobID)).RequestedBy);

  // Without `estacao` every routed station of the order gets a ticket. The reprint mark is decided
  // per station: the kitchen had one a moment ago, the bar did not.
  jobs = JSON(Do("POST", post, headers))["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["reprint"], true) << "the kitchen's items went out before";
  EXPECT_EQ(jobs[1]["reprint"], false);
  // One ticket from the first request and two from the second make three deliveries.
  EXPECT_TRUE(Eventually([&] { return fake.Received().size() >= 3; }));

  const Login manager = SignIn("manager");
  // Cancelling leaves the order without items to prepare, so the same request that worked before
  // now has nothing to queue.
  st.orders.CancelOrder(casa.ID, order.ID, manager.user.ID, "", t);
  auto nothing = Do("POST", post, headers);
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(JSON(nothing)["code"], "nothing_to_print");
}

}  // namespace
}  // namespace corvanel::web::printing
