// The iFood fiscal view on the live server against the fake merchant API:
// the customer's document read live at every opening and audited once per
// view without it, the failed and mismatching reads, the refusals, the
// private headers, and the document found neither in the database's bytes
// nor in any log line.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "features/ifood/runtime.h"
#include "testing/features/ifood_testing.h"

namespace corvanel::web::ifood {
namespace {

using testing::ifoodOrder;
using testing::kIFoodMerchant;
using testing::kIFoodOtherMerchant;
using Response = httpd::testing::Response;

// The same eleven digits in two forms. The fake API sends the punctuated one and the page must
// show the bare one, so the first test also covers the normalisation.
constexpr const char* kFiscalCPF = "12345678909";
constexpr const char* kFiscalCPFTyped = "123.456.789-09";

// The order detail with the customer's document.
std::string FiscalOrderJSON(const std::string& order, const std::string& document,
                            const std::string& merchant = kIFoodMerchant) {
  // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes. The displayId stays 771 whatever the order, which is why the page test looks for
  // "#771".
  return R"({"id":")" + order + R"(","displayId":"771","merchant":{"id":")" + merchant +
         R"(","name":"Loja"},"isTest":false,"customer":{"name":"Ana","documentNumber":")" + document + R"("}})";
}

// Serves the runtime fixture's handler over a real listener and adds the audit counters and the
// raw database read that the privacy checks need.
class IFoodFiscalTest : public testing::ifoodRuntimeTest {
 protected:
  // The base set-up has to come first, because srv is dereferenced right after it. Port 0 lets the
  // system pick a free port.
  void SetUp() override {
    ifoodRuntimeTest::SetUp();
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    addr = http->Listen("127.0.0.1:0");
  }

  // Returns the ticket's row ID, which goes into the page's path; the fake API is keyed by the
  // iFood order id from ifoodOrder instead.
  std::int64_t Seed(const store::IFoodTicket& t) { return st.ifoodTickets.UpsertIFoodTicket(t, envClock()).Ticket.ID; }
  // The id is text so that a test can also send one that is not a number.
  Response Fiscal(const Login& who, const std::string& id) {
    return Do("GET", "/painel/ifood/" + id + "/fiscal", kHTTPS + who.Cookie());
  }
  // Counts only entries with an empty detail, so a view that wrote anything there would leave the
  // count short and fail the test.
  std::int64_t Views(std::int64_t ticket) {
    return database->Writer()
        .Acquire()
        ->execAndGet(
            "SELECT count(*) FROM audit_log WHERE action = 'ifood.fiscal.view' AND detail = '' AND target = '" +
            std::to_string(ticket) + "'")
        .getInt64();
  }
  // Ignores target and detail, so an entry filed under a wrong ticket is counted too.
  std::int64_t AllViews() {
    return database->Writer()
        .Acquire()
        ->execAndGet("SELECT count(*) FROM audit_log WHERE action = 'ifood.fiscal.view'")
        .getInt64();
  }
  static void ExpectPrivate(const Response& res) {
    EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(res.header.Get("Referrer-Policy"), "no-referrer");
  }
  // The bytes of the database and its write-ahead log.
  std::string DatabaseBytes() {
    // The checkpoint copies the log's committed pages into the main file but does not truncate the
    // log, so both files are read.
    database->Writer().Acquire()->exec("PRAGMA wal_checkpoint(FULL)");
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      const std::filesystem::path p = std::string(dir / "corvanel.db") + suffix;
      // The log file may be absent, which is no failure.
      if (!std::filesystem::exists(p)) continue;
      std::ifstream f(p, std::ios::binary);
      std::stringstream bytes;
      // An empty file sets the stream's fail bit here, yet str() still returns an empty string, so
      // nothing more is needed.
      bytes << f.rdbuf();
      all += bytes.str();
    }
    return all;
  }
};

TEST_F(IFoodFiscalTest, AManagerSeesTheDocumentReadLiveAtEachOpening) {
  Configure();
  const std::int64_t t = Seed(Ticket(1));
  const std::string id = std::to_string(t);
  fake.SetOrder(ifoodOrder(1), FiscalOrderJSON(ifoodOrder(1), kFiscalCPFTyped));
  const Login manager = SignIn("manager");

  // Two openings tell a live read from a cached one: after the second, both the audit count and
  // the order requests must be 2.
  for (int opening = 1; opening <= 2; ++opening) {
    const Response res = Fiscal(manager, id);
    ASSERT_EQ(res.status, 200) << res.body;
    ExpectPrivate(res);
    EXPECT_NE(res.body.find("Dados fiscais iFood"), std::string::npos);
    EXPECT_NE(res.body.find("Pedido iFood #771"), std::string::npos);
    EXPECT_NE(res.body.find(std::string("CPF do destinatário: <code class=\"ifood-fiscal-document\">") + kFiscalCPF),
              std::string::npos)
        << res.body;
    EXPECT_NE(res.body.find("href=\"/painel/ifood#pedido-ifood-" + id + "\""), std::string::npos);
    EXPECT_EQ(Views(t), opening) << "one audit entry per view, with the ticket and no detail";
    EXPECT_EQ(Requests("order"), static_cast<std::size_t>(opening)) << "read from iFood at every opening";
  }

  struct Case {
    const char* name;
    std::string body;  // the fake's order detail; empty: a 503
    int status;
    const char* text;
    bool audited;
  };
  const std::vector<Case> cases = {
      {"iFood unavailable", "", 502, "Os dados fiscais não puderam ser consultados no iFood. Tente novamente.", false},
      {"another store's order", FiscalOrderJSON(ifoodOrder(1), kFiscalCPFTyped, kIFoodOtherMerchant), 502,
       "Os dados fiscais não puderam ser consultados no iFood. Tente novamente.", false},
      {"another order", FiscalOrderJSON(ifoodOrder(2), kFiscalCPFTyped), 502,
       "Os dados fiscais não puderam ser consultados no iFood. Tente novamente.", false},
      {"no document", FiscalOrderJSON(ifoodOrder(1), " "), 200, "O iFood não enviou CPF ou CNPJ para este pedido.",
       true},
      {"not a CPF or CNPJ", FiscalOrderJSON(ifoodOrder(1), "12.345"), 200,
       "O iFood retornou um documento que não pôde ser identificado como CPF ou CNPJ.", true},
  };
  for (const Case& c : cases) {
    // The openings above have already left two entries, so each case is judged by the difference
    // it makes, not by the total.
    const std::int64_t before = AllViews();
    if (c.body.empty()) {
      fake.Script("order", {503, {}, "{}"});
    } else {
      fake.SetOrder(ifoodOrder(1), c.body);
    }
    const Response res = Fiscal(manager, id);
    EXPECT_EQ(res.status, c.status) << c.name;
    ExpectPrivate(res);
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.name << res.body;
    // The two mismatch cases do carry the full CPF in the fake's answer, so this shows that a
    // rejected order's document does not reach the error page.
    EXPECT_EQ(res.body.find(kFiscalCPF), std::string::npos) << c.name;
    EXPECT_EQ(AllViews() - before, c.audited ? 1 : 0) << c.name;
  }

  // The document is kept nowhere.
  const std::string bytes = DatabaseBytes();
  // Read after all seven requests, so that the search covers the failed reads as well as the
  // successful views.
  const std::string log = logw.Text();
  // Both forms are searched, since a raw copy of iFood's answer would hold only the punctuated
  // one.
  for (const char* form : {kFiscalCPF, kFiscalCPFTyped}) {
    EXPECT_EQ(bytes.find(form), std::string::npos) << form;
    EXPECT_EQ(log.find(form), std::string::npos) << form;
  }
}

TEST_F(IFoodFiscalTest, OnlyManagersOfTheBoundEstablishmentReachIt) {
  // Has to run before Configure, while the runtime is still empty.
  EXPECT_EQ(Fiscal(SignIn("manager"), "1").status, 404) << "iFood off";
  Configure();
  const std::int64_t t = Seed(Ticket(1));
  store::IFoodTicket other = Ticket(2);
  other.MerchantID = kIFoodOtherMerchant;
  // This ticket exists but belongs to another store, and must get the same 404 as an id that
  // matches nothing.
  const std::int64_t o = Seed(other);
  fake.SetOrder(ifoodOrder(1), FiscalOrderJSON(ifoodOrder(1), kFiscalCPFTyped));

  for (const char* role : {"waiter", "courier"}) {
    const Response res = Fiscal(SignIn(role), std::to_string(t));
    EXPECT_EQ(res.status, 403) << role;
    EXPECT_EQ(res.body, "Acesso negado.\n") << role;
  }
  const Login manager = SignIn("manager");
  for (const std::string& id : {std::to_string(o), std::string("999"), std::string("abc"), std::string("0")}) {
    const Response res = Fiscal(manager, id);
    EXPECT_EQ(res.status, 404) << id;
    EXPECT_EQ(res.body, "404 page not found\n") << id;
    ExpectPrivate(res);
  }
  const store::Establishment elsewhere = st.establishments.CreateEstablishment("Outra", "outra");
  store::User u{.EstablishmentID = elsewhere.ID,
                .Name = "Gerente",
                .Email = "g@outra.br",
                .PasswordHash = "x",
                .Role = "manager"};
  st.users.CreateUser(u);
  auto [token, session] = accounts.Create(u);
  EXPECT_EQ(Fiscal(Login{u, token, session}, std::to_string(t)).status, 404) << "another establishment";
  // Checked before the administrator's view below, which itself reads the order: up to here every
  // request was refused, so none may have reached iFood or left an audit entry.
  EXPECT_EQ(Requests("order"), 0u);
  EXPECT_EQ(AllViews(), 0);
  // The same ticket opens for an administrator, so the refusals above came from who asked and not
  // from a broken set-up.
  EXPECT_EQ(Fiscal(SignIn("admin"), std::to_string(t)).status, 200);
}

}  // namespace
}  // namespace corvanel::web::ifood
