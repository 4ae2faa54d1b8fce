#include "store/floor.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::store {
namespace {

using std::nullopt;

FloorTableInput Placed(std::int64_t id, std::int64_t x, std::int64_t y, std::int64_t w = 2, std::int64_t h = 2) {
  return {id, x, y, w, h, "rect", 0};
}

FloorTableInput Unplaced(std::int64_t id) { return {id, nullopt, nullopt, 2, 2, "round", 4}; }

FloorPlanInput Plan(std::int64_t cols, std::int64_t rows, std::vector<FloorTableInput> tables = {}) {
  return {nullopt, cols, rows, std::move(tables)};
}

TEST(FloorPlanRules, Validate) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  auto with = [](FloorTableInput t, auto edit) {
    edit(t);
    return t;
  };
  std::vector<FloorTableInput> many(2001);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = Unplaced(static_cast<std::int64_t>(i) + 1);
  std::vector<FloorTableInput> tooManyBroken(2001, Placed(0, -1, -1, 0, 0));  // counted before looked at

  struct Case {
    const char* name;
    FloorPlanInput plan;
    std::string field;  // '' when the plan is valid
  };
  const std::vector<Case> cases = {
      {"smallest grid, empty", Plan(4, 4), ""},
      {"largest grid, empty", Plan(40, 40), ""},
      {"3 columns", Plan(3, 8), "cols"},
      {"41 columns before bad rows", Plan(41, 0), "cols"},
      {"3 rows", Plan(12, 3), "rows"},
      {"41 rows", Plan(12, 41), "rows"},
      {"2000 tables", Plan(12, 8, std::vector<FloorTableInput>(many.begin(), many.end() - 1)), ""},
      {"2001 tables", Plan(12, 8, many), "tables"},
      {"2001 tables before their own faults", Plan(12, 8, tooManyBroken), "tables"},
      {"id 0", Plan(12, 8, {Unplaced(0)}), "tables"},
      {"negative id", Plan(12, 8, {Unplaced(-3)}), "tables"},
      {"id twice", Plan(12, 8, {Unplaced(1), Unplaced(2), Unplaced(1)}), "tables"},
      {"id before size", Plan(12, 8, {with(Unplaced(0), [](auto& t) { t.Width = 0; })}), "tables"},
      {"width 0", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Width = 0; })}), "size"},
      {"width 7", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Width = 7; })}), "size"},
      {"height 7", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Height = 7; })}), "size"},
      {"size 1 and 6", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Width = 1, t.Height = 6; })}), ""},
      {"size before shape", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Width = 7, t.Shape = "x"; })}), "size"},
      {"shape Rect", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Shape = "Rect"; })}), "shape"},
      {"shape empty", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Shape = ""; })}), "shape"},
      {"seats -1", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Seats = -1; })}), "seats"},
      {"seats 100", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Seats = 100; })}), "seats"},
      {"seats 0 and 99", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Seats = 0; }),
                                       with(Unplaced(2), [](auto& t) { t.Seats = 99; })}), ""},
      {"seats before position", Plan(12, 8, {with(Placed(1, -1, 0), [](auto& t) { t.Seats = 100; })}), "seats"},
      {"x without y", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.X = 0; })}), "position"},
      {"y without x", Plan(12, 8, {with(Unplaced(1), [](auto& t) { t.Y = 0; })}), "position"},
      {"negative x", Plan(12, 8, {Placed(1, -1, 0)}), "position"},
      {"negative y", Plan(12, 8, {Placed(1, 0, -1)}), "position"},
      {"3 wide at x 10 of 12", Plan(12, 8, {Placed(1, 10, 0, 3, 1)}), "position"},
      {"3 wide at x 9 of 12", Plan(12, 8, {Placed(1, 9, 0, 3, 1)}), ""},
      {"2 high at y 6 of 8", Plan(12, 8, {Placed(1, 0, 6, 1, 2)}), ""},
      {"2 high at y 7 of 8", Plan(12, 8, {Placed(1, 0, 7, 1, 2)}), "position"},
      {"corner of the largest grid", Plan(40, 40, {Placed(1, 39, 39, 1, 1)}), ""},
      {"huge x does not wrap", Plan(12, 8, {Placed(1, big, 0)}), "position"},
      {"huge y does not wrap", Plan(12, 8, {Placed(1, 0, big)}), "position"},
      {"touching along an edge", Plan(12, 8, {Placed(1, 0, 0), Placed(2, 2, 0)}), ""},
      {"touching at a corner", Plan(12, 8, {Placed(1, 0, 0), Placed(2, 2, 2)}), ""},
      {"overlap by one cell", Plan(12, 8, {Placed(1, 0, 0), Placed(2, 1, 1)}), "overlap"},
      {"overlap inside", Plan(12, 8, {Placed(1, 0, 0, 6, 6), Placed(2, 2, 2, 1, 1)}), "overlap"},
      {"unplaced never overlap", Plan(12, 8, {Placed(1, 0, 0), Unplaced(2), Unplaced(3)}), ""},
      {"own faults before overlap", Plan(12, 8, {Placed(1, 0, 0), with(Placed(2, 0, 0), [](auto& t) {
                                                   t.Shape = "oval";
                                                 })}),
       "shape"},
  };
  for (const auto& c : cases) {
    auto err = ValidateFloorPlan(c.plan);
    if (c.field.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->what();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Code, "invalid") << c.name;
    EXPECT_EQ(err->Field, c.field) << c.name;
    EXPECT_EQ(std::string(err->what()), "Salão: invalid (" + c.field + ")") << c.name;
  }
}

FloorTable Stored(std::int64_t id, std::string label, std::optional<std::int64_t> sector,
                  std::optional<std::int64_t> x, std::optional<std::int64_t> y, std::int64_t w = 2,
                  std::int64_t h = 2) {
  FloorTable t;
  t.ID = id;
  t.Label = std::move(label);
  t.SectorID = sector;
  t.X = x;
  t.Y = y;
  t.Width = w;
  t.Height = h;
  t.Shape = "round";
  t.Seats = 6;
  return t;
}

// Positions after Arrange, as "x,y" or "-" for unplaced, in table order.
std::vector<std::string> Positions(const FloorLayout& layout) {
  std::vector<std::string> out;
  for (const auto& t : layout.Tables)
    out.push_back(t.X && t.Y ? std::to_string(*t.X) + "," + std::to_string(*t.Y) : "-");
  return out;
}

TEST(FloorLayoutArrange, ClearsWhatCannotBeDrawn) {
  FloorLayout layout;
  layout.Plans = {{7, "Varanda", 6, 4}, {nullopt, "", 12, 8}};
  layout.Tables = {
      Stored(10, "2", 7, 0, 0),                 // kept
      Stored(11, "10", 7, 1, 1),                // overlaps "2", which comes first: cleared
      Stored(12, "A1", 7, 2, 0),                // touches "2" along an edge: kept
      Stored(13, "B1", 7, 5, 0),                // beyond the 6 columns of the sector: cleared
      Stored(14, "C1", 7, 0, 2, 6, 2),          // fills the lower half exactly: kept
      Stored(15, "D1", nullopt, 0, 0),          // no-sector grid: not in conflict with sector 7
      Stored(16, "E1", 99, 10, 6),              // sector without plan: 12 × 8, fits
      Stored(17, "F1", 98, 11, 0),              // sector without plan: 12 columns, too wide
      Stored(18, "G1", nullopt, 3, nullopt),    // one coordinate only
      Stored(19, "H1", nullopt, -1, 0),         // negative
      Stored(20, "I1", nullopt, 4, 4, 0, 2),    // no width
      Stored(21, "J1", nullopt, nullopt, nullopt),
      Stored(22, "K1", nullopt, 1, 1),          // overlaps D1 on the no-sector grid
  };
  const auto plans = layout.Plans;
  layout.Arrange();

  EXPECT_EQ(Positions(layout), (std::vector<std::string>{"0,0", "-", "2,0", "-", "0,2", "0,0", "10,6", "-", "-", "-",
                                                          "-", "-", "-"}));
  EXPECT_EQ(layout.Plans, plans);
  // Clearing keeps size, shape and seats.
  const auto& cleared = layout.Tables[1];
  EXPECT_EQ(cleared.Width, 2);
  EXPECT_EQ(cleared.Height, 2);
  EXPECT_EQ(cleared.Shape, "round");
  EXPECT_EQ(cleared.Seats, 6);
}

TEST(FloorLayoutArrange, ClearedTableDoesNotBlockLaterOnes) {
  // The second table is cleared for overlapping the first; the third only
  // overlaps the second, so it stays.
  FloorLayout layout;
  layout.Plans = {{1, "S", 12, 8}};
  layout.Tables = {Stored(1, "1", 1, 0, 0), Stored(2, "2", 1, 1, 0), Stored(3, "3", 1, 2, 0)};
  layout.Arrange();
  EXPECT_EQ(Positions(layout), (std::vector<std::string>{"0,0", "-", "2,0"}));
}

TEST(FloorTurnoverRowFigures, AverageAndTurnover) {
  FloorTurnoverRow none;
  EXPECT_EQ(none.AvgSeconds(), nullopt);
  EXPECT_EQ(none.Turnover(), 0);

  FloorTurnoverRow row;
  row.Tables = 2;
  row.Stays = 3;
  row.TotalSeconds = 10800;
  EXPECT_DOUBLE_EQ(row.Turnover(), 1.5);
  ASSERT_TRUE(row.AvgSeconds());
  EXPECT_DOUBLE_EQ(*row.AvgSeconds(), 3600);

  row.Tables = 0;  // a deleted table with stays
  EXPECT_EQ(row.Turnover(), 0);
}

}  // namespace
}  // namespace corvanel::store
