/*
 * Exercises the push subscription store and the late-call query against a test database. The tests
 * subscribe users through the store, then read the table directly to see what was kept, refused or
 * removed. Time comes from the fixture clock, which the subscribe helper moves forward, because
 * the trimming of old subscriptions depends on creation times. Users, tables and calls are
 * inserted with plain SQL, so the tests control role, active state and age exactly.
 */
#include <gtest/gtest.h>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Each test starts with one establishment and no users of its own making; an establishment
// argument of 0 in the helpers means this one.
class PushStoreTest : public StoreTest {
 protected:
  void SetUp() override { est = store.establishments.CreateEstablishment("Casa", "casa").ID; }

  std::int64_t user(const std::string& role, std::int64_t establishment = 0, bool active = true) {
    // The counter is static, so each inserted user gets an email address of its own, even across
    // tests.
    static int n = 0;
    exec("INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (" +
         std::to_string(establishment ? establishment : est) + ", 'P', 'p" + std::to_string(++n) + "@x.br', 'x', '" +
         role + "', " + (active ? "1" : "0") + ")");
    // last_insert_rowid is kept per connection, so this relies on exec and scalar using the same
    // one, with no other insert in between.
    return scalar("SELECT last_insert_rowid()");
  }
  push::Subscription sub(std::int64_t userID, const std::string& endpoint, std::int64_t establishment = 0) {
    return {.EstablishmentID = establishment ? establishment : est, .UserID = userID,
            .Endpoint = endpoint, .P256DH = "key", .Auth = "auth"};
  }
  // Subscribes one endpoint per call, a millisecond apart.
  void subscribe(std::int64_t userID, const std::string& endpoint) {
    // Gives each subscription a different created_at, so that which one is oldest does not depend
    // on the id.
    clock += 1ms;
    store.push.Subscribe(sub(userID, endpoint), "UA");
  }
  std::int64_t count(const std::string& where = "1") {
    return scalar("SELECT COUNT(*) FROM push_subscriptions WHERE " + where);
  }

  std::int64_t est = 0;
};

// Follows one endpoint from subscribing through refresh, a foreign attempt and listing to removal,
// with users who may and may not subscribe.
TEST_F(PushStoreTest, EligibilityAndOwnership) {
  const std::int64_t waiter = user("waiter"), admin = user("admin"), manager = user("manager"),
                     inactive = user("waiter", 0, false);
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  const std::int64_t foreign = user("waiter", other);

  subscribe(waiter, "https://push.example/a");
  subscribe(admin, "https://push.example/b");
  // Managers and inactive users find no eligible row in users, so nothing is inserted and the
  // store answers with Conflict.
  EXPECT_THROW(subscribe(manager, "https://push.example/c"), Conflict);
  EXPECT_THROW(subscribe(inactive, "https://push.example/d"), Conflict);
  // A user of another establishment cannot subscribe under this one.
  EXPECT_THROW(store.push.Subscribe(sub(foreign, "https://push.example/e"), ""), Conflict);
  EXPECT_EQ(count(), 2);

  // The same endpoint by its owner refreshes keys and failures; by someone
  // else it is refused and nothing changes.
  exec("UPDATE push_subscriptions SET failures = 3");
  const std::string created = text("SELECT created_at FROM push_subscriptions WHERE endpoint = 'https://push.example/a'");
  auto fresh = sub(waiter, "https://push.example/a");
  fresh.P256DH = "key2";
  clock += 1s;
  store.push.Subscribe(fresh, "UA2");
  // The three columns are joined: key2, UA2 and a final 0 for the failures, which were 3 before
  // the refresh.
  EXPECT_EQ(text("SELECT p256dh || user_agent || failures FROM push_subscriptions WHERE user_id = " +
                 std::to_string(waiter)),
            "key2UA20");
  // The clock moved on by a second before the refresh, so an equal created_at shows that it was
  // not rewritten.
  EXPECT_EQ(text("SELECT created_at FROM push_subscriptions WHERE user_id = " + std::to_string(waiter)), created);
  // The administrator may subscribe in general, so the refusal can only come from the endpoint
  // having another owner.
  auto stolen = sub(admin, "https://push.example/a");
  stolen.P256DH = "evil";
  EXPECT_THROW(store.push.Subscribe(stolen, ""), Conflict);
  EXPECT_EQ(text("SELECT p256dh FROM push_subscriptions WHERE endpoint = 'https://push.example/a'"), "key2");

  // Only active waiters and administrators receive.
  exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(admin));
  // The administrator's row is still in the table; the list leaves it out because the user is now
  // inactive.
  auto list = store.push.Subscriptions(est);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].UserID, waiter);
  EXPECT_EQ(list[0].Endpoint, "https://push.example/a");
  EXPECT_EQ(list[0].P256DH, "key2");

  store.push.Unsubscribe(est, waiter, "https://push.example/none");  // nothing matched: no error
  store.push.Unsubscribe(est, admin, "https://push.example/a");      // not the owner: nothing happens
  EXPECT_EQ(count("endpoint = 'https://push.example/a'"), 1);
  store.push.Unsubscribe(est, waiter, "https://push.example/a");
  EXPECT_EQ(count("endpoint = 'https://push.example/a'"), 0);
}

// The sixth subscription is accepted and the oldest, number 1, is removed in the same call, so the
// user does not see an error.
TEST_F(PushStoreTest, SixthBrowserKeepsTheFiveNewest) {
  const std::int64_t waiter = user("waiter");
  for (int i = 1; i <= 6; ++i) subscribe(waiter, "https://push.example/" + std::to_string(i));
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(count("endpoint = 'https://push.example/1'"), 0);
}

// Fills the establishment to its limit and compares a user who is below the personal limit of 5
// with one who has reached it.
TEST_F(PushStoreTest, EstablishmentLimit) {
  // One user with 4, one with 5, 190 of others and 1 more: 200 in all.
  const std::int64_t four = user("waiter"), five = user("waiter");
  for (int i = 0; i < 4; ++i) subscribe(four, "https://push.example/four" + std::to_string(i));
  for (int i = 0; i < 5; ++i) subscribe(five, "https://push.example/five" + std::to_string(i));
  // 38 users with 5 subscriptions each give the 190 that belong to others.
  for (int u = 0; u < 38; ++u) {
    const std::int64_t id = user("waiter");
    for (int i = 0; i < 5; ++i) subscribe(id, "https://push.example/u" + std::to_string(u) + "-" + std::to_string(i));
  }
  subscribe(user("admin"), "https://push.example/last");
  ASSERT_EQ(count(), 200);

  // This user has only 4, so nothing of theirs would be trimmed and the total would become 201.
  EXPECT_THROW(subscribe(four, "https://push.example/four-new"), Conflict);
  // This user has 5, so the new endpoint replaces five0, their oldest, and the total stays at 200.
  subscribe(five, "https://push.example/five-new");
  EXPECT_EQ(count(), 200);
  EXPECT_EQ(count("endpoint = 'https://push.example/five0'"), 0);
  EXPECT_EQ(count("endpoint = 'https://push.example/five-new'"), 1);
  // A known endpoint is refreshed even in a full establishment.
  subscribe(four, "https://push.example/four0");
}

// Covers the two ways a subscription ends: an answer that the endpoint is gone, or five failures
// in a row.
TEST_F(PushStoreTest, DeliveryOutcomes) {
  const std::int64_t waiter = user("waiter");
  subscribe(waiter, "https://push.example/a");
  subscribe(waiter, "https://push.example/b");
  const std::int64_t a = scalar("SELECT id FROM push_subscriptions WHERE endpoint = 'https://push.example/a'");
  const std::int64_t b = scalar("SELECT id FROM push_subscriptions WHERE endpoint = 'https://push.example/b'");

  // One 410 is enough, although the counter is only at 1.
  store.push.PushResult(b, 410, false, clock);
  EXPECT_EQ(count("id = " + std::to_string(b)), 0);
  store.push.PushResult(b, 500, false, clock);  // gone already: no error

  // Four failures are one short of removal. The success after them sets the counter back to 0, so
  // the next four leave the row in place as well.
  for (int i = 0; i < 4; ++i) store.push.PushResult(a, 500, false, clock);
  EXPECT_EQ(scalar("SELECT failures FROM push_subscriptions WHERE id = " + std::to_string(a)), 4);
  store.push.PushResult(a, 201, true, clock);
  EXPECT_EQ(scalar("SELECT failures FROM push_subscriptions WHERE id = " + std::to_string(a)), 0);
  EXPECT_EQ(text("SELECT last_ok_at FROM push_subscriptions WHERE id = " + std::to_string(a)), stamp(clock));
  // A status of 0 counts as a failure like any other; the fifth one, below, removes the row.
  for (int i = 0; i < 4; ++i) store.push.PushResult(a, 0, false, clock);
  EXPECT_EQ(count("id = " + std::to_string(a)), 1);
  store.push.PushResult(a, 0, false, clock);
  EXPECT_EQ(count("id = " + std::to_string(a)), 0);
}

// The calls sit around the limit of 3 minutes that the new establishment has without the test
// setting it, so a changed starting value would break this test.
TEST_F(PushStoreTest, LateCalls) {
  exec("INSERT INTO tables (id, establishment_id, label, public_token) VALUES (1, " + std::to_string(est) +
       ", '12', 'tok1')");
  exec("INSERT INTO calls (id, establishment_id, table_id, type, status, created_at, button_label) VALUES "
       "(7, " + std::to_string(est) + ", 1, 'waiter', 'pending', '" + stamp(clock - 3min) + "', 'Conta'), "
       "(8, " + std::to_string(est) + ", 1, 'bill', 'pending', '" + stamp(clock - 3min + 1ms) + "', 'Pagar'), "
       "(9, " + std::to_string(est) + ", 1, 'waiter', 'done', '" + stamp(clock - 1h) + "', 'Garçom')");
  // Call 8 is a millisecond short of late; call 9 is done.
  auto late = store.push.LatePushCalls(clock);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].ID, 7);
  EXPECT_EQ(late[0].EstablishmentID, est);
  EXPECT_EQ(late[0].TableLabel, "12");
  EXPECT_EQ(late[0].ButtonLabel, "Conta");
  // With a limit of 10 minutes call 7, at 3 minutes, is no longer late. Call 9 is an hour old but
  // done, so the list is empty.
  exec("UPDATE establishments SET late_minutes = 10");
  EXPECT_TRUE(store.push.LatePushCalls(clock).empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
