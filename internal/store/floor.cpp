#include "store/floor.h"

#include <map>
#include <set>

namespace corvanel::store {

namespace {

// An occupied rectangle of a grid, in cells.
struct rect {
  std::int64_t x, y, w, h;
};

// Cells are half-open: rectangles that only touch along an edge or at a
// corner do not overlap.
bool overlaps(const rect& a, const rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Whether a rectangle with a non-negative corner and a positive size lies
// inside a grid of cols × rows. Written as subtractions so that stored or
// posted values near the integer limits cannot overflow.
bool fits(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t cols, std::int64_t rows) {
  return x <= cols - w && y <= rows - h;
}

}  // namespace

void FloorLayout::Arrange() {
  // Grid per sector; the no-sector plan and tables without sector use key 0.
  std::map<std::int64_t, const FloorPlan*> plans;
  for (const auto& plan : Plans) plans.emplace(plan.SectorID.value_or(0), &plan);

  const FloorPlan fallback;  // 12 × 8
  std::map<std::int64_t, std::vector<rect>> kept;
  for (auto& table : Tables) {
    const std::int64_t key = table.SectorID.value_or(0);
    auto found = plans.find(key);
    const FloorPlan& plan = found == plans.end() ? fallback : *found->second;

    bool holds = table.X && table.Y && *table.X >= 0 && *table.Y >= 0 && table.Width > 0 && table.Height > 0 &&
                 fits(*table.X, *table.Y, table.Width, table.Height, plan.Cols, plan.Rows);
    auto& taken = kept[key];
    if (holds) {
      const rect r{*table.X, *table.Y, table.Width, table.Height};
      for (const auto& other : taken) {
        if (overlaps(r, other)) {
          holds = false;
          break;
        }
      }
      if (holds) taken.push_back(r);
    }
    if (!holds) {
      table.X.reset();
      table.Y.reset();
    }
  }
}

std::optional<FloorError> ValidateFloorPlan(const FloorPlanInput& plan) {
  auto invalid = [](const char* field) { return std::optional<FloorError>(FloorError("invalid", field)); };
  auto within = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };

  if (!within(plan.Cols, FloorMinGrid, FloorMaxGrid)) return invalid("cols");
  if (!within(plan.Rows, FloorMinGrid, FloorMaxGrid)) return invalid("rows");
  if (plan.Tables.size() > static_cast<std::size_t>(FloorMaxTables)) return invalid("tables");

  std::set<std::int64_t> seen;
  std::vector<rect> placed;
  for (const auto& table : plan.Tables) {
    if (table.ID < 1 || !seen.insert(table.ID).second) return invalid("tables");
    if (!within(table.Width, 1, FloorMaxSize) || !within(table.Height, 1, FloorMaxSize)) return invalid("size");
    if (table.Shape != FloorShapeRect && table.Shape != FloorShapeRound) return invalid("shape");
    if (!within(table.Seats, 0, FloorMaxSeats)) return invalid("seats");
    if (!table.X && !table.Y) continue;  // unplaced
    if (!table.X || !table.Y) return invalid("position");
    if (*table.X < 0 || *table.Y < 0 || !fits(*table.X, *table.Y, table.Width, table.Height, plan.Cols, plan.Rows))
      return invalid("position");
    const rect r{*table.X, *table.Y, table.Width, table.Height};
    for (const auto& other : placed) {
      if (overlaps(r, other)) return invalid("overlap");
    }
    placed.push_back(r);
  }
  return std::nullopt;
}

std::optional<double> FloorTurnoverRow::AvgSeconds() const {
  if (Stays == 0) return std::nullopt;
  return static_cast<double>(TotalSeconds) / static_cast<double>(Stays);
}

double FloorTurnoverRow::Turnover() const {
  if (Tables == 0) return 0;
  return static_cast<double>(Stays) / static_cast<double>(Tables);
}

}  // namespace corvanel::store
