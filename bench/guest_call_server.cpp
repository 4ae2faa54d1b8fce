// The two programs behind bench/guest_call.sh, in one executable.
//
// guest_call_server serve <folder> <tables>
//   Migrates a database in <folder>, seeds one establishment with <tables>
//   tables, writes their public tokens to <folder>/tokens.txt (one a line),
//   builds the whole web server with every module, the guest limiters'
//   maxima raised (printed), and serves plain HTTP on a loopback port.
//   Prints the bound address as its last line of set-up, then serves until
//   stdin closes. The request log goes to stderr at Info, as in production.
//
// guest_call_server raw <folder> <transactions>
//   The baseline: the same kind of database file (migrated, same pragmas)
//   with <transactions> tables, then one write transaction per table of the
//   INSERT that opens a guest call (BEGIN IMMEDIATE, INSERT, COMMIT), timed.
//   Prints "raw <transactions> <seconds> <per second>".

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/system.h"
#include "features/guest/presence.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "sqlitestore/store.h"
#include "web/server.h"

namespace {

using namespace corvanel;

// Creates `count` tables "Mesa 1" … in batches of the store's largest size.
void seedTables(store::sqlite::Store& st, std::int64_t est, std::int64_t count) {
  for (std::int64_t first = 1; first <= count; first += 200) {
    st.Areas().tables.CreateTablesBatch(est, "Mesa", first, std::min(count, first + 199), std::nullopt);
  }
}

store::CallButton waiterButton(store::sqlite::Store& st, std::int64_t est) {
  for (store::CallButton& b : st.Areas().buttons.Buttons(est)) {
    if (b.Kind == "waiter" && b.Active) return b;
  }
  throw std::runtime_error("no active waiter button");
}

int serve(const std::string& folder, std::int64_t tables) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});
  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  seedTables(st, est.ID, tables);
  {
    std::ofstream out(folder + "/tokens.txt");
    std::int64_t written = 0;
    SQLite::Database conn(file, SQLite::OPEN_READONLY);
    SQLite::Statement q(conn, "SELECT public_token FROM tables WHERE establishment_id = ? ORDER BY id");
    q.bind(1, est.ID);
    while (q.executeStep()) {
      out << q.getColumn(0).getString() << '\n';
      ++written;
    }
    std::cout << "tables " << written << std::endl;
  }

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.PublicURL = "http://127.0.0.1:8080";

  // Every guest POST counts against one address, one client per connection
  // and one establishment, and each uses a new table token: the production
  // maxima (6000, 12, 6, 3600 a minute) would refuse most of them.
  web::guest::guestMaxima raised{INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  auto srv = web::New(accounts, st, logging::Default(), cfg,
                      [&](web::Server& s) { return features::ModulesWithGuestMaxima(s, raised); });
  // Each POST brings a new token key; the key table must hold a minute's worth.
  srv->Service<web::guest::GuestGate>().Limits().token.maxKeys = INT_MAX;
  std::cout << "guest limiter maxima per minute: ip " << raised.ip << ", token " << raised.token << ", client "
            << raised.client << ", establishment " << raised.establishment << "; token limiter keys "
            << srv->Service<web::guest::GuestGate>().Limits().token.maxKeys << std::endl;

  httpd::Server http(srv->Handler(), srv->TransportOptions());
  std::cout << http.Listen("127.0.0.1:0") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + std::chrono::seconds(5));
  srv->Close();
  return 0;
}

int raw(const std::string& folder, std::int64_t count) {
  const std::string file = folder + "/raw.db";
  std::int64_t est = 0, buttonID = 0, firstTable = 0;
  std::string label;
  {
    std::unique_ptr<db::DB> database = db::Open(file);
    db::MigrateUpTo(database->Writer());
    store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    est = st.establishments.CreateEstablishment("Casa", "casa").ID;
    seedTables(st, est, count);
    const store::CallButton b = waiterButton(st, est);
    buttonID = b.ID;
    label = b.Label;
  }
  SQLite::Database conn(file, SQLite::OPEN_READWRITE);
  conn.exec(
      "PRAGMA journal_mode=WAL;"
      "PRAGMA foreign_keys=1;"
      "PRAGMA busy_timeout=5000;"
      "PRAGMA synchronous=NORMAL;");
  firstTable = conn.execAndGet("SELECT min(id) FROM tables").getInt64();
  SQLite::Statement ins(conn,
                        "INSERT INTO calls (establishment_id, table_id, type, status, created_at, button_id, "
                        "button_label, client_id, client_lang) "
                        "SELECT establishment_id, id, ?, 'pending', ?, ?, ?, ?, ? FROM tables WHERE id = ? AND "
                        "active = 1");
  const std::string client(43, 'c');
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    conn.exec("BEGIN IMMEDIATE");
    ins.bind(1, "waiter");
    ins.bind(2, "2026-01-01T12:00:00Z");
    ins.bind(3, buttonID);
    ins.bind(4, label);
    ins.bind(5, client);
    ins.bind(6, "pt-BR");
    ins.bind(7, firstTable + i);
    if (ins.exec() != 1) throw std::runtime_error("insert failed");
    ins.reset();
    conn.exec("COMMIT");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "raw " << count << ' ' << secs << ' ' << static_cast<double>(count) / secs << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: guest_call_server serve|raw <folder> <count>\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::int64_t count = std::atoll(argv[3]);
  try {
    if (mode == "serve") return serve(argv[2], count);
    if (mode == "raw") return raw(argv[2], count);
  } catch (const std::exception& e) {
    std::cerr << "guest_call_server: " << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: guest_call_server serve|raw <folder> <count>\n";
  return 2;
}
