// Event streams end to end: a real server on loopback, hub events published
// by the test, the stream read as a browser reads it.

#include "web/streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "realtime/hub.h"
#include "testing/web/live_testing.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;
using testing::sseClient;

// What the test stream at GET /api/teste/fluxo does; set by each test.
struct streamPlan {
  // SetUp replaces the 0 with the fixture's establishment, the one Publish sends to; events
  // published for another establishment never reach a stream.
  std::int64_t est = 0;
  // Test streams also count under "all", so they share that key with the staff streams a test has
  // open.
  std::vector<streamLimit> limits{{"all", 1500}, {"teste", 100}};
  realtime::Filter filter;
  // Holds nothing: with a watermark of 0, and a missing "ordersWatermark" read as 0, no positive
  // change sequence is at or below the mark, so no record event is skipped.
  streamSnapshot snapshot = [](std::stop_token) { return nlohmann::ordered_json{{"watermark", 0}}; };
  streamTransform transform = [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
    return newStreamEvent(ev.Kind, nlohmann::ordered_json{{"table", ev.TableID}});
  };
};
// The route is registered once but serves many tests, so it reaches the running test's plan
// through this pointer. The plan is read at each request: a test may change it between two opens,
// while a stream already open keeps the copies it was given.
streamPlan* plan = nullptr;
// The stream shapes of the running test, given to each server it builds.
streamShapes* testShapes = nullptr;
// Staff encodings of the test's order kind built so far.
std::atomic<int>* ordersBuilt = nullptr;

// A kind of changed records as a module registers one: shown as `name`
// with the change sequence (staff streams: of the stream's sector, with
// "serverTime" when `withTime`), held by snapshots up to `watermark`.
eventExtension recordKind(std::string name, std::string watermark, bool withTime) {
  // The body both sides share. Both closures below capture it by value, because the extension
  // outlives this call.
  auto seq = [](const realtime::Event& ev) { return nlohmann::ordered_json{{"seq", ev.ChangeSeq}}; };
  return eventExtension{.Staff = [name, withTime, seq](const httpd::Request& req,
                                                       const realtime::Event& ev) -> std::optional<streamEvent> {
                          const std::optional<std::int64_t> sector = streamSector(req);
                          // A filtered stream also hides events that carry no sector: with
                          // setor=2, sectors 3 and none are hidden and 2 is shown. An unparsable
                          // filter reads as -1, which equals none of the sectors used here.
                          if (sector && (!ev.SectorID || *ev.SectorID != *sector)) return std::nullopt;
                          // The key carries the side as well as the name because the first frame
                          // built under a key is reused: a call has "serverTime" for staff but not
                          // for guests. The sector stays out of the key, since it decides whether
                          // the event is shown and not what it says.
                          return sharedStreamEvent(ev, "staff." + name, name, [&] {
                            // Runs only when a frame is really built, so it counts encodings and
                            // not deliveries. Stream workers run it, hence the atomic.
                            if (name == "order" && ordersBuilt) ++*ordersBuilt;
                            nlohmann::ordered_json j = seq(ev);
                            if (withTime) j["serverTime"] = "2025-03-09T12:00:00Z";
                            return j;
                          });
                        },
                        .Public = [name, seq](const realtime::Event& ev) -> std::optional<streamEvent> {
                          return sharedStreamEvent(ev, "public." + name, name, [&] { return seq(ev); });
                        },
                        .watermark = std::move(watermark)};
}

void RegisterTestStream() {
  // The route and module lists belong to the process and not to a test, so a second run of the
  // suite's set-up, as with gtest's repeat option, would add the same entries again.
  static std::once_flag once;
  std::call_once(once, [] {
    testing::testRoutes().push_back({"GET", "/api/teste/fluxo", std::string(AccessPublic),
                               [](Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
                                 limitedStream(s, w, r, plan->est, plan->limits, plan->filter, plan->snapshot,
                                               plan->transform);
                               }});
    testing::testModules().push_back([](Registrar& r) {
      // Copies the shapes into the server being built, so a test has to set them before its server
      // is built; later changes to the fixture's shapes do not reach that server.
      if (testShapes) r.StreamShapes() = *testShapes;
      // Stand-ins for the order and call kinds, under names of their own.
      r.EventKind("teste_order", recordKind("order", "ordersWatermark", false));
      // Calls and orders have separate watermarks: with the fixture's snapshot (5 and 7) a call of
      // sequence 6 is written while an order of sequence 6 is not.
      r.EventKind("teste_call", recordKind("call", "watermark", true));
      r.EventKind("teste_ext",
                  {[](const httpd::Request& r, const realtime::Event&) -> std::optional<streamEvent> {
                     // Echoes the stream's own query, which proves that the extension gets that
                     // stream's request. The body differs per stream, so it is built with
                     // newStreamEvent and not shared. No watermark is set, so no snapshot holds
                     // events of this kind.
                     return newStreamEvent("teste_ext", nlohmann::json{{"setor", r.raw_query}});
                   },
                   nullptr});
    });
  });
}

realtime::Event Order(std::int64_t seq, std::optional<std::int64_t> sector = std::nullopt) {
  realtime::Event e;
  e.Kind = "teste_order";
  e.ChangeSeq = seq;
  e.SectorID = sector;
  e.Data = seq;
  return e;
}

realtime::Event Call(std::int64_t seq, std::optional<std::int64_t> sector = std::nullopt) {
  realtime::Event e = Order(seq, sector);
  e.Kind = "teste_call";
  return e;
}

realtime::Event Kind(std::string kind, std::int64_t table = 0) {
  realtime::Event e;
  e.Kind = std::move(kind);
  e.TableID = table;
  return e;
}

// Owns what the file's global pointers refer to for the length of one test, so only one such test
// can run at a time in the process.
class StreamsTest : public liveServerTest {
 protected:
  static void SetUpTestSuite() { RegisterTestStream(); }
  void SetUp() override {
    // The base goes first because it provides `casa`, whose ID the plan needs.
    liveServerTest::SetUp();
    p.est = casa.ID;
    plan = &p;
    testShapes = &shapes;
    ordersBuilt = &staffOrderBuilt;
    // The two marks differ so that a mix-up between the calls' and the orders' watermark shows in
    // a test.
    shapes.staffSnapshot = [](std::stop_token, std::int64_t, std::optional<std::int64_t>) {
      return nlohmann::ordered_json{{"calls", nlohmann::ordered_json::array()},
                                    {"watermark", 5},
                                    {"serverTime", "2025-03-09T12:00:00Z"},
                                    {"orders", nlohmann::ordered_json::array()},
                                    {"ordersWatermark", 7}};
    };
  }
  void TearDown() override {
    // The base is torn down before the pointers are cleared, so a handler or worker still running
    // meanwhile finds them set.
    liveServerTest::TearDown();
    testShapes = nullptr;
    ordersBuilt = nullptr;
    plan = nullptr;
  }

  std::unique_ptr<sseClient> Staff(const Login& l, const std::string& query = "") {
    // A browser asks for gzip; streams are sent uncompressed all the same.
    return std::make_unique<sseClient>(addr, "/api/events" + query,
                                       std::string(kHTTPS) + "Accept-Encoding: gzip\r\n" + l.Cookie());
  }
  // Opens a stream and reads its retry line and snapshot.
  std::unique_ptr<sseClient> Opened(std::unique_ptr<sseClient> c) {
    // EXPECT and not ASSERT, which would need a function returning void. Having read the snapshot
    // also means the subscription exists, since limitedStream subscribes before it takes the
    // snapshot: whatever a test publishes after this call is queued for the stream.
    EXPECT_EQ(c->status, 200);
    auto retry = c->Next();
    EXPECT_TRUE(retry && retry->line == "retry: 3000");
    auto snap = c->Next();
    EXPECT_TRUE(snap && snap->name == "snapshot");
    return c;
  }
  // Waits until `key` counts `n` open streams.
  bool Counted(const std::string& key, int n) {
    // Counts change on server threads, some time after a client closes or sees its stream end, so
    // they are polled: 1000 tries of 10 ms, about 10 seconds at most.
    for (int i = 0; i < 1000; ++i) {
      if (srv->Streams().count(key) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Publish(realtime::Event ev) { srv->Hub()->Publish(casa.ID, std::move(ev)); }

  streamPlan p;
  streamShapes shapes;
  std::atomic<int> staffOrderBuilt{0};
};

TEST_F(StreamsTest, StaffStreamStartsWithTheSnapshotThenNamedEvents) {
  Start();
  auto waiter = SignIn();
  sseClient c(addr, "/api/events", std::string(kHTTPS) + waiter.Cookie());
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(c.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(c.header.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(c.Next()->line, "retry: 3000");
  auto snap = c.Next();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->name, "snapshot");
  EXPECT_EQ(nlohmann::json::parse(snap->data)["ordersWatermark"], 7);

  // What the snapshot already holds is skipped; change sequence 0 always
  // passes; unknown kinds are not shown; extensions decide for theirs.
  Publish(Order(7));
  Publish(Order(8));
  Publish(Call(5));
  // The watermark test in deliver applies only to sequences above 0, so this passes although 0 is
  // below 7.
  Publish(Order(0));
  Publish(Kind("kds_gone"));
  Publish(Call(6));
  Publish(Kind("teste_ext"));
  std::vector<std::string> got;
  // Seven events were published and four are shown: order 7 and call 5 are held by the snapshot,
  // and "kds_gone" has no registered kind.
  for (int i = 0; i < 4; ++i) {
    auto ev = c.NextEvent();
    ASSERT_TRUE(ev) << i;
    got.push_back(ev->name + " " + ev->data);
  }
  EXPECT_EQ(got[0], "order {\"seq\":8}");
  EXPECT_EQ(got[1], "order {\"seq\":0}");
  // The first 20 characters cover the name, the sequence and the start of "serverTime", which
  // shows the staff side added the time.
  EXPECT_EQ(got[2].substr(0, 20), "call {\"seq\":6,\"serve") << got[2];
  EXPECT_EQ(got[3], "teste_ext {\"setor\":\"\"}");
  // Another establishment's events never arrive.
  srv->Hub()->Publish(casa.ID + 1, Order(9));
  // A marker: a stream's events arrive in order, so if the foreign order 9 had been queued it
  // would be read before this one.
  Publish(Order(10));
  EXPECT_EQ(c.NextEvent()->data, "{\"seq\":10}");
}

TEST_F(StreamsTest, SectorFilterAndEncodingOncePerEvent) {
  Start();
  auto a = SignIn(), b = SignIn();
  auto all = Opened(Staff(a));
  auto two = Opened(Staff(a, "?setor=2"));
  auto none = Opened(Staff(b, "?setor=abc"));  // matches no sector
  Publish(Order(8, 3));
  Publish(Order(9, std::nullopt));
  Publish(Order(10, 2));
  Publish(Kind("teste_ext"));
  for (int seq : {8, 9, 10}) EXPECT_EQ(all->NextEvent()->data, "{\"seq\":" + std::to_string(seq) + "}");
  // Orders 8 (sector 3) and 9 (no sector) were passed over, so 10 is the first event this stream
  // reads.
  EXPECT_EQ(two->NextEvent()->data, "{\"seq\":10}");
  EXPECT_EQ(two->NextEvent()->data, "{\"setor\":\"setor=2\"}");
  EXPECT_EQ(none->NextEvent()->name, "teste_ext");
  // Order 10 went to two streams, making four deliveries in all but three encodings. The reads
  // above guarantee that the encodings are done by now.
  EXPECT_EQ(staffOrderBuilt.load(), 3) << "one encoding per event, shared by the streams that show it";
}

TEST_F(StreamsTest, LimitsAnswer429AndCountOnlyWhatTheyAccept) {
  Start();
  auto waiter = SignIn();
  std::vector<std::unique_ptr<sseClient>> open;
  for (int i = 0; i < 3; ++i) open.push_back(Opened(Staff(waiter)));
  const std::string userKey = "staff:user:" + std::to_string(waiter.user.ID);
  ASSERT_TRUE(Counted(userKey, 3));

  auto refused = std::make_unique<sseClient>(addr, "/api/events", std::string(kHTTPS) + waiter.Cookie());
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->header.Get("Retry-After"), "10");
  EXPECT_NE(refused->Body().find("{\"error\":\"Muitas conexões. Tente novamente mais tarde.\"}"), std::string::npos);
  // The user's key was full while "all" and "staff" had room; acquire checks the whole list before
  // it counts anything, so those two stay at 3.
  EXPECT_EQ(srv->Streams().count("all"), 3) << "a refused stream changes no count";
  EXPECT_EQ(srv->Streams().count("staff"), 3);

  open.front()->Close();  // one leaves: the next gets in
  // The server notices the closed connection later than the client does; opening the next stream
  // without this wait could still meet a count of 3 and get 429.
  ASSERT_TRUE(Counted(userKey, 2));
  open.front() = Opened(Staff(waiter));

  // The same rule for any stream: a limit of 1 on the test stream.
  p.limits = {{"all", 1500}, {"teste", 1}};
  auto first = Opened(std::make_unique<sseClient>(addr, "/api/teste/fluxo"));
  EXPECT_EQ(sseClient(addr, "/api/teste/fluxo").status, 429);
  // Three staff streams and one test stream; the refused one is not counted.
  EXPECT_EQ(srv->Streams().count("all"), 4);
}

TEST_F(StreamsTest, FullQueueDropsTheStreamAndCountsIt) {
  Start();
  // The first event's transform holds the stream's worker, so the next
  // events stay unread in the stream's queue.
  std::promise<void> holding, release;
  // The transform may run again for later events, and a shared future can be waited on repeatedly.
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  p.transform = [&](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
    // True for the first event only; setting the promise a second time would throw.
    if (first.exchange(false)) {
      holding.set_value();
      released.wait();
    }
    return newStreamEvent(ev.Kind, nlohmann::json::object());
  };
  auto c = Opened(std::make_unique<sseClient>(addr, "/api/teste/fluxo"));
  Publish(Kind("floor"));
  // By now the worker has taken the first event out of the queue, so the loop below starts with an
  // empty one and fills it exactly.
  holding.get_future().wait();
  for (std::size_t i = 0; i < realtime::Hub::QueueSize; ++i) Publish(Kind("floor"));
  EXPECT_EQ(srv->Hub()->BackpressureDrops(), 0);
  Publish(Kind("floor"));  // the 33rd unread event
  EXPECT_EQ(srv->Hub()->BackpressureDrops(), 1);
  // The hub forgets the subscription at once, while the stream itself is still stuck in its
  // transform and keeps its limits.
  EXPECT_EQ(srv->Hub()->Count(), 0u);
  // Lets the worker go back to TryReceive, which in the end reports the subscription closed; only
  // then does finish end the stream and release its limits.
  release.set_value();
  EXPECT_TRUE(c->Ended());
  EXPECT_TRUE(Counted("all", 0)) << "the dropped stream released its limits";
}

TEST_F(StreamsTest, RevokedSessionEndsOnlyTheMatchingStaffStreams) {
  Start();
  auto waiter = SignIn();
  auto other = SignIn();
  auto mine = Opened(Staff(waiter));
  auto theirs = Opened(Staff(other));
  const std::string hash = waiter.session.TokenHash;

  realtime::Event another = Kind("session_revoked");
  another.UserID = waiter.user.ID;
  another.SessionHash = std::string(64, 'f');  // another session of the same user
  realtime::Event spared = Kind("session_revoked");
  spared.UserID = waiter.user.ID;
  spared.ExceptSessionHash = hash;  // every session but this one
  Publish(another);
  Publish(spared);
  // Queued behind both revocations, so reading it proves that neither ended the stream.
  Publish(Order(8));
  EXPECT_EQ(mine->NextEvent()->data, "{\"seq\":8}") << "still open";

  // Both hashes stay empty, which matches every session of this user.
  realtime::Event all = Kind("session_revoked");
  all.UserID = waiter.user.ID;
  Publish(all);
  EXPECT_TRUE(mine->Ended());
  Publish(Order(9));
  EXPECT_EQ(theirs->NextEvent()->data, "{\"seq\":8}");
  EXPECT_EQ(theirs->NextEvent()->data, "{\"seq\":9}") << "another user's stream goes on";
}

TEST_F(StreamsTest, KeepAliveRechecksTheLogin) {
  Start();
  // Has to be set before the stream opens: the delay is read when a keep-alive is armed, so the
  // first one would otherwise come after 20 seconds.
  srv->StreamWorkers().keepAlive = 50ms;
  auto waiter = SignIn();
  auto c = Opened(Staff(waiter));
  auto ping = c->Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->line, ": ping");
  // Removed straight from the store, with no revocation published by the test, so it is the next
  // tick's check of the login that ends the stream.
  st.sessions.DeleteSession(waiter.session.TokenHash);
  EXPECT_TRUE(c->Ended());
  EXPECT_TRUE(Counted("all", 0));
}

TEST_F(StreamsTest, GuestTableStreamFiltersByTableAndEndsOnGone) {
  Start();
  // The filter and the transform keep a reference to the server, so they are made only after
  // Start.
  p.filter = publicStreamFilter(*srv, 7);
  p.transform = publicStreamTransform(*srv);
  auto c = Opened(std::make_unique<sseClient>(addr, "/api/teste/fluxo"));
  realtime::Event otherTable = Call(1);
  otherTable.TableID = 8;
  realtime::Event call = Call(2);
  call.TableID = 7;
  Publish(otherTable);
  // The filter compares the table before the kind, so another table's end does not pass.
  Publish(Kind("table_gone", 8));
  Publish(Kind("teste_ext", 7));  // no public side: never reaches guests
  Publish(call);
  Publish(Kind("table_gone", 7));
  auto ev = c->NextEvent();
  // No "serverTime" here: the guest side builds its own body under its own key.
  EXPECT_EQ(ev->name + " " + ev->data, "call {\"seq\":2}");
  ev = c->NextEvent();
  // deliver writes the frame first and only then reports the end, so the guest reads "gone" before
  // the connection closes.
  EXPECT_EQ(ev->name + " " + ev->data, "gone {}");
  EXPECT_TRUE(c->Ended());
}

TEST_F(StreamsTest, SnapshotFailuresAndAClosedHub) {
  Start();
  p.snapshot = [](std::stop_token) -> nlohmann::ordered_json { throw store::NotFound(); };
  sseClient missing(addr, "/api/teste/fluxo");
  // A plain error status is still possible because the stream's headers are set only after the
  // snapshot succeeded.
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.Body().find("{\"error\":\"Recurso indisponível.\"}"), std::string::npos);
  p.snapshot = [](std::stop_token) -> nlohmann::ordered_json { throw std::runtime_error("disk"); };
  EXPECT_EQ(sseClient(addr, "/api/teste/fluxo").status, 500);
  // Read without polling: abandon closes the subscription and releases the limits before the error
  // is answered.
  EXPECT_EQ(srv->Streams().count("all"), 0);
  EXPECT_EQ(srv->Hub()->Count(), 0u);

  srv->CloseStreams();
  sseClient closed(addr, "/api/teste/fluxo");
  EXPECT_EQ(closed.status, 503);
  EXPECT_NE(closed.Body().find("{\"error\":\"Serviço indisponível.\"}"), std::string::npos);
}

TEST_F(StreamsTest, ShutdownEndsEveryStreamAtOnce) {
  Start();
  auto waiter = SignIn();
  auto a = Opened(Staff(waiter));
  auto b = Opened(std::make_unique<sseClient>(addr, "/api/teste/fluxo"));
  // Shutdown blocks while it waits for connections, up to 5 seconds, so it runs on another thread
  // while this one watches the streams end.
  auto shutdown = std::async(std::launch::async, [this] {
    http->OnShutdown([this] { srv->CloseStreams(); });
    return http->Shutdown(httpd::Clock::now() + 5s);
  });
  EXPECT_TRUE(a->Ended());
  EXPECT_TRUE(b->Ended());
  EXPECT_TRUE(shutdown.get()) << "no open stream held the shutdown";
  http.reset();
}

TEST(StreamPumpTest, CancelledTimerReleasesItsTaskAtOnceAndNeverRuns) {
  streamPump pump(1);
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  // Captures `held` by value, so its use count tells whether the closure still exists: one for the
  // local and one for the closure.
  const auto far = pump.at(streamPump::Clock::now() + 1h, [held, &ran] { ++ran; });
  std::promise<void> nearRan;
  // Due before the far timer, so it becomes the first in the map and `at` wakes the worker, which
  // may be sleeping until the far one.
  const auto near = pump.at(streamPump::Clock::now() + 20ms, [&nearRan] { nearRan.set_value(); });
  EXPECT_EQ(held.use_count(), 2);
  pump.cancel(far);
  EXPECT_EQ(held.use_count(), 1) << "the closure goes with the cancel, not when it would have been due";
  // The timer is no longer in the map, and the default one below has number 0; both calls return
  // without effect.
  pump.cancel(far);
  pump.cancel({});
  EXPECT_EQ(nearRan.get_future().wait_for(10s), std::future_status::ready) << "other timers still run";
  pump.cancel(near);  // already run: nothing to drop
  // Joins the worker before `ran` is read and before the locals its tasks refer to are destroyed;
  // the pump, declared first, would itself be destroyed last.
  pump.stop();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pump.at(streamPump::Clock::now(), [] {}), streamPump::Timer{}) << "a stopped pump sets no timer";
}

}  // namespace
}  // namespace corvanel::web
