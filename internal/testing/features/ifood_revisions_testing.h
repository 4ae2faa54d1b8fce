#pragma once
// Test fixture of the iFood order revisions and the command sender: the
// runtime configured against the fake merchant API on a fixed clock, a
// manager and a courier, iFood's order detail written as the API sends it,
// and the order and courier notices the bus carries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/ifood/runtime.h"
#include "ifood/projection.h"
#include "ifood/records.h"
#include "ifood/revision.h"
#include "ifoodformats/instant.h"
#include "ifoodformats/json.h"
#include "orders/service.h"
#include "store/ifood_inbox_store.h"
#include "store/ifood_tickets_store.h"
#include "testing/features/ifood_testing.h"
#include "testing/web/owned.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::testing {

// 2026-12-16 12:00:00 UTC.
inline const env::Time kIFoodSenderT0 =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(12);

// One line of iFood's order detail.
struct ifoodDetailLine {
  std::string uniqueID;
  std::string name;
  int quantity = 1;
  std::int64_t unitCents = 0;
};

// A marketplace decimal of `cents` ("14.00").
inline std::string ifoodDecimal(std::int64_t cents) {
  std::string frac = std::to_string(cents % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return std::to_string(cents / 100) + "." + frac;
}

// iFood's detail of order `n` as the API sends it: a takeout, or a delivery
// by the store's own couriers, paid online.
inline std::string ifoodDetailJSON(int n, const std::vector<ifoodDetailLine>& lines, bool ownFleet = false,
                                   bool test = false) {
  std::int64_t subtotal = 0;
  std::string items;
  for (const auto& l : lines) {
    const std::int64_t total = l.unitCents * l.quantity;
    subtotal += total;
    items += std::string(items.empty() ? "" : ",") + R"({"id":"cat-)" + l.uniqueID + R"(","uniqueId":")" + l.uniqueID +
             R"(","name":")" + l.name + R"(","quantity":)" + std::to_string(l.quantity) + R"(,"unitPrice":)" +
             ifoodDecimal(l.unitCents) + R"(,"totalPrice":)" + ifoodDecimal(total) + "}";
  }
  const std::string amount = ifoodDecimal(subtotal);
  std::string doc = R"({"id":")" + ifoodOrder(n) + R"(","displayId":"77)" + std::to_string(n) +
                    R"(","orderTiming":"IMMEDIATE","category":"FOOD","createdAt":"2026-12-16T05:00:00Z","isTest":)" +
                    (test ? "true" : "false") + R"(,"merchant":{"id":")" + kIFoodMerchant +
                    R"(","name":"Loja"},"items":[)" + items + R"(],"total":{"subTotal":)" + amount +
                    R"(,"orderAmount":)" + amount + R"(},"payments":{"methods":[{"value":)" + amount +
                    R"(,"method":"PIX","type":"ONLINE","prepaid":true}]},)";
  if (ownFleet) {
    doc += R"("orderType":"DELIVERY","delivery":{"mode":"DEFAULT","deliveredBy":"MERCHANT",)"
           R"("deliveryAddress":{"formattedAddress":"Rua das Flores, 12","neighborhood":"Centro","city":"Recife"}}})";
  } else {
    doc += R"("orderType":"TAKEOUT","takeout":{"mode":"DEFAULT"}})";
  }
  return doc;
}

class ifoodRevisionsTest : public ifoodRuntimeTest {
 protected:
  struct effects {
    std::mutex mu;
    std::vector<std::int64_t> orders;    // the order of each order event
    std::vector<std::int64_t> couriers;  // the courier of each courier notice
  };

  void SetUp() override {
    const std::size_t before = testModules().size();
    testModules().push_back([log = seen](Registrar& r) {
      r.Bus().Subscribe<corvanel::orders::OrderChanged>([log](const corvanel::orders::OrderChanged& e) {
        std::lock_guard lock(log->mu);
        log->orders.push_back(e.view.ID);
      });
      r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([log](const corvanel::weborders::WebOrderChanged& e) {
        std::lock_guard lock(log->mu);
        if (e.notice.ID == 0 && e.notice.CourierID) log->couriers.push_back(*e.notice.CourierID);
      });
    });
    ifoodRuntimeTest::SetUp();
    testModules().resize(before);
    envClock.Set(kIFoodSenderT0);
    manager = SignIn("manager");
    courier = SignIn("courier");
    Configure();
  }

  ifood::ifoodContext& Context() { return web::testing::Owned<ifood::ifoodContext>(*srv); }

  std::vector<std::int64_t> OrderEvents() {
    std::lock_guard lock(seen->mu);
    return seen->orders;
  }
  std::vector<std::int64_t> CourierNotices() {
    std::lock_guard lock(seen->mu);
    return seen->couriers;
  }

  // Stores order `n` in `status` from the detail `json` as the worker does
  // (projected, at the runtime's station), and lets the fake answer it.
  store::IFoodTicket Stored(int n, const std::string& json, const std::string& status) {
    fake.SetOrder(ifoodOrder(n), json);
    corvanel::ifood::Order o = corvanel::ifood::DecodeOrder(corvanel::ifood::json::Parse(json));
    o.Status = status;
    corvanel::ifood::Event e;
    e.OrderID = ifoodOrder(n);
    e.MerchantID = kIFoodMerchant;
    e.CreatedAt = o.CreatedAt;
    store::IFoodTicket t = corvanel::ifood::ProjectOrder(casa.ID, o, e);
    t.StationID = station;
    return st.ifoodTickets.UpsertIFoodTicket(t, envClock()).Ticket;
  }

  // Revision event `ev` of order `n` with iFood's `metadata`, created at
  // `createdAt`, as the worker hands it over; stored in the inbox too.
  corvanel::ifood::Event Revision(int ev, int n, const std::string& metadata, const char* createdAt = "2026-12-16T05:30:00.5Z") {
    corvanel::ifood::Event e;
    e.ID = ifoodEvent(ev);
    e.Code = "OPA";
    e.FullCode = "ORDER_PATCHED";
    e.OrderID = ifoodOrder(n);
    e.MerchantID = kIFoodMerchant;
    e.CreatedAt = *corvanel::ifood::ParseRFC3339(createdAt);
    e.Metadata = corvanel::ifood::sanitizeRevisionMetadata(metadata);
    EXPECT_TRUE(st.ifoodInbox
                    .StoreEvents({store::IFoodInboxEvent{.ID = e.ID,
                                                         .MerchantID = e.MerchantID,
                                                         .OrderID = e.OrderID,
                                                         .Code = e.Code,
                                                         .FullCode = e.FullCode,
                                                         .CreatedAt = e.CreatedAt,
                                                         .Metadata = e.Metadata}})
                    .empty());
    return e;
  }

  // One text of a query's first column.
  std::string Query(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }

  // "state attempts next_at" of the ticket's command of `action`.
  std::string Command(std::int64_t ticket, const std::string& action) {
    return Query("SELECT state || ' ' || attempts || ' ' || next_at FROM ifood_commands WHERE ticket_id = " +
                 std::to_string(ticket) + " AND action = '" + action + "'");
  }

  std::shared_ptr<effects> seen = std::make_shared<effects>();
  Login manager, courier;
};

}  // namespace corvanel::web::testing
