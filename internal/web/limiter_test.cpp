#include "web/limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpd/recorder.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;

struct Clocked {
  limiter::Time t = limiter::Time{} + 24h;
  limiter l;
  Clocked(int max, limiter::Duration window) : l(max, window) {
    l.now = [this] { return t; };
  }
};

TEST(Limiter, SlidingWindowCountsOnlyAcceptedAttempts) {
  Clocked c(5, 15min);
  const auto start = c.t;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(c.l.allow("a")) << i;
    c.t += 1min;
  }
  EXPECT_FALSE(c.l.allow("a"));
  // Refusals while locked out do not extend the lockout.
  c.t = start + 15min - 1ns;
  EXPECT_FALSE(c.l.allow("a"));
  // An attempt exactly one window old no longer counts.
  c.t = start + 15min;
  EXPECT_TRUE(c.l.allow("a"));
  EXPECT_FALSE(c.l.allow("a"));
  EXPECT_TRUE(c.l.allow("b"));  // keys are apart
}

TEST(Limiter, RefundAndReset) {
  Clocked c(3, 1min);
  for (int i = 0; i < 3; ++i) c.l.allow("k");
  EXPECT_FALSE(c.l.allow("k"));
  c.l.refund("k");
  EXPECT_TRUE(c.l.allow("k"));  // three again
  EXPECT_FALSE(c.l.allow("k"));
  c.l.reset("k");
  EXPECT_EQ(c.l.size(), 0u);
  c.l.allow("one");
  c.l.refund("one");  // its only attempt: the key goes
  EXPECT_EQ(c.l.size(), 0u);
}

TEST(Limiter, FullKeyTableRefusesNewKeysUntilOneExpires) {
  Clocked c(2, 1min);
  c.l.maxKeys = 3;
  EXPECT_TRUE(c.l.allow("a"));
  EXPECT_TRUE(c.l.allow("b"));
  EXPECT_TRUE(c.l.allow("c"));
  EXPECT_FALSE(c.l.allow("d"));
  // has tells the two refusals apart: "d" was refused by the full table and
  // left no entry; a key that used up its attempts keeps one.
  EXPECT_FALSE(c.l.has("d"));
  EXPECT_TRUE(c.l.allow("c"));
  EXPECT_FALSE(c.l.allow("c"));
  EXPECT_TRUE(c.l.has("c"));
  c.t += 30s;
  EXPECT_TRUE(c.l.allow("a"));  // tracked keys keep working
  EXPECT_FALSE(c.l.allow("d"));
  c.t += 31s;  // "b" and "c" are 61 s old, "a" 31 s
  EXPECT_TRUE(c.l.allow("d"));
  EXPECT_EQ(c.l.size(), 2u);
}

TEST(Limiter, EvictOldestAdmitsANewKeyInPlaceOfTheStalestOne) {
  Clocked c(2, 10min);
  c.l.maxKeys = 3;
  c.l.evictOldest = true;
  EXPECT_TRUE(c.l.allow("a"));
  c.t += 1s;
  EXPECT_TRUE(c.l.allow("b"));
  c.t += 1s;
  EXPECT_TRUE(c.l.allow("c"));
  c.t += 1s;
  EXPECT_TRUE(c.l.allow("a"));  // "a" is now the freshest; "b" the stalest
  EXPECT_FALSE(c.l.allow("a"));
  EXPECT_TRUE(c.l.allow("d"));  // the table is full of live keys: "b" goes
  EXPECT_EQ(c.l.size(), 3u);
  EXPECT_FALSE(c.l.has("b"));
  EXPECT_TRUE(c.l.has("c"));
  EXPECT_FALSE(c.l.allow("a"));  // the kept keys keep their counts
  // Expired keys still go first: nothing live is evicted for them.
  c.t += 10min - 1s;  // "c" is a window old, "a" and "d" are not
  EXPECT_TRUE(c.l.allow("e"));
  EXPECT_TRUE(c.l.has("a"));
  EXPECT_TRUE(c.l.has("d"));
  EXPECT_FALSE(c.l.has("c"));
}

TEST(Limiter, SweepRemovesKeysWhoseNewestAttemptIsAWindowOld) {
  Clocked c(5, 1min);
  c.l.allow("old");
  c.t += 30s;
  c.l.allow("young");
  c.l.allow("mixed");
  c.t += 30s;
  c.l.allow("mixed");
  c.t += 30s;  // old: 90 s; young: 60 s; mixed: newest 30 s
  c.l.sweep();
  EXPECT_EQ(c.l.size(), 1u);  // only "mixed" is left
}

TEST(Limiter, WrapAnswers429WithRetryAfterAndCallsRejected) {
  for (const auto& [window, retry] : std::vector<std::pair<limiter::Duration, std::string>>{
           {5min, "300"}, {1min, "60"}, {24h, "86400"}, {1500ms, "1"}}) {
    Clocked c(1, window);
    int rejected = 0, served = 0;
    c.l.ip = [](const httpd::Request& r) { return std::string(r.header.Get("X-Key")); };
    c.l.rejected = [&](httpd::Request&) { ++rejected; };
    auto h = c.l.wrap([&](httpd::ResponseWriter& w, httpd::Request&) {
      ++served;
      w.WriteHeader(204);
    });
    httpd::Request r;
    r.header.Set("X-Key", "1.2.3.4");
    httpd::ResponseRecorder ok, refused;
    h(ok, r);
    h(refused, r);
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header.Get("Retry-After"), retry);
    EXPECT_EQ(refused.body, "Muitas tentativas. Tente novamente mais tarde.\n");
    EXPECT_EQ(refused.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(Limiter, StreamIPIsThePeerHost) {
  httpd::Request r;
  r.remote_addr = "[::1]:5000";
  r.header.Set("X-Forwarded-For", "9.9.9.9");
  EXPECT_EQ(streamIP(r), "::1");
  r.remote_addr = "pipe";
  EXPECT_EQ(streamIP(r), "pipe");
}

TEST(Limiter, CleanupEndsWhenStopped) {
  limiter l(1, 1min);
  std::stop_source stop;
  std::thread t([&] { l.cleanup(stop.get_token()); });
  stop.request_stop();
  t.join();  // returns without waiting for a tick
}

}  // namespace
}  // namespace corvanel::web
