// What a guest menu request in English or Spanish pays for the content
// locale, on an establishment of 30 categories of 10 items, each item with a
// description, two option groups of three options and two tags, plus the
// four tags and four call buttons of a new establishment:
//
//   - Menu: the store's whole-menu read, which every menu request pays;
//   - Locale (all / half): loadContentLocale and the overlay of that menu,
//     its tags and its buttons, with every text translated ("en") and with
//     every second text translated ("es"); the menu is copied outside the
//     timing, as the request's own records. The store keeps the translations
//     between requests until they change, so this is what every request but
//     the first after a change pays;
//   - Translations: the store's full read of 2,500 rows (paid once after a
//     change), beside the same query on
//     a raw SQLite connection with the statement kept across iterations.
//
// After the run the ratios are printed.
//
//   locale_bench [--benchmark_filter=...]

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
#include "env/system.h"
#include "features/translations/translation_content.h"
#include "sqlitestore/store.h"

namespace {

using namespace corvanel;

// With 10 items in each, this makes 300 items. An item has 10 texts (name, description, 2 groups,
// 6 options), so the menu alone has 30 + 300 x 10 = 3030 texts, enough to cut kReadRows from.
constexpr int kCategories = 30;
constexpr int kItemsPerCategory = 10;
constexpr std::size_t kReadRows = 2500;

// COALESCE folds the four id columns into one, with 0 when none is set. BM_Translations_Raw reads
// the seven columns by position, so their order matters there.
constexpr const char* kTranslationsSQL =
    "SELECT t.kind, COALESCE(t.category_id, t.item_id, t.tag_id, t.button_id, 0), t.field, t.group_name, "
    "t.option_name, t.value, t.source FROM content_translations t "
    "WHERE t.establishment_id = ?1 AND t.lang = ?2 "
    "AND (t.category_id IS NULL OR EXISTS (SELECT 1 FROM menu_categories c "
    "WHERE c.id = t.category_id AND c.establishment_id = ?1)) "
    "AND (t.item_id IS NULL OR EXISTS (SELECT 1 FROM menu_items i WHERE i.id = t.item_id AND i.establishment_id = ?1)) "
    "AND (t.tag_id IS NULL OR EXISTS (SELECT 1 FROM menu_tags g WHERE g.id = t.tag_id AND g.establishment_id = ?1)) "
    "AND (t.button_id IS NULL OR EXISTS (SELECT 1 FROM call_buttons b "
    "WHERE b.id = t.button_id AND b.establishment_id = ?1))";

store::TranslationChange change(std::string kind, std::int64_t id, std::string field, std::string group = {},
                                std::string option = {}) {
  store::TranslationChange c;
  c.Kind = std::move(kind);
  c.ID = id;
  c.Field = std::move(field);
  c.Group = std::move(group);
  c.Option = std::move(option);
  // Set last, because the key is built from the fields above. It gives each text a value of its
  // own.
  c.Value = "Translated " + c.Key();
  return c;
}

struct World {
  // The whole data set is built here, once. The menu is created first and then read back by
  // fields, because the translations need the ids the store has given out.
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    est = store->establishments.CreateEstablishment("Bar", "bar").ID;
    fill(est);
    std::vector<store::TranslationChange> all = fields(est);
    texts = all.size();
    std::vector<store::TranslationChange> half;
    // Keeps indexes 0, 2, 4 and so on. The first category's name is 0 and its first item's name is
    // 1, so that item has no translated name in "es" although its description, at 2, has one.
    for (std::size_t i = 0; i < all.size(); i += 2) half.push_back(all[i]);
    store->translations.SaveTranslations(est, "en", all);
    store->translations.SaveTranslations(est, "es", half);

    // A second establishment for the row-reading benchmarks, so their exact row count does not
    // disturb the fully translated menu of the first.
    other = store->establishments.CreateEstablishment("Outro", "outro").ID;
    fill(other);
    std::vector<store::TranslationChange> some = fields(other);
    // Cuts the list of more than 3030 texts to exactly 2500. If the menu were made smaller than
    // that, resize would pad the list with blank changes.
    some.resize(kReadRows);
    store->translations.SaveTranslations(other, "en", some);
    // Loaded once as the originals that localeOverlay copies for each iteration.
    menu = store->menu.Menu(est);
    tags = store->menuExtras.MenuTags(est);
    buttons = store->establishments.Buttons(est);
  }

  void fill(std::int64_t establishment) {
    // The items index these tags modulo 4, so the establishment must already have at least four.
    // The pair is always two different tags: item 3 gets tags 3 and 0.
    const std::vector<store::MenuTag> t = store->menuExtras.MenuTags(establishment);
    for (int c = 0; c < kCategories; ++c) {
      const auto category = store->menu.CreateCategory(establishment, "Categoria " + std::to_string(c)).ID;
      for (int i = 0; i < kItemsPerCategory; ++i) {
        store::MenuItem item{
            .CategoryID = category,
            .Name = "Prato " + std::to_string(i),
            .Description = "Descrição do prato com alguns ingredientes",
            .PriceCents = 1500 + i * 100,
            .Tags = {{.ID = t[static_cast<std::size_t>(i) % 4].ID}, {.ID = t[static_cast<std::size_t>(i + 1) % 4].ID}},
            .Options = {{.GroupName = "Tamanho", .Name = "Pequeno", .Kind = "variation"},
                        {.GroupName = "Tamanho", .Name = "Médio", .Kind = "variation", .PriceDeltaCents = 300},
                        {.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
                        {.GroupName = "Extras", .Name = "Queijo", .Kind = "addon", .PriceDeltaCents = 300},
                        {.GroupName = "Extras", .Name = "Bacon", .Kind = "addon", .PriceDeltaCents = 400},
                        {.GroupName = "Extras", .Name = "Ovo", .Kind = "addon", .PriceDeltaCents = 200}}};
        store->menu.CreateItem(establishment, item);
      }
    }
  }

  // Every translatable text of the establishment's menu, tags and buttons.
  std::vector<store::TranslationChange> fields(std::int64_t establishment) {
    std::vector<store::TranslationChange> out;
    for (const store::MenuSection& s : store->menu.Menu(establishment)) {
      out.push_back(change("category", s.Category.ID, "name"));
      for (const store::MenuItem& item : s.Items) {
        out.push_back(change("item", item.ID, "name"));
        out.push_back(change("item", item.ID, "description"));
        // Starts empty for each item, so a group is listed when its first option appears. This
        // counts on the options of a group being adjacent; a group that came back later would be
        // listed twice.
        std::string group;
        for (const store::MenuOption& o : item.Options) {
          if (o.GroupName != group) out.push_back(change("option", item.ID, "group", o.GroupName));
          group = o.GroupName;
          // The option's key includes its group, so the same option name in two groups stays two
          // texts.
          out.push_back(change("option", item.ID, "option", o.GroupName, o.Name));
        }
      }
    }
    for (const store::MenuTag& t : store->menuExtras.MenuTags(establishment))
      out.push_back(change("tag", t.ID, "name"));
    for (const store::CallButton& b : store->establishments.Buttons(establishment)) {
      out.push_back(change("button", b.ID, "label"));
      if (!b.Subtitle.empty()) out.push_back(change("button", b.ID, "subtitle"));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // database opens in it, and the store must go before the database it uses.
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> store;
  std::int64_t est = 0, other = 0;
  std::size_t texts = 0;
  std::vector<store::MenuSection> menu;
  std::vector<store::MenuTag> tags;
  std::vector<store::CallButton> buttons;
};

World& world() {
  // Built on the first call and shared by all benchmarks. main makes that call while printing the
  // text count, so no benchmark's time includes the seeding.
  static World w;
  return w;
}

void BM_Menu(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto sections = w.store->menu.Menu(w.est);
    benchmark::DoNotOptimize(sections);
  }
}

void localeOverlay(benchmark::State& state, const std::string& lang) {
  auto& w = world();
  std::size_t marked = 0;
  for (auto _ : state) {
    // The overlay writes into the menu and tags it is given, so each iteration needs untranslated
    // copies. They are made with the clock stopped.
    state.PauseTiming();
    std::vector<store::MenuSection> menu = w.menu;
    std::vector<store::MenuTag> tags = w.tags;
    state.ResumeTiming();
    auto locale = web::translations::loadContentLocale(w.store->translations, w.est, lang);
    web::translations::overlayMenu(locale.get(), menu);
    web::translations::overlayTags(locale.get(), tags);
    // Buttons need no copy: localizeButton gets a const reference and its result is used instead.
    for (const store::CallButton& b : w.buttons) benchmark::DoNotOptimize(web::translations::localizeButton(locale.get(), b));
    marked = web::translations::itemNameLang(locale.get(), menu.front().Items.front().ID).size();
    benchmark::DoNotOptimize(menu);
  }
  // The length of the language mark returned for the first item's name, reported so that a run
  // shows whether that name was marked.
  state.counters["first_item_marked"] = static_cast<double>(marked);
}

void BM_LocaleAll(benchmark::State& state) { localeOverlay(state, "en"); }
void BM_LocaleHalf(benchmark::State& state) { localeOverlay(state, "es"); }

void BM_Translations_Store(benchmark::State& state) {
  auto& w = world();
  std::size_t rows = 0;
  for (auto _ : state) {
    store::Translations t = w.store->translations.Translations(w.other, "en");
    rows = t.ByKey.size();
    benchmark::DoNotOptimize(t);
  }
  // Turns a wrong data set into a reported error, where it would otherwise look like a fast or
  // slow read.
  if (rows != kReadRows) state.SkipWithError("wrong row count");
}

void BM_Translations_Raw(benchmark::State& state) {
  auto& w = world();
  sqlite3* db = nullptr;
  // NOMUTEX drops the connection's own locking, which is fine here because only this function's
  // thread uses it.
  if (sqlite3_open_v2(w.database->Path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("open");
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA query_only=1;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kTranslationsSQL, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error("prepare");
  // The text is fetched before its length, so the byte count belongs to the converted text. NULL
  // becomes an empty string. The copy is needed because the pointer ends with the next step.
  const auto text = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  };
  std::size_t rows = 0;
  for (auto _ : state) {
    // Created inside the loop, so every iteration pays for allocating and copying the values, as a
    // reader that returns them would.
    std::vector<std::string> texts;
    std::vector<std::int64_t> ids;
    sqlite3_bind_int64(st, 1, w.other);
    // The literal lives as long as the program, so SQLite may use it without a copy.
    sqlite3_bind_text(st, 2, "en", 2, SQLITE_STATIC);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      ids.push_back(sqlite3_column_int64(st, 1));
      for (int c : {0, 2, 3, 4, 5, 6}) texts.push_back(text(c));
    }
    // Makes the prepared statement ready to run again, which leaves the cost of preparing it
    // outside the loop.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(texts);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (rows != kReadRows) state.SkipWithError("wrong row count");
}

// All five use microseconds. The summary prints its values as "us" and divides them directly, so
// the units have to stay the same.
BENCHMARK(BM_Menu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocaleAll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocaleHalf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translations_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translations_Raw)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Keeps the time per iteration, in the benchmark's unit, under the name it was run with. The
    // normal console table is still printed first.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Comes after the flag check, so an unknown flag ends the program before the data is built.
  std::printf("translatable texts: %zu (all in \"en\", every second one in \"es\")\n", world().texts);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    auto x = reporter.times.find(a);
    auto y = reporter.times.find(b);
    // A filter can leave out either benchmark; its line is then skipped. The test above zero
    // protects the division. For example, 120 us against 480 us prints 0.25.
    if (x != reporter.times.end() && y != reporter.times.end() && y->second > 0) {
      std::printf("%s: %.1f us / %.1f us = %.2f\n", what, x->second, y->second, x->second / y->second);
    }
  };
  // The names must match the registered functions exactly, since a name that is not found simply
  // prints nothing.
  ratio("Locale all translated / Menu", "BM_LocaleAll", "BM_Menu");
  ratio("Locale half translated / Menu", "BM_LocaleHalf", "BM_Menu");
  ratio("Translations store/raw", "BM_Translations_Store", "BM_Translations_Raw");
  benchmark::Shutdown();
  return 0;
}
