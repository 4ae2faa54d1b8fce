// Waiter calls on a real database: one open call per table, button and type,
// the staff and guest transitions with their not-found/conflict split, the
// reopen window, expiry at its exact limit, and the change sequence that
// snapshots rely on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sqlitestore/test_db.h"
#include "store/calls_store.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Each test starts with two establishments, and with one table and one waiter in the first.
// `other` is there to show that ids from one establishment do not work in another.
class CallsTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
    table = store.tables.CreateTable(est, "Mesa 1").ID;
    user = addUser(est, "Ana");
  }
  std::int64_t addUser(std::int64_t e, const std::string& name) {
    User u{};
    u.EstablishmentID = e;
    u.Name = name;
    u.Email = name + "@example.com";
    u.Role = "waiter";
    u.Active = true;
    store.users.CreateUser(u);
    // The id is read after CreateUser, which fills it in on the object passed.
    return u.ID;
  }
  // Opens a call that must be new: the expectation fails if one is already open for the same
  // table, button and type, so a test has to close the earlier one first. The client id "client1"
  // is the one ClientCancel later uses.
  store::Call open(std::optional<std::int64_t> button = std::nullopt, std::string_view type = CallWaiter,
                   std::string_view label = "") {
    auto [c, created] = store.calls.OpenOrCreateCall(table, type, clock, button, label, CallClient{"client1", "en"});
    EXPECT_TRUE(created);
    return c;
  }
  // Goes through the public snapshot without filters, so it is the same number a live page would
  // start from.
  std::int64_t watermark() { return store.calls.SnapshotCalls(est, std::nullopt, std::nullopt).second; }

  std::int64_t est = 0, other = 0, table = 0, user = 0;
};

TEST_F(CallsTest, OneOpenCallPerTableButtonAndType) {
  EXPECT_EQ(watermark(), 0);
  store::Call first = open();
  EXPECT_EQ(first.ChangeSeq, 1);
  EXPECT_EQ(first.Status, "pending");
  EXPECT_EQ(first.Kind, "waiter");
  // open() passed an empty label, so this text was taken from the builtin button.
  EXPECT_FALSE(first.ButtonLabel.empty());

  // Pressing again while pending or acknowledged reuses it unchanged.
  auto [again, created] = store.calls.OpenOrCreateCall(table, CallWaiter, clock, std::nullopt, "");
  EXPECT_FALSE(created);
  EXPECT_EQ(again, first);
  store.calls.AcknowledgeCall(est, first.ID, user, clock);
  // An acknowledged call still counts as open, so the press finds it instead of creating another.
  EXPECT_FALSE(store.calls.OpenOrCreateCall(table, CallWaiter, clock, std::nullopt, "").second);

  // A custom button of the same table is a separate call; its label is kept.
  CallButton custom{.Kind = "custom", .Label = "Guardanapos", .Icon = "bell", .Color = "#112233"};
  store.establishments.CreateButton(est, custom);
  store::Call byCustom = open(custom.ID, CallWaiter, custom.Label);
  // Same table and same type; the button alone keeps the two calls apart.
  EXPECT_NE(byCustom.ID, first.ID);
  EXPECT_EQ(byCustom.ButtonColor, "#112233");
  EXPECT_EQ(byCustom.Kind, "custom");

  CallView view = store.calls.Call(est, byCustom.ID);
  EXPECT_EQ(view.TableLabel, "Mesa 1");
  EXPECT_EQ(view.ClientLang, "en");
  EXPECT_EQ(store.calls.Call(est, first.ID).AcknowledgedByName, "Ana");

  // After completion a new call is created.
  store.calls.CompleteCall(est, first.ID, user, clock);
  // A higher id shows a new row, not the completed call opened again.
  EXPECT_GT(open().ID, byCustom.ID);

  // A deleted button: label kept, kind falls back to the type, no colour.
  exec("DELETE FROM call_buttons WHERE id = " + std::to_string(custom.ID));
  // The label is stored in the call's own row and survives the button; color and kind come from
  // the join and fall back once the button row is gone.
  view = store.calls.Call(est, byCustom.ID);
  EXPECT_EQ(view.ButtonLabel, "Guardanapos");
  EXPECT_EQ(view.Kind, "waiter");
  EXPECT_EQ(view.ButtonColor, "");
  EXPECT_FALSE(view.ButtonID);
}

TEST_F(CallsTest, OpenRefusesForeignInactiveOrMissing) {
  CallButton theirs{.Kind = "custom", .Label = "X", .Icon = "bell"};
  store.establishments.CreateButton(other, theirs);
  // The button exists and its id is valid, but its establishment is not the table's, so the join
  // in the validation finds nothing.
  EXPECT_THROW(store.calls.OpenOrCreateCall(table, CallWaiter, clock, theirs.ID, "X"), NotFound);
  EXPECT_THROW(store.calls.OpenOrCreateCall(999, CallWaiter, clock, std::nullopt, ""), NotFound);
  exec("UPDATE call_buttons SET active = 0 WHERE kind = 'bill'");
  // With no button given, the lookup by kind skips the deactivated one and ends in NotFound.
  EXPECT_THROW(store.calls.OpenOrCreateCall(table, CallBill, clock, std::nullopt, ""), NotFound);
  store.tables.UpdateTable(est, table, "Mesa 1", false);
  // The builtin waiter button is still active, so this one is stopped by the validation step,
  // which also tests the table.
  EXPECT_THROW(store.calls.OpenOrCreateCall(table, CallWaiter, clock, std::nullopt, ""), NotFound);
  // None of the refused attempts left a row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM calls"), 0);
}

TEST_F(CallsTest, TransitionsAndChangeSequence) {
  store::Call c = open();
  std::int64_t seq = c.ChangeSeq;
  // Expects the call's number to have grown since the last step and to equal the watermark. The
  // second part holds only while no other call of the establishment changes in between.
  auto step = [&] {
    const std::int64_t now = store.calls.Call(est, c.ID).ChangeSeq;
    EXPECT_GT(now, seq);
    EXPECT_EQ(watermark(), now);
    seq = now;
  };
  store.calls.AcknowledgeCall(est, c.ID, user, clock);
  step();
  // The call is now acknowledged, so it exists but its state forbids the change; the next three
  // miss by id or by establishment instead.
  EXPECT_THROW(store.calls.AcknowledgeCall(est, c.ID, user, clock), Conflict);
  EXPECT_THROW(store.calls.AcknowledgeCall(est, 0, user, clock), NotFound);
  EXPECT_THROW(store.calls.AcknowledgeCall(other, c.ID, user, clock), NotFound);
  EXPECT_THROW(store.calls.CompleteCall(other, c.ID, user, clock), NotFound);
  store.calls.CompleteCall(est, c.ID, user, clock);
  step();
  CallView done = store.calls.Call(est, c.ID);
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.CompletedBy, user);
  // A plain completion sets no close reason, which is what makes it eligible for reopening.
  EXPECT_FALSE(done.CloseReason);
  // The three methods share one signature, so a single loop over member pointers can show that a
  // done call refuses all of them.
  for (auto fn : {&CallArea::AcknowledgeCall, &CallArea::CompleteCall, &CallArea::ReleaseCall}) {
    EXPECT_THROW((store.calls.*fn)(est, c.ID, user, clock), Conflict);
  }
  EXPECT_THROW(store.calls.ReleaseCall(est, 12345, user, clock), NotFound);

  store::Call r = open();
  store.calls.ReleaseCall(est, r.ID, user, clock);
  EXPECT_EQ(store.calls.Call(est, r.ID).CloseReason, "released");

  // Deleting a call raises the watermark without any call carrying it.
  const std::int64_t before = watermark();
  exec("DELETE FROM calls WHERE id = " + std::to_string(r.ID));
  EXPECT_EQ(watermark(), before + 1);
  // Several rows in one statement get consecutive numbers.
  open();
  // A different type, so this opens a second call beside the waiter one and the UPDATE below
  // touches two rows.
  open(std::nullopt, CallBill);
  exec("UPDATE calls SET tv_actor = 'TV' WHERE status = 'pending'");
  // Two rows changed by one statement differ by exactly 1, so each got a number of its own.
  EXPECT_EQ(scalar("SELECT MAX(change_seq) - MIN(change_seq) FROM calls WHERE tv_actor = 'TV'"), 1);
  EXPECT_EQ(scalar("SELECT MAX(change_seq) FROM calls"), watermark());
  // The first call is done and the released one deleted, which leaves the two just opened.
  EXPECT_EQ(store.calls.CountOpenCalls(), 2);
}

TEST_F(CallsTest, ReopenWindowAndRules) {
  std::int64_t otherUser = addUser(est, "Bia");
  // An acknowledged call completed at `clock`.
  auto completed = [&](std::optional<std::int64_t> button = std::nullopt) {
    // Leaves no open call behind, so the helper can be used again with the same button. The
    // acknowledgement lies 5 seconds before the completion.
    store::Call c = open(button);
    store.calls.AcknowledgeCall(est, c.ID, user, clock - seconds(5));
    store.calls.CompleteCall(est, c.ID, user, clock);
    return c.ID;
  };
  std::int64_t id = completed();
  // Refused attempts leave the call done, so the same call can serve for the one that succeeds at
  // exactly 60 seconds.
  EXPECT_THROW(store.calls.ReopenCall(est, id, otherUser, clock), Conflict);
  EXPECT_THROW(store.calls.ReopenCall(est, id, user, clock + seconds(60) + milliseconds(1)), Conflict);
  EXPECT_THROW(store.calls.ReopenCall(other, id, user, clock), NotFound);
  store.calls.ReopenCall(est, id, user, clock + seconds(60));
  CallView v = store.calls.Call(est, id);
  EXPECT_EQ(v.Status, "acknowledged");
  EXPECT_FALSE(v.CompletedAt);
  // The earlier acknowledgement was at clock - 5 s, before the reopening, so the new time is
  // simply the time of the reopening.
  EXPECT_EQ(v.AcknowledgedAt, clock + seconds(60));

  // The acknowledgement time always moves forward.
  store.calls.CompleteCall(est, id, user, clock);
  // The stored acknowledgement is at clock + 60 s, ahead of this reopening at clock + 10 s, so it
  // moves on by one millisecond instead of going back.
  store.calls.ReopenCall(est, id, user, clock + seconds(10));
  EXPECT_EQ(store.calls.Call(est, id).AcknowledgedAt, clock + seconds(60) + milliseconds(1));
  store.calls.CompleteCall(est, id, user, clock);

  // A new open call of the same button meanwhile.
  open();
  // User, window and acknowledgement all fit here; what stops the reopening is the unique rule on
  // open calls, reported as Conflict.
  EXPECT_THROW(store.calls.ReopenCall(est, id, user, clock), Conflict);

  // Never acknowledged, released, or at an inactive table.
  CallButton custom{.Kind = "custom", .Label = "Gelo", .Icon = "bell"};
  store.establishments.CreateButton(est, custom);
  store::Call plain = open(custom.ID);
  store.calls.CompleteCall(est, plain.ID, user, clock);
  EXPECT_TRUE(!store.calls.Call(est, plain.ID).AcknowledgedAt);
  // Completed straight from pending, so there is no acknowledgement to return to.
  EXPECT_THROW(store.calls.ReopenCall(est, plain.ID, user, clock), Conflict);
  std::int64_t again = completed(custom.ID);
  store.tables.UpdateTable(est, table, "Mesa 1", false);
  // Everything else about this call allows reopening; only the inactive table prevents it.
  EXPECT_THROW(store.calls.ReopenCall(est, again, user, clock), Conflict);
}

TEST_F(CallsTest, ClientCancel) {
  store::Call c = open();
  // This attempt has the wrong client and the next the wrong table. Both must leave the call
  // pending, or the proper cancel after them would fail.
  EXPECT_THROW(store.calls.CancelClientCall(table, c.ID, "someone", clock), Conflict);
  EXPECT_THROW(store.calls.CancelClientCall(table + 1, c.ID, "client1", clock), Conflict);
  store.calls.CancelClientCall(table, c.ID, "client1", clock);
  CallView v = store.calls.Call(est, c.ID);
  EXPECT_EQ(v.CloseReason, "cancelled");
  EXPECT_FALSE(v.CompletedBy);
  EXPECT_THROW(store.calls.CancelClientCall(table, c.ID, "client1", clock), Conflict);

  auto [anon, created] = store.calls.OpenOrCreateCall(table, CallWaiter, clock, std::nullopt, "");
  // The empty id equals what is stored for a call opened without a client, so only the client_id
  // <> '' test refuses it.
  EXPECT_THROW(store.calls.CancelClientCall(table, anon.ID, "", clock), Conflict);
  // Acknowledging works only from pending, so this passing without an exception shows that the
  // refused cancel changed nothing.
  store.calls.AcknowledgeCall(est, anon.ID, user, clock);
}

TEST_F(CallsTest, ExpiryAtItsLimit) {
  store::Call atLimit = open();
  // Puts the second call one millisecond after the first, so a single expiry time can fall on both
  // sides of the limit.
  clock += milliseconds(1);
  store::Call later = open(std::nullopt, CallBill);
  // At this time the first call is 120 minutes and 1 ms old and must close, while the second is
  // exactly 120 minutes old and must stay open.
  const Time now = atLimit.CreatedAt + minutes(120) + milliseconds(1);

  exec("UPDATE establishments SET auto_close_minutes = 0");
  // A limit of 0 means no expiry, even 600 minutes further on.
  EXPECT_TRUE(store.calls.ExpireCalls(now + minutes(600)).empty());
  exec("UPDATE establishments SET auto_close_minutes = 120");

  std::vector<CallView> closed = store.calls.ExpireCalls(now);
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ID, atLimit.ID);
  EXPECT_EQ(closed[0].CloseReason, "expired");
  EXPECT_EQ(store.calls.Call(est, later.ID).Status, "pending");
}

TEST_F(CallsTest, SnapshotFiltersAndOrder) {
  Sector terrace = store.establishments.CreateSector(est, "Terraço");
  std::int64_t t2 = store.tables.CreateTable(est, "Mesa 2").ID;
  store.tables.UpdateTable(est, t2, "Mesa 2", true, SectorChange{terrace.ID});
  // Both calls carry the same clock value, so the order checked below rests on the id.
  store::Call a = open();
  store::Call b = store.calls.OpenOrCreateCall(t2, CallWaiter, clock, std::nullopt, "").first;
  auto [all, mark] = store.calls.SnapshotCalls(est, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, a.ID);
  // The second call was the last one written, so its number is the watermark.
  EXPECT_EQ(mark, b.ChangeSeq);
  EXPECT_EQ(store.calls.SnapshotCalls(est, t2, std::nullopt).first.size(), 1u);
  auto bySector = store.calls.OpenCalls(est, terrace.ID);
  // The first table has no sector, so its call drops out when a sector is asked for.
  ASSERT_EQ(bySector.size(), 1u);
  EXPECT_EQ(bySector[0].SectorName, "Terraço");
  EXPECT_EQ(store.calls.OpenCallsByTable(table).size(), 1u);
  EXPECT_TRUE(store.calls.SnapshotCalls(other, std::nullopt, std::nullopt).first.empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
