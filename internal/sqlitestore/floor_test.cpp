// The floor on a real database: defaults without saved rows, plan saves per
// sector and their refusals, placements cleaned on read, and the turnover
// of stays in a period.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/test_db.h"
#include "store/floor.h"

namespace corvanel::store::sqlite {
namespace {

class FloorTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
    user = addUser(est, 1);
    salao = store.establishments.CreateSector(est, "Salão").ID;
    varanda = store.establishments.CreateSector(est, "Varanda").ID;
  }
  std::int64_t addUser(std::int64_t establishment, int active) {
    static int n = 0;
    exec("INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (" +
         std::to_string(establishment) + ", 'U', 'u" + std::to_string(++n) + "@x.br', 'x', 'admin', " +
         std::to_string(active) + ")");
    return scalar("SELECT max(id) FROM users");
  }
  std::int64_t table(const char* label, std::optional<std::int64_t> sector) {
    const std::int64_t id = store.tables.CreateTable(est, label).ID;
    if (sector) store.tables.UpdateTable(est, id, label, true, SectorChange{sector});
    return id;
  }
  static const FloorTable& find(const FloorLayout& l, std::int64_t id) {
    for (const auto& t : l.Tables) {
      if (t.ID == id) return t;
    }
    throw std::runtime_error("table not in layout");
  }
  static FloorTableInput placed(std::int64_t id, std::int64_t x, std::int64_t y, std::int64_t w = 2,
                                std::int64_t h = 2, const char* shape = "rect", std::int64_t seats = 0) {
    return FloorTableInput{id, x, y, w, h, shape, seats};
  }

  std::int64_t est = 0, other = 0, user = 0, salao = 0, varanda = 0;
};

TEST_F(FloorTest, DefaultsThenSavePerSector) {
  const std::int64_t a = table("10", salao), b = table("2", salao), v = table("V1", varanda);

  // No saved row: 12 × 8 per sector, no no-sector plan while every table has
  // a sector, every table unplaced with the default look.
  FloorLayout l = store.floor.FloorLayout(est);
  ASSERT_EQ(l.Plans.size(), 2u);
  EXPECT_EQ(l.Plans[0], (FloorPlan{salao, "Salão", 12, 8}));
  EXPECT_EQ(l.Plans[1], (FloorPlan{varanda, "Varanda", 12, 8}));
  ASSERT_EQ(l.Tables.size(), 3u);
  EXPECT_EQ(l.Tables[0].ID, b);  // "2" before "10"
  EXPECT_EQ(l.Tables[0], (FloorTable{b, "2", salao, "Salão", std::nullopt, std::nullopt, 2, 2, "rect", 0}));

  clock = parseTime("2025-03-09T13:00:00.000Z");
  FloorPlanInput plan{salao, 20, 10, {placed(a, 0, 0, 3, 2, "round", 4), placed(b, 5, 5)}};
  l = store.floor.SaveFloorPlan(est, plan, user, clock);
  EXPECT_EQ(l, store.floor.FloorLayout(est));
  EXPECT_EQ(l.Plans[0], (FloorPlan{salao, "Salão", 20, 10}));
  EXPECT_EQ(l.Plans[1].Cols, 12);  // the other sector keeps the default
  EXPECT_EQ(find(l, a), (FloorTable{a, "10", salao, "Salão", 0, 0, 3, 2, "round", 4}));
  EXPECT_EQ(find(l, b).X, 5);
  EXPECT_FALSE(find(l, v).X);
  // The save stamps who changed the grid and when.
  EXPECT_EQ(text("SELECT updated_at || '|' || updated_by FROM floor_plans"),
            "2025-03-09T13:00:00.000Z|" + std::to_string(user));
  EXPECT_EQ(text("SELECT updated_at FROM floor_tables WHERE table_id = " + std::to_string(a)),
            "2025-03-09T13:00:00.000Z");

  // Leaving a table out unplaces it but keeps its look; listing it again
  // places it again. The plan row is updated, not duplicated.
  l = store.floor.SaveFloorPlan(est, FloorPlanInput{salao, 20, 10, {placed(b, 5, 5)}}, user, clock);
  EXPECT_EQ(find(l, a), (FloorTable{a, "10", salao, "Salão", std::nullopt, std::nullopt, 3, 2, "round", 4}));
  l = store.floor.SaveFloorPlan(est, plan, user, clock);
  EXPECT_EQ(find(l, a).X, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM floor_plans"), 1);

  // Tables without sector: the no-sector plan appears, last, and saves into
  // one row.
  const std::int64_t n = table("N", std::nullopt);
  l = store.floor.FloorLayout(est);
  ASSERT_EQ(l.Plans.size(), 3u);
  EXPECT_EQ(l.Plans[2], (FloorPlan{std::nullopt, "", 12, 8}));
  store.floor.SaveFloorPlan(est, FloorPlanInput{std::nullopt, 6, 6, {placed(n, 4, 4)}}, user, clock);
  l = store.floor.SaveFloorPlan(est, FloorPlanInput{std::nullopt, 5, 5, {placed(n, 3, 3)}}, user, clock);
  EXPECT_EQ(l.Plans[2], (FloorPlan{std::nullopt, "", 5, 5}));
  EXPECT_EQ(find(l, n).X, 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM floor_plans WHERE sector_id IS NULL"), 1);

  // Moving a table to another sector clears its position, not its look.
  store.tables.UpdateTable(est, a, "10", true, SectorChange{varanda});
  EXPECT_EQ(find(store.floor.FloorLayout(est), a),
            (FloorTable{a, "10", varanda, "Varanda", std::nullopt, std::nullopt, 3, 2, "round", 4}));
}

TEST_F(FloorTest, RefusedSavesChangeNothing) {
  const std::int64_t a = table("A", salao), v = table("V", varanda);
  const std::int64_t deleted = table("D", salao);
  exec("UPDATE tables SET deleted_at = '2025-01-01T00:00:00.000Z' WHERE id = " + std::to_string(deleted));
  const std::int64_t inactive = addUser(est, 0), foreign = addUser(other, 1);
  const std::int64_t foreignSector = store.establishments.CreateSector(other, "X").ID;

  auto floorError = [&](const FloorPlanInput& plan) -> std::optional<FloorError> {
    try {
      store.floor.SaveFloorPlan(est, plan, user, clock);
    } catch (const FloorError& e) {
      return e;
    }
    return std::nullopt;
  };
  struct Case {
    FloorPlanInput plan;
    const char* field;
  } cases[] = {
      {{salao, 3, 8, {placed(a, 0, 0)}}, "cols"},
      {{salao, 12, 8, {placed(a, 0, 0), placed(a, 4, 4)}}, "tables"},
      {{salao, 12, 8, {placed(a, 11, 0)}}, "position"},
      {{salao, 12, 8, {placed(a, 0, 0), placed(deleted, 1, 1)}}, "overlap"},
      {{salao, 12, 8, {placed(a, 0, 0), placed(v, 4, 4)}}, "table"},        // another sector's table
      {{salao, 12, 8, {placed(a, 0, 0), placed(deleted, 4, 4)}}, "table"},  // deleted table
      {{std::nullopt, 12, 8, {placed(a, 0, 0)}}, "table"},                  // not a no-sector table
  };
  for (const auto& c : cases) {
    auto err = floorError(c.plan);
    ASSERT_TRUE(err) << c.field;
    EXPECT_EQ(err->Code, "invalid");
    EXPECT_EQ(err->Field, c.field);
  }

  const FloorPlanInput good{salao, 12, 8, {placed(a, 0, 0)}};
  EXPECT_THROW(store.floor.SaveFloorPlan(est, good, inactive, clock), NotFound);
  EXPECT_THROW(store.floor.SaveFloorPlan(est, good, foreign, clock), NotFound);
  EXPECT_THROW(store.floor.SaveFloorPlan(est, FloorPlanInput{foreignSector, 12, 8, {}}, user, clock), NotFound);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM floor_plans"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM floor_tables"), 0);

  // A placed table stays placed when a later save is refused.
  store.floor.SaveFloorPlan(est, good, user, clock);
  EXPECT_THROW(store.floor.SaveFloorPlan(est, FloorPlanInput{salao, 12, 8, {placed(v, 4, 4)}}, user, clock),
               FloorError);
  EXPECT_EQ(find(store.floor.FloorLayout(est), a).X, 0);
}

TEST_F(FloorTest, ReadClearsPlacementsThatNoLongerFit) {
  const std::int64_t ten = table("10", salao), two = table("2", salao), far = table("3", salao);
  const std::int64_t v = table("V", varanda);
  store.floor.SaveFloorPlan(
      est, FloorPlanInput{salao, 20, 10, {placed(ten, 0, 0), placed(two, 4, 0), placed(far, 15, 0)}}, user, clock);
  // Stored placements the editor could not have saved: an overlap (the
  // earlier table in label order keeps its place), a grid made smaller, and
  // a table of a sector without a plan beyond 12 × 8.
  exec("UPDATE floor_tables SET pos_x = 3 WHERE table_id = " + std::to_string(ten));
  exec("UPDATE floor_plans SET grid_cols = 16");
  exec("INSERT INTO floor_tables (table_id, establishment_id, pos_x, pos_y, width, height, updated_at) VALUES (" +
       std::to_string(v) + ", " + std::to_string(est) + ", 11, 0, 2, 2, 'x')");
  FloorLayout l = store.floor.FloorLayout(est);
  EXPECT_EQ(find(l, two).X, 4);
  EXPECT_FALSE(find(l, ten).X);
  EXPECT_FALSE(find(l, ten).Y);
  EXPECT_FALSE(find(l, far).X);
  EXPECT_FALSE(find(l, v).X);
  // The stored rows themselves are not touched by a read.
  EXPECT_EQ(scalar("SELECT pos_x FROM floor_tables WHERE table_id = " + std::to_string(far)), 15);
}

TEST_F(FloorTest, TurnoverCountsStaysOfClosedBills) {
  const std::int64_t a = table("A", salao), b = table("B", salao), c = table("C", std::nullopt);
  const std::int64_t gone = table("G", varanda);
  table("Idle", varanda);
  table("W", std::nullopt);
  exec("UPDATE tables SET kind = 'web' WHERE label = 'W'");
  exec("UPDATE tables SET deleted_at = '2025-03-01T00:00:00.000Z', active = 0 WHERE id = " + std::to_string(gone));
  store.establishments.CreateSector(est, "Vazio");

  std::int64_t lastBill = 0;
  auto bill = [&](std::int64_t tableID, const char* status, const char* opened, const char* closed, int people) {
    exec("INSERT INTO bills (establishment_id, table_id, status, people, opened_at, closed_at) VALUES (" +
         std::to_string(est) + ", " + std::to_string(tableID) + ", '" + status + "', " + std::to_string(people) +
         ", '" + opened + "', " + (closed ? "'" + std::string(closed) + "'" : "NULL") + ")");
    return lastBill = scalar("SELECT max(id) FROM bills");
  };
  auto stay = [&](std::int64_t tableID, std::int64_t billID, const char* start, const char* end, int people) {
    exec("INSERT INTO table_stays (establishment_id, table_id, bill_id, source_bill_id, reason, people, started_at, "
         "ended_at) VALUES (" + std::to_string(est) + ", " + std::to_string(tableID) + ", " +
         std::to_string(billID) + ", " + std::to_string(billID) + ", 'transfer', " + std::to_string(people) + ", '" +
         start + "', '" + end + "')");
  };

  // Transferred from A to B at 10:30, closed at B at 11:30: 30 min at A,
  // 60 min at B.
  const std::int64_t moved = bill(b, "closed", "2025-03-09T10:00:00.000Z", "2025-03-09T11:30:00.000Z", 3);
  stay(a, moved, "2025-03-09T10:00:00.000Z", "2025-03-09T10:30:00.000Z", 3);
  // 90 min at C, no sector.
  bill(c, "closed", "2025-03-09T12:00:00.000Z", "2025-03-09T13:30:00.000Z", 2);
  // The deleted table's stay still counts.
  bill(gone, "closed", "2025-03-09T09:00:00.000Z", "2025-03-09T09:10:00.500Z", 1);
  // Nothing from open or cancelled bills, nor from closings outside the
  // period; a transfer stay of a still open bill waits for its closing.
  const std::int64_t open = bill(b, "open", "2025-03-09T14:00:00.000Z", nullptr, 5);
  stay(a, open, "2025-03-09T13:00:00.000Z", "2025-03-09T14:00:00.000Z", 5);
  bill(a, "cancelled", "2025-03-09T10:00:00.000Z", "2025-03-09T11:00:00.000Z", 4);
  bill(a, "closed", "2025-03-08T10:00:00.000Z", "2025-03-09T08:00:00.000Z", 4);
  bill(a, "closed", "2025-03-09T20:00:00.000Z", "2025-03-10T08:00:00.000Z", 4);  // closes at `to`
  bill(scalar("SELECT id FROM tables WHERE label = 'W'"), "closed", "2025-03-09T10:00:00.000Z",
       "2025-03-09T10:05:00.000Z", 1);

  const FloorTurnover got =
      store.floor.FloorTurnover(est, parseTime("2025-03-09T08:00:00.001Z"), parseTime("2025-03-10T08:00:00.000Z"));

  std::vector<std::string> labels;
  for (const auto& r : got.Tables) labels.push_back(r.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "B", "C", "G", "Idle"}));
  EXPECT_EQ(got.Tables[0].Stays, 1);
  EXPECT_EQ(got.Tables[0].TotalSeconds, 1800);
  EXPECT_EQ(got.Tables[1].TotalSeconds, 3600);
  EXPECT_EQ(got.Tables[1].People, 3);
  EXPECT_FALSE(got.Tables[3].Active);
  EXPECT_EQ(got.Tables[3].Tables, 0);
  EXPECT_EQ(got.Tables[3].TotalSeconds, 600);  // 600.5 s truncated
  EXPECT_EQ(got.Tables[4].Stays, 0);
  EXPECT_EQ(got.Tables[4].Tables, 1);

  // Sector rows in sector order, the no-sector row last; the empty sector
  // is left out.
  ASSERT_EQ(got.Sectors.size(), 3u);
  EXPECT_EQ(got.Sectors[0].SectorID, salao);
  EXPECT_EQ(got.Sectors[0].Tables, 2);
  EXPECT_EQ(got.Sectors[0].Stays, 2);
  EXPECT_EQ(got.Sectors[1].SectorID, varanda);
  EXPECT_EQ(got.Sectors[1].Tables, 1);
  EXPECT_EQ(got.Sectors[1].Stays, 1);
  EXPECT_FALSE(got.Sectors[2].SectorID);
  EXPECT_EQ(got.Sectors[2].MaxSeconds, 5400);

  // 30 + 60 + 90 minutes and 10 minutes.
  EXPECT_TRUE(got.Total.Active);
  EXPECT_EQ(got.Total.Tables, 4);
  EXPECT_EQ(got.Total.Stays, 4);
  EXPECT_EQ(got.Total.People, 9);
  EXPECT_EQ(got.Total.TotalSeconds, 10800 + 600);
  EXPECT_EQ(got.Total.MaxSeconds, 5400);

  // An empty period lists the active tables with nothing, and no row for
  // the deleted one.
  const FloorTurnover none =
      store.floor.FloorTurnover(est, parseTime("2024-01-01T00:00:00Z"), parseTime("2024-01-02T00:00:00Z"));
  EXPECT_EQ(none.Tables.size(), 4u);
  EXPECT_EQ(none.Total.Stays, 0);
  EXPECT_EQ(none.Total.Tables, 4);
}

}  // namespace
}  // namespace corvanel::store::sqlite
