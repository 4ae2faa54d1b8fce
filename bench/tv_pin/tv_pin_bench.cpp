// The cost of one TV PIN attempt on a link without a room PIN: the attempt
// compares the typed PIN with the PIN of every active waiter (to refuse a
// PIN two waiters share), so its CPU grows with the waiters. Measures a
// wrong PIN against 5, 20 and 50 waiters whose PINs are bcrypt hashes of
// cost 10 and 12, calling the PIN handler directly (the per-link limit of 5
// attempts per 15 minutes is reset between attempts; it is what bounds this
// work in service).
//
// Usage: tv_pin_bench [attempts per case]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "features/modules.h"
#include "features/pin/pin.h"
#include "features/tv/tv.h"
#include "httpd/recorder.h"
#include "logging/logging.h"
#include "logging/testing.h"
#include "sqlitestore/store.h"
#include "token/token.h"
#include "web/server.h"

namespace {

using namespace corvanel;

double attemptMs(web::Server& srv, const std::string& link) {
  httpd::Request r;
  r.method = "POST";
  r.path = "/tv/" + link + "/pin";
  r.target = r.path;
  r.remote_addr = "127.0.0.1:5000";
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = httpd::Body::FromString("tv_nonce=&pin=9999");
  r.SetPathValue("token", link);
  web::pin::pinLimits& limits = srv.Service<web::pin::pinLimits>();
  limits.accounts.reset("tv:" + link);
  limits.ip.reset("127.0.0.1");
  httpd::ResponseRecorder w;
  const auto start = std::chrono::steady_clock::now();
  srv.Service<web::tv::TVGate>().PIN(w, r);
  const auto end = std::chrono::steady_clock::now();
  if (w.status != 403) {
    std::fprintf(stderr, "unexpected answer %d: %s\n", w.status, w.body.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int attempts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("%-6s %-8s %12s %12s\n", "cost", "waiters", "median ms", "max ms");
  for (const int cost : {10, 12}) {
    for (const int waiters : {5, 20, 50}) {
      db::TempDir dir;
      auto database = db::Open(dir / "corvanel.db");
      db::MigrateUpTo(database->Writer());
      store::sqlite::Store st{database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom};
      auth::Service accounts{st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithCost(4), auth::WithClock(env::SystemNow)}};
      // One hash serves every waiter: each comparison costs the same.
      const std::string pinHash = auth::Service{st.users, st.sessions, {auth::WithCost(cost), auth::WithClock(env::SystemNow)}}.Hash("0000");
      const store::Establishment casa = st.establishments.CreateEstablishment("Casa", "casa");
      const std::string link = token::New();
      st.tables.SetTVToken(casa.ID, link);
      st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.TVRequirePIN = true; });
      for (int i = 0; i < waiters; ++i) {
        store::User u{.EstablishmentID = casa.ID, .Name = "Garçom " + std::to_string(i),
                      .Email = "g" + std::to_string(i) + "@casa.br", .PasswordHash = "x", .Role = "waiter"};
        st.users.CreateUser(u);
        st.staff.SetPIN(casa.ID, u.ID, pinHash);
      }
      logging::testing::MemoryLog logw;
      auto log = logging::NewLogger(logw, "text", std::make_shared<logging::LevelVar>(logging::Level::Error));
      config::Config cfg;
      cfg.DB = dir / "corvanel.db";
      cfg.Dev = true;  // no nonce cookie and no HTTPS in the way
      auto srv = web::New(accounts, st, log, cfg, features::Modules);
      std::vector<double> ms;
      for (int i = 0; i < attempts; ++i) ms.push_back(attemptMs(*srv, link));
      std::sort(ms.begin(), ms.end());
      std::printf("%-6d %-8d %12.1f %12.1f\n", cost, waiters, ms[ms.size() / 2], ms.back());
      srv->Close();
    }
  }
}
