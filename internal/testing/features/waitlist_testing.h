#pragma once
// The waitlist tests' fixture: the real server with the waitlist switched on
// and a join link, every waitlist change announced on the bus recorded, and
// helpers that read cookies, the props of a page's island and SQL answers.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/bus.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "token/token.h"
#include "waitlist/waitlist_events.h"
#include "web/module.h"

namespace corvanel::web::waitlist_testing {

inline constexpr const char* kJSON = "Content-Type: application/json\r\n";

// Later than the machine's own clock: the server's background maintenance,
// which runs on the real time, finds nothing due among these entries.
inline const store::Time t0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};

// The "name=value" of the Set-Cookie line for `name`, or "".
inline std::string CookiePair(const httpd::testing::Response& res, const std::string& name) {
  for (std::string_view c : res.header.Values("Set-Cookie")) {
    if (c.starts_with(name + "=")) return std::string(c.substr(0, c.find(';')));
  }
  return "";
}

inline std::string UnescapeHTML(std::string s) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&#34;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

// The properties of the page's `island` (its data-vue name), or null without
// one.
inline nlohmann::ordered_json IslandProps(const std::string& island, const std::string& body) {
  const std::string mark = "data-vue=\"" + island + "\" data-props=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto start = at + mark.size();
  return nlohmann::ordered_json::parse(UnescapeHTML(body.substr(start, body.find('"', start) - start)), nullptr, false);
}

// The keys of an object, in order.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// The waitlist changes the module announced, by establishment, in order.
struct changeLog {
  std::mutex mu;
  std::vector<std::int64_t> ids;
};

class waitlistServerTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();  // as the program does first: the settings' defaults
    liveServerTest::SetUp();
    envClock.Set(t0);
    link = token::New();
    st.waitlist.SetWaitlistToken(casa.ID, link, t0);
    Settings([this](store::Settings& s) { FirstSettings(s); });
  }
  // The settings' first edit, made by SetUp: the waitlist on.
  virtual void FirstSettings(store::Settings& s) { s.WaitlistEnabled = true; }

  void Settings(const std::function<void(store::Settings&)>& edit, std::int64_t est = 0) {
    st.establishments.UpdateSettings(est ? est : casa.ID, edit);
  }
  // Serves every module and the registrations of `extra`, in development
  // mode unless `dev` is false, and records every waitlist change announced
  // on the bus.
  void Serve(bool dev = true, std::function<void(Registrar&)> extra = nullptr) {
    testing::testModules().push_back([log = changes](Registrar& r) {
      r.Bus().Subscribe<corvanel::waitlist::WaitlistChanged>([log](const corvanel::waitlist::WaitlistChanged& e) {
        std::lock_guard lock(log->mu);
        log->ids.push_back(e.establishmentID);
      });
    });
    const std::size_t before = testing::testModules().size() - 1;
    if (extra) testing::testModules().push_back(std::move(extra));
    Build();
    testing::testModules().resize(before);
    srv->EditConfig().Dev = dev;  // the flag alone: the pages still come from the program
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    addr = http->Listen("127.0.0.1:0");
  }
  std::vector<std::int64_t> Changes() {
    std::lock_guard lock(changes->mu);
    return changes->ids;
  }

  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  // A second establishment with its waitlist on and its own join link.
  store::Establishment Other(const std::string& otherLink = token::New()) {
    const store::Establishment e = st.establishments.CreateEstablishment("Outra", "outra");
    st.waitlist.SetWaitlistToken(e.ID, otherLink, t0);
    Settings([](store::Settings& s) { s.WaitlistEnabled = true; }, e.ID);
    return e;
  }
  // One run of the maintenance loop's minute jobs at `at`.
  void Minute(store::Time at, std::stop_token stop = {}) {
    for (const auto& [phase, job] : srv->Registered().minute) job(stop, at);
  }

  std::string link;  // the waitlist's join token
  std::shared_ptr<changeLog> changes = std::make_shared<changeLog>();
};

}  // namespace corvanel::web::waitlist_testing
