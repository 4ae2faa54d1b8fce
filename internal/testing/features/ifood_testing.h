#pragma once
// Test fixture of the iFood module: the live server built without listening,
// the fake iFood merchant API, and the runtime configured on the API client
// pointed at the fake.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "features/ifood/runtime.h"
#include "env/system.h"
#include "ifood/client.h"
#include "store/ifood_tickets_store.h"
#include "testing/fake_ifood.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::testing {

inline constexpr const char* kIFoodMerchant = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
inline constexpr const char* kIFoodOtherMerchant = "11111111-2222-4333-8444-555555555555";

// The n-th iFood order id and event id of the tests.
inline std::string ifoodOrder(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaa-bbbb-4ccc-8ddd-%012d", n);
  return buf;
}
inline std::string ifoodEvent(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "eeeeeeee-0000-4000-8000-%012d", n);
  return buf;
}

// The order detail the fake answers: just what the environment check reads.
inline std::string ifoodOrderJSON(const std::string& order, bool test, const std::string& merchant = kIFoodMerchant) {
  return R"({"id":")" + order + R"(","merchant":{"id":")" + merchant + R"(","name":"Loja"},"isTest":)" +
         (test ? "true" : "false") + "}";
}

inline std::string ifoodEventJSON(const std::string& event, const std::string& order,
                                  const std::string& merchant = kIFoodMerchant) {
  return R"({"id":")" + event + R"(","code":"PLC","fullCode":"PLACED","orderId":")" + order + R"(","merchantId":")" +
         merchant + R"(","createdAt":"2026-12-16T05:00:00.123Z","salesChannel":"IFOOD"})";
}

class ifoodRuntimeTest : public liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    Build();
    station = st.stations.Stations(casa.ID).front().ID;
  }

  std::unique_ptr<ifood::IFoodGateway> Gateway() {
    return std::make_unique<ifood::ifoodClientGateway>(std::make_shared<corvanel::ifood::Client>(
        fake.Origin(), "app-id", "app-secret", corvanel::ifood::TransportOptions{::corvanel::testing::FakeIFood::CAFile()},
        env::SystemNow));
  }

  // Configures the runtime for casa's first station and sets its environment.
  ifood::ifoodRuntime& Configure(const char* environment = "producao") {
    ifood::configureIFood(*srv, casa.ID, station, kIFoodMerchant, Gateway(), &st.ifoodInbox);
    ifood::ifoodRuntime& rt = *ifood::ifoodRuntimeOf(*srv);
    rt.environment = corvanel::ifood::Environment(environment);
    return rt;
  }

  // A valid PLACED takeout ticket of casa for order `n`.
  store::IFoodTicket Ticket(int n, const std::string& status = "PLACED") const {
    store::IFoodTicket t;
    t.EstablishmentID = casa.ID;
    t.MerchantID = kIFoodMerchant;
    t.ExternalID = ifoodOrder(n);
    t.DisplayID = "77" + std::to_string(n);
    t.Type = "TAKEOUT";
    t.Status = status;
    t.Items = {store::IFoodTicketItem{.Name = "Coxinha", .Quantity = 2, .UnitPriceCents = 700, .TotalCents = 1400}};
    t.SubtotalCents = t.TotalCents = t.PendingCents = 1400;
    t.CreatedAt = *corvanel::ifood::ParseRFC3339("2026-12-16T05:00:00Z");
    t.ExternalAt = *corvanel::ifood::ParseRFC3339("2026-12-16T05:00:01Z");
    return t;
  }

  std::size_t Requests(const std::string& route) const { return fake.Requests(route).size(); }

  ::corvanel::testing::FakeIFood fake;
  std::int64_t station = 0;
};

}  // namespace corvanel::web::testing
