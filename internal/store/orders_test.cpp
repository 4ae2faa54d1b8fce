// The cart shape rules and the pricing of one cart line.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "store/errors.h"
#include "store/menu_store.h"
#include "store/orders.h"

namespace corvanel::store {
namespace {

// Runs CheckOrderShape and PriceItem over accepted and refused inputs, chosen mostly right at a
// limit and one step past it. Refusals go through one helper, which runs a callable and turns a
// thrown OrderError into its code, or into an empty string when nothing is thrown; an exception of
// another type is not caught there and fails the test. Carts and menu items are built in memory
// and the instant is passed in, so the results do not depend on a database or the clock.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const OrderError& e) {
    return e.Code;
  }
  return "";
}

// The fields of the order other than Items keep their defaults, so a refusal can only come from
// the line itself.
OrderInput oneLine(OrderInputItem line) { return OrderInput{.Items = {std::move(line)}}; }

TEST(OrderShapeTest, BoundsOfTheCart) {
  const std::string note500(500, 'n'), note1000(1000, 'n');
  std::vector<OrderInputItem> thousand(1000, OrderInputItem{.ItemID = 1, .Quantity = 1});
  struct Case {
    std::string name;
    OrderInput input;
    bool ok;
  };
  std::vector<Case> cases = {
      {"one line", oneLine({.ItemID = 1, .Quantity = 1}), true},
      {"no line", OrderInput{}, false},
      {"1000 lines", OrderInput{.Items = thousand}, true},
      {"quantity 0", oneLine({.ItemID = 1, .Quantity = 0}), false},
      {"quantity 20", oneLine({.ItemID = 1, .Quantity = 20}), true},
      {"quantity 21", oneLine({.ItemID = 1, .Quantity = 21}), false},
      {"item id 0", oneLine({.ItemID = 0, .Quantity = 1}), false},
      {"line note 500", oneLine({.ItemID = 1, .Quantity = 1, .Note = note500}), true},
      {"line note 501", oneLine({.ItemID = 1, .Quantity = 1, .Note = note500 + "x"}), false},
      // Code points, not bytes: 500 two-byte characters pass.
      {"line note 500 accented", oneLine({.ItemID = 1, .Quantity = 1, .Note = [] {
                                            std::string s;
                                            // The fill constructor of std::string repeats a single
                                            // char, and this letter takes two in UTF-8, hence the
                                            // loop. The result is 1000 bytes long, which a limit
                                            // counted in bytes would refuse.
                                            for (int i = 0; i < 500; ++i) s += "é";
                                            return s;
                                          }()}),
       true},
      {"order note 1000", OrderInput{.Items = {{.ItemID = 1, .Quantity = 1}}, .Note = note1000}, true},
      {"order note 1001", OrderInput{.Items = {{.ItemID = 1, .Quantity = 1}}, .Note = note1000 + "x"}, false},
      {"allergy 200", OrderInput{.Items = {{.ItemID = 1, .Quantity = 1}}, .Allergy = std::string(200, 'a')}, true},
      {"allergy 201", OrderInput{.Items = {{.ItemID = 1, .Quantity = 1}}, .Allergy = std::string(201, 'a')}, false},
  };
  // The "1000 lines" case already holds its own copy of the vector, so growing it here leaves that
  // case at 1000.
  thousand.push_back({.ItemID = 1, .Quantity = 1});
  cases.push_back({"1001 lines", OrderInput{.Items = thousand}, false});
  for (const Case& c : cases) {
    // Every refused shape gives the same code, so the case name is what tells a failure apart.
    EXPECT_EQ(refusal([&] { CheckOrderShape(c.input); }), c.ok ? "" : "invalid") << c.name;
  }
}

// An item of 1000 cents with two variation groups and an add-on.
MenuItem pizza() {
  MenuItem item;
  item.ID = 7;
  item.Name = "Pizza";
  item.PriceCents = 1000;
  // The delta of -1000 cancels the base price exactly, which lets a case reach 0. Options 1 and 3
  // add nothing and leave 1000.
  item.Options = {
      {.ID = 1, .ItemID = 7, .GroupName = "Tamanho", .Name = "Média", .Kind = "variation", .PriceDeltaCents = 0},
      {.ID = 2, .ItemID = 7, .GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
      {.ID = 3, .ItemID = 7, .GroupName = "Massa", .Name = "Fina", .Kind = "variation", .PriceDeltaCents = 0},
      {.ID = 4, .ItemID = 7, .GroupName = "Massa", .Name = "Sem glúten", .Kind = "variation",
       .PriceDeltaCents = -1000},
      {.ID = 5, .ItemID = 7, .GroupName = "Extras", .Name = "Borda", .Kind = "addon", .PriceDeltaCents = 300},
  };
  return item;
}

TEST(PriceItemTest, OptionsAndTheirRules) {
  const Time at{};
  struct Case {
    std::string name;
    std::vector<std::int64_t> options;
    std::string code;  // "" when priced
    std::int64_t price = 0;
  };
  // Worked through: {2, 3, 5} gives 1000 + 500 + 0 + 300 = 1800. {1, 2, 3} takes two different
  // options of "Tamanho" and breaks the one-per-group rule, while {1, 1, 3} repeats an id and is
  // reported as invalid_options instead.
  const std::vector<Case> cases = {
      {"one variation of each group", {1, 3}, "", 1000},
      {"deltas add up, add-on included", {2, 3, 5}, "", 1800},
      {"delta bringing the price to exactly 0", {1, 4}, "", 0},
      {"a group without a choice", {1}, "variation_required"},
      {"two variations of one group", {1, 2, 3}, "variation_required"},
      {"an add-on chosen twice", {1, 3, 5, 5}, "invalid_options"},
      {"a variation chosen twice", {1, 1, 3}, "invalid_options"},
      {"an option of another item", {1, 3, 99}, "invalid_options"},
      {"no options at all", {}, "variation_required"},
  };
  for (const Case& c : cases) {
    // The quantity is 2 but the expected prices are for one unit: 1800 stays 1800, not 3600.
    OrderInputItem line{.ItemID = 7, .Quantity = 2, .OptionIDs = c.options};
    if (c.code.empty()) {
      PricedLine p = PriceItem(line, pizza(), at);
      EXPECT_EQ(p.UnitPriceCents, c.price) << c.name;
      EXPECT_EQ(p.Options.size(), c.options.size()) << c.name;
    } else {
      EXPECT_EQ(refusal([&] { PriceItem(line, pizza(), at); }), c.code) << c.name;
    }
  }

  // Options come back in the order chosen, copied from the menu.
  PricedLine p = PriceItem(OrderInputItem{.ItemID = 7, .Quantity = 1, .OptionIDs = {5, 3, 2}}, pizza(), at);
  // ASSERT ends the test on a wrong size, so the indexing below cannot run past the end.
  ASSERT_EQ(p.Options.size(), 3u);
  EXPECT_EQ(p.Options[0], (OrderItemOption{.GroupName = "Extras", .Name = "Borda", .PriceDeltaCents = 300,
                                            .Kind = "addon"}));
  // Option 2 was chosen last; in menu order "Borda" would stand here.
  EXPECT_EQ(p.Options[2].Name, "Grande");
}

TEST(PriceItemTest, AmountsStayWithinTheBillLimit) {
  MenuItem plain;
  plain.ID = 1;
  auto price = [&](std::int64_t cents, int quantity, std::vector<MenuOption> options = {},
                   std::vector<std::int64_t> chosen = {}) {
    // The lambda shares one item by reference, so price and options are both overwritten on every
    // call and nothing carries over from the call before.
    plain.PriceCents = cents;
    plain.Options = std::move(options);
    return PriceItem(OrderInputItem{.ItemID = 1, .Quantity = quantity, .OptionIDs = std::move(chosen)}, plain, Time{})
        .UnitPriceCents;
  };
  // One cent more than the base of 100 it is used with: 100 - 101 = -1.
  const MenuOption negative{.ID = 9, .GroupName = "Desconto", .Name = "Menos", .Kind = "addon",
                            .PriceDeltaCents = -101};
  // Added to a base of LLONG_MAX - 5, these 10 cents go 5 past the largest value. Signed overflow
  // is undefined, so the sum cannot be formed first and checked afterwards.
  const MenuOption huge{.ID = 8, .GroupName = "Extra", .Name = "Ouro", .Kind = "addon", .PriceDeltaCents = 10};

  EXPECT_EQ(price(MaxMoneyCents, 1), MaxMoneyCents);
  // The limit holds for unit price times quantity, not for the unit price alone.
  EXPECT_EQ(refusal([&] { price(MaxMoneyCents, 2); }), "invalid");
  EXPECT_EQ(refusal([&] { price(MaxMoneyCents + 1, 1); }), "invalid");
  // Integer division rounds down, so 20 units fit and one more cent per unit does not. With a
  // limit of 105, 5 × 20 = 100 passes and 6 × 20 = 120 is refused.
  EXPECT_EQ(price(MaxMoneyCents / 20, 20), MaxMoneyCents / 20);
  EXPECT_EQ(refusal([&] { price(MaxMoneyCents / 20 + 1, 20); }), "invalid");
  EXPECT_EQ(refusal([&] { price(100, 1, {negative}, {9}); }), "invalid");    // would turn negative
  EXPECT_EQ(refusal([&] { price(LLONG_MAX - 5, 1, {huge}, {8}); }), "invalid");  // would overflow
  // PriceItem refuses a zero quantity by itself, without CheckOrderShape having run.
  EXPECT_EQ(refusal([&] { price(100, 0); }), "invalid");
}

TEST(PriceItemTest, PromotionInForceAtTheInstant) {
  MenuItem item;
  item.ID = 1;
  item.PriceCents = 2000;
  item.PromoPriceCents = 1500;
  item.PromoFrom = "2025-03-01T00:00:00Z";
  item.PromoUntil = "2025-03-02T00:00:00Z";
  const OrderInputItem line{.ItemID = 1, .Quantity = 1};
  // Noon UTC on the first day; 12 hours more lands exactly on PromoUntil.
  const Time inside = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(12);
  EXPECT_EQ(PriceItem(line, item, inside).UnitPriceCents, 1500);
  EXPECT_EQ(PriceItem(line, item, inside + std::chrono::hours(12)).UnitPriceCents, 2000);  // the end is outside
}

}  // namespace
}  // namespace corvanel::store
