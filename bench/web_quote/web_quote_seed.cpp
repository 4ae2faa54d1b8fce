// The web-order quote benchmarks' database and bag (web_quote_seed.h).

#include "web_quote_seed.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sqlitestore/store.h"
#include "store/menu_store.h"
#include "store/settings.h"

namespace corvanel::bench {
namespace {

using namespace std::chrono;
using store::Time;

// The bag reaches category 13 and position 8, so this count must stay above 13 and the next above
// 8; with less, itemAt.at throws while the bag is built.
constexpr int kCategories = 30;
constexpr int kItemsPerCategory = 10;

// "HH:MM" of an instant on the São Paulo wall clock (UTC-3 all year).
std::string localClock(Time t) {
  // The three hours come off before the split into days, so the day boundary is the local one:
  // 01:30 UTC becomes 22:30 of the day before, not a negative time.
  const auto local = floor<minutes>(t - hours(3));
  const hh_mm_ss<minutes> hms{local - floor<days>(local)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()));
  return buf;
}

// RFC 3339 in UTC, to the second.
std::string rfc3339(Time t) {
  // The date comes from the whole day and the clock from what is left of it, with fractions
  // dropped: 23:00:05.7 is written as 23:00:05Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// The choice depends on the position alone, so every category repeats the same pattern: position 8
// gets the five options of position 0, position 6 the three of position 2. No ids are set here;
// they are read back after the items are created.
std::vector<store::MenuOption> optionsAt(int position) {
  const std::vector<store::MenuOption> extras{
      {.GroupName = "Extras", .Name = "Queijo", .Kind = "addon", .PriceDeltaCents = 300},
      {.GroupName = "Extras", .Name = "Bacon", .Kind = "addon", .PriceDeltaCents = 400}};
  switch (position % 4) {
    case 0: {
      std::vector<store::MenuOption> o{
          {.GroupName = "Tamanho", .Name = "Pequeno", .Kind = "variation", .PriceDeltaCents = 0},
          {.GroupName = "Tamanho", .Name = "Médio", .Kind = "variation", .PriceDeltaCents = 300},
          {.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 600}};
      o.insert(o.end(), extras.begin(), extras.end());
      return o;
    }
    case 1:
      return extras;
    case 2:
      return {{.GroupName = "Ponto", .Name = "Mal passado", .Kind = "variation", .PriceDeltaCents = 0},
              {.GroupName = "Ponto", .Name = "Ao ponto", .Kind = "variation", .PriceDeltaCents = 0},
              {.GroupName = "Ponto", .Name = "Bem passado", .Kind = "variation", .PriceDeltaCents = 0}};
    default:
      return {};
  }
}

// One line of the bag: the item at (category, position) with the options
// named "group/name".
struct BagPick {
  int category;
  int position;
  int quantity;
  std::vector<std::string> options;
  std::string note;
};

// A pick must name options that optionsAt gives its position, spelled exactly alike, accents
// included. The categories leave remainder 0 or 1 when divided by 3, which avoids the window that
// opens later, and the positions stop at 8, which avoids the items switched off at 9.
const std::vector<BagPick>& bagPicks() {
  static const std::vector<BagPick> picks{
      {0, 0, 1, {"Tamanho/Grande", "Extras/Queijo"}, ""},
      {1, 1, 2, {"Extras/Queijo", "Extras/Bacon"}, ""},
      {3, 2, 1, {"Ponto/Ao ponto"}, ""},
      {4, 3, 3, {}, "sem cebola"},
      {6, 4, 2, {"Tamanho/Médio", "Extras/Bacon"}, ""},
      {7, 5, 1, {"Extras/Queijo", "Extras/Bacon"}, ""},
      {9, 6, 2, {"Ponto/Bem passado"}, ""},
      {10, 7, 1, {}, ""},
      {12, 8, 2, {"Tamanho/Pequeno", "Extras/Queijo"}, ""},
      {13, 1, 1, {"Extras/Queijo", "Extras/Bacon"}, "bem quente, por favor"},
  };
  return picks;
}

}  // namespace

// Each step needs ids made by the one before: the establishment, then its districts and
// categories, the items, their options and last the bag.
WebQuoteSeed SeedWebQuote(store::sqlite::Store& st, Time now) {
  WebQuoteSeed seed;
  seed.establishment = st.establishments.CreateEstablishment("Cantina", kWebQuoteSlug).ID;
  const std::int64_t est = seed.establishment;
  st.establishments.UpdateSettings(est, [](store::Settings& s) {
    s.Timezone = "America/Sao_Paulo";
    s.WebOrdersEnabled = true;
    s.WebOrdersPickup = true;
    s.WebOrdersDelivery = true;
    s.WebOrdersMinimumCents = 2500;
    s.WebOrdersDeliveryMinutes = 40;
    const std::vector<std::pair<const char*, std::int64_t>> districts{
        {"Bela Vista", 600}, {"Centro", 750},     {"Consolação", 800},    {"Liberdade", 700},
        {"Moema", 1200},     {"Pinheiros", 1000}, {"Santa Cecília", 650}, {"Vila Mariana", 900}};
    for (const auto& [name, fee] : districts) {
      s.WebOrdersDistricts.push_back(store::WebOrderDistrict{.Name = name, .FeeCents = fee, .Minutes = 35});
    }
  });
  // The districts were added without ids, so the settings are read again to find the one stored
  // for the bag's district.
  for (const store::WebOrderDistrict& d : st.establishments.Settings(est).WebOrdersDistricts) {
    if (d.Name == "Centro") seed.district = d.ID;
  }
  // Zero is the field's initial value, so it still means that no name matched.
  if (seed.district == 0) throw std::runtime_error("web quote seed: the district was not stored");

  const store::MenuSchedule allDay{.Days = 127, .Opens = "00:00", .Closes = "23:59"};
  // Computed once, so all the categories that use it share one window: a seed at 15:20 local time
  // gives 17:20 to 19:20.
  const store::MenuSchedule later{
      .Days = 127, .Opens = localClock(now + hours(2)), .Closes = localClock(now + hours(4))};
  // Picks name items by category and position, while the ids are known only once the items are
  // created.
  std::map<std::pair<int, int>, std::int64_t> itemAt;
  for (int c = 0; c < kCategories; ++c) {
    const std::int64_t category = st.menu.CreateCategory(est, "Categoria " + std::to_string(c + 1)).ID;
    if (c % 3 == 1) st.menuData.SetCategorySchedule(est, category, allDay);
    if (c % 3 == 2) st.menuData.SetCategorySchedule(est, category, later);
    for (int i = 0; i < kItemsPerCategory; ++i) {
      // The price grows with both indexes: category 7, position 5 costs 2200 + 750 + 70 = 3020
      // cents.
      store::MenuItem item{.CategoryID = category,
                           .Name = "Prato " + std::to_string(c + 1) + "." + std::to_string(i + 1),
                           .Description = "Arroz, feijão, salada da casa e o acompanhamento do dia",
                           .PriceCents = 2200 + 150 * i + 10 * c,
                           .Available = !(i == 9 && c % 5 == 0),
                           .Options = optionsAt(i),
                           .Allergens = {{"milk", "contains"}, {"wheat", "may_contain"}},
                           .PrepMinutes = 20};
      // Set after the item is built because the promotion derives from its price: 3020 becomes
      // 2820 in category 7.
      if (i == 5) {
        item.PromoPriceCents = item.PriceCents - 200;
        item.PromoFrom = rfc3339(now - hours(24));
        item.PromoUntil = rfc3339(now + hours(24 * 30));
      }
      // Even positions leave the stock unset. The largest quantity in the bag is 3, far below 500.
      if (i % 2 == 1) item.StockQty = 500;
      st.menu.CreateItem(est, item);
      // Relies on CreateItem having filled in the id of the item passed to it.
      itemAt[{c, i}] = item.ID;
      ++seed.items;
    }
    ++seed.categories;
  }

  // The option ids as stored, by item and "group/name".
  std::map<std::int64_t, std::map<std::string, std::int64_t>> optionIDs;
  // Runs after the last item is created. The outer key is the item because names such as
  // "Extras/Queijo" recur on many items, each with its own option id.
  for (const store::MenuSection& s : st.menu.OrderingMenu(est)) {
    for (const store::MenuItem& item : s.Items) {
      for (const store::MenuOption& o : item.Options) optionIDs[item.ID][o.GroupName + "/" + o.Name] = o.ID;
    }
  }
  // The at() look-ups throw on an unknown item or option, so a pick that no longer fits the menu
  // stops the seed instead of shrinking the bag. A pick without options never consults optionIDs.
  for (const BagPick& p : bagPicks()) {
    WebQuoteBagLine line{.itemID = itemAt.at({p.category, p.position}), .quantity = p.quantity, .note = p.note};
    for (const std::string& o : p.options) line.optionIDs.push_back(optionIDs.at(line.itemID).at(o));
    seed.bag.push_back(std::move(line));
  }
  return seed;
}

std::string WebQuoteBody(const WebQuoteSeed& seed) {
  // Made an array explicitly, so an empty bag gives [] rather than null. The ordered type keeps
  // the keys as written here, and a line without options still carries an empty optionIds array.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const WebQuoteBagLine& l : seed.bag) {
    items.push_back(nlohmann::ordered_json{
        {"itemId", l.itemID}, {"quantity", l.quantity}, {"optionIds", l.optionIDs}, {"note", l.note}});
  }
  return nlohmann::ordered_json{{"items", std::move(items)}, {"mode", "delivery"}, {"districtId", seed.district}}
      .dump();
}

}  // namespace corvanel::bench
