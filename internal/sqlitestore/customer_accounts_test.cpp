/*
 * Exercises accounts, sessions and check-ins through the StoreTest fixture, and reads rows back
 * with direct SQL where the store's results do not show them. Each test starts from the two
 * establishments, two tables and one account that SetUp makes. Expiry is tested by passing
 * instants offset from `clock`, so no test waits. States such as an inactive table are set by raw
 * UPDATE statements.
 */
#include "sqlitestore/customer_accounts.h"

#include <chrono>
#include <optional>
#include <string>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

class CustomerAccountsTest : public StoreTest {
 protected:
  void SetUp() override {
    // Tables and account belong to `est`; `other` is there to show that phones, sessions and
    // tables do not carry over between establishments.
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
    tableA = store.tables.CreateTable(est, "A").ID;
    tableB = store.tables.CreateTable(est, "B").ID;
    account = store.customerAccounts.CreateCustomerAccount(est, "Ana", "11987654321", "$2b$hash", clock);
  }
  // One letter repeated, so different letters stand for different tokens and a row can be found
  // again by its letter.
  std::string hash(char c) { return std::string(64, c); }
  // A session of `account` ending at `end`.
  void session(char c, Time end) { store.customerAccounts.CreateCustomerSession(est, account.ID, hash(c), end, clock); }

  std::int64_t est = 0, other = 0, tableA = 0, tableB = 0;
  CustomerAccount account;
};

TEST_F(CustomerAccountsTest, AccountsAreUniquePerEstablishmentAndPhone) {
  // The name differs and the phone is the same, so the phone alone causes the conflict; the same
  // phone in `other` is accepted next.
  EXPECT_THROW(store.customerAccounts.CreateCustomerAccount(est, "Outra Ana", "11987654321", "$2b$x", clock), Conflict);
  const CustomerAccount there =
      store.customerAccounts.CreateCustomerAccount(other, "Ana", "11987654321", "$2b$y", clock);
  EXPECT_NE(there.ID, account.ID);

  const CustomerAccount found = store.customerAccounts.CustomerAccountByPhone(est, "11987654321");
  EXPECT_EQ(found.ID, account.ID);
  EXPECT_EQ(found.Name, "Ana");
  EXPECT_EQ(found.PasswordHash, "$2b$hash");
  // The stored phone without its last digit: a prefix must not match.
  EXPECT_THROW(store.customerAccounts.CustomerAccountByPhone(est, "1198765432"), NotFound);
  // Pins the stored form. Fixed-width fields down to the millisecond are what let the SQL compare
  // instants as text.
  EXPECT_EQ(text("SELECT created_at FROM customer_accounts WHERE id = " + std::to_string(account.ID)),
            "2025-03-09T12:00:00.000Z");
}

TEST_F(CustomerAccountsTest, SessionsAreLiveUntilTheirEndAndOnlyInTheirEstablishment) {
  session('a', clock + 1h);
  const store::CustomerSession s = store.customerAccounts.CustomerSession(est, hash('a'), clock);
  EXPECT_EQ(s.Account.ID, account.ID);
  EXPECT_EQ(s.Account.Phone, "11987654321");
  // A session lookup must not hand out the password hash.
  EXPECT_TRUE(s.Account.PasswordHash.empty());
  EXPECT_EQ(s.ExpiresAt, clock + 1h);
  EXPECT_FALSE(s.TableID);
  // The end is exclusive: a session until 13:00 is already gone when asked for at exactly 13:00.
  EXPECT_THROW(store.customerAccounts.CustomerSession(est, hash('a'), clock + 1h), NotFound);
  EXPECT_THROW(store.customerAccounts.CustomerSession(other, hash('a'), clock), NotFound);

  store.customerAccounts.DeleteCustomerSession(est, hash('a'));
  EXPECT_THROW(store.customerAccounts.CustomerSession(est, hash('a'), clock), NotFound);
  // Deleting it a second time is no error.
  EXPECT_NO_THROW(store.customerAccounts.DeleteCustomerSession(est, hash('a')));
}

TEST_F(CustomerAccountsTest, ANewSessionRemovesTheEstablishmentsExpiredOnes) {
  // Stored although it ends at once, because the sweep runs before the insert; creating 'b' then
  // removes it.
  session('a', clock);        // ends now: expired
  session('b', clock + 1ms);  // still live
  const CustomerAccount there = store.customerAccounts.CreateCustomerAccount(other, "Bia", "1133334444", "$2b$", clock);
  // Valid when created, with a `now` two hours back, but over by `clock`. It survives the creation
  // of 'c' only because the sweep stays within one establishment.
  store.customerAccounts.CreateCustomerSession(other, there.ID, hash('x'), clock - 1h, clock - 2h);
  session('c', clock + 1h);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions WHERE token_hash = '" + hash('a') + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions"), 3);  // b, c and the other's
}

TEST_F(CustomerAccountsTest, CheckInIsCappedByTheSessionAndCountsOnlyForAnActiveTable) {
  session('a', clock + 2h);
  // Asks for 16:00 on a session that ends at 14:00, so 14:00 is stored.
  store.customerAccounts.CheckInCustomerSession(est, hash('a'), tableA, clock + 4h, clock);
  store::CustomerSession s = store.customerAccounts.CustomerSession(est, hash('a'), clock);
  // ASSERT rather than EXPECT, since the next lines dereference the optionals.
  ASSERT_TRUE(s.TableID);
  EXPECT_EQ(*s.TableID, tableA);
  EXPECT_EQ(*s.CheckInExpiresAt, clock + 2h);  // the session's end, not four hours

  // Checking in again replaces the table.
  store.customerAccounts.CheckInCustomerSession(est, hash('a'), tableB, clock + 30min, clock);
  s = store.customerAccounts.CustomerSession(est, hash('a'), clock);
  EXPECT_EQ(*s.TableID, tableB);
  EXPECT_EQ(*s.CheckInExpiresAt, clock + 30min);
  // Past its end the check-in no longer counts, the session does.
  s = store.customerAccounts.CustomerSession(est, hash('a'), clock + 31min);
  EXPECT_FALSE(s.TableID);
  EXPECT_FALSE(s.CheckInExpiresAt);

  // A deactivated table stops counting at once.
  exec("UPDATE tables SET active = 0 WHERE id = " + std::to_string(tableB));
  // At `clock` the check-in until 12:30 is still running, so only the table's active flag can make
  // it disappear. The session row itself was not touched.
  EXPECT_FALSE(store.customerAccounts.CustomerSession(est, hash('a'), clock).TableID);
}

TEST_F(CustomerAccountsTest, CheckInRefusesWhatIsNotALiveSessionAtAnActiveTableOfTheEstablishment) {
  session('a', clock + 2h);
  // Live when created, then used at exactly its end by the last case.
  session('e', clock + 1ms);
  const std::int64_t foreign = store.tables.CreateTable(other, "A").ID;
  const std::int64_t inactive = store.tables.CreateTable(est, "C").ID;
  exec("UPDATE tables SET active = 0 WHERE id = " + std::to_string(inactive));
  const std::int64_t web = store.tables.CreateTable(est, "web").ID;
  exec("UPDATE tables SET kind = 'web' WHERE id = " + std::to_string(web));
  // The first four cases fail on the table and the last two on the session. In the fifth, neither
  // the session nor the table belongs to the establishment given.
  struct Case {
    const char* name;
    std::int64_t establishment;
    char session;
    std::int64_t table;
    Time now;
  } cases[] = {
      {"other establishment's table", est, 'a', foreign, clock},
      {"inactive table", est, 'a', inactive, clock},
      {"web table", est, 'a', web, clock},
      {"missing table", est, 'a', 999999, clock},
      {"session of another establishment", other, 'a', tableA, clock},
      {"unknown session", est, 'z', tableA, clock},
      {"expired session", est, 'e', tableA, clock + 1ms},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(
        store.customerAccounts.CheckInCustomerSession(c.establishment, hash(c.session), c.table, clock + 1h, c.now),
        NotFound)
        << c.name;
  }
  // NotFound alone would not show that nothing was written, so the rows are checked too.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions WHERE checked_in_table_id IS NOT NULL"), 0);
}

TEST_F(CustomerAccountsTest, DeletingTheTableRowClearsTheCheckIn) {
  session('a', clock + 2h);
  store.customerAccounts.CheckInCustomerSession(est, hash('a'), tableA, clock + 1h, clock);
  exec("DELETE FROM tables WHERE id = " + std::to_string(tableA));
  // A count of 1 shows two things: the session outlived its table, and its link was set to NULL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions WHERE checked_in_table_id IS NULL"), 1);
  EXPECT_FALSE(store.customerAccounts.CustomerSession(est, hash('a'), clock).TableID);
}

// Erasing the newest account: its sessions and the answers kept for its
// keyed submissions go with it (those of other accounts and of no account
// stay), and the next account gets a new id, never the erased one, so
// nothing kept under that id can reach it.
TEST_F(CustomerAccountsTest, ErasingAnAccountTakesItsKeptAnswersAndItsIdIsNeverGivenAgain) {
  const CustomerAccount older = account;
  const CustomerAccount newest = store.customerAccounts.CreateCustomerAccount(est, "Bia", "11912345678", "$2b$h", clock);
  // The account to erase must have the highest id, or the test would prove nothing: plain SQLite
  // rowids continue from the highest one left, so after erasing 2 out of 1 and 2 the next would be
  // 2 again.
  ASSERT_GT(newest.ID, older.ID);
  store.customerAccounts.CreateCustomerSession(est, newest.ID, hash('n'), clock + 1h, clock);
  // Saves one answer under `key`; an `owner` of nullopt makes it belong to no account.
  const auto kept = [&](char key, std::optional<std::int64_t> owner) {
    store.idempotency.SaveIdempotencyRecord(est, {.Scope = "web_order",
                                                  .KeyHash = hash(key),
                                                  .RequestHash = hash('r'),
                                                  .Outcome = "done",
                                                  .Status = 201,
                                                  .Body = "{\"trackUrl\":\"/p/x\"}",
                                                  .CreatedAt = clock,
                                                  .ExpiresAt = clock + 24h,
                                                  .CustomerAccountID = owner});
  };
  kept('a', newest.ID);
  kept('b', newest.ID);
  kept('c', older.ID);
  kept('d', std::nullopt);
  // Shows that the record was there with its owner before the deletion, so the NotFound below
  // comes from the erasure.
  EXPECT_EQ(store.idempotency.IdempotencyRecord(est, "web_order", hash('a'), clock).CustomerAccountID, newest.ID);

  store.customerAccounts.DeleteCustomerAccount(est, newest.ID);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions WHERE customer_account_id = " +
                   std::to_string(newest.ID)),
            0);
  for (const char key : {'a', 'b'}) {
    EXPECT_THROW(store.idempotency.IdempotencyRecord(est, "web_order", hash(key), clock), NotFound) << key;
  }
  // The records of the older account and of no account must keep their owner as it was, not merely
  // exist.
  EXPECT_EQ(store.idempotency.IdempotencyRecord(est, "web_order", hash('c'), clock).CustomerAccountID, older.ID);
  EXPECT_FALSE(store.idempotency.IdempotencyRecord(est, "web_order", hash('d'), clock).CustomerAccountID);

  const CustomerAccount next = store.customerAccounts.CreateCustomerAccount(est, "Caio", "11955554444", "$2b$c", clock);
  // Greater, not just different: the new id lies beyond the erased one.
  EXPECT_GT(next.ID, newest.ID);
  // A record for an account that is gone is refused, not kept.
  EXPECT_ANY_THROW(kept('e', newest.ID));
  // 'c' and 'd' remain: 'a' and 'b' went with the account, and 'e' was refused.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idempotency_keys"), 2);
}

}  // namespace
}  // namespace corvanel::store::sqlite
