// The delivery worker on a real outbox (a migrated SQLite file) and a
// receiver on loopback, with a clock the test moves: the retry schedule,
// expiry, failure gates, paused and deleted endpoints, concurrency, the task
// pool the attempts run on, and stop.

#include "webhooks/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "logging/logging.h"
#include "logging/testing.h"
#include "sched/scheduler.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/store.h"
#include "webhooks/events.h"
#include "webhooks/signature.h"
#include "webhooks/testing_test.h"

namespace corvanel::webhooks {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using store::Time;
using testing::Eventually;

const std::string kSecret(32, '\x05');
const char* const kSecretText =
    "Segredo do destino ilegível nesta instalação (por exemplo, depois de restaurar o backup em outro computador): "
    "gere um novo segredo em Integrações.";

TEST(Schedule, Next) {
  const Time created = store::sqlite::parseTime("2026-03-01T10:00:00.000Z");
  Schedule s;
  double jitter = 0;
  s.Jitter = [&] { return jitter; };
  EXPECT_EQ(s.Attempts(), 10);
  struct Case {
    const char* name;
    int attempt;
    nanoseconds age, requested;
    double jitter;
    std::optional<nanoseconds> wait;  // none: final
  };
  const Case cases[] = {
      {"first failure", 1, 0s, 0s, 0.99, 10s},  // under a minute: no jitter
      {"second failure", 2, 1min, 0s, 0.0, 1min},
      {"second failure with jitter", 2, 1min, 0s, 0.5, 63s},
      {"ninth failure", 9, 20h, 0s, 0.0, 8h},
      {"pause asked after the first", 1, 0s, 120s, 0.0, 120s},
      {"long pause asked after the first", 1, 0s, 3h, 0.0, 1h},
      {"short pause asked after the third", 3, 2min, 30s, 0.0, 5min},
      {"long pause shortens a 4-hour wait", 7, 5h, 5h, 0.0, 1h},
      {"tenth failure", 10, 24h, 0s, 0.0, std::nullopt},
      {"attempt 0", 0, 0s, 0s, 0.0, std::nullopt},
      {"just under 27 hours", 2, 27h - 1ms, 0s, 0.0, 1min},
      {"27 hours old", 2, 27h, 0s, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jitter = c.jitter;
    const Time now = created + std::chrono::duration_cast<Time::duration>(c.age);
    const auto next = s.Next(c.attempt, created, now, c.requested);
    EXPECT_EQ(next.Final, !c.wait.has_value());
    if (c.wait) {
      EXPECT_EQ(next.At - now, *c.wait);
    }
  }

  Schedule custom;
  custom.Delays = {1s};
  custom.MaxAge = 1h;
  EXPECT_EQ(custom.Attempts(), 2);
  EXPECT_FALSE(custom.Next(1, created, created, 0s).Final);
  EXPECT_TRUE(custom.Next(2, created, created, 0s).Final);
  EXPECT_TRUE(custom.Next(1, created, created + 1h, 0s).Final);
}

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    port = rx.Listen();
    pool.Start();
    Configure(w);
  }

  void Configure(Worker& worker) {
    worker.Store = &store.webhooks;
    worker.Now = [this] { return Clock(); };
    worker.Schedule.Jitter = [] { return 0.0; };
    worker.Secret = [](std::int64_t, const std::string& sealed) {
      if (sealed != "v1:ok") throw std::runtime_error("segredo de webhook ilegível");
      return kSecret;
    };
    worker.LAN = [this](std::stop_token, std::int64_t) {
      if (lanFails) throw std::runtime_error("list networks: disk I/O error");
      return ParseLAN({"127.0.0.0/8"});
    };
    worker.Submit = [this](TaskFunc task) { return pool.Submit(std::move(task)); };
  }

  Time Clock() {
    std::lock_guard lock(clockMu);
    return clock;
  }
  void Advance(nanoseconds d) {
    std::lock_guard lock(clockMu);
    clock += std::chrono::duration_cast<Time::duration>(d);
  }
  void SetClock(Time t) {
    std::lock_guard lock(clockMu);
    clock = t;
  }

  // Answers with the status set for the endpoint's path (200 by default),
  // first holding while `holding` is set and the client is still there.
  void Reply(httpd::ResponseWriter& rw, httpd::Request& r) {
    int status = 200;
    {
      std::unique_lock lock(replyMu);
      ++active;
      maxActive = std::max(maxActive, active);
      maxPerPath = std::max(maxPerPath, ++perPath[r.path]);
      while (holding && !r.cancel.stop_requested()) replyCV.wait_for(lock, 5ms);
      --active;
      --perPath[r.path];
      if (const auto s = statuses.find(r.path); s != statuses.end()) status = s->second;
    }
    if (status == 503) rw.Headers().Set("Retry-After", "120");
    rw.WriteHeader(status);
  }
  void Answer(std::int64_t endpoint, int status) {
    std::lock_guard lock(replyMu);
    statuses["/hook/" + std::to_string(endpoint)] = status;
  }
  void Hold(bool on) {
    std::lock_guard lock(replyMu);
    holding = on;
  }

  std::int64_t Endpoint(std::string sealed = "v1:ok") {
    store::WebhookEndpoint e{.Name = "ERP", .URL = "http://127.0.0.1:" + std::to_string(port) + "/hook/",
                             .Events = {"order.created"}, .AllowLAN = true, .SecretSealed = std::move(sealed)};
    store.webhooks.CreateWebhookEndpoint(est, e, Clock());
    e.URL += std::to_string(e.ID);
    store.webhooks.UpdateWebhookEndpoint(est, e, Clock());
    return e.ID;
  }
  std::int64_t Enqueue(std::int64_t endpoint, std::string_view event = EventOrderCreated) {
    const std::string id = "msg_" + std::to_string(++messages);
    const auto r = store.webhooks.EnqueueWebhook(est, {id, std::string(event), R"({"id":")" + id + R"("})", ""},
                                                 endpoint, Clock());
    return r.Created.at(0);
  }
  store::WebhookDelivery Row(std::int64_t id) { return store.webhooks.WebhookDelivery(est, id); }

  // One pass, then waits until the attempt of `id` has ended.
  nanoseconds Step(std::int64_t id) {
    auto done = w.Await(id);
    const nanoseconds sleep = w.Pass(passStop.get_token());
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << "delivery " << id;
    return sleep;
  }

  std::mutex clockMu;
  Time clock = store::sqlite::parseTime("2026-03-01T10:00:00.000Z");
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "corvanel.db");
  store::sqlite::Store store{database->Writer(), database->Reader(), [this] { return Clock(); }, env::SystemRandom};
  std::int64_t est = 0;
  int messages = 0;
  std::atomic<bool> lanFails{false};

  std::mutex replyMu;
  std::condition_variable replyCV;
  bool holding = false;
  int active = 0, maxActive = 0, maxPerPath = 0;
  std::map<std::string, int> perPath, statuses;
  testing::Receiver rx{[this](httpd::ResponseWriter& rw, httpd::Request& r) { Reply(rw, r); }};
  int port = 0;

  // More threads than the worker's bound, so that the bound the tests see is
  // the worker's own.
  sched::Scheduler pool{sched::Options{.poolThreads = 8}};
  std::stop_source passStop;
  Worker w;
  std::jthread runner;  // last: stopped before the worker goes
};

TEST_F(WorkerTest, DeliversASignedMessageAndRecordsIt) {
  const auto ep = Endpoint();
  const auto id = Enqueue(ep);
  Advance(1500ms);
  Step(id);

  const auto seen = rx.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto row = Row(id);
  EXPECT_EQ(seen[0].path, "/hook/" + std::to_string(ep));
  EXPECT_EQ(seen[0].id, row.MessageID);
  EXPECT_EQ(seen[0].body, row.Payload);
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(Clock().time_since_epoch()).count();
  EXPECT_EQ(seen[0].timestamp, std::to_string(seconds));
  EXPECT_EQ(seen[0].signature, Sign(kSecret, row.MessageID, seconds, row.Payload));

  EXPECT_EQ(row.Status, store::WebhookDelivered);
  EXPECT_EQ(row.Attempts, 1);
  EXPECT_EQ(row.LastStatus, 200);
  EXPECT_EQ(row.LastError, "");
  EXPECT_EQ(row.DeliveredAt, Clock());
  EXPECT_EQ(store.webhooks.WebhookEndpoint(est, ep).LastSuccessAt, Clock());
}

TEST_F(WorkerTest, RetriesOnTheScheduleUntilFinal) {
  const auto ep = Endpoint();
  const auto id = Enqueue(ep);
  Answer(ep, 503);  // asks for 120 seconds
  const nanoseconds waits[] = {120s, 1min, 5min, 30min, 1h, 2h, 4h, 8h, 8h};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    Step(id);
    Answer(ep, 500);
    const auto row = Row(id);
    EXPECT_EQ(row.Attempts, attempt);
    if (attempt == 10) {
      EXPECT_EQ(row.Status, store::WebhookFailed);
      EXPECT_FALSE(row.NextAttemptAt);
      break;
    }
    EXPECT_EQ(row.Status, store::WebhookPending);
    ASSERT_TRUE(row.NextAttemptAt);
    EXPECT_EQ(*row.NextAttemptAt - Clock(), waits[attempt - 1]);
    SetClock(*row.NextAttemptAt);
  }
  const auto row = Row(id);
  EXPECT_EQ(row.LastStatus, 500);
  EXPECT_EQ(row.LastError, "O destino respondeu HTTP 500.");
  EXPECT_EQ(rx.Requests().size(), 10u);
  EXPECT_EQ(store.webhooks.WebhookEndpoint(est, ep).FailureStreak, 10);
}

TEST_F(WorkerTest, ExpiresWhatIsTooOld) {
  const auto ep = Endpoint();
  const auto old = Enqueue(ep);
  Advance(1h);
  const auto young = Enqueue(ep);
  Advance(26h + 1ms);  // `old` is now past 27 hours, `young` is not
  Step(young);
  EXPECT_EQ(Row(old).Status, store::WebhookFailed);
  EXPECT_EQ(Row(old).LastError, store::WebhookExpiredText);
  EXPECT_EQ(Row(old).Attempts, 0);
  EXPECT_EQ(Row(young).Status, store::WebhookDelivered);
  ASSERT_EQ(rx.Requests().size(), 1u);
  EXPECT_EQ(rx.Requests()[0].id, Row(young).MessageID);
}

TEST_F(WorkerTest, GonePausesAndGatesHoldAnEndpoint) {
  w.Schedule.Delays = {1h, 1h, 1h, 1h, 1h};  // retries far away, so only the gates set the sleep
  const auto gone = Endpoint();
  const auto g1 = Enqueue(gone), g2 = Enqueue(gone);
  Answer(gone, 410);
  Step(g1);
  EXPECT_EQ(Row(g1).Status, store::WebhookFailed);
  EXPECT_EQ(Row(g1).LastError, "O destino respondeu 410 (não existe mais) e foi pausado.");
  const auto paused = store.webhooks.WebhookEndpoint(est, gone);
  EXPECT_FALSE(paused.Active);
  EXPECT_EQ(paused.PausedReason, "gone");

  // Consecutive failures hold the endpoint's next delivery 5, 10, 20 s.
  const auto ep = Endpoint();
  Answer(ep, 500);
  const auto f1 = Enqueue(ep), f2 = Enqueue(ep), f3 = Enqueue(ep), f4 = Enqueue(ep);
  Step(f1);
  EXPECT_EQ(w.Pass(passStop.get_token()), 5s);
  Advance(5s);
  Step(f2);
  EXPECT_EQ(w.Pass(passStop.get_token()), 10s);
  Advance(10s);
  Step(f3);
  EXPECT_EQ(w.Pass(passStop.get_token()), 20s);
  EXPECT_EQ(Row(f4).Attempts, 0);

  // A test message is not held, and fails for good after one attempt.
  const auto ping = store.webhooks.EnqueueWebhook(est, {"msg_ping", "ping", "{}", ""}, ep, Clock()).Created.at(0);
  Step(ping);
  EXPECT_EQ(Row(ping).Status, store::WebhookFailed);
  EXPECT_EQ(Row(ping).Attempts, 1);

  // Kick clears the gate: the waiting delivery goes at once.
  w.Kick(ep);
  Step(f4);
  EXPECT_EQ(Row(f4).Attempts, 1);
  EXPECT_EQ(Row(g2).Attempts, 0) << "a paused endpoint's deliveries wait";
}

TEST_F(WorkerTest, EndpointPausedOrDeletedDuringAnAttempt) {
  const auto ep = Endpoint();
  const auto a1 = Enqueue(ep), a2 = Enqueue(ep);
  Hold(true);
  auto done = w.Await(a1);
  w.Pass(passStop.get_token());
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 1; }));
  store.webhooks.SetWebhookEndpointActive(est, ep, false, Clock());
  Hold(false);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(Row(a1).Status, store::WebhookDelivered) << "the attempt in flight is recorded";

  // Paused: only a test message goes.
  Answer(ep, 500);
  const auto ping = store.webhooks.EnqueueWebhook(est, {"msg_ping", "ping", "{}", ""}, ep, Clock()).Created.at(0);
  Step(ping);
  EXPECT_EQ(Row(ping).Status, store::WebhookFailed);
  EXPECT_EQ(Row(a2).Attempts, 0);
  EXPECT_EQ(rx.Requests().size(), 2u);

  // Deleted while its attempt is in flight: nothing is left to record, and
  // the worker carries on.
  const auto other = Endpoint();
  const auto next = Endpoint();
  const auto b1 = Enqueue(other);
  Answer(other, 500);
  Hold(true);
  done = w.Await(b1);
  w.Pass(passStop.get_token());
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 3; }));
  store.webhooks.DeleteWebhookEndpoint(est, other);
  Hold(false);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(store.webhooks.WebhookDeliveries(est, other, 50).empty());
  const auto b2 = Enqueue(next);
  Step(b2);
  EXPECT_EQ(Row(b2).Status, store::WebhookDelivered);
}

TEST_F(WorkerTest, UnreadableSecretOrNetworksFailWithoutARequest) {
  const auto sealed = Endpoint("v1:from-another-computer");
  const auto s1 = Enqueue(sealed);
  Step(s1);
  EXPECT_EQ(Row(s1).Status, store::WebhookPending);
  EXPECT_EQ(Row(s1).LastError, kSecretText);
  EXPECT_EQ(Row(s1).LastStatus, 0);
  EXPECT_EQ(*Row(s1).NextAttemptAt - Clock(), 10s);

  lanFails = true;
  const auto l1 = Enqueue(Endpoint());
  Step(l1);
  EXPECT_EQ(Row(l1).LastError, "Não foi possível ler as redes autorizadas do estabelecimento.");
  EXPECT_TRUE(rx.Requests().empty());
}

TEST_F(WorkerTest, RunsAtMostFourAttemptsOneEndpointAtATime) {
  w.Idle = 1h;  // only the wake after each attempt can start the rest
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Enqueue(Endpoint()));
  const auto first = Row(ids[0]).EndpointID;
  ids.push_back(Enqueue(first));
  Hold(true);
  runner = std::jthread([this](std::stop_token stop) { w.Run(stop); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(replyMu);
    return active == 4;
  }));
  std::this_thread::sleep_for(100ms);  // room for a fifth, which must not come
  Hold(false);
  ASSERT_TRUE(Eventually([&] {
    for (auto id : ids) {
      if (Row(id).Status != store::WebhookDelivered) return false;
    }
    return true;
  }));
  std::lock_guard lock(replyMu);
  EXPECT_EQ(maxActive, 4);
  EXPECT_EQ(maxPerPath, 1);
}

TEST_F(WorkerTest, StopDuringAnAttemptRecordsNothing) {
  const auto id = Enqueue(Endpoint());
  Hold(true);
  auto done = w.Await(id);
  runner = std::jthread([this](std::stop_token stop) { w.Run(stop); });
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 1; }));
  runner.request_stop();
  runner.join();
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  const auto row = Row(id);
  EXPECT_EQ(row.Status, store::WebhookPending);
  EXPECT_EQ(row.Attempts, 0);
  EXPECT_EQ(row.LastError, "");
  EXPECT_EQ(w.Await(id).wait_for(0s), std::future_status::ready) << "after the stop, Await is ready at once";
}

// A pool of the test's own: it keeps the tasks it accepts until the test
// runs them.
class HeldPool {
 public:
  bool Submit(TaskFunc task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    return true;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  void RunAll(std::stop_token stop) {
    std::vector<TaskFunc> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t(stop);
  }

 private:
  std::mutex mu_;
  std::vector<TaskFunc> tasks_;
};

using logging::testing::MemoryLog;

TEST(WorkerSetup, RunAndPassNeedASubmitFunction) {
  Worker w;
  std::stop_source stop;
  EXPECT_THROW(w.Run(stop.get_token()), std::logic_error);
  EXPECT_THROW(w.Pass(stop.get_token()), std::logic_error);
}

TEST_F(WorkerTest, ARefusedSendIsGivenBackAndTriedOnALaterPass) {
  MemoryLog out;
  w.Log = std::make_shared<logging::Logger>(out, logging::Format::Text, std::make_shared<logging::LevelVar>());
  w.Concurrency = 1;  // a place not given back would hold every later send
  const auto ep = Endpoint();
  const auto id = Enqueue(ep);
  int offered = 0;
  bool refuse = true;
  w.Submit = [&](TaskFunc task) {
    ++offered;
    if (refuse) return false;
    return pool.Submit(std::move(task));
  };
  w.Pass(passStop.get_token());
  EXPECT_EQ(offered, 1);
  EXPECT_NE(out.Text().find("Webhooks: falha ao iniciar o envio"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("delivery_id=" + std::to_string(id)), std::string::npos) << out.Text();
  EXPECT_EQ(Row(id).Attempts, 0);

  // The next pass sends it: the delivery, its endpoint and the place are free.
  refuse = false;
  Step(id);
  EXPECT_EQ(offered, 2);
  EXPECT_EQ(Row(id).Status, store::WebhookDelivered);
  EXPECT_EQ(rx.Requests().size(), 1u);

  // A submit function that throws refuses in the same way.
  const auto again = Enqueue(ep);
  w.Submit = [](TaskFunc) -> bool { throw std::runtime_error("queue task: out of memory"); };
  w.Pass(passStop.get_token());
  EXPECT_NE(out.Text().find("queue task: out of memory"), std::string::npos) << out.Text();
  w.Submit = [this](TaskFunc task) { return pool.Submit(std::move(task)); };
  Step(again);
  EXPECT_EQ(Row(again).Status, store::WebhookDelivered);
}

// The log of a refused destination names the reason, not the address; the
// stored error keeps it for the administrator.
TEST_F(WorkerTest, ARefusedDestinationIsLoggedWithoutItsAddress) {
  MemoryLog out;
  w.Log = std::make_shared<logging::Logger>(out, logging::Format::Text, std::make_shared<logging::LevelVar>());
  w.LAN = [](std::stop_token, std::int64_t) { return ParseLAN({"10.0.0.0/8"}); };
  const auto id = Enqueue(Endpoint());
  Step(id);
  EXPECT_NE(out.Text().find("Webhook não entregue"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("Endereço bloqueado: "), std::string::npos) << out.Text();
  EXPECT_EQ(out.Text().find("127.0.0.1"), std::string::npos) << out.Text();
  EXPECT_EQ(Row(id).LastError.rfind("Endereço bloqueado (127.0.0.1): ", 0), 0u) << Row(id).LastError;
  EXPECT_TRUE(rx.Requests().empty());
}

TEST_F(WorkerTest, AttemptsEndBeforeRunDoesAndObeyThePoolsStop) {
  HeldPool held;
  std::atomic<int> lanCalls{0};
  std::atomic<bool> sawStop{false};
  auto configure = [&](Worker& worker) {
    Configure(worker);
    worker.Submit = [&held](TaskFunc task) { return held.Submit(std::move(task)); };
    worker.LAN = [&](std::stop_token stop, std::int64_t) {
      sawStop = stop.stop_requested();
      ++lanCalls;
      return ParseLAN({"127.0.0.0/8"});
    };
  };
  Hold(true);  // no attempt here may get an answer: each one ends by a stop

  // The pool's stop alone cuts an attempt short, and it records nothing.
  configure(w);
  const auto first = Enqueue(Endpoint());
  auto done = w.Await(first);
  w.Pass(passStop.get_token());
  ASSERT_EQ(held.Size(), 1u);
  std::stop_source poolStop;
  poolStop.request_stop();
  held.RunAll(poolStop.get_token());
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(Row(first).Attempts, 0);

  // Run, stopped while the pool still holds its tasks, returns only once they
  // have run; the worker is then destroyed at once, and the tasks' ends must
  // not touch it any more (the sanitizer build sees it if they do).
  auto own = std::make_unique<Worker>();
  configure(*own);
  const auto second = Enqueue(Endpoint());
  std::jthread run([&own](std::stop_token stop) { own->Run(stop); });
  ASSERT_TRUE(Eventually([&] { return held.Size() == 2; }));  // `first` again and `second`
  std::jthread late([&held] {
    std::this_thread::sleep_for(100ms);
    held.RunAll({});
  });
  run.request_stop();
  run.join();
  EXPECT_EQ(lanCalls, 3) << "Run returned before the sends it handed over had run";
  own.reset();
  late.join();
  EXPECT_EQ(Row(first).Attempts, 0);
  EXPECT_EQ(Row(second).Attempts, 0);
}

}  // namespace
}  // namespace corvanel::webhooks
