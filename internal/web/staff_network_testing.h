#pragma once
// Test fixture of the staff network routes: a real server over a migrated
// SQLite database on a loopback port, the establishment "casa", staff
// sign-ins, the log kept in memory, and a LAN address given by the test
// (the machine's own network never matters).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"
#include "logging/logging.h"
#include "store/sqlite/store.h"
#include "web/server.h"

namespace corvanel::web::testing {

using namespace std::chrono_literals;

class staffNetworkTest : public ::testing::Test {
 protected:
  // Marks a request as HTTPS through the trusted proxy 127.0.0.1.
  static constexpr const char* kHTTPS = "X-Forwarded-Proto: https\r\n";

  struct memoryLog : logging::Writer {
    std::mutex mu;
    std::string data;
    std::size_t Write(std::string_view d, std::error_code&) override {
      std::lock_guard lock(mu);
      data.append(d);
      return d.size();
    }
    std::string Text() {
      std::lock_guard lock(mu);
      return data;
    }
  };

  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::Open(dir / "corvanel.db");
  store::sqlite::Store st{database->Writer(), database->Reader()};
  auth::Service accounts{st, st, {auth::WithCost(4)}};
  memoryLog logw;
  std::shared_ptr<logging::Logger> log =
      logging::NewLogger(logw, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug));
  // Public URL "auto" on 192.168.0.10, port 8080; no staff HTTPS listener.
  config::Config cfg = [this] {
    config::Config c;
    c.DB = dir / "corvanel.db";
    c.PublicURL = "auto";
    c.Addr = ":8080";
    c.ResolveLocalIPv4 = [] { return *netutil::IP::Parse("192.168.0.10"); };
    c.TrustedProxy = "127.0.0.1/32";
    return c;
  }();
  std::unique_ptr<Server> srv;
  std::unique_ptr<httpd::Server> http;
  std::string addr;
  store::Establishment casa;

  void SetUp() override {
    db::MigrateUpTo(database->Writer());
    casa = st.CreateEstablishment("Casa", "casa");
  }
  void TearDown() override {
    if (http) http->Shutdown(httpd::Clock::now() + 5s);
    http.reset();
    if (srv) srv->Close();
    srv.reset();
  }

  // Builds the server from cfg and listens on a loopback port.
  void Start() {
    srv = New(accounts, st, log, cfg);
    http = std::make_unique<httpd::Server>(srv->Handler());
    addr = http->Listen("127.0.0.1:0");
  }

  // The session cookie header of a new user of "casa" with `role`.
  std::string SignIn(const std::string& role) {
    static int n = 0;
    store::User u{.EstablishmentID = casa.ID, .Name = "Pessoa", .Email = role + std::to_string(++n) + "@casa.br",
                  .PasswordHash = "x", .Role = role};
    st.CreateUser(u);
    auto [token, session] = accounts.Create(u);
    return "Cookie: corvanel_session=" + token + "\r\n";
  }

  httpd::testing::Response Get(const std::string& target, const std::string& headers = "") {
    httpd::testing::RawClient c(addr);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + headers + "\r\n");
    return c.Read(false);
  }
};

}  // namespace corvanel::web::testing
