// The cash register pages and forms through the real server: a shift's whole
// course (open, supply, refused forms, close, report, reopen), who may use
// which form, shifts of other establishments, the server clock that runs
// behind a record, and the blind count.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "features/cash/cash_module.h"
#include "features/guest/presence.h"
#include "store/settings.h"
#include "testing/web/html_check_testing.h"
#include "testing/web/live_testing.h"
#include "env/system.h"

namespace corvanel::web::cash {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

// Percent-encodes byte by byte, so UTF-8 letters become one escape per byte. "R$ 100,00" becomes
// "R%24%20100%2C00".
std::string Encode(std::string_view s) {
  std::string out;
  // The byte is read as unsigned because std::isalnum is undefined for negative values, and so
  // that %02X prints two digits for bytes above 0x7F.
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

// Sends forms and page requests to the live server as a signed-in user, and reads the database
// directly for what the pages do not show: audit entries and the id of a new shift.
class CashPagesTest : public liveServerTest {
 protected:
  void SetUp() override {
    // The settings sections are registered before the base class sets up its own part. The blind
    // count test later reads two of these settings back.
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
  }

  // A form post over HTTPS with the login's cookie and CSRF token.
  httpd::testing::Response Post(const Login& who, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    // The token goes first in each body, so the callers list just the fields of the form itself.
    std::string body = "csrf_token=" + Encode(who.session.CSRFToken);
    for (const auto& [k, v] : fields) body += "&" + Encode(k) + "=" + Encode(v);
    return Do("POST", path, std::string(kHTTPS) + who.Cookie() + kForm, body);
  }
  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  // The detail of the newest audit entry with `action`, or "(none)".
  std::string AuditOf(const std::string& action, std::string* target = nullptr) {
    auto conn = database->Writer().Acquire();
    // The highest id is the newest entry, so a test that repeats an action sees the last one.
    SQLite::Statement q(*conn, "SELECT target, detail FROM audit_log WHERE action = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, action);
    // Without an entry the target is left untouched, and the text returned makes a failed
    // comparison easy to read.
    if (!q.executeStep()) return "(none)";
    if (target) *target = q.getColumn(0).getString();
    return q.getColumn(1).getString();
  }
  static void ExpectSound(const std::string& html, const std::string& what) {
    // Compared with an empty list and not by its size, so that a failure prints the problems
    // found.
    EXPECT_EQ(testing::HTMLProblems(html), std::vector<std::string>{}) << what;
  }
  std::int64_t Newest() {
    // The maximum runs over all establishments, so it names the expected shift only right after
    // that shift was opened.
    return database->Writer().Acquire()->execAndGet("SELECT MAX(id) FROM cash_sessions").getInt64();
  }
};

// One long course on purpose: each step needs the state left by the one before, and refused forms
// are followed by an accepted one, which shows that they changed nothing.
TEST_F(CashPagesTest, AShiftFromOpeningToReopening) {
  Start();
  const Login m = SignIn("manager");
  const Login a = SignIn("admin");

  auto page = Get(m, "/admin/caixa");
  ASSERT_EQ(page.status, 200) << page.body;
  ExpectSound(page.body, "register without a shift");
  EXPECT_NE(page.body.find("Abrir caixa"), std::string::npos);

  // Refused openings show the register again with their text.
  auto res = Post(m, "/admin/caixa/abrir", {{"fundo", ""}});
  // The handler itself refuses the blank field.
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("Informe o fundo de troco entre R$ 0,00 e R$ 10.000.000,00. Use 0,00 se não houver."),
            std::string::npos);
  // This amount can be read, 1000000001 cents, and is one cent past the upper end named in the
  // message. The refusal comes from the store's range check.
  EXPECT_EQ(Post(m, "/admin/caixa/abrir", {{"fundo", "10.000.000,01"}}).status, 400);

  // Zero is a valid float, unlike the blank above.
  res = Post(m, "/admin/caixa/abrir", {{"fundo", "0,00"}});
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/caixa?ok=caixa-aberto");
  const std::int64_t id = Newest();
  const std::string sid = std::to_string(id);
  std::string target;
  // The entry's target is the id of the new shift, and its detail holds the amount without the
  // currency sign.
  EXPECT_EQ(AuditOf("cash.open", &target), "fundo=0,00");
  EXPECT_EQ(target, sid);
  page = Get(m, "/admin/caixa?ok=caixa-aberto");
  EXPECT_NE(page.body.find("Caixa aberto."), std::string::npos);
  EXPECT_NE(page.body.find("Fechar caixa"), std::string::npos);
  ExpectSound(page.body, "register with an open shift");

  // The float is valid, so the conflict with the open shift is the one reason for the refusal.
  res = Post(m, "/admin/caixa/abrir", {{"fundo", "0,00"}});
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("Já existe um caixa aberto. Feche-o antes de abrir outro."), std::string::npos);

  // Movements: a zero amount or no reason is refused; R$ 100,00 in.
  const std::string base = "/admin/caixa/" + sid;
  // "0" is a readable amount, so this refusal comes from the store and not from the form's
  // reading.
  res = Post(m, base + "/suprimento", {{"valor", "0"}, {"motivo", "Troco"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("Informe um valor maior que zero, até R$ 10.000.000,00."), std::string::npos);
  // A reason made of a space counts as none, even with a valid amount.
  res = Post(m, base + "/suprimento", {{"valor", "10,00"}, {"motivo", " "}});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("Informe o motivo, com até 200 caracteres."), std::string::npos);
  // The currency sign is accepted in the field; the audit entry below shows the same amount as
  // 100,00.
  res = Post(m, base + "/suprimento", {{"valor", "R$ 100,00"}, {"motivo", "Troco do banco"}});
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/caixa?ok=caixa-suprimento");
  // The 11 characters are "lancamento=". The movement's id follows and is not compared.
  EXPECT_EQ(AuditOf("cash.supply").substr(0, 11), "lancamento=");
  EXPECT_NE(AuditOf("cash.supply").find(" valor=100,00"), std::string::npos);

  // Closing: the cash count is required; other counts must be readable.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> refused = {
      {{{"contado_cash", ""}},
       "Informe o dinheiro contado na gaveta entre R$ 0,00 e R$ 10.000.000,00. Use 0,00 se a gaveta estiver vazia."},
      {{{"contado_cash", "99,50"}, {"contado_pix", "abc"}},
       "Valor contado inválido em Pix: use um valor entre R$ 0,00 e R$ 10.000.000,00 ou deixe em branco."},
      {{{"contado_cash", "99,50"}, {"observacao", std::string(201, 'x')}}, "A observação aceita até 200 caracteres."},
  };
  // The three cases are a blank cash count, a count that is no number beside a valid cash count,
  // and a note one character past the 200 allowed. The first two are stopped in the handler and
  // the third by the store.
  for (const auto& [fields, text] : refused) {
    res = Post(m, base + "/fechar", fields);
    EXPECT_EQ(res.status, 400) << text;
    EXPECT_NE(res.body.find(text), std::string::npos) << text;
  }

  res = Post(m, base + "/fechar", {{"contado_cash", "99,50"}, {"observacao", "Fim do turno"}});
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), base + "?ok=caixa-fechado");
  // Expected is the float of 0,00 plus the supply of 100,00. Counted 99,50 leaves -0,50. Only cash
  // was counted, so the total difference equals that of cash and one method is checked.
  EXPECT_EQ(AuditOf("cash.close"),
            "dinheiro_esperado=100,00 dinheiro_contado=99,50 diferenca_dinheiro=-0,50 diferenca_total=-0,50 "
            "formas_conferidas=1 contagem_cega=nao");

  page = Get(m, base + "?ok=caixa-fechado");
  ASSERT_EQ(page.status, 200) << page.body;
  // A shift's report must not be kept by the browser.
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  ExpectSound(page.body, "closed shift's report");
  EXPECT_NE(page.body.find("<title>Fechamento de caixa — Corvanel</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Caixa fechado. Confira abaixo o esperado, o contado e a diferença."), std::string::npos);
  // The amount has no minus sign here: the word "Falta" says it.
  EXPECT_NE(page.body.find("Falta de R$ 0,50"), std::string::npos);
  // The methods left blank at the closing, in their fixed order and with their labels.
  EXPECT_NE(page.body.find("Pix, Cartão de débito, Cartão de crédito, Vale-refeição, Outra forma"), std::string::npos);
  EXPECT_NE(page.body.find("/admin/caixa/" + sid + "/imprimir?largura=58"), std::string::npos);

  // The count is readable, so the answer comes from the shift's state. The movement below is
  // refused for the same reason.
  res = Post(m, base + "/fechar", {{"contado_cash", "1"}});
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("Este caixa já foi fechado."), std::string::npos);
  res = Post(m, base + "/sangria", {{"valor", "1"}, {"motivo", "x"}});
  EXPECT_EQ(res.status, 409);

  // The register offers the administrator the reopening of the newest shift.
  page = Get(a, "/admin/caixa");
  EXPECT_NE(page.body.find("action=\"" + base + "/reabrir\""), std::string::npos);
  ExpectSound(page.body, "register for an administrator");
  // The refused attempt leaves the shift closed, which the next post relies on.
  res = Post(a, base + "/reabrir", {{"motivo", ""}});
  EXPECT_EQ(res.status, 400);
  res = Post(a, base + "/reabrir", {{"motivo", "Contagem errada"}});
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/caixa?ok=caixa-reaberto");
  // The figures are those of the closing above, now undone, with the count of reopenings in front.
  EXPECT_EQ(AuditOf("cash.reopen"),
            "reaberturas=1 fechamento_desfeito: dinheiro_esperado=100,00 dinheiro_contado=99,50 diferenca_total=-0,50");
  // The shift is open again, so a second reopening has nothing to undo.
  res = Post(a, base + "/reabrir", {{"motivo", "De novo"}});
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("Só um caixa fechado pode ser reaberto."), std::string::npos);

  // A newer shift makes this one old.
  ASSERT_EQ(Post(m, base + "/fechar", {{"contado_cash", "100"}}).status, 303);
  ASSERT_EQ(Post(m, "/admin/caixa/abrir", {{"fundo", "0"}}).status, 303);
  // The newer shift is closed as well. Otherwise the next refusal could come from a shift still
  // being open and not from the age of this one.
  ASSERT_EQ(Post(m, "/admin/caixa/" + std::to_string(Newest()) + "/fechar", {{"contado_cash", "0"}}).status, 303);
  res = Post(a, base + "/reabrir", {{"motivo", "Antigo"}});
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("Só o caixa mais recente pode ser reaberto."), std::string::npos);
}

// Covers roles and ownership apart: a role that may not use a route gets 403, while a shift that
// is not the establishment's own gets 404, like one that does not exist.
TEST_F(CashPagesTest, AccessAndForeignShifts) {
  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  const store::User stranger{.EstablishmentID = other.ID, .Name = "X", .Email = "x@outra.br", .PasswordHash = "x",
                             .Role = "admin"};
  // A copy that can be changed, because CreateUser fills in the id that is used below.
  auto strangerUser = stranger;
  st.users.CreateUser(strangerUser);
  const std::int64_t foreign = st.Areas().cash.OpenCash(other.ID, 0, strangerUser.ID, env::SystemNow()).ID;
  Start();
  const Login m = SignIn("manager");
  const Login w = SignIn("waiter");
  // The manager's own open shift, so that the 403 answers below are about the role and not about a
  // missing shift.
  const std::int64_t own = st.Areas().cash.OpenCash(casa.ID, 0, m.user.ID, env::SystemNow()).ID;

  struct access {
    // A reference, so the logins must outlive the list of cases. Both are locals of the test.
    const Login& who;
    std::string method, path;
    int status;
  };
  const std::vector<access> cases = {
      {m, "POST", "/admin/caixa/opcoes", 403},
      {m, "POST", "/admin/caixa/" + std::to_string(own) + "/reabrir", 403},
      {w, "GET", "/admin/caixa", 403},
      {w, "POST", "/admin/caixa/abrir", 403},
      {w, "GET", "/admin/caixa/" + std::to_string(own), 403},
      // Another establishment's shift, or an id that is no number: 404, forms included.
      {m, "GET", "/admin/caixa/" + std::to_string(foreign), 404},
      {m, "GET", "/admin/caixa/abc", 404},
      {m, "POST", "/admin/caixa/" + std::to_string(foreign) + "/suprimento", 404},
      {m, "POST", "/admin/caixa/" + std::to_string(foreign) + "/fechar", 404},
      {m, "POST", "/admin/caixa/abc/sangria", 404},
  };
  for (const access& c : cases) {
    // The amounts are blank on purpose. On an own shift they would answer 400, so a 404 shows that
    // the shift of the path is looked up before the input is judged. Routes without these fields
    // ignore them.
    auto res = c.method == "GET" ? Get(c.who, c.path) : Post(c.who, c.path, {{"valor", ""}, {"contado_cash", ""}});
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << ": " << res.body;
    // The text tells a refused role from some other 403.
    if (c.status == 403) {
      EXPECT_NE(res.body.find("Acesso negado."), std::string::npos) << c.path;
    }
  }
  // Nothing happened to the other establishment's shift.
  EXPECT_EQ(st.Areas().cash.CashReport(other.ID, foreign).Movements.size(), 0u);
  // The refused closing left the foreign shift open.
  EXPECT_EQ(st.Areas().cash.CashReport(other.ID, foreign).Session.Status, "open");
}

TEST_F(CashPagesTest, AServerClockBehindARecordIsRefusedWithItsTime) {
  const Login m = SignIn("manager");
  const auto now = env::SystemNow();
  // The shift starts an hour ago, so its opening lies before the clock set below and cannot be
  // what causes the refusal.
  const std::int64_t id = st.Areas().cash.OpenCash(casa.ID, 0, m.user.ID, now - 1h).ID;
  const store::CashMovement moved =
      st.Areas().cash.AddCashMovement(casa.ID, id, "supply", 500, "Troco", m.user.ID, now);
  // Ten minutes behind the movement but fifty minutes after the opening: the movement alone is
  // later than the server's clock.
  envClock.Set(now - 10min);
  Start();
  // 5,00 is exactly what the supply of 500 cents put in the drawer, so nothing but the clock
  // stands against this closing.
  auto res = Post(m, "/admin/caixa/" + std::to_string(id) + "/fechar", {{"contado_cash", "5"}});
  EXPECT_EQ(res.status, 409);
  // Formatted from the stored movement with the function that the handler uses. The zone named
  // here has to be the one of the test's establishment.
  const std::string when = cashMinute(moved.CreatedAt, *timezone::Zone::Load("America/Sao_Paulo"));
  EXPECT_NE(res.body.find("O relógio do servidor está antes de um registro já gravado (" + when +
                          "). Confira a data e a hora do servidor e tente de novo."),
            std::string::npos)
      << res.body;
  // The refusal must not have closed the shift halfway.
  EXPECT_EQ(st.Areas().cash.CashReport(casa.ID, id).Session.Status, "open");
}

TEST_F(CashPagesTest, BlindCountHidesReceiptsUntilTheClosing) {
  Start();
  const Login a = SignIn("admin");
  // "yes" is sent for the second option to show that a value being present is not enough.
  auto res = Post(a, "/admin/caixa/opcoes", {{"cash_blind_count", "on"}, {"cash_tips_in_drawer", "yes"}});
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/caixa?ok=caixa-opcoes");
  EXPECT_EQ(AuditOf("cash.settings"), "contagem_cega=sim gorjeta_na_gaveta=nao");
  // Read back from the store, so the check does not rest on the audit text, which is built from
  // the form's values.
  const store::Settings st1 = st.Areas().establishments.Settings(casa.ID);
  EXPECT_TRUE(st1.CashBlindCount);
  EXPECT_FALSE(st1.CashTipsInDrawer);  // any value but "on" is off

  ASSERT_EQ(Post(a, "/admin/caixa/abrir", {{"fundo", "50,00"}}).status, 303);
  const std::string base = "/admin/caixa/" + std::to_string(Newest());
  auto page = Get(a, "/admin/caixa?ok=caixa-opcoes");
  EXPECT_NE(page.body.find("Opções do caixa salvas."), std::string::npos);
  // With an open shift under the blind count, the expected cash must not appear on the register
  // page; nor may it on the shift's own report, checked further down.
  EXPECT_EQ(page.body.find("Dinheiro esperado na gaveta"), std::string::npos);
  EXPECT_NE(page.body.find("Contagem cega: os recebimentos"), std::string::npos);
  page = Get(a, base);
  EXPECT_NE(page.body.find("<title>Relatório parcial do caixa — Corvanel</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("Dinheiro esperado"), std::string::npos);

  // The count equals the float of 50,00 and there were no receipts, so the result is "Confere".
  ASSERT_EQ(Post(a, base + "/fechar", {{"contado_cash", "50,00"}}).status, 303);
  EXPECT_NE(AuditOf("cash.close").find("contagem_cega=sim"), std::string::npos);
  page = Get(a, base);
  EXPECT_NE(page.body.find("Dinheiro esperado"), std::string::npos);  // shown once closed
  EXPECT_NE(page.body.find("Confere"), std::string::npos);

  // Reopened, the shift is open again under the blind count: the undone
  // closing's expected cash and difference are hidden.
  ASSERT_EQ(Post(a, base + "/reabrir", {{"motivo", "Conferir"}}).status, 303);
  // The undone closing is now listed among the reopenings, which is where the two masked cells
  // come from.
  page = Get(a, base);
  ExpectSound(page.body, "reopened shift's report");
  EXPECT_NE(page.body.find("<td>Oculto</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td>Oculta</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td>R$ 50,00</td>"), std::string::npos);  // the count stays visible
}

// Payments stored before amounts were checked against the money limit: 1 030
// cash tips at the limit, whose sum passes int64. The register, the report
// and the history show the shift with an error line and the figures past
// the limit as such; closing works and a new shift starts clean.
TEST_F(CashPagesTest, SumsPastTheMoneyLimitShowAnErrorLineAndTheShiftStillCloses) {
  // Sums have to hold at the far end of the number range: each stored tip is at the limit, so
  // already two of them pass it.
  Start();
  const Login m = SignIn("manager");
  // Opened an hour ago, which leaves the payments inside the shift and before the closing.
  const std::int64_t id =
      st.Areas().cash.OpenCash(casa.ID, 0, m.user.ID, env::SystemNow() - 1h).ID;
  const std::string sid = std::to_string(id);
  const std::string est = std::to_string(casa.ID);
  const store::Table mesa = st.Areas().tables.CreateTable(casa.ID, "Mesa 7");
  {
    // The block gives the writer connection back before the first request, as the server needs it
    // too.
    auto conn = database->Writer().Acquire();
    // The payments need a bill to belong to. It is already closed, so no open bill plays a part in
    // the test.
    conn->exec("INSERT INTO bills (establishment_id, table_id, status, opened_at, closed_at) VALUES (" + est + ", " +
               std::to_string(mesa.ID) + ", 'closed', '2025-01-01T00:00:00.000Z', '2025-01-01T01:00:00.000Z')");
    // The recursive query yields the numbers 1 to 1030, one payment each of R$ 1,00 with a tip of
    // 9007199254740991 cents. 1024 such tips still fit in int64 and 1025 do not. Plain SQL is used
    // because it goes past the checks made when a payment is recorded. Each is received at the
    // moment the shift opened, the earliest that still counts.
    conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1030) "
               "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, received_at) "
               "SELECT (SELECT MAX(id) FROM bills), " + est + ", 'cash', 100, 9007199254740991, "
               "(SELECT opened_at FROM cash_sessions WHERE id = " + sid + ") FROM n");
  }
  // The start of the error line is enough to tell whether it is shown.
  const std::string line = "Alguns totais deste caixa passam do limite de valores do sistema";

  auto page = Get(m, "/admin/caixa");
  ASSERT_EQ(page.status, 200) << page.body;
  ExpectSound(page.body, "register past the limit");
  EXPECT_NE(page.body.find(line), std::string::npos);
  EXPECT_NE(page.body.find("<dt>Dinheiro esperado na gaveta</dt><dd>acima do limite</dd>"), std::string::npos);
  // A total that stays within the limit is still shown as an amount: 1030 payments of R$ 1,00. The
  // mark applies to each figure and not to the whole shift.
  EXPECT_NE(page.body.find("<dt>Dinheiro recebido</dt><dd>R$ 1.030,00</dd>"), std::string::npos);
  EXPECT_NE(page.body.find("Fechar caixa"), std::string::npos);
  auto report = Get(m, "/admin/caixa/" + sid);
  ASSERT_EQ(report.status, 200) << report.body;
  ExpectSound(report.body, "open report past the limit");
  EXPECT_NE(report.body.find(line), std::string::npos);

  auto res = Post(m, "/admin/caixa/" + sid + "/fechar", {{"contado_cash", "10,30"}});
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/caixa/" + sid + "?ok=caixa-fechado");
  // Expected stops at 9007199254740992 cents, one past the limit, and does not wrap around. The
  // difference stops at the same figure: a plain subtraction of the 1030 cents counted would give
  // -90071992547399,62, which looks like a real amount.
  EXPECT_EQ(AuditOf("cash.close"),
            "dinheiro_esperado=90071992547409,92 dinheiro_contado=10,30 diferenca_dinheiro=-90071992547409,92 "
            "diferenca_total=-90071992547409,92 formas_conferidas=1 contagem_cega=nao");
  report = Get(m, "/admin/caixa/" + sid + "?ok=caixa-fechado");
  ASSERT_EQ(report.status, 200) << report.body;
  ExpectSound(report.body, "closed report past the limit");
  EXPECT_NE(report.body.find(line), std::string::npos);
  // The verdict names no shortage, since the size of the difference is not known.
  EXPECT_NE(report.body.find("<dt>Resultado</dt><dd>Diferença acima do limite</dd>"), std::string::npos);

  page = Get(m, "/admin/caixa");
  ASSERT_EQ(page.status, 200) << page.body;
  // The row of the history holds expected, counted and difference in this order. The count is a
  // real amount and stays readable between the two marked cells.
  EXPECT_NE(page.body.find("<td>acima do limite</td><td>R$ 10,30</td><td>acima do limite</td>"), std::string::npos);
  res = Post(m, "/admin/caixa/abrir", {{"fundo", "0,00"}});
  ASSERT_EQ(res.status, 303) << res.body;
  page = Get(m, "/admin/caixa");
  ASSERT_EQ(page.status, 200) << page.body;
  // The line belongs to the open shift's view. The old shift is still in the history, but it does
  // not bring the line back.
  EXPECT_EQ(page.body.find(line), std::string::npos);
  // The new shift starts from its own float: the payments of the closed one are not carried over.
  EXPECT_NE(page.body.find("<dt>Dinheiro esperado na gaveta</dt><dd>R$ 0,00</dd>"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::cash
