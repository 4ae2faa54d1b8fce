// Every module's routes: a failure that ends in a 500 leaves a log line that
// names the request id of the answer, the route and the error, whichever
// module's handler failed.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/web/live_testing.h"

namespace corvanel::web {
namespace {

class FailureLogTest : public testing::liveServerTest {
 protected:
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
};

TEST_F(FailureLogTest, AFailingRouteOfEveryModuleReachesTheLog) {
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.WaitlistEnabled = true;
    s.BillsEnabled = true;
    s.WebOrdersEnabled = true;
  });
  Start();
  const Login admin = SignIn("admin");
  const std::string staff = admin.Cookie() + kHTTPS;
  const std::string table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1").PublicToken;

  struct Case {
    std::string module;
    std::string target;   // GET
    std::string pattern;  // the route as the log names it
    std::string table;    // the table the route reads, taken away
    bool guest = false;   // asked by a guest, else by the admin
  };
  const std::vector<Case> cases = {
      {"waitlist", "/api/fila", "/api/fila", "waitlist_entries"},
      {"floor", "/api/floor", "/api/floor", "floor_tables"},
      {"orders", "/api/orders", "/api/orders", "orders"},
      {"bills", "/api/bills", "/api/bills", "bills"},
      {"staff", "/admin/equipe", "/admin/equipe", "user_totp"},
      {"cash", "/admin/caixa", "/admin/caixa", "cash_sessions"},
      {"settings", "/admin/setores", "/admin/setores", "sectors"},
      {"kitchen", "/admin/estacoes", "/admin/estacoes", "production_stations"},
      {"survey", "/admin/pesquisa", "/admin/pesquisa", "survey_questions"},
      {"translations", "/admin/traducoes", "/admin/traducoes", "content_translations"},
      {"weborders", "/api/pedidos-web/entregas", "/api/pedidos-web/entregas", "web_orders"},
      {"printing", "/api/printing/status", "/api/printing/status", "printers"},
      {"menu", "/admin/cardapio/exportar.csv", "/admin/cardapio/exportar.csv", "menu_items"},
      {"calls", "/api/public/m/" + table + "/calls", "/api/public/m/{token}/calls", "calls", true},
  };
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    exec("ALTER TABLE " + c.table + " RENAME TO " + c.table + "_away");
    const auto res = Do("GET", c.target, c.guest ? "" : staff);
    exec("ALTER TABLE " + c.table + "_away RENAME TO " + c.table);
    EXPECT_EQ(res.status, 500) << res.body;
    const std::string id(res.header.Get("X-Request-Id"));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(logw.WaitLines("Falha ao atender solicitação", ++failures));
    bool found = false;
    for (const std::string& line : logw.Lines("Falha ao atender solicitação")) {
      if (line.find("req_id=" + id) == std::string::npos) continue;
      found = true;
      EXPECT_NE(line.find(c.pattern), std::string::npos) << line;
      if (c.guest) {
        EXPECT_EQ(line.find(table), std::string::npos) << "a table token in the log: " << line;
      }
      EXPECT_NE(line.find(c.table), std::string::npos) << line;  // the error: "no such table: …"
    }
    EXPECT_TRUE(found) << "no failure line for " << id;
  }
}

}  // namespace
}  // namespace corvanel::web
