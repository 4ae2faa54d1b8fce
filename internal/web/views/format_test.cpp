/*
 * Pins the exact text that the page formatting helpers return, from amounts and dates to escaped
 * JSON, HTML and links. Inputs with many variants sit in local tables that a loop runs through the
 * helper, and the rest are single expectations. The cases lean on edges: negative amounts, absent
 * values, malformed stamps, invalid UTF-8. The tests share no state, so each can run alone and in
 * any order.
 */
#include "web/views/format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace corvanel::web::views {
namespace {

using namespace std::chrono;

TEST(Format, MoneyAndPrices) {
  struct Case {
    std::int64_t cents;
    const char* money;
    const char* input;
  };
  // With -5 cents the whole part is zero, so an integer division alone would lose the sign; the
  // expected text keeps it before the 0.
  const Case cases[] = {
      {0, "R$ 0,00", "0,00"},
      {1250, "R$ 12,50", "12,50"},
      {100000, "R$ 1.000,00", "1.000,00"},
      {-123456, "R$ -1.234,56", "-1.234,56"},
      {-5, "R$ -0,05", "-0,05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Money(c.cents), c.money);
    EXPECT_EQ(PriceInput(c.cents), c.input);
    // The unbroken form: the same text with a no-break space after "R$".
    std::string unbroken = c.money;
    // Index 2 is the plain space after "R$". Its replacement takes two bytes in UTF-8, so the
    // expected text grows by one byte.
    unbroken.replace(2, 1, "\u00a0");
    EXPECT_EQ(MoneyUnbroken(c.cents), unbroken);
  }
}

TEST(Format, DurationsBarsAndNumbers) {
  // Seconds are rounded before they are split: 59.5 becomes 60 and so carries into 1 min 0 s,
  // while 3599.4 falls to 3599, just short of an hour. From one hour on, the seconds are dropped
  // and the minutes padded to two digits.
  EXPECT_EQ(Duration(59.5), "1 min 0 s");
  EXPECT_EQ(Duration(3599.4), "59 min 59 s");
  EXPECT_EQ(Duration(7260), "2 h 01 min");
  EXPECT_EQ(Duration(std::nullopt), "—");

  EXPECT_EQ(Bar(1, 3), 33);
  EXPECT_EQ(Bar(5, 0), 0);
  // A value above the maximum is not capped: 150 × 100 ÷ 100 gives 150.
  EXPECT_EQ(Bar(150, 100), 150);

  EXPECT_EQ(Decimal(3.5, 2), "3,50");
  EXPECT_EQ(Decimal(std::optional<double>(), 1), "");
  EXPECT_EQ(Decimal(std::optional<double>(2.675), 2), "2,67");  // 2.675 is stored just below
}

TEST(Format, TimesAndDates) {
  // The instant is built in UTC; São Paulo is three hours behind, so 15:30:07 must print as
  // 12:30:07.
  Time t = sys_days{year(2026) / 3 / 14} + hours(15) + minutes(30) + seconds(7);
  auto sp = *timezone::Zone::Load("America/Sao_Paulo");
  EXPECT_EQ(ReportTime(t, sp), "14/03/2026 12:30:07");
  EXPECT_EQ(ReportTime(std::nullopt, sp), "—");

  EXPECT_EQ(SurveyTime("2026-03-14T15:30:00Z", ""), "14/03/2026 12:30");
  EXPECT_EQ(SurveyTime("2026-03-14T15:30:00.123456Z", "Mars/Base"), "14/03/2026 12:30");
  // The stamp's own offset counts first: 15:30 at -02:00 is 17:30 UTC, which is 13:30 in Manaus,
  // four hours behind UTC.
  EXPECT_EQ(SurveyTime("2026-03-14T15:30:00-02:00", "America/Manaus"), "14/03/2026 13:30");
  EXPECT_EQ(SurveyTime("ontem", ""), "ontem");
  // The shape is right but the day does not exist, so the stamp must come back unchanged instead
  // of rolling over into March.
  EXPECT_EQ(SurveyTime("2026-02-30T10:00:00Z", ""), "2026-02-30T10:00:00Z");
  EXPECT_EQ(SurveyTime("2300-01-01T10:00:00Z", ""), "2300-01-01T10:00:00Z");  // past the clock's range

  EXPECT_EQ(DateBR("2026-03-14"), "14/03/2026");
  EXPECT_EQ(DateBR("2026-02-30"), "2026-02-30");
  EXPECT_EQ(DateBR("14/03/2026"), "14/03/2026");
}

TEST(Format, CodeLabelsAndText) {
  EXPECT_EQ(CallStatus("done"), "Concluído");
  EXPECT_EQ(CallStatus("acknowledged"), "Em atendimento");
  EXPECT_EQ(CallStatus("pending"), "Aguardando");
  EXPECT_EQ(CallType("bill"), "Conta");
  EXPECT_EQ(CallType("custom"), "Garçom");
  EXPECT_EQ(ButtonKindLabel("survey"), "Pesquisa");
  EXPECT_EQ(ButtonKindLabel("other"), "");
  EXPECT_EQ(PresetLabel("hexagono"), "Hexágono");
  EXPECT_EQ(PresetLabel("x"), "");
  // The first letter takes two bytes in UTF-8, so both the cut and the upper-casing must work on
  // characters, not bytes.
  EXPECT_EQ(Initial("  érica"), "É");
  EXPECT_EQ(Initial("   "), "S");
  EXPECT_EQ(Initial("joão"), "J");

  // Both keys hold two values to tell the lookups apart: SurveyChecked must find "5" in second
  // place, while SurveyValue must stop at "Ana".
  FormValues answers = {{"q_7", {"3", "5"}}, {"nome", {"Ana", "Bia"}}};
  EXPECT_TRUE(SurveyChecked(answers, 7, "5"));
  EXPECT_FALSE(SurveyChecked(answers, 8, "5"));
  EXPECT_EQ(SurveyValue(answers, "nome"), "Ana");
  EXPECT_EQ(SurveyValue(answers, "idade"), "");
}

TEST(Format, JSONForTheBrowserEscapesMarkup) {
  nlohmann::json v = {{"b", "</script><b>&"}, {"a", "\xe2\x80\xa8"}};
  EXPECT_EQ(VueProps(v), R"({"a":"\u2028","b":"\u003c/script\u003e\u003cb\u003e\u0026"})");
  // An ordered_json keeps insertion order, so z stays before a here, whereas the plain json above
  // comes out sorted.
  nlohmann::ordered_json o = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(VueProps(o), R"({"z":1,"a":2})");
  EXPECT_EQ(VueProps(nlohmann::json("\xff")), "\"\xef\xbf\xbd\"");  // invalid UTF-8 replaced
}

TEST(Format, HTMLEscapeReplacesTheFiveSpecialCharacters) {
  // The last pair gives explicit lengths because a view made from a bare literal would end at the
  // NUL. The input has 5 bytes, and the output 8, since "<" grows to four.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain text, ção", "plain text, ção"},
      {"&", "&amp;"},
      {"<b>\"x\" & 'y'</b>", "&lt;b&gt;&quot;x&quot; &amp; &apos;y&apos;&lt;/b&gt;"},
      {"a&&b", "a&amp;&amp;b"},
      {"end>", "end&gt;"},
      {std::string_view("nul\0<", 5), std::string_view("nul\0&lt;", 8)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HTMLEscape(in), out) << in;
}

TEST(Format, Latin1HTMLWritesWideCharactersAsReferences) {
  const std::pair<std::string, std::string> cases[] = {
      // Latin-1 text is left alone (the page's own bytes come back).
      {"<p>Cardápio · ção</p>", "<p>Cardápio · ção</p>"},
      {"<title>Cardápio — Corvanel</title>", "<title>Cardápio &#8212; Corvanel</title>"},
      {"<a title=\"Carregando…\">x</a>", "<a title=\"Carregando&#8230;\">x</a>"},
      {"<p>ok 😀!</p>", "<p>ok &#128512;!</p>"},
      // A JSON block takes JSON escapes (a pair past U+FFFF); scripts and
      // style sheets keep their bytes, and the text after them is rewritten.
      {"<script type=\"application/json\" id=\"p\">{\"a\":\"—😀\"}</script><p>—</p>",
       "<script type=\"application/json\" id=\"p\">{\"a\":\"\\u2014\\ud83d\\ude00\"}</script><p>&#8212;</p>"},
      {"<script src=\"/a.js\"></script><script>x=\"—\"</script><style>p::after{content:\"—\"}</style>—",
       "<script src=\"/a.js\"></script><script>x=\"—\"</script><style>p::after{content:\"—\"}</style>&#8212;"},
      // An element whose name only starts like one is text.
      {"<span>—</span><strong>—</strong>", "<span>&#8212;</span><strong>&#8212;</strong>"},
      // Invalid UTF-8 stays as it is; the valid character after it does not.
      {"a\xe2\x80 \xf5\x80\x80\x80 —", "a\xe2\x80 \xf5\x80\x80\x80 &#8212;"},
      {"<p>\xe2\x80", "<p>\xe2\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Latin1HTML(in), out) << in;
}

TEST(Format, URLFilter) {
  struct Case {
    const char* url;
    const char* want;
  };
  // Browsers skip a leading space and a tab inside a scheme, so those spellings of javascript must
  // be refused too. In "/a:b" the colon follows a slash and therefore ends no scheme.
  const Case cases[] = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c"},
      {"HTTP://x", "HTTP://x"},
      {"/m/abc", "/m/abc"},
      {"?lang=en", "?lang=en"},
      {"pasta/arquivo.png", "pasta/arquivo.png"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"tel:+5511999999999", "tel:+5511999999999"},
      {"javascript:alert(1)", ""},
      {" JavaScript:alert(1)", ""},
      {"java\tscript:alert(1)", ""},
      {"data:text/html,<b>", ""},
      {"vbscript:x", ""},
      {"/a:b", "/a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace corvanel::web::views
