// The database behind bench/memory_soak.sh.
//
// memory_soak_seed <database file>
//   Migrates a new database at that path and fills it as a busy evening
//   leaves it: two establishments, each with a menu of 10 categories of 10
//   items, 120 tables in 3 sectors (an open staff order of 3 lines, and so an
//   open bill, on every second table, a pending call on every fourth), 25
//   waiters each with a signed-in session, a TV link and a kitchen link with
//   10 room devices each. Then it prints what the stream generator needs, one
//   line per credential:
//     table <establishment> <table token>
//     staff <establishment> <session cookie value>
//     tv <establishment> <link token> <device cookie value>
//     kds <establishment> <link token> <device cookie value>
//   The program itself (cmd/corvanel) then serves this file.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "env/system.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "token/token.h"

namespace {

using namespace corvanel;

constexpr int kEstablishments = 2;
constexpr int kCategories = 10;
constexpr int kItemsPerCategory = 10;
constexpr int kTables = 120;
constexpr int kWaiters = 25;
constexpr int kScreens = 10;  // TV and kitchen devices of each establishment

void seedEstablishment(db::DB& database, store::sqlite::Store& st, auth::Service& accounts, int n) {
  const std::string tag = std::to_string(n);
  const store::Establishment est = st.establishments.CreateEstablishment("Casa " + tag, "casa-" + tag);
  const std::string id = std::to_string(est.ID);
  st.Areas().establishments.UpdateSettings(est.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.StaffOrdersEnabled = true;
  });

  std::vector<std::int64_t> items;
  for (int c = 0; c < kCategories; ++c) {
    const auto category = st.menu.CreateCategory(est.ID, "Categoria " + std::to_string(c)).ID;
    for (int i = 0; i < kItemsPerCategory; ++i) {
      store::MenuItem item{.CategoryID = category,
                           .Name = "Item " + std::to_string(c) + "." + std::to_string(i),
                           .Description = "Descrição do item com alguns ingredientes",
                           .PriceCents = 1500 + i * 100};
      st.menu.CreateItem(est.ID, item);
      items.push_back(item.ID);
    }
  }

  std::vector<store::User> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    store::User u{.EstablishmentID = est.ID,
                  .Name = "Garçom " + std::to_string(i),
                  .Email = "garcom" + std::to_string(i) + "@casa" + tag + ".br",
                  .PasswordHash = "x",
                  .Role = "waiter"};
    st.users.CreateUser(u);
    auto [cookie, session] = accounts.Create(u);
    std::cout << "staff " << id << " " << cookie << "\n";
    waiters.push_back(u);
  }

  std::vector<std::int64_t> sectors;
  for (const char* name : {"Salão", "Varanda", "Bar"})
    sectors.push_back(st.establishments.CreateSector(est.ID, name).ID);
  for (int t = 1; t <= kTables; ++t) {
    const store::Table table = st.Areas().tables.CreateTable(est.ID, std::to_string(t));
    st.establishments.SetTableSector(est.ID, table.ID, sectors[static_cast<std::size_t>(t) % sectors.size()]);
    if (t % 2 == 0) {
      store::OrderInput cart;
      for (int l = 0; l < 3; ++l) {
        cart.Items.push_back(store::OrderInputItem{
            .ItemID = items[static_cast<std::size_t>(t * 7 + l * 13) % items.size()], .Quantity = 1 + l});
      }
      st.orders.CreateOrder(
          store::OrderContext{.StaffAuthor = waiters[static_cast<std::size_t>(t) % waiters.size()].ID}, est.ID,
          table.ID, cart, std::chrono::system_clock::now());
    }
    if (t % 4 == 0) {
      db::Conn conn = database.Writer().Acquire();
      SQLite::Statement call(*conn, "INSERT INTO calls (establishment_id, table_id, type, status, created_at) "
                                    "VALUES (?, ?, 'bill', 'pending', strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
      call.bind(1, est.ID);
      call.bind(2, table.ID);
      call.exec();
    }
    std::cout << "table " << id << " " << table.PublicToken << "\n";
  }

  const auto until = std::chrono::system_clock::now() + std::chrono::hours(24);
  const std::string tv = token::New();
  st.tables.SetTVToken(est.ID, tv);
  const std::string kds = token::New();
  st.stations.SetKDSToken(est.ID, kds);
  for (int i = 0; i < kScreens; ++i) {
    const std::string tvDevice = token::New();
    st.tvDevices.IssueTVSession(tvDevice, tv, std::nullopt, until);
    std::cout << "tv " << id << " " << tv << " " << tvDevice << "\n";
    const std::string kdsDevice = token::New();
    st.tvDevices.IssueTVSession(kdsDevice, kds, std::nullopt, until);
    std::cout << "kds " << id << " " << kds << " " << kdsDevice << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: memory_soak_seed <database file>" << std::endl;
    return 2;
  }
  try {
    std::unique_ptr<db::DB> database = db::Open(argv[1]);
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(st);
    auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});
    for (int n = 1; n <= kEstablishments; ++n) seedEstablishment(*database, st, accounts, n);
    std::cout.flush();
    database->Close();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "memory_soak_seed: " << e.what() << std::endl;
    return 1;
  }
}
