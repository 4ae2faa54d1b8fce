// The daily history retention on a fixed instant: which calls, orders and
// audit entries go, the audit entries of the purges, and failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sqlitestore/test_db.h"
#include "env/system.h"

namespace corvanel::store::sqlite {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds two establishments and a fixed instant for the runs. The tests compare against literal
// ids, 1 for a and 2 for b, so a must stay declared before b and nothing may create an
// establishment ahead of them.
class RetentionTest : public StoreTest {
 protected:
  // Runs after the members, a and b included, are built and before the test body, so the sections
  // are registered by the time retention() or a run touches the settings.
  void SetUp() override { store::RegisterSettingsSections(); }

  std::int64_t newEstablishment(const std::string& slug) {
    const std::int64_t id = store.establishments.CreateEstablishment(slug, slug).ID;
    // The calls, bills and orders below need a table to point at. The token is built from the slug
    // to differ between establishments.
    exec("INSERT INTO tables (establishment_id, label, public_token) VALUES (" + std::to_string(id) + ", 'Mesa 1', '" +
         slug + "-token')");
    return id;
  }
  // Gives a subquery to place inside an INSERT, not an id. SQLite uses its first row as the value.
  std::string table(std::int64_t est) {
    return "(SELECT id FROM tables WHERE establishment_id = " + std::to_string(est) + ")";
  }

  // created_at is fixed in 2019, long before the cutoffs used here, so whether a call goes depends
  // on its status and completed_at alone. An empty `completed` writes NULL.
  void call(std::int64_t est, const std::string& type, const std::string& status, const std::string& completed) {
    exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at, completed_at) VALUES (" +
         std::to_string(est) + ", " + table(est) + ", '" + type + "', '" + status + "', '2019-01-01T00:00:00.000Z', " +
         (completed.empty() ? "NULL" : "'" + completed + "'") + ")");
  }
  // A bill of the establishment, open when `closed` is empty; returns its id.
  std::int64_t bill(std::int64_t est, const std::string& closed) {
    exec("INSERT INTO bills (establishment_id, table_id, status, closed_at) VALUES (" + std::to_string(est) + ", " +
         table(est) + ", " + (closed.empty() ? "'open', NULL" : "'closed', '" + closed + "'") + ")");
    return scalar("SELECT last_insert_rowid()");
  }
  // The note states the expected outcome and is what the test reads back. An empty `closed` and a
  // billID of 0 both write NULL.
  void order(std::int64_t est, const std::string& note, const std::string& status, const std::string& closed,
             std::int64_t billID = 0) {
    exec("INSERT INTO orders (establishment_id, table_id, note, status, closed_at, bill_id) VALUES (" +
         std::to_string(est) + ", " + table(est) + ", '" + note + "', '" + status + "', " +
         (closed.empty() ? "NULL" : "'" + closed + "'") + ", " + (billID ? std::to_string(billID) : "NULL") + ")");
  }
  // Passing 0 as establishment makes an entry that belongs to none, the kind a run purges
  // separately.
  void auditEntry(std::int64_t est, const std::string& action, const std::string& created) {
    exec("INSERT INTO audit_log (establishment_id, user_name, action, target, detail, ip, created_at) VALUES (" +
         std::to_string(est) + ", 'Ana', '" + action + "', '', '', '', '" + created + "')");
  }
  // A period of 0 lies outside the valid 1 to 120 months, so it turns that purge off and keeps the
  // rows.
  void retention(std::int64_t est, std::int64_t auditMonths, std::int64_t ordersMonths) {
    store.establishments.UpdateSettings(est, [&](store::Settings& s) {
      s.AuditRetentionMonths = auditMonths;
      s.OrdersRetentionMonths = ordersMonths;
    });
  }
  // The inner query must name its column x. group_concat over no rows is NULL, which COALESCE
  // turns into an empty string.
  std::string list(const std::string& sql) {
    return text("SELECT COALESCE(group_concat(x, ';'), '') FROM (" + sql + ")");
  }
  // user_id needs COALESCE because joining NULL with || makes the whole text NULL, and
  // group_concat would then drop the entry unnoticed.
  std::string purges() {
    return list("SELECT establishment_id || '|' || COALESCE(user_id, 'null') || '|' || user_name || '|' || target || "
                "'|' || detail || '|' || ip || '|' || created_at AS x FROM audit_log "
                "WHERE action = 'retention.purge' ORDER BY id");
  }

  // The 31st makes month arithmetic spill over: one month back is 31 February, which 2025 lacks by
  // three days, hence 3 March. Six months back gives 1 October 2024, and twelve gives 31 March
  // 2024.
  const Time now = parseTime("2025-03-31T12:00:00.000Z");
  std::int64_t a = newEstablishment("a");
  std::int64_t b = newEstablishment("b");
};

TEST_F(RetentionTest, FinishedCallsGoAfterTheirHistoryMonths) {
  exec("UPDATE establishments SET history_months = 1 WHERE id = " + std::to_string(a));
  // A period of 0 skips the establishment, so b's call from 2019 must survive.
  exec("UPDATE establishments SET history_months = 0 WHERE id = " + std::to_string(b));
  // 31 March minus one month is 3 March, 12:00.
  call(a, "waiter", "done", "2025-03-03T11:59:59.999Z");
  // Exactly at the cutoff: the delete compares with a strict "less than", so this call stays while
  // the one a millisecond earlier goes.
  call(a, "bill", "done", "2025-03-03T12:00:00.000Z");
  call(a, "waiter", "pending", "");
  call(a, "bill", "acknowledged", "");
  call(b, "waiter", "done", "2019-01-01T00:00:00.000Z");

  store.retention.MaintainHistory(now);

  EXPECT_EQ(list("SELECT establishment_id || type || status AS x FROM calls ORDER BY id"),
            "1billdone;1waiterpending;1billacknowledged;2waiterdone");
  EXPECT_EQ(purges(), "");  // calls leave no audit entry
}

// An order's own closing time is not enough to remove it. The cases pair old orders with bills
// that are open, closed lately, closed long ago or owned by the other establishment, and only the
// third pairing goes.
TEST_F(RetentionTest, ClosedOrdersGoWithTheirBills) {
  retention(a, 0, 1);
  const std::int64_t open = bill(a, "");
  const std::int64_t lateBill = bill(a, "2025-03-10T00:00:00.000Z");
  const std::int64_t oldBill = bill(a, "2024-02-01T00:00:00.000Z");
  const std::int64_t otherBill = bill(b, "2024-02-01T00:00:00.000Z");
  order(a, "gone: closed before 3 March", "delivered", "2025-03-02T12:00:00.000Z");
  order(a, "kept: closed after the cutoff", "delivered", "2025-03-04T12:00:00.000Z");
  order(a, "kept: bill open", "cancelled", "2024-01-01T00:00:00.000Z", open);
  order(a, "kept: bill closed after the cutoff", "delivered", "2024-01-01T00:00:00.000Z", lateBill);
  order(a, "gone: both closed long ago", "delivered", "2024-01-01T00:00:00.000Z", oldBill);
  order(a, "kept: bill of another establishment", "delivered", "2024-01-01T00:00:00.000Z", otherBill);
  order(a, "kept: still preparing", "preparing", "");
  // A period beyond 120 months keeps everything.
  exec(R"(UPDATE establishments SET settings_json = '{"orders_retention_months":121}' WHERE id = )" +
       std::to_string(b));
  // Closed in January 2015, so it is older than even 121 months before now; it stays because the
  // period is rejected, not because the order is too recent.
  order(b, "kept: invalid period", "delivered", "2015-01-01T00:00:00.000Z");

  store.retention.MaintainHistory(now);

  EXPECT_EQ(list("SELECT note AS x FROM orders ORDER BY id"),
            "kept: closed after the cutoff;kept: bill open;kept: bill closed after the cutoff;"
            "kept: bill of another establishment;kept: still preparing;kept: invalid period");
  EXPECT_EQ(purges(),
            "1|null|Sistema|orders|quantidade apagada: 2; anteriores a 2025-03-03; prazo: 1 meses||"
            "2025-03-31T12:00:00.000Z");

  // A purge that deletes nothing writes no entry.
  store.retention.MaintainHistory(now);
  // The second run uses the same instant and finds no orders left to delete, so the count stays at
  // the one entry from the first run.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'retention.purge'"), 1);
}

TEST_F(RetentionTest, AuditEntriesAndThoseWithoutEstablishment) {
  retention(a, 6, 0);
  retention(b, 12, 0);
  auditEntry(a, "a.old", "2024-09-30T23:59:59.000Z");  // before 1 October (31 March minus 6 months)
  // Falls exactly on a's cutoff of 1 October, 12:00, and so is kept.
  auditEntry(a, "a.kept", "2024-10-01T12:00:00.000Z");
  auditEntry(b, "b.old", "2024-03-30T00:00:00.000Z");
  auditEntry(b, "b.kept", "2024-06-01T00:00:00.000Z");
  auditEntry(0, "login.old", "2024-03-01T00:00:00.000Z");
  // Older than a's six-month cutoff but newer than b's twelve-month one; it stays because entries
  // without an establishment follow the longest period.
  auditEntry(0, "login.kept", "2024-04-01T00:00:00.000Z");

  store.retention.MaintainHistory(now);

  EXPECT_EQ(list("SELECT action AS x FROM audit_log WHERE action <> 'retention.purge' ORDER BY id"),
            "a.kept;b.kept;login.kept");
  // The last entry is the purge of rows without an establishment. It is recorded on the first
  // establishment, 1, and its detail carries an extra remark. Purge entries are stamped with now,
  // so the same run does not delete them.
  EXPECT_EQ(purges(),
            "1|null|Sistema|audit_log|quantidade apagada: 1; anteriores a 2024-10-01; prazo: 6 meses||"
            "2025-03-31T12:00:00.000Z;"
            "2|null|Sistema|audit_log|quantidade apagada: 1; anteriores a 2024-03-31; prazo: 12 meses||"
            "2025-03-31T12:00:00.000Z;"
            "1|null|Sistema|audit_log|quantidade apagada: 1; anteriores a 2024-03-31; prazo: 12 meses; "
            "tentativas de acesso sem estabelecimento||2025-03-31T12:00:00.000Z");

  // One establishment that keeps its entries for ever keeps those without
  // establishment too.
  retention(b, 0, 0);
  auditEntry(0, "login.old2", "2020-01-01T00:00:00.000Z");
  store.retention.MaintainHistory(now);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'login.old2'"), 1);
}

TEST_F(RetentionTest, UnreadableSettingsAreCollectedWhileTheRunGoesOn) {
  retention(a, 0, 1);
  retention(b, 0, 1);
  exec("UPDATE establishments SET history_months = 1");
  call(b, "waiter", "done", "2020-01-01T00:00:00.000Z");
  order(a, "old", "delivered", "2020-01-01T00:00:00.000Z");
  order(b, "old", "delivered", "2020-01-01T00:00:00.000Z");
  auditEntry(0, "login.old", "2000-01-01T00:00:00.000Z");
  // Reading establishment b's opening hours fails (an integer overflow).
  exec("ALTER TABLE opening_hours RENAME TO opening_hours_data");
  // Puts a view in the place of the renamed table, so reads work for other establishments and fail
  // for the given ids. abs() of the smallest 64-bit integer has no positive counterpart, and
  // SQLite raises an error for it.
  auto failFor = [&](const std::string& ids) {
    exec("DROP VIEW IF EXISTS opening_hours");
    exec("CREATE VIEW opening_hours AS SELECT establishment_id, weekday, CASE WHEN establishment_id IN (" + ids +
         ") THEN abs(-9223372036854775807 - 1) ELSE opens END AS opens, closes, closed FROM opening_hours_data");
  };
  failFor(std::to_string(b));

  try {
    store.retention.MaintainHistory(now);
    // Reached only if the run throws nothing; FAIL() then ends the test.
    FAIL();
  } catch (const DatabaseError& e) {
    // A single collected failure is rethrown as it is, so it still arrives as a DatabaseError with
    // the step naming the establishment in front.
    EXPECT_THAT(e.what(), StartsWith("retenção do estabelecimento 2: list opening hours: "));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM calls"), 0);  // b's calls went before its settings were read
  // The order of a is purged although b fails in the same loop; b's stays because its retention
  // period could not be read.
  EXPECT_EQ(list("SELECT establishment_id AS x FROM orders"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'login.old'"), 1);

  // Several failures come back together.
  failFor(std::to_string(a) + ", " + std::to_string(b));
  // With two failures the run throws one std::runtime_error whose text joins both messages with a
  // line feed, in order of establishment id. That is why the second expectation starts with one.
  try {
    store.retention.MaintainHistory(now);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("retenção do estabelecimento 1: "));
    EXPECT_THAT(e.what(), HasSubstr("\nretenção do estabelecimento 2: "));
  }
}

// Uses no fixture, since RetentionTest would create two establishments. With none, the longest
// audit period stays 0, so the purge that needs a first establishment is skipped and only the
// optimize and checkpoint steps run.
TEST(RetentionEmpty, EmptyDatabaseRunsOnlyTheMaintenance) {
  // Declared before the database so that it is destroyed after it.
  db::TempDir dir;
  auto database = db::Open(dir / "corvanel.db");
  db::MigrateUpTo(database->Writer());
  Store store(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  EXPECT_NO_THROW(store.retention.MaintainHistory(parseTime("2025-03-31T12:00:00.000Z")));
}

}  // namespace
}  // namespace corvanel::store::sqlite
