// Every module's routes: a failure that ends in a 500 leaves one log line,
// and it names the request id of the answer, the route and the error,
// whichever module's handler failed and whichever words it logs in.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/web/live_testing.h"

namespace corvanel::web {
namespace {

class FailureLogTest : public testing::liveServerTest {
 protected:
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }

  // The log's lines from `from` on.
  std::vector<std::string> linesFrom(std::size_t from) {
    const std::string text = logw.Text();
    std::vector<std::string> out;
    for (std::size_t at = from; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  // Waits up to 10 seconds for the request log line of `reqID`, written
  // once the answer is out (so after the failure's own lines).
  bool waitRequestLine(std::size_t from, const std::string& reqID) {
    for (int i = 0; i < 1000; ++i) {
      for (const std::string& line : linesFrom(from)) {
        if (line.find(" msg=HTTP ") != std::string::npos && line.find("req_id=" + reqID) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const std::size_t from = logw.Text().size();
    exec("ALTER TABLE " + c.table + " RENAME TO " + c.table + "_away");
    const auto res = Do("GET", c.target, c.guest ? "" : staff);
    exec("ALTER TABLE " + c.table + "_away RENAME TO " + c.table);
    EXPECT_EQ(res.status, 500) << res.body;
    const std::string id(res.header.Get("X-Request-Id"));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitRequestLine(from, id));
    // The error lines of this failure: those that name its error ("no such
    // table: …"), with or without the request id.
    std::vector<std::string> failure;
    for (const std::string& line : linesFrom(from)) {
      if (line.find(" level=ERROR ") != std::string::npos && line.find(c.table) != std::string::npos) {
        failure.push_back(line);
      }
    }
    ASSERT_EQ(failure.size(), 1u) << ::testing::PrintToString(failure);
    const std::string& line = failure[0];
    EXPECT_NE(line.find("req_id=" + id), std::string::npos) << line;
    EXPECT_NE(line.find(" route="), std::string::npos) << line;
    EXPECT_NE(line.find(c.pattern, line.find(" route=")), std::string::npos) << line;
    if (c.guest) {
      EXPECT_EQ(line.find(table), std::string::npos) << "a table token in the log: " << line;
    }
  }
}

}  // namespace
}  // namespace corvanel::web
