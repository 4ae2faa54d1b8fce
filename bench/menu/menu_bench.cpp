// The menu readers on an establishment of 30 categories of 10 items, each
// item with 3 options, 2 tags and 2 allergens: the whole menu (Menu) and one
// item (Item), each beside the same rows read on a raw SQLite connection with
// prepared statements kept across iterations, one query per table in one read
// transaction. For contrast, the whole menu with each item's extras loaded on
// its own (three queries per item) is measured too, and the cut menu that
// taking an order reads (OrderingMenu). After the run the ratios store/raw
// and whole/cut are printed.
//
//   menu_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/menu_extras.h"
#include "sqlitestore/store.h"
#include "env/system.h"

namespace {

using namespace corvanel;

// Only the large establishment takes this many categories: 30 x 10 gives the 300 items that
// BM_Menu_Store checks for.
constexpr int kCategories = 30;
constexpr int kItemsPerCategory = 10;

// This and the next whole-menu queries, except kItemSQL, take the establishment id as their only
// parameter, so BM_Menu_Raw can bind them all in one loop.
constexpr const char* kCategoriesSQL =
    "SELECT id, establishment_id, name, sort_order, created_at, updated_at, station_id, available_days, "
    "available_from, available_until FROM menu_categories WHERE establishment_id = ? "
    "ORDER BY sort_order, name, id";
constexpr const char* kItemsSQL =
    "SELECT id, establishment_id, category_id, name, description, price_cents, image_path, available, "
    "sort_order, created_at, updated_at, video_path, featured, promo_price_cents, promo_from, promo_until, "
    "kcal, serving, prep_minutes, stock_qty, image_alt FROM menu_items WHERE establishment_id = ? "
    "ORDER BY category_id, sort_order, name, id";
// Selects the same 21 columns as kItemsSQL, for one item. The establishment is bound first and the
// item second.
constexpr const char* kItemSQL =
    "SELECT id, establishment_id, category_id, name, description, price_cents, image_path, available, "
    "sort_order, created_at, updated_at, video_path, featured, promo_price_cents, promo_from, promo_until, "
    "kcal, serving, prep_minutes, stock_qty, image_alt FROM menu_items WHERE establishment_id = ? AND id = ?";
// Numbering the parameter ?1 in both places lets a single bind fill the two establishment filters.
constexpr const char* kTagsSQL =
    "SELECT it.item_id, t.id, t.establishment_id, t.name, t.color, t.position FROM menu_item_tags it "
    "JOIN menu_items i ON i.id = it.item_id JOIN menu_tags t ON t.id = it.tag_id "
    "WHERE i.establishment_id = ?1 AND t.establishment_id = ?1 ORDER BY it.item_id, t.position, t.id";
constexpr const char* kOptionsSQL =
    "SELECT o.id, o.item_id, o.group_name, o.name, o.price_delta_cents, o.kind, o.position "
    "FROM menu_item_options o JOIN menu_items i ON i.id = o.item_id WHERE i.establishment_id = ? "
    "ORDER BY o.item_id, o.position, o.id";
// The allergens table is joined for its position, which sets the order. As an inner join it also
// leaves out codes that the table does not list.
constexpr const char* kAllergensSQL =
    "SELECT a.item_id, a.allergen, a.level FROM menu_item_allergens a "
    "JOIN allergens c ON c.code = a.allergen JOIN menu_items i ON i.id = a.item_id "
    "WHERE i.establishment_id = ? ORDER BY a.item_id, c.position";
// Here the item id is parameter 1 and the establishment parameter 2, the reverse of kItemSQL.
constexpr const char* kItemTagsSQL =
    "SELECT t.id, t.establishment_id, t.name, t.color, t.position FROM menu_item_tags it "
    "JOIN menu_tags t ON t.id = it.tag_id WHERE it.item_id = ? AND t.establishment_id = ? "
    "ORDER BY t.position, t.id";
constexpr const char* kItemOptionsSQL =
    "SELECT id, item_id, group_name, name, price_delta_cents, kind, position FROM menu_item_options "
    "WHERE item_id = ? ORDER BY position, id";
constexpr const char* kItemAllergensSQL =
    "SELECT a.allergen, a.level FROM menu_item_allergens a JOIN allergens c ON c.code = a.allergen "
    "WHERE a.item_id = ? ORDER BY c.position";

// One migrated database with the establishment's menu (and a second,
// smaller establishment beside it), shared by every benchmark.
struct World {
  // The tables must exist before the store is used to seed them, so the migration runs first and
  // the store is built in the body, not in the initializer list.
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    est = store->establishments.CreateEstablishment("Bar", "bar").ID;
    lastItem = fill(est, kCategories);
    // Adds 30 items that do not belong to est. With 330 items in the tables, a reader that ignored
    // the establishment would return too many.
    fill(store->establishments.CreateEstablishment("Outro", "outro").ID, 3);
  }

  // Creates the categories with their items; returns the last item's id.
  std::int64_t fill(std::int64_t establishment, int categories) {
    std::int64_t last = 0;
    // The code below indexes tags 0 to 3 without a bounds check, so a newly created establishment
    // must already have at least four.
    const std::vector<store::MenuTag> tags = store->menuExtras.MenuTags(establishment);
    for (int c = 0; c < categories; ++c) {
      const auto category = store->menu.CreateCategory(establishment, "Categoria " + std::to_string(c)).ID;
      for (int i = 0; i < kItemsPerCategory; ++i) {
        // The values follow from i. For i = 9 the price is 1500 + 900 = 2400 cents and the tags
        // are 9 % 4 = 1 and 10 % 4 = 2. Neighbouring indexes modulo 4 always differ, so an item
        // never gets the same tag twice.
        store::MenuItem item{
            .CategoryID = category,
            .Name = "Item " + std::to_string(i),
            .Description = "Descrição do item com alguns ingredientes",
            .PriceCents = 1500 + i * 100,
            .ImagePath = std::to_string(establishment) + "/foto.jpg",
            .Tags = {{.ID = tags[static_cast<std::size_t>(i) % 4].ID},
                     {.ID = tags[static_cast<std::size_t>(i + 1) % 4].ID}},
            .Options = {{.GroupName = "Tamanho", .Name = "Pequeno", .Kind = "variation", .PriceDeltaCents = 0},
                        {.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
                        {.GroupName = "Extras", .Name = "Queijo", .Kind = "addon", .PriceDeltaCents = 300}},
            .Allergens = {{"milk", "contains"}, {"wheat", "may_contain"}},
            .Kcal = 450,
            .Serving = "300 g",
            .PrepMinutes = 20};
        // CreateItem writes the new id into the item it is given, and the next line reads it from
        // there.
        store->menu.CreateItem(establishment, item);
        last = item.ID;
      }
    }
    return last;
  }

  // The order of these members matters. The database opens a file inside dir and the store works
  // on the database's writer and reader, so destruction in reverse order takes down the store,
  // then the database, then the folder.
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> store;
  std::int64_t est = 0;
  std::int64_t lastItem = 0;  // an item of the large establishment
};

World& world() {
  // Built on the first call and then shared. Each benchmark calls world() before its timed loop,
  // so the seeding is not part of any measurement.
  static World w;
  return w;
}

// A raw read-only connection with the same settings as the store's readers.
struct Raw {
  Raw() {
    // Without SQLITE_OPEN_CREATE a missing file is an error and not a new empty database.
    // SQLITE_OPEN_NOMUTEX drops the connection's own lock, so one Raw must not be used by two
    // threads at once.
    if (sqlite3_open_v2(world().database->Path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    // The connection is opened read-write; query_only is what makes it refuse changes to the data.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA query_only=1;");
  }
  ~Raw() {
    // Statements are finalized before the connection is closed, because sqlite3_close_v2 keeps a
    // connection alive while it still has open statements.
    for (auto* st : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // The returned statement belongs to this Raw, which finalizes it in its destructor; callers only
  // bind, step and reset it.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    stmts.push_back(st);
    return st;
  }
  static std::string text(sqlite3_stmt* st, int col) {
    // The text is fetched before its length, since sqlite3_column_bytes then gives the size of the
    // converted UTF-8 value. A NULL column gives a null pointer and becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
  }
  // Steps `st` to its end, copying every column of each row (integers as
  // integers, everything else as text) into the flat `texts` and `ints`,
  // then resets it.
  static void readAll(sqlite3_stmt* st, std::vector<std::string>& texts, std::vector<std::int64_t>& ints) {
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) {
        // The type is asked for before the value is read, as a text conversion can change what
        // SQLite reports. A NULL goes to texts as an empty string.
        if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
          ints.push_back(sqlite3_column_int64(st, c));
        } else {
          texts.push_back(text(st, c));
        }
      }
    }
    sqlite3_reset(st);
  }

  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

void BM_Menu_Store(benchmark::State& state) {
  auto& w = world();
  std::size_t items = 0;
  for (auto _ : state) {
    auto sections = w.store->menu.Menu(w.est);
    items = 0;
    for (const auto& s : sections) items += s.Items.size();
    benchmark::DoNotOptimize(sections);
  }
  // Checks the count from the last iteration, outside the timed loop.
  if (items != kCategories * kItemsPerCategory) state.SkipWithError("wrong item count");
}

// The cut menu of the staff catalogue: no tags, photos or times.
void BM_OrderingMenu_Store(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto sections = w.store->menu.OrderingMenu(w.est);
    benchmark::DoNotOptimize(sections);
  }
}

void BM_Menu_Raw(benchmark::State& state) {
  auto& w = world();
  Raw raw;
  // All statements are prepared once, before the loop, so the timing covers binding, stepping and
  // copying but not SQL compilation.
  sqlite3_stmt* begin = raw.prepare("BEGIN");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  std::vector<sqlite3_stmt*> queries;
  for (const char* sql : {kCategoriesSQL, kItemsSQL, kTagsSQL, kOptionsSQL, kAllergensSQL}) {
    queries.push_back(raw.prepare(sql));
  }
  for (auto _ : state) {
    // One transaction around the five queries gives them the same snapshot of the database. A
    // statement has to be reset before it can be stepped again in the next iteration.
    sqlite3_step(begin);
    sqlite3_reset(begin);
    // Created anew in each iteration, so that allocating and growing the result is timed, as it is
    // for the store's reader.
    std::vector<std::string> texts;
    std::vector<std::int64_t> ints;
    for (sqlite3_stmt* st : queries) {
      sqlite3_bind_int64(st, 1, w.est);
      Raw::readAll(st, texts, ints);
    }
    // readAll has reset each query by now, so no open cursor keeps the read transaction going past
    // the commit.
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(commit);
    benchmark::DoNotOptimize(texts);
    benchmark::DoNotOptimize(ints);
  }
}

// The menu with each item's extras loaded on its own, three queries per
// item: what the whole-menu reader avoids.
void BM_Menu_PerItemExtras(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // The full Menu read is timed as well. With 300 items, the loop below adds 900 queries to it,
    // so the printed ratio compares Menu plus those queries with Menu alone.
    auto sections = w.store->menu.Menu(w.est);
    store::sqlite::StoreConn conn = w.store->SharedContext().Read();
    conn.Exec("BEGIN");
    for (auto& s : sections) {
      for (auto& item : s.Items) {
        // The extras that Menu already loaded are dropped, so what the item ends up with comes
        // from loadMenuExtras.
        item.Tags.clear();
        item.Options.clear();
        item.Allergens.clear();
        store::sqlite::loadMenuExtras(conn, item);
      }
    }
    conn.Exec("COMMIT");
    benchmark::DoNotOptimize(sections);
  }
}

void BM_Item_Store(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // lastItem is the tenth item of the thirtieth category.
    auto item = w.store->menu.Item(w.est, w.lastItem);
    benchmark::DoNotOptimize(item);
  }
}

void BM_Item_Raw(benchmark::State& state) {
  auto& w = world();
  Raw raw;
  sqlite3_stmt* begin = raw.prepare("BEGIN");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  // One iteration reads eight rows through these four statements: the item, 2 tags, 3 options and
  // 2 allergens.
  sqlite3_stmt* row = raw.prepare(kItemSQL);
  sqlite3_stmt* tags = raw.prepare(kItemTagsSQL);
  sqlite3_stmt* options = raw.prepare(kItemOptionsSQL);
  sqlite3_stmt* allergens = raw.prepare(kItemAllergensSQL);
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    std::vector<std::string> texts;
    std::vector<std::int64_t> ints;
    sqlite3_bind_int64(row, 1, w.est);
    sqlite3_bind_int64(row, 2, w.lastItem);
    Raw::readAll(row, texts, ints);
    sqlite3_bind_int64(tags, 1, w.lastItem);
    sqlite3_bind_int64(tags, 2, w.est);
    Raw::readAll(tags, texts, ints);
    // These two queries filter by item id alone, so they share one bind.
    for (sqlite3_stmt* st : {options, allergens}) {
      sqlite3_bind_int64(st, 1, w.lastItem);
      Raw::readAll(st, texts, ints);
    }
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(commit);
    benchmark::DoNotOptimize(texts);
    benchmark::DoNotOptimize(ints);
  }
}

// main looks the results up by these function names, so renaming a benchmark means changing its
// ratio line too. The unit matters as well: the recorded times come in it, and main prints them as
// "us".
BENCHMARK(BM_Menu_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Menu_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderingMenu_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Menu_PerItemExtras)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Item_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Item_Raw)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A later run with the same name replaces the earlier one, so with repetitions the plain name
    // holds the last of them.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv; anything left over is reported and ends
  // the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    auto x = reporter.times.find(a);
    auto y = reporter.times.find(b);
    // A benchmark left out by --benchmark_filter has no entry, and its ratio is then skipped
    // without a message. The last test avoids dividing by zero.
    if (x != reporter.times.end() && y != reporter.times.end() && y->second > 0) {
      std::printf("%s: %.1f us / %.1f us = %.2f\n", what, x->second, y->second, x->second / y->second);
    }
  };
  // The first time is divided by the second: 300 us against 150 us prints 2.00, meaning the first
  // took twice as long.
  ratio("Menu store/raw", "BM_Menu_Store", "BM_Menu_Raw");
  ratio("Menu per-item extras/store", "BM_Menu_PerItemExtras", "BM_Menu_Store");
  ratio("Menu whole/cut for orders", "BM_Menu_Store", "BM_OrderingMenu_Store");
  ratio("Item store/raw", "BM_Item_Store", "BM_Item_Raw");
  benchmark::Shutdown();
  return 0;
}
