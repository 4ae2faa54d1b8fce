// Tables on a real database: ordering, labels freed by archiving, updates
// that close a disabled table's calls, delete versus archive, token re-key
// and the TV link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/test_db.h"
#include "store/tables_store.h"

namespace corvanel::store::sqlite {
namespace {

// Runs the table area against a real migrated database with two establishments, so each test can
// check that ids of one are not reachable through the other. Results are checked through the
// store's own methods, and raw SQL sets up or reads states that those methods don't offer
// directly. The clock stands still unless a test moves it.
class TablesTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  }
  // Labels in the order Tables returns them, so a comparison checks the sorting too.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& t : store.tables.Tables(est)) out.push_back(t.Label);
    return out;
  }
  std::int64_t est = 0, other = 0;
};

TEST_F(TablesTest, CreateListAndLabels) {
  for (const char* l : {"10", "B", "A1", "2"}) store.tables.CreateTable(est, l);
  // One-character labels come first, then those of two; within a length, digits sort before
  // letters.
  EXPECT_EQ(labels(), (std::vector<std::string>{"2", "B", "10", "A1"}));

  store::Table t = store.tables.CreateTable(est, "Mesa 1");
  EXPECT_TRUE(t.Active);
  EXPECT_EQ(t.PublicToken.size(), 26u);
  EXPECT_EQ(store.tables.TableByToken(t.PublicToken), t);
  // Labels are unique per establishment and case-sensitive: the exact repeat fails, while "mesa 1"
  // and the same label in the other establishment are accepted.
  EXPECT_THROW(store.tables.CreateTable(est, "Mesa 1"), Duplicate);
  store.tables.CreateTable(est, "mesa 1");
  store.tables.CreateTable(other, "Mesa 1");
  EXPECT_THROW(store.tables.Table(other, t.ID), NotFound);
}

TEST_F(TablesTest, UpdateSectorAndDisable) {
  store::Table t = store.tables.CreateTable(est, "Mesa 1");
  Sector mine = store.establishments.CreateSector(est, "Varanda");
  Sector theirs = store.establishments.CreateSector(other, "Varanda");

  // The foreign sector must block the whole update, so the next check looks for the old label.
  EXPECT_THROW(store.tables.UpdateTable(est, t.ID, "Outro", true, SectorChange{theirs.ID}), NotFound);
  EXPECT_EQ(store.tables.Table(est, t.ID).Label, "Mesa 1");
  store.tables.UpdateTable(est, t.ID, "Mesa 1", true, SectorChange{mine.ID});
  store.tables.UpdateTable(est, t.ID, "Mesa Um", true);  // no sector argument: kept
  store::Table got = store.tables.Table(est, t.ID);
  EXPECT_EQ(got.SectorName, "Varanda");
  EXPECT_EQ(got.Label, "Mesa Um");
  // An outer optional that holds an empty one means "clear the sector", unlike the omitted
  // argument above.
  store.tables.UpdateTable(est, t.ID, "Mesa Um", true, SectorChange{std::optional<std::int64_t>{}});
  EXPECT_FALSE(store.tables.Table(est, t.ID).SectorID);
  store.tables.CreateTable(est, "Mesa 2");
  // A label clash must come out of the update's transaction still as Duplicate.
  EXPECT_THROW(store.tables.UpdateTable(est, t.ID, "Mesa 2", true), Duplicate);

  auto [call, created] = store.calls.OpenOrCreateCall(t.ID, CallWaiter, clock, std::nullopt, "");
  std::vector<CallView> closed = store.tables.UpdateTableClosed(est, t.ID, "Mesa Um", false);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ID, call.ID);
  EXPECT_EQ(closed[0].CloseReason, "table_disabled");
  EXPECT_FALSE(closed[0].CompletedBy);
  // The call was closed by the first disabling, so a second one has nothing to report.
  EXPECT_TRUE(store.tables.UpdateTableClosed(est, t.ID, "Mesa Um", false).empty());
  EXPECT_TRUE(store.tables.UpdateTableClosed(est, t.ID, "Mesa Um", true).empty());
  EXPECT_TRUE(store.tables.Table(est, t.ID).Active);
}

TEST_F(TablesTest, DeleteRemovesOrArchives) {
  store::Table unused = store.tables.CreateTable(est, "Mesa 1");
  // No call, order or other history refers to this table, so the row itself is gone.
  store.tables.DeleteTable(est, unused.ID);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables"), 0);

  // A table with a finished call and an acknowledged one is archived; its
  // open call is closed, the finished one stays, and its name is free again.
  store::Table used = store.tables.CreateTable(est, "Mesa 1");
  auto finished = store.calls.OpenOrCreateCall(used.ID, CallWaiter, clock, std::nullopt, "").first;
  // Finishing the first call by hand lets the next request open a second one, which gives the
  // table one finished and one open call.
  exec("UPDATE calls SET status = 'done', completed_at = created_at");
  auto open = store.calls.OpenOrCreateCall(used.ID, CallWaiter, clock, std::nullopt, "").first;
  exec("UPDATE calls SET status = 'acknowledged' WHERE id = " + std::to_string(open.ID));
  std::vector<CallView> closed = store.tables.DeleteTableClosed(est, used.ID);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ID, open.ID);
  EXPECT_EQ(closed[0].Status, "done");
  EXPECT_EQ(closed[0].CloseReason, "table_disabled");
  EXPECT_EQ(store.calls.Call(est, finished.ID).Status, "done");
  // Read with SQL because the lookup by id no longer returns an archived table.
  EXPECT_EQ(text("SELECT label FROM tables WHERE id = " + std::to_string(used.ID)),
            "Mesa 1 · excluída #" + std::to_string(used.ID));
  EXPECT_TRUE(labels().empty());

  // Archived: found only by token, inactive; everything else is not found.
  store::Table archived = store.tables.TableByToken(used.PublicToken);
  EXPECT_FALSE(archived.Active);
  EXPECT_THROW(store.tables.Table(est, used.ID), NotFound);
  EXPECT_THROW(store.tables.RegenerateTableToken(est, used.ID), NotFound);
  EXPECT_THROW(store.tables.UpdateTable(est, used.ID, "X", true), NotFound);
  EXPECT_THROW(store.tables.DeleteTable(est, used.ID), NotFound);
  // Works because archiving renamed the old row; without the suffix this would be a Duplicate.
  store::Table again = store.tables.CreateTable(est, "Mesa 1");
  EXPECT_THROW(store.tables.DeleteTable(other, again.ID), NotFound);
}

TEST_F(TablesTest, RegenerateToken) {
  store::Table t = store.tables.CreateTable(est, "Mesa 1");
  std::string fresh = store.tables.RegenerateTableToken(est, t.ID);
  EXPECT_NE(fresh, t.PublicToken);
  EXPECT_EQ(fresh.size(), 26u);
  // The old token must stop resolving, not live on beside the new one.
  EXPECT_THROW(store.tables.TableByToken(t.PublicToken), NotFound);
  EXPECT_EQ(store.tables.TableByToken(fresh).ID, t.ID);
  EXPECT_THROW(store.tables.RegenerateTableToken(other, t.ID), NotFound);
}

TEST_F(TablesTest, TVLink) {
  EXPECT_THROW(store.tables.EstablishmentByTVToken("abc"), NotFound);
  store.tables.SetTVToken(est, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(store.tables.EstablishmentByTVToken("abcdefghijklmnopqrstuvwxyz").ID, est);
  // A TV token can belong to one establishment at a time.
  EXPECT_THROW(store.tables.SetTVToken(other, "abcdefghijklmnopqrstuvwxyz"), Duplicate);
  // Moves the clock from 12:00 to 13:00, so the rotation time checked below can come only from the
  // clearing, not from the first SetTVToken.
  clock += std::chrono::hours(1);
  store.tables.SetTVToken(est, std::nullopt);
  store::Establishment e = store.establishments.Establishment(est);
  EXPECT_FALSE(e.TVToken);
  EXPECT_EQ(e.TVTokenRotatedAt, clock);
  // No establishment has id 999, so the update changes zero rows and clearing fails as well.
  EXPECT_THROW(store.tables.SetTVToken(999, std::nullopt), NotFound);
}

}  // namespace
}  // namespace corvanel::store::sqlite
