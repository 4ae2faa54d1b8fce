#pragma once
// The fixture of the printing tests on a real server: a table, the stations
// Cozinha and Bar with a dish category each, printers on fake loopback
// printers, and readers of the queue and the audit trail.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <thread>
#include <vector>

#include "features/orders/orders.h"
#include "store/settings.h"
#include "store/stations.h"
#include "testing/fake_printer.h"
#include "web/hooks.h"
#include "testing/web/live_testing.h"
#include "web/server.h"
#include "env/system.h"

namespace corvanel::web::testing {

class printingTest : public liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    table = st.Areas().tables.CreateTable(casa.ID, "4");
    st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
      s.OrdersEnabled = true;
      s.BillsEnabled = true;
    });
    for (const store::Station& s : st.stations.Stations(casa.ID)) {
      if (s.Name == "Cozinha") cozinha = s.ID;
    }
    store::Station bar{.Name = "Bar"};
    st.stations.CreateStation(casa.ID, bar);
    this->bar = bar.ID;
    pastel = Dish("Pratos", cozinha, "Pastel");
    coxinha = Dish("Pratos", cozinha, "Coxinha");
    suco = Dish("Bebidas", this->bar, "Suco");
  }

  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }

  // A dish in the category `category` (made on first use) of `station`.
  std::int64_t Dish(const std::string& category, std::int64_t station, const std::string& name) {
    const std::string est = std::to_string(casa.ID);
    if (Scalar("SELECT COUNT(*) FROM menu_categories WHERE name = '" + category + "'") == 0) {
      exec("INSERT INTO menu_categories (establishment_id, name, station_id) VALUES (" + est + ", '" + category +
           "', " + std::to_string(station) + ")");
    }
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + est +
         ", (SELECT id FROM menu_categories WHERE name = '" + category + "'), '" + name + "', 700)");
    return Scalar("SELECT MAX(id) FROM menu_items");
  }

  store::Printer AddPrinter(const std::string& name, std::uint16_t port) {
    store::PrinterInput in{.Name = name, .Host = "127.0.0.1", .Port = port};
    return st.printers.CreatePrinter(casa.ID, in, env::SystemNow());
  }
  void Routes(std::vector<store::PrinterRoute> routes) {
    st.printers.SetPrinterRoutes(casa.ID, routes, env::SystemNow());
  }

  // A guest's order from the table page, announced like the page's.
  store::OrderView GuestOrder(const std::vector<std::int64_t>& dishes) {
    store::OrderInput in;
    for (std::int64_t d : dishes) in.Items.push_back({.ItemID = d, .Quantity = 1});
    return srv->Service<corvanel::orders::Service>().Request(store::OrderContext{.ClientID = "c"}, table.PublicToken, in);
  }
  // Waits until the event hooks queued so far have run.
  void Drain() { srv->EventHooks().waitIdle(); }

  std::vector<store::PrintJob> Jobs() { return st.printers.PrintJobs(casa.ID, 500); }
  // The audit entries, oldest first, as "action|target|detail".
  std::vector<std::string> Audit() {
    std::vector<std::string> rows;
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "SELECT action || '|' || target || '|' || detail FROM audit_log ORDER BY id");
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
  }
  bool Audited(const std::string& row) {
    for (const std::string& a : Audit()) {
      if (a == row) return true;
    }
    return false;
  }
  template <class F>
  static bool Eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  store::Table table;
  std::int64_t cozinha = 0, bar = 0, pastel = 0, coxinha = 0, suco = 0;
};

}  // namespace corvanel::web::testing
