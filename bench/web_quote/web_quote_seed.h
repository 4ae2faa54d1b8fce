#pragma once
// The database of the web-order quote benchmarks (bench/web_quote/
// web_quote_bench.cpp, in process, and the server of bench/web_quote.sh,
// through HTTP), and the bag both of them price.
//
// One establishment, "Cantina" (slug "cantina", São Paulo time), with web
// orders on for pickup and delivery, a minimum order of R$ 25,00 and eight
// delivery districts (the bag goes to "Centro", R$ 7,50, 35 minutes). No
// opening hours are set, so web ordering is open at any instant.
//
// The menu: 30 categories of 10 items (300 items). Every third category has
// no schedule; every third one has a schedule of every day from 00:00 to
// 23:59, in hours at any instant but evaluated on every read; the rest have a
// two-hour window that opens two hours after the seed's instant (São Paulo
// wall clock), so their items are out of hours for the next two hours.
// Within a category, by item position i:
//   - i % 4 == 0: a variation group "Tamanho" (Pequeno, Médio +R$ 3, Grande
//     +R$ 6) and two add-ons "Extras" (Queijo +R$ 3, Bacon +R$ 4);
//   - i % 4 == 1: only the two add-ons (two options);
//   - i % 4 == 2: a variation group "Ponto" of three choices;
//   - i % 4 == 3: no options.
// Odd positions control stock (500 units); position 5 runs a promotion
// (R$ 2 off) from a day before the seed's instant to 30 days after it;
// position 9 is switched off in every fifth category.
//
// The bag: 10 lines, 16 units, all of them orderable (items of categories in
// hours, options valid, stock enough), 6 with two options, 3 with one, two
// with a note.

#include <cstdint>
#include <string>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store::sqlite {
class Store;
}

namespace corvanel::bench {

inline constexpr const char* kWebQuoteSlug = "cantina";

// One line of the benchmark's bag, as the browser sends it.
struct WebQuoteBagLine {
  std::int64_t itemID = 0;
  int quantity = 0;
  std::vector<std::int64_t> optionIDs;
  std::string note;
};

// What the seed made.
struct WebQuoteSeed {
  std::int64_t establishment = 0;
  std::int64_t district = 0;  // "Centro", the bag's district
  std::vector<WebQuoteBagLine> bag;
  std::int64_t items = 0;       // menu items seeded
  std::int64_t categories = 0;  // categories seeded
};

// Seeds the migrated, empty database of `st` around `now` (the category
// windows and the promotion are placed relative to it). Failures are thrown.
WebQuoteSeed SeedWebQuote(store::sqlite::Store& st, store::Time now);

// The quote request's body for the bag: {"items": [{itemId, quantity,
// optionIds, note}...], "mode": "delivery", "districtId": <district>}, on one
// line.
std::string WebQuoteBody(const WebQuoteSeed& seed);

}  // namespace corvanel::bench
