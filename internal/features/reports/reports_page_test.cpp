// The reports page through the real server: who reaches it, the three tabs,
// the query read into safe values (period fallback, day start, sector, page,
// activity filter), the page and export links, the orders block, the finance
// notes; the dashboard's summary of today; and the labels of every audited
// route action.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "features/reports/reports_internal.h"
#include "reports/vocabulary.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::reports::reports_page_tests {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

std::string Unescape(std::string s) {
  for (const auto& [from, to] :
       {std::pair{"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::string_view(from).size(), to);
    }
  }
  return s;
}

// Every href of the element whose class attribute holds `cls`, unescaped.
std::vector<std::string> Links(const std::string& body, const std::string& cls) {
  std::vector<std::string> out;
  const std::regex re("class=\"" + cls + "\" href=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(Unescape((*it)[1].str()));
  }
  return out;
}

// The href of the page link named `label` ("Anterior", "Próxima"), or "".
std::string PageLink(const std::string& body, const std::string& label) {
  const std::regex re("<a class=\"ui button\" href=\"([^\"]*)\">" + label + "</a>");
  std::smatch m;
  return std::regex_search(body, m, re) ? Unescape(m[1].str()) : "";
}

// 12:00 in São Paulo, later than the machine's clock: the maintenance loop
// finds nothing of these rows due.
const store::Time kNow = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + 15h;

std::string Stamp(store::Time t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::milliseconds>(t - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

class ReportsPageTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    envClock.Set(kNow);
    mesa = st.tables.CreateTable(casa.ID, "5").ID;
    Settings([](store::Settings& s) {
      s.DayStartHour = 0;
      s.OrdersEnabled = false;
    });
  }
  void Run() {
    Start();
    admin = SignIn("admin");
    manager = SignIn("manager");
  }
  void Settings(const store::SettingsEdit& edit) { st.establishments.UpdateSettings(casa.ID, edit); }
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // A finished call created `ago` before now, closed with `reason` when given.
  void Call(std::chrono::seconds ago, const std::string& reason = "", int count = 1) {
    const std::string created = Stamp(kNow - ago);
    const std::string done = Stamp(kNow - ago + 30s);
    Exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO calls (establishment_id, table_id, type, status, created_at, completed_at, close_reason) "
        "SELECT {}, {}, 'waiter', 'done', '{}', '{}', {} FROM n",
        count, casa.ID, mesa, created, done, reason.empty() ? "NULL" : "'" + reason + "'"));
  }
  void Audit(const std::string& action, std::optional<std::int64_t> user, int count = 1) {
    for (int i = 0; i < count; ++i) {
      st.audit.InsertAudit(audit::Entry{.EstablishmentID = casa.ID,
                                        .UserID = user,
                                        .UserName = "Ana",
                                        .Action = action,
                                        .Target = "/alvo",
                                        .CreatedAt = kNow - 1h});
    }
  }
  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  std::string Page(const std::string& query = "") {
    auto res = Get(manager, "/admin/relatorios" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  }
  std::vector<std::string> Exports(const std::string& body) { return Links(body, "action-menu-item"); }

  std::int64_t mesa = 0;
  Login admin, manager;
};

TEST_F(ReportsPageTest, ManagerSeesTheSummaryTabAndWaiterIsRefused) {
  Call(1h, "expired", 2);
  Call(2h, "released");
  Call(3h);
  Run();
  const std::string body = Page();
  EXPECT_TRUE(Has(body, "<h1>Relatórios</h1>"));
  EXPECT_TRUE(Has(body, "Últimos 7 dias · America/Sao_Paulo"));
  EXPECT_TRUE(Has(body, "class=\"item active\" href=\"/admin/relatorios?aba=resumo&amp;periodo=7d&amp;virada=0\""));
  EXPECT_TRUE(Has(body,
                  "Encerrados automaticamente: 2 expirados · 1 liberados · 0 por mesa desativada · 0 cancelados pelo "
                  "cliente."));
  EXPECT_TRUE(Has(body, "4 registros · Página 1"));
  EXPECT_EQ(Exports(body), (std::vector<std::string>{
                               "/admin/relatorios/export.csv?periodo=7d&virada=0",
                               "/admin/relatorios/export.xlsx?periodo=7d&virada=0",
                               "/admin/relatorios/export.pdf?periodo=7d&virada=0",
                               "/admin/relatorios/export.csv?periodo=7d&secao=chamados&virada=0",
                           }));
  EXPECT_FALSE(Has(body, "Páginas do histórico"));

  auto waiter = SignIn("waiter");
  auto refused = Get(waiter, "/admin/relatorios");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(Has(refused.body, "Acesso negado."));
  EXPECT_EQ(Do("POST", "/admin/relatorios", std::string(kHTTPS) + manager.Cookie()).status, 405);
}

TEST_F(ReportsPageTest, HistoryPagesKeepTheQueryInByteOrder) {
  Call(1h, "", 50);
  Run();
  EXPECT_EQ(PageLink(Page(), "Próxima"), "");  // exactly 50 rows: one page

  Call(2h, "released");  // 51: the oldest on page 2
  const std::string first = Page("?virada=0&setor=&periodo=30d&zz=1");
  EXPECT_EQ(PageLink(first, "Próxima"), "/admin/relatorios?pagina=2&periodo=30d&setor=&virada=0&zz=1");
  EXPECT_EQ(PageLink(first, "Anterior"), "");

  const std::string second = Page("?periodo=30d&pagina=2");
  EXPECT_EQ(PageLink(second, "Anterior"), "/admin/relatorios?pagina=1&periodo=30d");
  EXPECT_EQ(PageLink(second, "Próxima"), "");
  EXPECT_TRUE(Has(second, "51 registros · Página 2"));
  EXPECT_TRUE(Has(second, "Liberado"));  // the one call of page 2

  // Page 3 reads from offset 100: nothing here. Pages that are no valid
  // number, or whose offset would overflow, are page 1.
  EXPECT_TRUE(Has(Page("?pagina=3"), "Nenhum chamado no período."));
  for (const char* bad : {"0", "-2", "x", "9223372036854775807"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Has(Page(std::string("?pagina=") + bad), "51 registros · Página 1"));
  }
}

TEST_F(ReportsPageTest, RejectedPeriodsShowTheLastSevenDays) {
  Run();
  for (const char* query :
       {"?periodo=semana&de=2027-01-01", "?periodo=Hoje", "?periodo=+7d",
        "?periodo=custom&de=2027-06-10&ate=2027-06-01", "?periodo=custom&de=2027-13-01&ate=2027-13-02"}) {
    SCOPED_TRACE(query);
    const std::string body = Page(query);
    EXPECT_TRUE(Has(body, "Período inválido. Exibindo os últimos 7 dias."));
    EXPECT_TRUE(Has(body, "<input type=\"radio\" name=\"periodo\" value=\"7d\" checked>"));
    EXPECT_TRUE(Has(body, "name=\"de\" value=\"\""));
    for (const std::string& link : Exports(body)) {
      EXPECT_TRUE(Has(link, "periodo=7d")) << link;
      EXPECT_FALSE(Has(link, "de=")) << link;
      EXPECT_FALSE(Has(link, "ate=")) << link;
    }
  }
  // A valid custom period is echoed back in the form and the links.
  const std::string custom = Page("?periodo=custom&de=2027-06-01&ate=2027-06-10");
  EXPECT_FALSE(Has(custom, "Período inválido"));
  EXPECT_EQ(Exports(custom)[0], "/admin/relatorios/export.csv?ate=2027-06-10&de=2027-06-01&periodo=custom&virada=0");
}

// A custom period whose end the clock cannot hold (its nanoseconds end in
// April 2262) is refused like any other bad date, on the page and in every
// download, instead of wrapping round to 1677 and zeroing every figure; the
// widest period the clock holds keeps the data.
TEST_F(ReportsPageTest, PeriodsPastTheClockAreRefusedNotZeroed) {
  Call(1h);
  Run();
  const char* past[] = {"de=2000-01-01&ate=2300-01-01", "de=2026-01-01&ate=2262-04-11",
                        "de=1600-01-01&ate=2027-06-15", "de=0001-01-01&ate=9999-12-31"};
  for (const char* dates : past) {
    for (const char* tab : {"", "&aba=financeiro"}) {
      SCOPED_TRACE(std::string(dates) + tab);
      const std::string body = Page(std::string("?periodo=custom&") + dates + tab);
      EXPECT_TRUE(Has(body, "Período inválido. Exibindo os últimos 7 dias."));
      EXPECT_FALSE(Has(body, "1677"));
    }
    EXPECT_TRUE(Has(Page(std::string("?periodo=custom&") + dates), "1 registros · Página 1")) << dates;
    for (const char* format : {"csv", "xlsx", "pdf"}) {
      const auto res = Get(manager, std::string("/admin/relatorios/export.") + format + "?periodo=custom&" + dates);
      EXPECT_EQ(res.status, 400) << format << " " << dates;
      EXPECT_TRUE(Has(res.body, "{\"error\":\"Período inválido.\"}")) << format << " " << dates << ": " << res.body;
    }
  }

  const std::string widest = Page("?periodo=custom&de=1678-01-01&ate=2261-12-30");
  EXPECT_FALSE(Has(widest, "Período inválido"));
  EXPECT_TRUE(Has(widest, "1 registros · Página 1"));
  const auto csv = Get(manager, "/admin/relatorios/export.csv?secao=resumo&periodo=custom&de=1678-01-01&ate=2261-12-30");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_TRUE(Has(csv.body, "\nTotal de chamados;1\n")) << csv.body;
  EXPECT_TRUE(Has(csv.body, "\nFim (exclusivo);31/12/2261 00:00:00\n")) << csv.body;
}

TEST_F(ReportsPageTest, DayStartSectorAndEscapedValues) {
  Settings([](store::Settings& s) { s.DayStartHour = 5; });
  Call(1h);
  Run();
  struct Case {
    std::string query, virada;
  };
  for (const Case& c :
       std::vector<Case>{{"", "5"}, {"?virada=7", "7"}, {"?virada=24", "0"}, {"?virada=-1", "0"}, {"?virada=x", "0"}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Exports(Page(c.query))[0], "/admin/relatorios/export.csv?periodo=7d&virada=" + c.virada);
  }
  // A sector that is not a number matches nothing and travels as -1.
  const std::string body = Page("?setor=abc");
  EXPECT_TRUE(Has(body, "0 registros · Página 1"));
  EXPECT_EQ(Exports(body)[0], "/admin/relatorios/export.csv?periodo=7d&setor=-1&virada=5");

  // Query text echoed into the form is escaped, and into links encoded.
  const std::string act = Page("?aba=atividade&acao=%22%3E%3Cscript%3E&usuario=1");
  EXPECT_FALSE(Has(act, "\"><script>"));
  EXPECT_TRUE(Has(act, "value=\"&quot;&gt;&lt;script&gt;\""));
  EXPECT_EQ(Exports(act)[0],
            "/admin/relatorios/export.csv?acao=%22%3E%3Cscript%3E&periodo=7d&tipo=atividade&usuario=1&virada=5");
}

// A stored day start outside 0-23 (the column refuses it, but a database
// edited by hand may hold one) counts as 0 on the page and for today,
// instead of failing both period reads.
TEST_F(ReportsPageTest, StoredDayStartOutOfRangeCountsAsZero) {
  Call(1h);
  Exec("PRAGMA ignore_check_constraints = ON");
  Exec("UPDATE establishments SET day_start_hour = 30 WHERE id = " + std::to_string(casa.ID));
  Exec("PRAGMA ignore_check_constraints = OFF");
  Run();
  const std::string body = Page();
  EXPECT_FALSE(Has(body, "Período inválido"));
  EXPECT_EQ(Exports(body)[0], "/admin/relatorios/export.csv?periodo=7d&virada=0");
  EXPECT_TRUE(Has(body, "1 registros · Página 1"));
  EXPECT_TRUE(Has(Get(admin, "/admin").body, "<p class=\"dashboard-figure\">1 chamados</p>"));
}

TEST_F(ReportsPageTest, ActivityTabFiltersAndPagesTheAuditTrail) {
  Run();
  Audit("staff.create", manager.user.ID);
  Audit("staff%", std::nullopt);
  Audit("table.update", std::nullopt, 50);
  Call(1h, "", 3);
  const std::string all = Page("?aba=atividade");
  EXPECT_TRUE(Has(all, "52 registros."));
  EXPECT_EQ(Exports(all), (std::vector<std::string>{
                              "/admin/relatorios/export.csv?periodo=7d&tipo=atividade&virada=0",
                              "/admin/relatorios/export.xlsx?periodo=7d&tipo=atividade&virada=0",
                              "/admin/relatorios/export.pdf?periodo=7d&tipo=atividade&virada=0",
                          }));
  // The next page follows the 52 entries, not the 3 calls.
  EXPECT_EQ(PageLink(all, "Próxima"), "/admin/relatorios?aba=atividade&pagina=2");
  EXPECT_TRUE(Has(Page("?aba=atividade&pagina=2"), "52 registros."));

  const std::string staff = Page("?aba=atividade&acao=staff.");
  EXPECT_TRUE(Has(staff, "1 registros."));
  EXPECT_TRUE(Has(staff, "<code>staff.create</code>"));
  EXPECT_EQ(PageLink(staff, "Próxima"), "");
  // "%" is a plain character of the prefix, not a pattern.
  EXPECT_TRUE(Has(Page("?aba=atividade&acao=staff%25"), "1 registros."));
  EXPECT_TRUE(Has(Page("?aba=atividade&acao=%25"), "0 registros."));

  for (const char* user : {"abc", "0"}) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(Has(Page(std::string("?aba=atividade&usuario=") + user), "Nenhuma atividade no período."));
  }
  const std::string mine = Page("?aba=atividade&usuario=" + std::to_string(manager.user.ID));
  EXPECT_TRUE(Has(mine, "1 registros.")) << mine.substr(mine.find("rel-atividade"), 600);
}

TEST_F(ReportsPageTest, FinanceTabLinksAndNotes) {
  Settings([](store::Settings& s) { s.BillsEnabled = false; });
  // 520 voided payments of one bill, all in the period.
  Exec(
      fmt::format("INSERT INTO bills (establishment_id, table_id, status, people, opened_at) "
                  "VALUES ({}, {}, 'open', 1, '{}')",
                  casa.ID, mesa, Stamp(kNow - 3h)));
  Exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
      "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, received_at, voided_at) "
      "SELECT last_insert_rowid(), {}, 'pix', 100, 0, '{}', '{}' FROM n",
      casa.ID, Stamp(kNow - 2h), Stamp(kNow - 1h)));
  Call(1h, "", 60);
  Run();
  const std::string body = Page("?aba=financeiro&pagina=2");
  const auto links = Exports(body);
  ASSERT_EQ(links.size(), 6u);
  EXPECT_EQ(links[3], "/admin/relatorios/export.csv?periodo=7d&secao=financeiro&virada=0");
  EXPECT_EQ(links[4], "/admin/relatorios/export.csv?periodo=7d&secao=recebido-forma&virada=0");
  EXPECT_EQ(links[5], "/admin/relatorios/export.csv?periodo=7d&secao=gorjetas-funcionario&virada=0");
  EXPECT_FALSE(Has(body, "Páginas do histórico"));
  EXPECT_TRUE(Has(body,
                  "A conta da mesa está desligada. O financeiro vem das contas e dos pagamentos registrados nelas; com "
                  "a conta desligada, só aparece o que já foi registrado."));
  EXPECT_TRUE(Has(body, "520 pagamentos estornados no período, no valor de R$ 520,00"));
  EXPECT_TRUE(Has(body, "A lista mostra os estornos mais recentes; 20 ficaram de fora."));
  // No closed bill: both tickets are absent.
  EXPECT_TRUE(Has(body, "<tr><td>Ticket médio por conta fechada</td><td>—</td></tr>"));
  EXPECT_TRUE(Has(body, "<tr><td>Ticket médio por pessoa</td><td>—</td></tr>"));
  EXPECT_FALSE(Has(body, "Histórico de chamados"));
}

TEST_F(ReportsPageTest, OrdersBlockFollowsTheSettingOrTheOrdersOfThePeriod) {
  Run();
  const std::string none = Page();
  EXPECT_FALSE(Has(none, "<h2 id=\"rel-pedidos\">Pedidos</h2>"));
  EXPECT_FALSE(Has(none, "Pedidos lançados pela equipe, por funcionário"));
  EXPECT_EQ(Exports(none).size(), 4u);

  Exec(fmt::format(
      "INSERT INTO orders (establishment_id, table_id, status, created_at) VALUES ({}, {}, 'pending', '{}')", casa.ID,
      mesa, Stamp(kNow - 1h)));
  const std::string one = Page();
  EXPECT_TRUE(Has(one, "<h2 id=\"rel-pedidos\">Pedidos</h2>"));
  EXPECT_TRUE(Has(one, "Nenhum pedido lançado pela equipe no período."));
  const auto links = Exports(one);
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[4], "/admin/relatorios/export.csv?periodo=7d&secao=itens-vendidos&virada=0");
  EXPECT_TRUE(Has(one, ">Só os itens vendidos (CSV)</a>"));
}

TEST_F(ReportsPageTest, SideMenuListsReportsForManagersOnly) {
  Run();
  const std::string entry = "href=\"/admin/relatorios\"";
  EXPECT_TRUE(Has(Get(manager, "/admin").body, entry));
  EXPECT_TRUE(Has(Get(admin, "/admin").body, entry));
  auto waiter = SignIn("waiter");
  EXPECT_FALSE(Has(Get(waiter, "/painel").body, entry));
}

TEST_F(ReportsPageTest, DashboardShowsTodayFromTheOperationalDay) {
  Settings([](store::Settings& s) { s.DayStartHour = 5; });
  // 04:59 in São Paulo on the 15th: the operational day began at 05:00 on
  // the 14th. The calls at 06:00 and 07:00 on the 14th count; the one at
  // 04:00 on the 14th belongs to the 13th.
  const auto day14 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 14};
  envClock.Set(std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + 7h + 59min);
  Exec(
      fmt::format("INSERT INTO calls (establishment_id, table_id, type, status, created_at, completed_at) VALUES "
                  "({0}, {1}, 'waiter', 'done', '{2}', '{2}'), ({0}, {1}, 'bill', 'done', '{3}', '{3}'), "
                  "({0}, {1}, 'waiter', 'done', '{4}', '{4}')",
                  casa.ID, mesa, Stamp(day14 + 9h), Stamp(day14 + 10h), Stamp(day14 + 7h)));
  Run();
  const std::string body = Get(admin, "/admin").body;
  EXPECT_TRUE(Has(body, "<p class=\"dashboard-figure\">2 chamados</p>")) << body;
  EXPECT_TRUE(Has(body, "Pedidos de conta: 1"));

  // A summary that cannot be read leaves the dashboard whole and is logged.
  Exec("ALTER TABLE calls RENAME COLUMN close_reason TO close_reason_gone");
  auto res = Get(admin, "/admin");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(Has(res.body, "<p class=\"dashboard-figure\">0 chamados</p>"));
  const auto lines = logw.Lines("Falha no resumo diário");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], "user_id=" + std::to_string(admin.user.ID))) << lines[0];
}

// The chart of calls by hour: one column per hour with its count and a bar
// whose height is the count as a whole percentage of the busiest hour, and
// the period island starting from the effective period.
TEST_F(ReportsPageTest, HourChartAndPeriodIslandFollowTheFigures) {
  Call(1h, "", 4);  // 11h in São Paulo
  Call(3h, "", 3);  // 9h
  Call(5h);         // 7h
  Run();
  const std::string body = Page();
  const std::regex column(
      "<li class=\"report-hour\"><span class=\"report-hour-count\">([0-9]+)</span><svg [^>]*><rect width=\"1\" "
      "height=\"([0-9]+)\"[^>]*/></svg><span class=\"report-hour-label\">([0-9h]*)</span></li>");
  std::vector<std::string> counts, heights, labels;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), column); it != std::sregex_iterator(); ++it) {
    counts.push_back((*it)[1].str());
    heights.push_back((*it)[2].str());
    labels.push_back((*it)[3].str());
  }
  ASSERT_EQ(counts.size(), 24u) << body.substr(body.find("rel-horas"), 800);
  std::vector<std::string> wantCounts(24, "0"), wantHeights(24, "0"), wantLabels(24, "");
  wantCounts[7] = "1", wantHeights[7] = "25";
  wantCounts[9] = "3", wantHeights[9] = "75";
  wantCounts[11] = "4", wantHeights[11] = "100";
  for (int h = 0; h < 24; h += 3) wantLabels[h] = std::to_string(h) + "h";
  EXPECT_EQ(counts, wantCounts);
  EXPECT_EQ(heights, wantHeights);
  EXPECT_EQ(labels, wantLabels);

  // The island's props: the period as the form shows it, the fallback of a
  // rejected period included.
  auto props = [&](const std::string& query) {
    const std::string page = Page(query);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page, m, std::regex("data-vue=\"ReportDates\" data-props=\"([^\"]*)\"")));
    return m.empty() ? nlohmann::json() : nlohmann::json::parse(Unescape(m[1].str()));
  };
  const nlohmann::json custom = props("?periodo=custom&de=2027-06-01&ate=2027-06-10");
  EXPECT_EQ(custom["kind"], "custom");
  EXPECT_EQ(custom["from"], "2027-06-01");
  EXPECT_EQ(custom["to"], "2027-06-10");
  ASSERT_EQ(custom["periods"].size(), 6u);
  EXPECT_EQ(custom["periods"][5], (nlohmann::json{{"value", "custom"}, {"label", "Personalizado"}}));
  const nlohmann::json fallback = props("?periodo=semana&de=2027-06-01&ate=2027-06-10");
  EXPECT_EQ(fallback["kind"], "7d");
  EXPECT_EQ(fallback["from"], "");
  EXPECT_EQ(fallback["to"], "");
}

// Every audit action a route records has a label of its own in the
// activity list.
TEST_F(ReportsPageTest, EveryAuditedRouteActionHasALabel) {
  Build();
  std::vector<std::string> missing;
  for (const route& rt : srv->Registered().routes) {
    const std::string& action = rt.policy.audit;
    if (!action.empty() && corvanel::reports::ActionLabel(action) == action) missing.push_back(rt.pattern + " " + action);
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace corvanel::web::reports::reports_page_tests
