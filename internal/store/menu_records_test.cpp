/*
 * Checks the promotional price window, the check on an imported base price, and the parsing of
 * instants, each from a table of cases. The window cases get their instants through ParseInstant
 * as well, so a change in the parser can also show up as a wrong price. Each case builds its own
 * MenuItem, so nothing carries over from one to the next.
 */
#include <gtest/gtest.h>

#include "store/instant.h"
#include "store/menu_store.h"

namespace corvanel::store {
namespace {

using namespace std::chrono_literals;

// Unreadable text fails the test but yields the clock's epoch, so the remaining cases still run
// instead of reading an empty optional.
Time At(std::string_view text) {
  auto t = ParseInstant(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Time{});
}

TEST(MenuItemPrice, EffectivePriceWindow) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> promo;
    std::optional<std::string> from, until;
    const char* at;
    std::int64_t want;
  };
  // In UTC this window runs from 21:00 on 10 March to 01:00 on 11 March, which is how most cases
  // state the instant they ask for.
  const std::string from = "2025-03-10T18:00:00-03:00", until = "2025-03-10T22:00:00-03:00";
  const std::vector<Case> cases = {
      {"start is inclusive", 1500, from, until, "2025-03-10T21:00:00Z", 1500},
      {"end is exclusive", 1500, from, until, "2025-03-11T01:00:00Z", 2000},
      {"just before the end", 1500, from, until, "2025-03-11T00:59:59.999Z", 1500},
      {"just before the start", 1500, from, until, "2025-03-10T20:59:59.999Z", 2000},
      {"no promotional price", std::nullopt, from, until, "2025-03-10T21:30:00Z", 2000},
      {"no start", 1500, std::nullopt, until, "2025-03-10T21:30:00Z", 2000},
      {"no end", 1500, from, std::nullopt, "2025-03-10T21:30:00Z", 2000},
      {"unreadable start", 1500, "2025-03-10 18:00:00-03:00", until, "2025-03-10T21:30:00Z", 2000},
      {"unreadable end", 1500, from, "2025-03-10T22:00:00", "2025-03-10T21:30:00Z", 2000},
      {"impossible date", 1500, from, "2025-02-30T22:00:00Z", "2025-03-10T21:30:00Z", 2000},
      {"reversed window", 1500, until, from, "2025-03-10T21:30:00Z", 2000},
      {"fraction and Z", 1500, "2025-03-10T21:00:00.5Z", "2025-03-10T21:00:01Z", "2025-03-10T21:00:00.5Z", 1500},
  };
  for (const auto& c : cases) {
    MenuItem item;
    item.PriceCents = 2000;
    item.PromoPriceCents = c.promo;
    item.PromoFrom = c.from;
    item.PromoUntil = c.until;
    EXPECT_EQ(item.EffectivePrice(At(c.at)), c.want) << c.name;
  }
}

TEST(MenuItemPrice, ValidateImportPrice) {
  auto option = [](std::string name, std::string_view kind, std::int64_t delta) {
    MenuOption o;
    o.Name = std::move(name);
    o.Kind = std::string(kind);
    o.PriceDeltaCents = delta;
    return o;
  };
  struct Case {
    std::vector<MenuOption> options;
    std::optional<std::int64_t> promo;
    std::int64_t price;
    const char* want;  // empty: accepted
  };
  // A delta of -1200 on 1000 gives -200 and is refused, while -1000 leaves exactly 0 and passes.
  // The INT64 cases overflow the sum, so there the sign of the delta decides: INT64_MAX passes and
  // INT64_MIN is refused.
  const std::vector<Case> cases = {
      {{option("Pequena", OptionVariation, -1200)}, std::nullopt, 1000, "Pizza: opção Pequena resulta em preço negativo"},
      {{option("Pequena", OptionVariation, -1000)}, std::nullopt, 1000, ""},
      {{option("Desconto", OptionAddon, -1)}, std::nullopt, 0, "Pizza: opção Desconto resulta em preço negativo"},
      {{}, 1000, 1000, "Pizza: preço promocional deve ser menor que o preço base"},
      {{}, 1200, 1000, "Pizza: preço promocional deve ser menor que o preço base"},
      {{}, 999, 1000, ""},
      // The options are checked first, in list order.
      {{option("Média", OptionVariation, -500), option("Pequena", OptionVariation, -1200),
        option("Mini", OptionVariation, -1500)},
       1000, 1000, "Pizza: opção Pequena resulta em preço negativo"},
      {{option("Grande", OptionVariation, INT64_MAX)}, std::nullopt, 1000, ""},
      {{option("Erro", OptionVariation, INT64_MIN)}, std::nullopt, -1, "Pizza: opção Erro resulta em preço negativo"},
  };
  for (const auto& c : cases) {
    MenuItem item;
    item.Name = "Pizza";
    // Differs from the prices under test on purpose of the check: a promotion of 1200 is below
    // 5000 but must still be refused against the argument 1000.
    item.PriceCents = 5000;
    item.Options = c.options;
    item.PromoPriceCents = c.promo;
    auto err = item.ValidateImportPrice(c.price);
    if (std::string_view(c.want).empty()) {
      // The message is streamed only when the expectation fails, and then err holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(err) << err->Message;
    } else {
      // ASSERT rather than EXPECT, because the lines below dereference err.
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err->Message, c.want);
      EXPECT_STREQ(err->what(), c.want);
    }
  }
}

TEST(Instant, ParseForms) {
  // 21:00 UTC on 10 March 2025. The offset cases name the same moment: 18:00 plus 3 hours, and
  // 02:30 the next day minus 5:30. Fraction digits after the ninth are cut, not rounded.
  const Time base = Time{std::chrono::sys_days{std::chrono::year{2025} / 3 / 10}} + 21h;
  const std::pair<const char*, std::optional<Time>> cases[] = {
      {"2025-03-10T21:00:00Z", base},
      {"2025-03-10T18:00:00-03:00", base},
      {"2025-03-11T02:30:00+05:30", base},
      {"2025-03-10T21:00:00.123456789123Z", base + 123456789ns},
      {"2025-03-10T21:00:00.Z", std::nullopt},
      {"2025-03-10T21:00:00", std::nullopt},
      {"2025-03-10t21:00:00Z", std::nullopt},
      {"2025-03-10T24:00:00Z", std::nullopt},
      {"2025-03-10T21:00:00+0300", std::nullopt},
      {"2025-03-10T21:00:00Z ", std::nullopt},
      {"", std::nullopt},
      // Only the moments the nanosecond clock holds (21 September 1677 to
      // 11 April 2262), whatever the offset.
      {"2262-04-11T23:47:15.5Z", Time{9223372035s} + 500ms},
      {"2262-04-11T20:47:15-03:00", Time{9223372035s}},
      {"1677-09-21T00:12:45Z", Time{-9223372035s}},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-11T00:00:00-23:59", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-21T12:00:00+23:00", std::nullopt},
      {"2300-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInstant(text), want) << text;
}

}  // namespace
}  // namespace corvanel::store
