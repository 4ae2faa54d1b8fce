#pragma once
// Test fixture for the iFood ticket areas: the order fixture (hooks
// registered, establishment "Casa") and a valid ticket to change per case.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ifoodformats/instant.h"
#include "sqlitestore/order_test_util.h"
#include "store/ifood_tickets_store.h"

namespace corvanel::store::sqlite {

inline constexpr const char* kIFoodMerchant = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

// The n-th iFood order id of the tests (a lower-case UUID).
inline std::string ifoodOrderID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaa-bbbb-4ccc-8ddd-%012d", n);
  return buf;
}

inline ifood::Instant ifoodAt(const char* text) { return *ifood::ParseRFC3339(text); }

class IFoodStoreTest : public OrderStoreTest {
 protected:
  // A "DELIVERY" ticket by iFood's couriers of order `n` with two lines, in
  // `status`, whose newest information is from `externalAt`.
  store::IFoodTicket ticket(const std::string& status, int n = 1,
                            const char* externalAt = "2025-03-09T11:55:00.5Z") const {
    store::IFoodTicket t;
    t.EstablishmentID = est;
    t.MerchantID = kIFoodMerchant;
    t.ExternalID = ifoodOrderID(n);
    t.DisplayID = "4821";
    t.Type = "DELIVERY";
    t.Fleet = "IFOOD";
    t.Status = status;
    t.Items = {
        store::IFoodTicketItem{
            .ExternalID = "line-1",
            .Name = "X-Burger",
            .Quantity = 2,
            .UnitPriceCents = 2500,
            .TotalCents = 5300,
            .Note = "sem cebola",
            .Options = {{.GroupName = "Extras", .Name = "Bacon", .PriceDeltaCents = 150, .Kind = "addon"}}},
        store::IFoodTicketItem{
            .ExternalID = "line-2", .Name = "Suco", .Quantity = 1, .UnitPriceCents = 800, .TotalCents = 800},
    };
    t.SubtotalCents = 6100;
    t.DeliveryCents = 700;
    t.TotalCents = 6800;
    t.PendingCents = 6800;
    t.CreatedAt = ifoodAt("2025-03-09T11:50:00Z");
    t.ExternalAt = ifoodAt(externalAt);
    return t;
  }

  store::IFoodUpsert upsert(const store::IFoodTicket& t) { return store.ifoodTickets.UpsertIFoodTicket(t, clock); }

  std::int64_t count(const std::string& table, const std::string& where = "1") {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
};

}  // namespace corvanel::store::sqlite
