// Erased personal data leaves the disk: after each kind of erasure, the
// next minute's jobs leave none of its bytes in the database file or in its
// write-ahead log.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "httpd/http.h"
#include "store/settings.h"
#include "store/weborders.h"
#include "testing/web/live_testing.h"
#include "web/core.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::privacy::erasure_log_tests {
namespace {

using namespace std::chrono_literals;

// A Tuesday, 12:00 in São Paulo.
const store::Time kT0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + 15h;

class ErasureLogTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    envClock.Set(kT0);
  }
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string est() const { return std::to_string(casa.ID); }

  // The database's files (the main file, its log and the log's index) that
  // hold `marker`.
  std::vector<std::string> filesHolding(const std::string& marker) {
    std::vector<std::string> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string path = dir / ("corvanel.db" + std::string(suffix));
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(marker) != std::string::npos) out.push_back("corvanel.db" + std::string(suffix));
    }
    return out;
  }
  // The minute jobs at `at`, as the maintenance loop runs them.
  void minute(store::Time at) {
    for (const auto& [phase, job] : srv->Registered().minute) job({}, at);
  }
  // An administrator's form post with the session's CSRF token.
  int adminPost(const Login& admin, const std::string& target) {
    return Do("POST", target, std::string(kHTTPS) + kForm + admin.Cookie(),
              "csrf_token=" + admin.session.CSRFToken + "&confirm=yes")
        .status;
  }
};

TEST_F(ErasureLogTest, ErasedDataLeavesTheLogAtTheNextMinute) {
  exec(R"(UPDATE establishments SET settings_json = json_patch(settings_json, '{"web_orders_erase_hours":0}') )"
       "WHERE id = " +
       est());
  Start();
  const Login admin = SignIn("admin");

  struct erasure {
    std::string name;
    std::string marker;
    std::function<void(const std::string& marker)> plant;
    std::function<void()> erase;  // before the minute's jobs run
    store::Time minuteAt;
  };
  std::int64_t surveyCustomer = 0, account = 0;
  const std::vector<erasure> erasures = {
      {"web order expired and erased by the minute's tick", "MarcadorPedidoWeb7Q",
       [&](const std::string& marker) {
         store::WebOrderInput in;
         in.Mode = "pickup";
         in.Lines = {{.ItemID = 1, .Quantity = 1, .Name = "Pastel", .UnitPriceCents = 700}};
         in.SubtotalCents = 700;
         in.PaymentMethod = "pix";
         in.Name = marker;
         in.Phone = "(11) 98765-4321";
         in.Note = "Campainha " + marker;
         in.Consent = true;
         st.webOrders.CreateWebOrder({}, casa.ID, in, kT0);
       },
       [] {}, kT0 + 21min},
      {"waitlist contact erased by the minute's tick", "MarcadorFilaEspera4K",
       [&](const std::string& marker) {
         exec("INSERT INTO waitlist_entries (establishment_id, service_date, number, status, party_size, "
              "customer_name, customer_phone, consent_at, closed_at, erase_after, created_at) VALUES (" +
              est() + ", '2027-06-15', 1, 'cancelled', 2, '" + marker +
              "', '11987654321', '2027-06-15T14:00:00.000Z', '2027-06-15T14:30:00.000Z', '2027-06-15T14:59:00.000Z', "
              "'2027-06-15T14:00:00.000Z')");
       },
       [] {}, kT0},
      {"survey customer deleted by an administrator", "MarcadorClientePesquisa9W",
       [&](const std::string& marker) {
         exec("INSERT INTO customers (establishment_id, phone, name, consent_at, last_seen_at) VALUES (" + est() +
              ", '11912345678', '" + marker + "', 'x', '2027-06-15T14:00:00.000Z')");
         surveyCustomer = scalar("SELECT MAX(id) FROM customers");
       },
       [&] { EXPECT_EQ(adminPost(admin, "/admin/clientes/" + std::to_string(surveyCustomer) + "/excluir"), 303); },
       kT0},
      {"customer account deleted by an administrator", "MarcadorContaCliente3J",
       [&](const std::string& marker) {
         account = st.customerAccounts.CreateCustomerAccount(casa.ID, marker, "11955554444", "$2b$x", kT0).ID;
       },
       [&] {
         EXPECT_EQ(adminPost(admin, "/admin/clientes/contas/" + std::to_string(account) + "/excluir"), 303);
       },
       kT0},
  };
  for (const erasure& e : erasures) {
    SCOPED_TRACE(e.name);
    e.plant(e.marker);
    // In the log, or already in the main file when a checkpoint (the start's
    // daily retention) came in between.
    ASSERT_FALSE(filesHolding(e.marker).empty());
    e.erase();
    // The truncation may find a reader on an older snapshot: the next
    // minute tries again.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<std::string> holding;
    do {
      minute(e.minuteAt);
      holding = filesHolding(e.marker);
    } while (!holding.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(holding, std::vector<std::string>{});
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM web_orders WHERE erased_at IS NOT NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM waitlist_entries WHERE erased_at IS NOT NULL"), 1);
  EXPECT_TRUE(logw.Lines("Falha ao esvaziar o registro de escrita do banco após apagar dados").empty()) << logw.Text();
}

}  // namespace
}  // namespace corvanel::web::privacy::erasure_log_tests
