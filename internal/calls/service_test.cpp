// The call service on a real database: every committed change is published
// once with its change number, a reused call is silent, errors pass through
// with their type, and a failed view read never undoes a change.

#include "calls/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "events/bus.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "sqlitestore/test_db.h"
#include "store/errors.h"

namespace corvanel::calls {
namespace {

using std::chrono::minutes;
using store::CallView;

// Wires the service to the test database, a real hub and a bus through Connect. `hooks`, `pushes`
// and `changes` record what the bus subscribers were told, while `sub` queues hub events until
// events() drains them.
class ServiceTest : public store::sqlite::StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    auto t = store.tables.CreateTable(est, "Mesa 1");
    table = t.ID;
    token = t.PublicToken;
    store::User u{};
    u.EstablishmentID = est;
    u.Name = "Ana Lima";
    u.Email = "ana@example.com";
    u.Role = "waiter";
    u.Active = true;
    // The new user's ID is read from `u` after this call, so the store is expected to fill it in.
    store.users.CreateUser(u);
    user = u.ID;

    svc.Tables = &store.tables;
    svc.Calls = &store.calls;
    // Reads the clock at every call, so a test that advances `clock` also moves the service's
    // time.
    svc.Now = [this] { return clock; };
    Connect(bus, hub,
            {.Hooks = [this](std::string_view event, const CallView& v) { hooks.push_back(std::string(event) + ":" + std::to_string(v.ID)); },
             .NewCall = [this](const CallView& v) { pushes.push_back(v.ID); }});
    // A plain recorder beside the usual followers; it keeps the exact Change, which the hooks
    // reduce to "created" or "updated".
    bus.Subscribe<CallChanged>([this](const CallChanged& e) { changes.push_back(e.change); });
    // Every subscription has to be made before this point.
    bus.Seal();
    sub = hub.Subscribe(est);
  }

  // Every event published since the last call.
  std::vector<std::shared_ptr<const realtime::Event>> events() {
    // Nothing has to be waited for: subscribers run on the publishing thread, so the events are
    // already queued when a service call returns. The loop ends at the first status other than
    // Event.
    std::vector<std::shared_ptr<const realtime::Event>> out;
    std::shared_ptr<const realtime::Event> ev;
    while (sub->TryReceive(ev) == realtime::Subscription::Status::Event) out.push_back(ev);
    return out;
  }

  // Expects exactly one event, for the call's current version.
  void expectOneEvent(std::int64_t callID, std::string_view status) {
    // Draining takes everything still queued, so an event left over from an earlier step makes the
    // count wrong; tests call events() first to discard those they do not examine.
    auto evs = events();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(evs.size(), 1u) << status;
    // Read afresh from the store, so the comparison below fails if the event carried a view from
    // before the change.
    const CallView now = store.calls.Call(est, callID);
    const realtime::Event& ev = *evs[0];
    EXPECT_EQ(ev.Kind, "call");
    const CallView* carried = realtime::RecordOf<CallView>(ev);
    ASSERT_TRUE(carried);
    EXPECT_EQ(*carried, now);
    EXPECT_EQ(carried->Status, status);
    EXPECT_EQ(ev.ChangeSeq, now.ChangeSeq);
    EXPECT_EQ(ev.TableID, table);
    EXPECT_EQ(ev.SectorID, now.SectorID);
  }

  std::int64_t est = 0, table = 0, user = 0;
  std::string token;
  // Declared before `bus`, so it is destroyed after it; the bus holds a subscriber that refers to
  // the hub.
  realtime::Hub hub;
  events::Bus bus;
  // Binds a reference to `bus` in its initializer, so it must be declared after it.
  Service svc{bus};
  std::vector<std::string> hooks;
  std::vector<std::int64_t> pushes;
  std::vector<Change> changes;
  std::shared_ptr<realtime::Subscription> sub;
};

TEST_F(ServiceTest, EachChangePublishesOneEventWithItsChangeNumber) {
  auto [c, created] = svc.Request(token, "waiter", nullptr, {"client1", "es"});
  ASSERT_TRUE(created);
  expectOneEvent(c.ID, "pending");
  EXPECT_EQ(store.calls.Call(est, c.ID).ClientLang, "es");
  // Baseline for the loop, where each step must raise the number strictly, by whatever amount.
  std::int64_t seq = c.ChangeSeq;

  const std::string id = std::to_string(c.ID);
  EXPECT_EQ(hooks, std::vector<std::string>{"created:" + id});
  EXPECT_EQ(pushes, std::vector<std::int64_t>{c.ID});

  struct Step {
    void (Service::*op)(std::int64_t, std::int64_t, std::int64_t);
    std::string_view status;
  };
  // The order matters: Reopen needs the completion just before it and brings the call back to
  // acknowledged, not pending, which leaves it open for Release to close again.
  for (Step s : {Step{&Service::Acknowledge, "acknowledged"}, Step{&Service::Complete, "done"},
                 Step{&Service::Reopen, "acknowledged"}, Step{&Service::Release, "done"}}) {
    clock += std::chrono::seconds(1);
    (svc.*s.op)(est, c.ID, user);
    expectOneEvent(c.ID, s.status);
    const std::int64_t next = store.calls.Call(est, c.ID).ChangeSeq;
    EXPECT_GT(next, seq) << s.status;
    seq = next;
  }
  EXPECT_EQ(store.calls.Call(est, c.ID).CloseReason, "released");
  // One "created" from the request plus one "updated" for each of the four steps makes five; the
  // push count stays at one because only Created is pushed.
  EXPECT_EQ(hooks.size(), 5u);
  EXPECT_EQ(hooks.back(), "updated:" + id);
  EXPECT_EQ(pushes.size(), 1u);
  EXPECT_EQ(changes, (std::vector<Change>{Change::Created, Change::Acknowledged, Change::Completed,
                                          Change::Reopened, Change::Released}));

  // The button given is the one called, with its label.
  store::CallButton custom{.Kind = "custom", .Label = "Guardanapos", .Icon = "bell"};
  // The button's ID is read from `custom` afterwards, as with the user above.
  store.establishments.CreateButton(est, custom);
  // The service checks only the `type` argument, so a button of kind "custom" can go with
  // "waiter". The earlier waiter call is done by now and cannot be reused.
  auto [byButton, created2] = svc.Request(token, "waiter", &custom);
  ASSERT_TRUE(created2);
  EXPECT_EQ(byButton.ButtonID, custom.ID);
  EXPECT_EQ(byButton.ButtonLabel, "Guardanapos");
  expectOneEvent(byButton.ID, "pending");
}

TEST_F(ServiceTest, RepeatedRequestReturnsTheOpenCallSilently) {
  auto [first, created] = svc.Request(token, "bill", nullptr);
  ASSERT_TRUE(created);
  events();
  hooks.clear();
  pushes.clear();

  // Takes the call out of pending, so the repeat below shows that an acknowledged call still
  // counts as open and is reused.
  svc.Acknowledge(est, first.ID, user);
  events();
  // Removes the "updated" entry the acknowledgement queued. `pushes` needs no second clearing,
  // since only new calls are pushed.
  hooks.clear();
  auto [again, createdAgain] = svc.Request(token, "bill", nullptr);
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(hooks.empty());
  EXPECT_TRUE(pushes.empty());

  auto [t, open] = svc.OpenForTable(token);
  EXPECT_EQ(t.ID, table);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID, first.ID);
  EXPECT_EQ(svc.Open(est, std::nullopt).size(), 1u);
}

TEST_F(ServiceTest, ErrorsPassThroughAndPublishNothing) {
  // An invalid type is refused before any store is asked.
  events::Bus quiet;
  // Its Tables and Calls are still null, so the expected exception can only come from the type
  // check ahead of any store access.
  Service bare(quiet);
  EXPECT_THROW(bare.Request(token, "custom", nullptr), InvalidCallType);
  EXPECT_STREQ(InvalidCallType().what(), "invalid call type");

  auto [c, created] = svc.Request(token, "waiter", nullptr);
  events();
  svc.Acknowledge(est, c.ID, user);
  events();

  EXPECT_THROW(svc.Acknowledge(est, c.ID, user), store::Conflict);
  EXPECT_THROW(svc.Acknowledge(est, c.ID + 100, user), store::NotFound);
  // The call exists, but under another establishment, and that is answered like an unknown ID.
  EXPECT_THROW(svc.Complete(est + 100, c.ID, user), store::NotFound);
  EXPECT_THROW(svc.Release(est, c.ID + 100, user), store::NotFound);
  EXPECT_THROW(svc.Reopen(est, c.ID, user), store::Conflict);  // not completed
  EXPECT_THROW(svc.Request("aaaaaaaaaaaaaaaaaaaaaaaaaa", "waiter", nullptr), store::NotFound);
  EXPECT_THROW(svc.OpenForTable("aaaaaaaaaaaaaaaaaaaaaaaaaa"), store::NotFound);
  // Nothing was drained since the acknowledgement, so this one check covers all the refusals
  // above.
  EXPECT_TRUE(events().empty());

  // A deactivated table looks exactly like an unknown token.
  store.tables.UpdateTable(est, table, "Mesa 1", false);
  events();
  EXPECT_THROW(svc.OpenForTable(token), store::NotFound);
  EXPECT_THROW(svc.Request(token, "waiter", nullptr), store::NotFound);
  EXPECT_TRUE(events().empty());
}

TEST_F(ServiceTest, ExpiryPublishesEachExpiredCall) {
  exec("UPDATE establishments SET auto_close_minutes = 120");
  auto a = svc.Request(token, "waiter", nullptr).first;
  auto b = svc.Request(token, "bill", nullptr).first;
  events();
  hooks.clear();

  // The clock does not move between the two requests, so at this time both calls are 121 minutes
  // old against a limit of 120.
  std::vector<CallView> closed = svc.Expire(a.CreatedAt + minutes(121));
  ASSERT_EQ(closed.size(), 2u);
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  // Pairs events with returned calls by index, which also checks that they were published in the
  // order returned. Which of the two comes first is left open.
  for (std::size_t i = 0; i < 2; ++i) {
    const CallView* carried = realtime::RecordOf<CallView>(*evs[i]);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->ID, closed[i].ID);
    EXPECT_EQ(carried->CloseReason, "expired");
    EXPECT_EQ(evs[i]->ChangeSeq, store.calls.Call(est, closed[i].ID).ChangeSeq);
  }
  EXPECT_NE(closed[0].ID, closed[1].ID);
  EXPECT_TRUE((closed[0].ID == a.ID || closed[0].ID == b.ID));
  EXPECT_EQ(hooks.size(), 2u);
  // `changes` was never cleared and still starts with the two Created entries, so only its last
  // two are looked at.
  EXPECT_EQ(changes.back(), Change::Expired);
  EXPECT_EQ(changes[changes.size() - 2], Change::Expired);
  // Far past the limit, yet nothing is returned: calls already closed are not expired a second
  // time.
  EXPECT_TRUE(svc.Expire(a.CreatedAt + minutes(500)).empty());
  EXPECT_TRUE(events().empty());
}

// A call store that forwards to the real one, cannot reopen, and can be made
// to fail the view read that follows a change.
class ForwardingCalls : public store::CallStore {
 public:
  // Keeps a reference only; the wrapped store must outlive this object.
  explicit ForwardingCalls(store::CallStore& s) : s_(s) {}
  bool failView = false;

  void AcknowledgeCall(std::int64_t e, std::int64_t c, std::int64_t u, store::Time t) override { s_.AcknowledgeCall(e, c, u, t); }
  CallView Call(std::int64_t e, std::int64_t c) override {
    // Only this read fails. The writes still go through, which gives the case of a committed
    // change whose view cannot be read.
    if (failView) throw std::runtime_error("read call: database is locked");
    return s_.Call(e, c);
  }
  void CompleteCall(std::int64_t e, std::int64_t c, std::int64_t u, store::Time t) override { s_.CompleteCall(e, c, u, t); }
  std::vector<CallView> ExpireCalls(store::Time t) override { return s_.ExpireCalls(t); }
  std::vector<CallView> OpenCalls(std::int64_t e, std::optional<std::int64_t> s) override { return s_.OpenCalls(e, s); }
  std::vector<store::Call> OpenCallsByTable(std::int64_t t) override { return s_.OpenCallsByTable(t); }
  std::pair<store::Call, bool> OpenOrCreateCall(std::int64_t t, std::string_view ty, store::Time n,
                                                std::optional<std::int64_t> b, std::string_view l,
                                                const store::CallClient& c) override {
    return s_.OpenOrCreateCall(t, ty, n, b, l, c);
  }
  void ReleaseCall(std::int64_t e, std::int64_t c, std::int64_t u, store::Time t) override { s_.ReleaseCall(e, c, u, t); }
  std::pair<std::vector<CallView>, std::int64_t> SnapshotCalls(std::int64_t e, std::optional<std::int64_t> t,
                                                               std::optional<std::int64_t> s) override {
    return s_.SnapshotCalls(e, t, s);
  }

 private:
  store::CallStore& s_;
};

TEST_F(ServiceTest, FailedViewReadKeepsTheChange) {
  ForwardingCalls fwd(store.calls);
  // A separate bus without the fixture's followers, so `notified` counts just what this service
  // publishes.
  events::Bus own;
  Service s(own);
  s.Tables = &store.tables;
  s.Calls = &fwd;
  s.Now = [this] { return clock; };
  int notified = 0;
  own.Subscribe<CallChanged>([&](const CallChanged&) { ++notified; });

  // A subscriber of every change also hears of the new call.
  auto c = s.Request(token, "waiter", nullptr).first;
  EXPECT_EQ(notified, 1);

  fwd.failView = true;
  // ViewLost is still empty here, so the failed read is dropped silently and the new call is
  // returned as created.
  auto [b, created] = s.Request(token, "bill", nullptr);
  EXPECT_TRUE(created);
  EXPECT_NO_THROW(s.Acknowledge(est, c.ID, user));
  // Still one: neither the bill call nor the acknowledgement was published.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(store.calls.Call(est, c.ID).Status, "acknowledged");
  // The release is committed: it succeeds, is not published, and the lost
  // read is told.
  std::vector<std::int64_t> lost;
  // Set only now, so the two earlier losses are not in the list and just the release is expected.
  s.ViewLost = [&](std::int64_t id, const std::exception&) { lost.push_back(id); };
  EXPECT_NO_THROW(s.Release(est, b.ID, user));
  EXPECT_EQ(store.calls.Call(est, b.ID).CloseReason, "released");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(lost, std::vector<std::int64_t>{b.ID});

  // A store that cannot reopen refuses with Conflict.
  fwd.failView = false;
  s.Complete(est, c.ID, user);
  // Rises by one, from 1 to 2, for the completion alone; changes whose view was lost are not
  // published later.
  EXPECT_EQ(notified, 2);
  // The call was completed just before by the same user, so the refusal comes from the store's
  // missing CallReopener base and not from the call's state.
  EXPECT_THROW(s.Reopen(est, c.ID, user), store::Conflict);
  EXPECT_EQ(notified, 2);
}

}  // namespace
}  // namespace corvanel::calls
