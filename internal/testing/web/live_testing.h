#pragma once
// Test fixture of the live-update tests: a real server over a migrated
// SQLite database on a loopback port, staff logins, a log kept in memory,
// and a small client of server-sent event streams.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/env.h"
#include "env/system.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"
#include "logging/logging.h"
#include "logging/testing.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/unit_of_work.h"
#include "sqlitestore/order_events_testing.h"
#include "features/modules.h"
#include "web/server.h"

namespace corvanel::web::testing {

using namespace std::chrono_literals;

// The tests' own registrations (routes, path rules, hooks), added after the
// program's modules by every server the tests build. Fill before building.
inline std::vector<std::function<void(Registrar&)>>& testModules() {
  static std::vector<std::function<void(Registrar&)>> list;
  return list;
}

// A route of the tests: its handler is given the server.
struct testRoute {
  std::string method;
  std::string pattern;
  std::string access;
  serverRouteHandler handler;
  RoutePolicy policy = {};
};

// Routes of the tests, registered by the first test module.
inline std::vector<testRoute>& testRoutes() {
  static std::vector<testRoute> list;
  return list;
}

// The program's modules followed by the tests' own.
inline ModuleList withTestModules(Server& s) {
  ModuleList list = features::Modules(s);
  list.push_back(std::make_unique<FunctionModule>([&s](Registrar& r) {
    for (const testRoute& rt : testRoutes()) {
      r.Route(rt.method, rt.pattern, rt.access,
              [&s, h = rt.handler](httpd::ResponseWriter& w, httpd::Request& req) { h(s, w, req); },
              rt.policy);
    }
  }));
  for (const auto& fn : testModules()) list.push_back(std::make_unique<FunctionModule>(fn));
  return list;
}

using logging::testing::MemoryLog;

// The one clock of a server under test, which its store, its accounts and
// every module read: the system clock until the test sets a time or a
// function of its own, which it may do at any moment (before or after the
// server starts).
class testClock {
 public:
  env::Time operator()() const {
    std::lock_guard lock(mu_);
    return fn_ ? fn_() : env::SystemNow();
  }
  void Set(env::Clock fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void Set(env::Time at) {
    Set([at] { return at; });
  }

 private:
  mutable std::mutex mu_;
  env::Clock fn_;
};

// One block of a stream: an event (name and data), or a comment or retry
// line (name empty, `line` holds it).
struct sseBlock {
  std::string name;
  std::string data;
  std::string line;
};

// A client of one event stream over a raw socket.
class sseClient {
 public:
  sseClient(const std::string& addr, const std::string& target, const std::string& headers = "") : c_(addr) {
    c_.Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + headers + "\r\n");
    if (!c_.FillUntil("\r\n\r\n", httpd::testing::RawClient::kAnswerWait)) throw std::runtime_error("no response header");
    std::string& buf = c_.Buffered();
    auto end = buf.find("\r\n\r\n");
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      auto e = head.find("\r\n", pos + 2);
      std::string f = head.substr(pos + 2, e == std::string::npos ? std::string::npos : e - pos - 2);
      auto colon = f.find(':');
      std::string v = f.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      header.Add(f.substr(0, colon), v);
      pos = e;
    }
  }

  // The next block, or nothing when the stream ended or `wait` passed.
  std::optional<sseBlock> Next(std::chrono::milliseconds wait = 10s) {
    for (;;) {
      auto end = text_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = text_.substr(0, end);
        text_.erase(0, end + 2);
        sseBlock b;
        std::size_t at = 0;
        while (at <= block.size()) {
          auto nl = block.find('\n', at);
          std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
          if (line.rfind("event: ", 0) == 0) {
            b.name = line.substr(7);
          } else if (line.rfind("data: ", 0) == 0) {
            b.data = line.substr(6);
          } else {
            b.line = line;
          }
          if (nl == std::string::npos) break;
          at = nl + 1;
        }
        return b;
      }
      if (finished_ || !decode(wait)) return std::nullopt;
    }
  }
  // The next event with a name (comments and retry lines skipped).
  std::optional<sseBlock> NextEvent(std::chrono::milliseconds wait = 10s) {
    for (;;) {
      auto b = Next(wait);
      if (!b || !b->name.empty()) return b;
    }
  }
  // Whether the server ended the stream (last chunk or closed connection)
  // within `wait`; what came before is skipped.
  bool Ended(std::chrono::milliseconds wait = 10s) {
    while (!finished_) {
      if (!decode(wait)) return finished_;
    }
    return true;
  }
  // The body of a plain (non-stream) answer.
  std::string Body() {
    const std::string length(header.Get("Content-Length"));
    if (length.empty()) {
      c_.ClosedByPeer(2s);
    } else {
      c_.Fill(std::stoul(length));
    }
    return c_.Buffered();
  }
  void Close() { c_.Close(); }

  int status = 0;
  httpd::Header header;

 private:
  // Moves decoded chunk bytes into text_; false when nothing came.
  bool decode(std::chrono::milliseconds wait) {
    std::string& buf = c_.Buffered();
    for (;;) {
      auto eol = buf.find("\r\n");
      if (eol != std::string::npos) {
        std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
        if (buf.size() >= eol + 2 + size + 2) {
          text_ += buf.substr(eol + 2, size);
          buf.erase(0, eol + 2 + size + 2);
          if (size == 0) finished_ = true;
          return true;
        }
      }
      if (!c_.Fill(buf.size() + 1, wait)) {
        if (c_.ClosedByPeer(0ms)) finished_ = true;
        return false;
      }
    }
  }

  httpd::testing::RawClient c_;
  std::string text_;  // decoded stream text not yet returned
  bool finished_ = false;
};

class liveServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kHTTPS = "X-Forwarded-Proto: https\r\n";
  static constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "corvanel.db");
  // The server's environment: the real one but for the clock, which is
  // envClock (tests move it with envClock.Set).
  testClock envClock;
  env::Env environment = [this] {
    env::Env e = env::Env::Default();
    e.now = [this] { return envClock(); };
    return e;
  }();
  store::sqlite::Store st{database->Writer(), database->Reader(), environment.now, environment.random};
  auth::Service accounts{
      st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithCost(4), auth::WithClock(environment.now)}};
  MemoryLog logw;
  std::shared_ptr<logging::Logger> log =
      logging::NewLogger(logw, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug));
  config::Config cfg = [this] {
    config::Config c;
    c.DB = dir / "corvanel.db";
    c.PublicURL = "http://192.168.0.10:8080";
    c.TrustedProxy = "127.0.0.1/32";
    return c;
  }();
  std::unique_ptr<Server> srv;
  std::unique_ptr<httpd::Server> http;
  std::string addr;
  store::Establishment casa;

  // Without a server the store's order events stand as the modules leave
  // them (every area joined, sealed), so a test may write orders before it
  // builds the server or between two servers; the server's modules join them
  // again themselves.
  void SetUp() override {
    store::sqlite::joinAllOrderEvents(st);
    casa = st.establishments.CreateEstablishment("Casa", "casa");
  }
  void TearDown() override { Stop(); }

  // Builds the server without listening (for the functions of the server).
  void Build() {
    st.orders.EndOrderEvents();
    srv = New(accounts, st, log, cfg, withTestModules, environment);
  }
  // Builds the server and serves it on a loopback port.
  void Start() {
    Build();
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    addr = http->Listen("127.0.0.1:0");
  }
  // The shutdown of the serve command: the hub closes as the listener's
  // shutdown begins, the server after it.
  void Stop() {
    if (http) {
      http->OnShutdown([this] { srv->CloseStreams(); });
      http->Shutdown(httpd::Clock::now() + 5s);
    }
    http.reset();
    if (srv) {
      srv->Close();
      srv.reset();  // ends the modules' order events
      store::sqlite::joinAllOrderEvents(st);
    }
  }

  struct Login {
    store::User user;
    std::string token;
    store::Session session;
    std::string Cookie() const { return "Cookie: corvanel_session=" + token + "\r\n"; }
  };
  Login SignIn(const std::string& role = "waiter") {
    static int n = 0;
    store::User u{.EstablishmentID = casa.ID, .Name = "Pessoa " + role, .Email = role + std::to_string(++n) + "@casa.br",
                  .PasswordHash = "x", .Role = role};
    st.users.CreateUser(u);
    auto [token, session] = accounts.Create(u);
    return {u, token, session};
  }

  httpd::testing::Response Do(const std::string& method, const std::string& target, const std::string& headers = "",
                               const std::string& body = "") {
    httpd::testing::RawClient c(addr);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(req + "\r\n" + body);
    return c.Read(method == "HEAD");
  }
};

// Runs `command` in a unit of work whose next step fails, so everything the
// command wrote rolls back; false when the command itself failed. What a
// command queued to announce after the commit must not be seen.
inline bool ranInRolledBackUnit(store::UnitOfWork& work, const std::function<void()>& command) {
  bool ran = false;
  try {
    work.Run([&] {
      command();
      ran = true;
      throw std::runtime_error("a later step failed");
    });
  } catch (const std::runtime_error&) {
  }
  return ran;
}

}  // namespace corvanel::web::testing
