// The item form's readers on tables of typed values.

#include "features/menu/item_form.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvanel::web::menu {
namespace {

// Takes a list of pairs, not a map, because a form may repeat a name, as tags and option rows do.
httpd::Values Form(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  httpd::Values v;
  for (const auto& [k, val] : pairs) v.Add(k, val);
  return v;
}

// This zone is at -03:00 on the 2025 dates used below, which the expected offsets depend on.
const zoneNameFn kSaoPaulo = [] { return std::string("America/Sao_Paulo"); };

// The accepted texts cover both the grouped and the plain way of reading. "12.345" and "1.234" are
// refused because a dot before three digits could mean either thousands or decimals.
// "92233720368547758,07" is the largest int64 in cents, and the long row of nines would overflow
// if the digit loop did not leave early.
TEST(ItemForm, ParsePrice) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> cents;
  } cases[] = {
      {"R$ 1.234,56", 123456},
      {"12,5", 1250},
      {"12.50", 1250},
      {" 12 ", 1200},
      {"0", 0},
      {"0,00", 0},
      {"1.234.567,89", 123456789},
      {"90071992547409,91", 9007199254740991},  // the largest price a bill can hold
      {"90071992547409,92", std::nullopt},
      {"92233720368547758,07", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12.345", std::nullopt},
      {"1.234", std::nullopt},
      {"1.234,5", std::nullopt},
      {"-5", std::nullopt},
      {"12,345", std::nullopt},
      {"", std::nullopt},
      {"R$", std::nullopt},
      {"12,", std::nullopt},
      {",5", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePrice(c.text), c.cents);
  }
}

TEST(ItemForm, OptionalInt) {
  using opt = std::optional<std::int64_t>;
  // ok stands for the outer optional and value for the inner one, so a blank text is ok with an
  // empty value while "abc" is not ok.
  struct Case {
    std::string text;
    bool ok;
    opt value;
  } cases[] = {
      {" 12 ", true, 12},  {"+12", true, 12},   {"12,0", true, 12},  {"12.0", true, 12},    {"1e3", true, 1000},
      {"1.000", true, 1},  {"1,000", true, 1},  {"", true, opt{}},   {"  ", true, opt{}},   {"0", true, 0},
      {"12,5", false, {}}, {"abc", false, {}},  {"1e10", false, {}}, {"100000", false, {}}, {"-1", false, {}},
      {"inf", false, {}},  {"0x10", false, {}}, {"nan", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = optionalInt(c.text, 0, 99999);
    // Must be an ASSERT, because the next step dereferences got. A failure ends the whole test,
    // not just this row.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.value);
    }
  }
}

// Covers the lists of parseMenuExtras: repeated tags, uneven or overlong option rows, and the
// bounds on what an option adds or takes off.
TEST(ItemForm, TagsAndOptionRows) {
  store::MenuItem item;
  item.PriceCents = 1200;
  // The second "3" is dropped silently, and the two remaining tags keep the order of the form.
  EXPECT_EQ(parseMenuExtras(Form({{"tags", "3"}, {"tags", "3"}, {"tags", "5"}, {"featured", "on"}}), item, kSaoPaulo),
            "");
  ASSERT_EQ(item.Tags.size(), 2u);
  EXPECT_EQ(item.Tags[0].ID, 3);
  EXPECT_EQ(item.Tags[1].ID, 5);
  EXPECT_TRUE(item.Featured);
  // Ids start at 1, so "0" is a number but out of range, while "x" is no number.
  for (const char* bad : {"0", "x"}) {
    EXPECT_EQ(parseMenuExtras(Form({{"tags", bad}}), item, kSaoPaulo), "Etiqueta inválida.");
  }

  const std::string list = "Lista de opções inválida (máximo 40 por tipo).";
  const std::string row = "Informe grupo, nome e acréscimo válidos para as opções.";
  httpd::Values many;
  // Of the 41 rows 21 have a name and 20 are blank. The refusal shows that the limit counts the
  // rows sent, not the options that would be kept.
  for (int i = 0; i < 41; ++i) {
    many.Add("variation_name", i % 2 ? "" : "Grande");
    many.Add("variation_group", "Tamanho");
    many.Add("variation_price", "0,00");
  }
  // The forms run against a price of 1200 cents. A variation of -5,00 leaves 700, while -12,01
  // would leave -1. A blank name drops its row before the group and price are read, so even the
  // price "x" passes. The last amount is 9007199254739792 cents, which parsePrice accepts, but
  // adding 1200 passes the cap by one, so the variation message appears and not the row message.
  struct Case {
    std::string name;
    httpd::Values form;
    std::string message;
  } cases[] = {
      {"41 rows", many, list},
      {"three names, two groups",
       Form({{"addon_name", "a"},
             {"addon_name", "b"},
             {"addon_name", "c"},
             {"addon_group", "g"},
             {"addon_group", "g"},
             {"addon_price", "1"},
             {"addon_price", "1"},
             {"addon_price", "1"}}),
       list},
      {"variation -5,00", Form({{"variation_name", "P"}, {"variation_group", "Tamanho"}, {"variation_price", "-5,00"}}),
       ""},
      {"variation -12,01",
       Form({{"variation_name", "P"}, {"variation_group", "Tamanho"}, {"variation_price", "-12,01"}}), row},
      {"add-on -1,00", Form({{"addon_name", "Bacon"}, {"addon_group", "Extras"}, {"addon_price", "-1,00"}}), row},
      {"empty group", Form({{"addon_name", "Bacon"}, {"addon_group", " "}, {"addon_price", "1"}}), row},
      {"cleared name drops the row", Form({{"addon_name", " "}, {"addon_group", ""}, {"addon_price", "x"}}), ""},
      {"variation beyond the price cap",
       Form({{"variation_name", "G"}, {"variation_group", "Tamanho"}, {"variation_price", "90071992547397,92"}}),
       "A variação precisa resultar em preço válido, inclusive durante a promoção."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::MenuItem it;
    // The price has to be set first, as the form handler must do, since the row check compares
    // against it.
    it.PriceCents = 1200;
    EXPECT_EQ(parseMenuExtras(c.form, it, kSaoPaulo), c.message);
  }

  store::MenuItem spaced;
  spaced.PriceCents = 1200;
  // The price has blanks on both sides of its minus sign, so it is trimmed once before the sign is
  // removed and again inside parsePrice.
  ASSERT_EQ(parseMenuExtras(Form({{"variation_name", " Média "},
                                  {"variation_group", "Tamanho"},
                                  {"variation_price", " - 2,00"},
                                  {"addon_name", "Queijo"},
                                  {"addon_group", "Extras"},
                                  {"addon_price", "3"}}),
                            spaced, kSaoPaulo),
            "");
  // Variations are read before add-ons whatever the order of the form, which fixes the indexes
  // used below.
  ASSERT_EQ(spaced.Options.size(), 2u);
  EXPECT_EQ(spaced.Options[0].Name, "Média");
  EXPECT_EQ(spaced.Options[0].Kind, "variation");
  EXPECT_EQ(spaced.Options[0].PriceDeltaCents, -200);
  EXPECT_EQ(spaced.Options[1].Kind, "addon");
  EXPECT_EQ(spaced.Options[1].PriceDeltaCents, 300);
}

TEST(ItemForm, Promotion) {
  const std::string promo =
      "A promoção precisa de preço menor que o original e término posterior ao início, no fuso do estabelecimento.";
  // The forms run against a price of 1200 cents, so 12,00 is refused as equal, while 0,00 is a
  // valid promotion. With the price alone, the blank dates fail to read. The variation of -9,00
  // fits the normal price but not the promotional 800, so it gets the variation message.
  struct Case {
    std::string name;
    httpd::Values form;
    std::string message;
  } cases[] = {
      {"accepted",
       Form({{"promo_price", "8,00"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "2025-03-02T18:00"}}), ""},
      {"zero price",
       Form({{"promo_price", "0,00"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "2025-03-02T18:00"}}), ""},
      {"not lower",
       Form({{"promo_price", "12,00"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "2025-03-02T18:00"}}),
       promo},
      {"end equals start",
       Form({{"promo_price", "8"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "2025-03-01T18:00"}}), promo},
      {"price only", Form({{"promo_price", "8"}}), promo},
      {"bad date",
       Form({{"promo_price", "8"}, {"promo_from", "2025-02-30T18:00"}, {"promo_until", "2025-03-02T18:00"}}), promo},
      // The clock holds the years 1678 to 2261: a date beyond is refused,
      // not saved as another date.
      {"end past the clock",
       Form({{"promo_price", "8"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "9999-12-31T23:59"}}), promo},
      {"end in 2300",
       Form({{"promo_price", "8"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "2300-01-01T00:00"}}), promo},
      {"start before the clock",
       Form({{"promo_price", "8"}, {"promo_from", "0001-01-01T00:00"}, {"promo_until", "2025-03-02T18:00"}}), promo},
      {"end in the clock's last year",
       Form({{"promo_price", "8"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "2261-12-31T23:59"}}), ""},
      {"variation below the promotion",
       Form({{"promo_price", "8,00"},
             {"promo_from", "2025-03-01T18:00"},
             {"promo_until", "2025-03-02T18:00"},
             {"variation_name", "P"},
             {"variation_group", "Tamanho"},
             {"variation_price", "-9,00"}}),
       "A variação precisa resultar em preço válido, inclusive durante a promoção."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::MenuItem it;
    it.PriceCents = 1200;
    EXPECT_EQ(parseMenuExtras(c.form, it, kSaoPaulo), c.message);
  }

  // This item keeps its accepted promotion for the checks further down, so their order matters.
  store::MenuItem it;
  it.PriceCents = 1200;
  ASSERT_EQ(parseMenuExtras(
                Form({{"promo_price", "8"}, {"promo_from", "2025-03-01T18:00"}, {"promo_until", "2025-03-02T18:30"}}),
                it, kSaoPaulo),
            "");
  EXPECT_EQ(it.PromoPriceCents, 800);
  // The typed time has no seconds or zone; both are added by the conversion.
  EXPECT_EQ(it.PromoFrom, "2025-03-01T18:00:00-03:00");
  EXPECT_EQ(it.PromoUntil, "2025-03-02T18:30:00-03:00");
  // The stamp is in UTC, so the wall clock reads three hours earlier.
  EXPECT_EQ(rfc3339ToLocal("2025-03-01T21:00:00Z", *timezone::Zone::Load("America/Sao_Paulo")), "2025-03-01T18:00");
  // Nothing filled clears the promotion; the zone is only asked for with one.
  const zoneNameFn failing = []() -> std::string { throw std::runtime_error("down"); };
  // The item still holds the promotion of 800 cents from above, so the check that follows proves
  // it was removed. An empty message also shows that the failing function was not called.
  EXPECT_EQ(parseMenuExtras(Form({}), it, failing), "");
  EXPECT_FALSE(it.PromoPriceCents);
  // The dates are missing as well, yet the zone message comes back because the zone is read before
  // the promotion is judged.
  EXPECT_EQ(parseMenuExtras(Form({{"promo_price", "8"}}), it, failing), "Não foi possível obter o fuso horário.");
  // Here the name can be read but no zone loads for it, which is a different message from settings
  // that cannot be read.
  EXPECT_EQ(parseMenuExtras(Form({{"promo_price", "8"}}), it, [] { return std::string("Mars/Base"); }),
            "Configure o fuso horário do estabelecimento.");
}

TEST(ItemForm, MenuData) {
  store::MenuItem kept;
  // An id other than 0 marks a stored item, and only for those is the typed stock compared with
  // the earlier one.
  kept.ID = 4;
  kept.Serving = "300 g";
  kept.StockQty = 3;
  EXPECT_EQ(parseMenuData(Form({{"serving", "1 kg"}}), kept), "");  // no menu_data: nothing read
  EXPECT_EQ(kept.Serving, "300 g");

  // The reader stops at its first bad field, so each form has a single one and leaves the others
  // blank, which is valid. The values lie just past their limits: 100000 over 99999, 0 under 1, 41
  // characters over 40, and -1 under 0.
  struct Case {
    std::string name;
    httpd::Values form;
    std::string message;
  } cases[] = {
      {"allergen", Form({{"menu_data", "1"}, {"allergen_milk", "lots"}}), "Alergênico inválido."},
      {"kcal", Form({{"menu_data", "1"}, {"kcal", "100000"}}),
       "Informe as calorias com um número inteiro de 0 a 99999, ou deixe em branco."},
      {"prep", Form({{"menu_data", "1"}, {"prep_minutes", "0"}}),
       "Informe o tempo de preparo em minutos, de 1 a 600, ou deixe em branco."},
      {"serving", Form({{"menu_data", "1"}, {"serving", std::string(41, 'g')}}),
       "A porção pode ter até 40 caracteres e a descrição da foto, até 160."},
      {"stock", Form({{"menu_data", "1"}, {"stock", "-1"}}),
       "Informe o estoque com um número inteiro de 0 a 99999, ou deixe em branco para não controlar."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::MenuItem it;
    EXPECT_EQ(parseMenuData(c.form, it), c.message);
  }

  // The count the form showed is left to the orders that changed it since.
  store::MenuItem same = kept;
  // The two counts match once the blank is trimmed. The stored 3 stays, although the form says 5,
  // and WriteStock remains off.
  EXPECT_EQ(parseMenuData(Form({{"menu_data", "1"}, {"stock", "5"}, {"stock_before", " 5"}}), same), "");
  EXPECT_FALSE(same.WriteStock);
  EXPECT_EQ(same.StockQty, 3);
  store::MenuItem changed = kept;
  // The count differs from the one shown, so it is written. The calories "1e3" go through the
  // decimal reading and become 1000.
  EXPECT_EQ(parseMenuData(Form({{"menu_data", "1"},
                                {"stock", "4"},
                                {"stock_before", "5"},
                                {"allergen_milk", "contains"},
                                {"kcal", "1e3"}}),
                          changed),
            "");
  EXPECT_TRUE(changed.WriteStock);
  EXPECT_EQ(changed.StockQty, 4);
  EXPECT_EQ(changed.Kcal, 1000);
  // One allergen was given a level; those without a field are left out of the list.
  ASSERT_EQ(changed.Allergens.size(), 1u);
  EXPECT_EQ(changed.Allergens[0].Level, "contains");
  store::MenuItem fresh;  // a new item always writes what was typed
  // The two blank counts are equal, which would end the reading early for a stored item. With id 0
  // the comparison is skipped, so WriteStock is set with no count, meaning stock is not
  // controlled.
  EXPECT_EQ(parseMenuData(Form({{"menu_data", "1"}, {"stock", ""}, {"stock_before", ""}}), fresh), "");
  EXPECT_TRUE(fresh.WriteStock);
  EXPECT_FALSE(fresh.StockQty);
}

}  // namespace
}  // namespace corvanel::web::menu
