// The iFood step of `serve` against the fake merchant API, reached through
// ServeInputs: an enabled link starts and polls at once in either
// authorisation mode, and an unknown establishment or a database bound to
// the other environment stops the start before anything listens.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "db/testing.h"
#include "env/system.h"
#include "ifoodformats/instant.h"
#include "serve.h"
#include "sqlitestore/store.h"
#include "test_support.h"
#include "testing/fake_ifood.h"

namespace corvanel::app {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

constexpr const char* kMerchant = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

class ServeIFoodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.path() + "/data/corvanel.db";
    {
      auto database = db::OpenMigrated(db);
      store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
      establishment = st.establishments.CreateEstablishment("Casa", "casa").ID;
      station = st.stations.Stations(establishment).front().ID;
    }
    ::setenv("CORVANEL_DB", db.c_str(), 1);
    ::setenv("CORVANEL_ADDR", "127.0.0.1:0", 1);
    ::setenv("CORVANEL_PUBLIC_URL", "http://127.0.0.1:8080", 1);
    ::setenv("CORVANEL_LOG_LEVEL", "error", 1);
    ::unsetenv("CORVANEL_LOCAL_TLS_ADDR");
    const std::pair<const char*, std::string> vars[] = {
        {"CORVANEL_IFOOD_ENABLED", "true"},
        {"CORVANEL_IFOOD_ENVIRONMENT", "homologacao"},
        {"CORVANEL_IFOOD_AUTH_MODE", ""},
        {"CORVANEL_IFOOD_STATION_ID", std::to_string(station)},
        {"CORVANEL_IFOOD_ESTABLISHMENT", "casa"},
        {"CORVANEL_IFOOD_MERCHANT_ID", "3FA85F64-5717-4562-B3FC-2C963F66AFA6"},
        {"CORVANEL_IFOOD_CLIENT_ID", "app-id"},
        {"CORVANEL_IFOOD_CLIENT_SECRET", "app-secret"},
    };
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
    // The distributed mode's machine key goes to a folder of the test.
    ::setenv("XDG_STATE_HOME", (keys.path() + "/state").c_str(), 1);
    ::unsetenv("STATE_DIRECTORY");
  }

  ServeInputs Inputs(std::stop_token stop, std::function<void(const std::string&)> started = nullptr) {
    ServeInputs in{std::move(started), "", std::move(stop)};
    in.ifood = IFoodEndpoints{fake.Origin(), "portal.ifood.test",
                              ifood::TransportOptions{::corvanel::testing::FakeIFood::CAFile()}};
    return in;
  }

  // The failure of a start that must not begin serving.
  std::string FailedStart() {
    std::stop_source stop;
    try {
      Serve({}, Inputs(stop.get_token(), [&](const std::string&) { stop.request_stop(); }));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "started";
  }

  EnvGuard env;
  TempDir dir, keys;
  std::string db;
  std::int64_t establishment = 0, station = 0;
  ::corvanel::testing::FakeIFood fake;
};

TEST_F(ServeIFoodTest, AnEnabledLinkStartsAndPollsAtOnce) {
  for (const char* mode : {"", "distribuido"}) {
    SCOPED_TRACE(mode);
    ::setenv("CORVANEL_IFOOD_AUTH_MODE", mode, 1);
    const std::size_t before = fake.Requests().size();
    std::stop_source stop;
    std::promise<std::string> started;
    auto done = std::async(std::launch::async, [&] {
      Serve({}, Inputs(stop.get_token(), [&](const std::string& addr) { started.set_value(addr); }));
    });
    auto ready = started.get_future();
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    if (std::string(mode).empty()) {
      // The client-credentials mode takes a token and polls the store.
      ASSERT_TRUE(fake.WaitRequests(before + 2, 30s));
      const auto requests = fake.Requests();
      EXPECT_EQ(requests[before].route, "token");
      EXPECT_EQ(requests[before + 1].route, "polling");
      EXPECT_EQ(requests[before + 1].Header("x-polling-merchants"), kMerchant);
    }
    stop.request_stop();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
    if (!std::string(mode).empty()) {
      // Not linked yet: the worker waits for the link without asking iFood.
      EXPECT_EQ(fake.Requests().size(), before);
    }
  }
}

TEST_F(ServeIFoodTest, AnUnknownEstablishmentOrAnotherEnvironmentStopsTheStart) {
  ::setenv("CORVANEL_IFOOD_ESTABLISHMENT", "outra", 1);
  EXPECT_EQ(FailedStart(), "estabelecimento configurado para o iFood não encontrado");
  ::setenv("CORVANEL_IFOOD_ESTABLISHMENT", "casa", 1);

  {
    // The database serves production and holds a ticket already.
    auto database = db::Open(db);
    store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    st.ifoodEnvironment.BindIFoodEnvironment(establishment, kMerchant, "producao");
    store::IFoodTicket t;
    t.EstablishmentID = establishment;
    t.MerchantID = kMerchant;
    t.ExternalID = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
    t.DisplayID = "771";
    t.Type = "TAKEOUT";
    t.Status = "PLACED";
    t.Items = {store::IFoodTicketItem{.Name = "Coxinha", .Quantity = 1, .UnitPriceCents = 700, .TotalCents = 700}};
    t.SubtotalCents = t.TotalCents = t.PendingCents = 700;
    t.CreatedAt = t.ExternalAt = *ifood::ParseRFC3339("2026-12-16T05:00:00Z");
    st.ifoodTickets.UpsertIFoodTicket(t, env::SystemNow());
  }
  EXPECT_EQ(FailedStart(), "iFood: esta base está vinculada a outro ambiente ou loja: conflict");
  EXPECT_TRUE(fake.Requests().empty()) << "no worker started";

  // The link off starts whatever the other iFood settings say.
  ::setenv("CORVANEL_IFOOD_ENABLED", "false", 1);
  ::setenv("CORVANEL_IFOOD_ENVIRONMENT", "teste", 1);
  EXPECT_EQ(FailedStart(), "started");
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace corvanel::app
