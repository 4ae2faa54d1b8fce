#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace corvanel::i18n {
namespace {

TEST(Money, ThreeLanguages) {
  struct Case {
    const char* lang;
    std::int64_t cents;
    const char* want;
  };
  const Case cases[] = {
      {"pt-BR", 123456, "R$ 1.234,56"},      {"pt-BR", -123456, "R$ -1.234,56"}, {"pt-BR", 0, "R$ 0,00"},
      {"en", 123456, "R$1,234.56"},          {"en", -5, "-R$0.05"},              {"en", 100, "R$1.00"},
      {"en", 99999, "R$999.99"},             {"es", 100000000, "R$ 1.000.000,00"}, {"es", -1, "R$ -0,01"},
      {"fr", 100000, "R$ 1.000,00"},
      {"pt-BR", INT64_MIN, "R$ -92.233.720.368.547.758,08"},
  };
  for (const auto& c : cases) EXPECT_EQ(Money(c.lang, c.cents), c.want) << c.lang << " " << c.cents;
}

TEST(Format, PluralsAndPlaceholders) {
  struct Case {
    const char* text;
    Args args;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"1 pessoa|{n} pessoas", {{"n", 3}}, "3 pessoas"},
      {"1 pessoa|{n} pessoas", {{"n", 1}}, "1 pessoa"},
      {"1 pessoa|{n} pessoas", {{"n", 0}}, "0 pessoas"},
      {"1 pessoa|{n} pessoas", {{"n", "3"}}, "1 pessoa"},   // text sets no count
      {"1 pessoa|{n} pessoas", {{"n", 3.0}}, "1 pessoa"},   // nor does a float
      {"1 pessoa|{n} pessoas", {}, "1 pessoa"},
      {"1 pessoa|{n} pessoas", {{"n", 1}, {"n", 2}}, "2 pessoas"},  // the last n counts
      {"a|b|c", {{"n", 2}}, "a|b|c"},
      {"Senha {n}", {}, "Senha {n}"},
      {"{a} e {b}", {{"a", "x"}, {"a", "y"}}, "y e {b}"},
      {"{a} {b} {c}", {{"a", true}, {"b", 2.5}, {"c", -7}}, "true 2.5 -7"},
      {"abre {a", {{"a", "x"}}, "abre {a"},
      {"{}{a}}", {{"", "E"}, {"a", "{a}"}}, "E{a}}"},  // values are not scanned again
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.text, c.args), c.want) << c.text;
}

TEST(Lookup, FallsBackToPortugueseThenTheKey) {
  EXPECT_EQ(T("en", "title.menu"), "Menu");
  EXPECT_EQ(T("pt-BR", "title.menu"), "Cardápio");
  EXPECT_EQ(T("fr", "title.menu"), "Cardápio");
  EXPECT_EQ(T("en", "no.such.key", {{"n", 2}}), "no.such.key");
  EXPECT_EQ(T("en", "js.bill.people", {{"n", 4}}), "4 people");
  EXPECT_EQ(T("es", "menu.allergens.contains", {{"names", "trigo y leche"}}), "Alérgenos: contiene trigo y leche.");
  EXPECT_TRUE(Has("es", "weekday.long"));
  EXPECT_FALSE(Has("fr", "weekday.long"));
  EXPECT_FALSE(Has("en", "no.such.key"));

  EXPECT_TRUE(Client("pt-BR").empty());
  EXPECT_TRUE(Client("fr").empty());
  auto en = Client("en");
  EXPECT_EQ(en.at("bill.people"), "1 person|{n} people");
  EXPECT_EQ(en.size(), 465u);
  for (const auto& [k, v] : en) EXPECT_NE(k.rfind("js.", 0), 0u) << k;
}

TEST(Normalize, Tags) {
  struct Case {
    const char* tag;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"EN_gb", "en"}, {" es-419 ", "es"}, {"pt-PT", "pt-BR"}, {"pt", "pt-BR"}, {"fr", std::nullopt},
      {"", std::nullopt}, {"english", std::nullopt},
      {"en-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "en"},            // 35 characters
      {"en-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt},  // 36 characters
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.tag), c.want) << c.tag;
}

TEST(Negotiate, Headers) {
  const std::vector<std::string> offered = {"pt-BR", "en", "es"};
  struct Case {
    const char* header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"en-US,en;q=0.9,pt;q=0.8", "en"},
      {"fr-CA, es;q=0.5, *", "es"},
      {"pt-PT", "pt-BR"},
      {"en;q=0, es;q=0.0", std::nullopt},
      {"es;q=1.5", std::nullopt},
      {"", std::nullopt},
      {"es, en", "es"},
      {"es;q=0.8, en;q=0.9", "en"},
      {"en;q=abc, es", "es"},
      {"es;q=0.5;Q=0.9, en;q=0.8", "es"},  // the last q of an element counts
      {" , ;q=1, pt-BR", "pt-BR"},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.header, offered), c.want) << c.header;

  // A language the caller does not offer is passed over.
  EXPECT_EQ(Negotiate("en, es;q=0.5", {"pt-BR", "es"}), "es");
  EXPECT_EQ(Negotiate("en", {"pt-BR"}), std::nullopt);
}

TEST(JoinList, Languages) {
  using V = std::vector<std::string>;
  EXPECT_EQ(JoinList("en", V{}), "");
  EXPECT_EQ(JoinList("en", V{"a"}), "a");
  EXPECT_EQ(JoinList("en", V{"a", "b"}), "a and b");
  EXPECT_EQ(JoinList("en", V{"a", "b", "c"}), "a, b, and c");
  EXPECT_EQ(JoinList("es", V{"pan", "higo"}), "pan e higo");
  EXPECT_EQ(JoinList("es", V{"pan", "hielo"}), "pan y hielo");
  EXPECT_EQ(JoinList("es", V{"pan", "Iris"}), "pan e Iris");
  EXPECT_EQ(JoinList("es", V{"a", "b", "c"}), "a, b y c");
  EXPECT_EQ(JoinList("pt-BR", V{"a", "b", "c"}), "a, b e c");
}

}  // namespace
}  // namespace corvanel::i18n
