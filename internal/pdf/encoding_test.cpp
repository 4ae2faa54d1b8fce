#include "pdf/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>

namespace corvanel::pdf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Case {
  std::string in;
  std::string want;
};

TEST(MenuEncode, Cases) {
  const Case cases[] = {
      // Blanks: leading and trailing ones go, inner runs become one space.
      {"  Café  com\tleite ", "Caf\xE9 com leite"},
      {"\u3000a\u2028b\u2029", "a b"},  // other space separators and line/paragraph separators
      {"a \r\n\v\f b", "a b"},
      // Combining marks compose with the letter before them, else vanish.
      {"e\u0301", "\xE9"},
      {"n\u0303", "\xF1"},
      {"Pa\u0303o", "P\xE3o"},
      {"c\u0327a\u0303o", "\xE7\xE3o"},
      {"S\u030C", "\x8A"},
      {"y\u0308", "\xFF"},
      {"Y\u0308", "\x9F"},
      {"\u0301a", "a"},
      {"a \u0301b", "a b"},
      {"x\u0301", "x"},
      {"e\u0301\u0301", "\xE9"},  // the composed byte has no composition of its own
      // No-break spaces join two words only.
      {"A\u00A0B",
       "A\xA0"
       "B"},
      {"A \u00A0B", "A B"},
      {"A\u00A0 B", "A B"},
      {"\u00A0A\u202F\u2007B\u00A0",
       "A\xA0"
       "B"},
      // Substitutions.
      {"\uFB01", "fi"},
      {"\uFB03x", "ffix"},
      {"\u2192", "->"},
      {"\u2116 5", "No 5"},
      {"\u1E9E", "SS"},
      {"\u0218", "S"},
      {"\u021B", "t"},
      {"\u25CF", "\x95"},
      {"\u2212"
       "5",
       "-5"},
      {"\u2033", "\""},
      // WinAnsi's own characters, Latin Extended-A, full-width forms.
      {"\u0152", "\x8C"},
      {"\u20AC \u2026 \u2122", "\x80 \x85 \x99"},
      {"\u0141\u00F3d\u017A",
       "L\xF3"
       "dz"},
      {"\uFF21\uFF22\uFF23\uFF01", "ABC!"},
      {"\u00BD", "\xBD"},
      // Letters and digits WinAnsi lacks are marked; anything else vanishes.
      {"\u03BB", "?"},
      {"\u4E2D\u6587", "??"},
      {"\u0661", "?"},
      {"a\U0001F355b", "ab"},
      {"a\u00ADb", "ab"},
      {"a\x01\x7F\u0085b", "ab"},
      {"a\xFF"
       "b",
       "ab"},
      {"a\u200Bb", "ab"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MenuEncode(c.in), c.want) << c.in;
}

// Every letter of U+0100–U+017F becomes the first letter of its compatibility
// decomposition (or the WinAnsi byte of the seven that WinAnsi holds); the
// letters without a decomposition take the letter they are drawn on.
TEST(MenuEncode, LatinExtendedAMatchesUnicodeDecompositions) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::map<char32_t, std::string> own = {
      {0x0110, "D"},    {0x0111, "d"},    {0x0126, "H"},    {0x0127, "h"},    {0x0131, "i"},
      {0x0138, "k"},    {0x0141, "L"},    {0x0142, "l"},    {0x0149, "n"},    {0x014A, "N"},
      {0x014B, "n"},    {0x0166, "T"},    {0x0167, "t"},    {0x0152, "\x8C"}, {0x0153, "\x9C"},
      {0x0160, "\x8A"}, {0x0161, "\x9A"}, {0x0178, "\x9F"}, {0x017D, "\x8E"}, {0x017E, "\x9E"},
  };
  for (char32_t cp = 0x0100; cp <= 0x017F; ++cp) {
    std::string utf8;
    icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(utf8);
    std::string want;
    if (auto it = own.find(cp); it != own.end()) {
      want = it->second;
    } else {
      const icu::UnicodeString d = nfkd->normalize(icu::UnicodeString(static_cast<UChar32>(cp)), status);
      ASSERT_TRUE(U_SUCCESS(status));
      ASSERT_LT(d.char32At(0), 0x80) << std::hex << static_cast<unsigned>(cp);
      want = std::string(1, static_cast<char>(d.char32At(0)));
    }
    EXPECT_EQ(MenuEncode(utf8), want) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Encode, OneBytePerCodePoint) {
  const Case cases[] = {
      {"Ação – 10€", "\x41\xE7\xE3\x6F\x20\x96\x20\x31\x30\x80"},
      {"\u2192", "?"},
      {"\t", " "},
      {"a  b\r\n", "a  b  "},
      {"\u2018x\u2019 \u201Cy\u201D \u2014\u2026", "\x91x\x92 \x93y\x94 \x97\x85"},
      {"\u0085\u00A0\u00FF", "\x85\xA0\xFF"},  // U+0080–U+00FF pass as raw bytes
      {"\x01\xFF\u0152\U0001F355", "????"},    // controls, invalid bytes and the rest
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in;
}

TEST(Literals, EscapeDelimitersOnly) {
  EXPECT_EQ(literal("Pão (francês) \\) Tj"), "P\xE3o \\(franc\xEAs\\) \\\\\\) Tj");
  EXPECT_EQ(literal("a\nb"), "a b");
  EXPECT_EQ(menuLiteral("P\xE3o (x) \\) Tj"), "(P\xE3o \\(x\\) \\\\\\) Tj)");
  EXPECT_EQ(menuLiteral(""), "()");
}

TEST(MenuHexString, Utf16BigEndianWithByteOrderMark) {
  EXPECT_EQ(menuHexString("Ab"), "<FEFF00410062>");
  EXPECT_EQ(menuHexString(""), "<FEFF>");
  EXPECT_EQ(menuHexString("ç — \U0001F355"), "<FEFF00E7002020140020D83CDF55>");
  EXPECT_EQ(menuHexString("a\xFF"), "<FEFF0061FFFD>");
}

TEST(MenuNumber, ShortestTwoDecimalForm) {
  EXPECT_EQ(menuNumber(22), "22");
  EXPECT_EQ(menuNumber(9.5), "9.5");
  EXPECT_EQ(menuNumber(12.5), "12.5");
  EXPECT_EQ(menuNumber(0.25), "0.25");
  EXPECT_EQ(menuNumber(10), "10");
  EXPECT_EQ(menuNumber(0), "0");
  EXPECT_EQ(menuNumber(1.005), "1");  // two decimals first: 1.00
}

TEST(TextWidth, TablesPerFont) {
  EXPECT_EQ(textWidth("AV", false), 667 + 667);
  EXPECT_EQ(textWidth("AV", true), 722 + 667);
  EXPECT_EQ(textWidth("@", false), 1015);
  EXPECT_EQ(textWidth("\xA0\xAD\x85\x7F", false), 278 + 333 + 1000 + 350);
  EXPECT_EQ(textWidth("a\x01\x1F", false), 556);
  EXPECT_EQ(textWidth("", true), 0);
  EXPECT_TRUE(textFits("AV", false, 10, 13.34));  // equality fits
  EXPECT_FALSE(textFits("AV", false, 10, 13.33));
}

// At size 1000 a width in points equals the text's width in the tables: "a"
// is 556, a space 278, the ellipsis 1000.
TEST(MenuWrap, Greedy) {
  EXPECT_THAT(menuWrap("", false, 1000, 5000), IsEmpty());
  EXPECT_THAT(menuWrap("aaa bbb ccc", false, 1000, 6 * 556 + 278), ElementsAre("aaa bbb", "ccc"));
  EXPECT_THAT(menuWrap("  a   b  ", false, 1000, 1e6), ElementsAre("a b"));
  // A word wider than the line is cut into its longest fitting prefixes.
  EXPECT_THAT(menuWrap("ab abcdefg", false, 1000, 3 * 556), ElementsAre("ab", "abc", "def", "g"));
  // Narrower than any character: one byte per line.
  EXPECT_THAT(menuWrap("abc d", false, 1000, 1), ElementsAre("a", "b", "c", "d"));
  // A no-break space never splits.
  EXPECT_THAT(menuWrap("aa\xA0"
                       "bb cc",
                       false, 1000, 4 * 556 + 278),
              ElementsAre("aa\xA0"
                          "bb",
                          "cc"));
  // The bold table measures bold text: "bb bb" is 2722 bold, 2502 regular.
  EXPECT_THAT(menuWrap("bb bb", true, 1000, 2600), ElementsAre("bb", "bb"));
  EXPECT_THAT(menuWrap("bb bb", false, 1000, 2600), ElementsAre("bb bb"));
}

TEST(MenuFit, EllipsisWhereNeeded) {
  EXPECT_EQ(menuFit("abc", false, 1000, 3 * 556), "abc");
  // The longest prefix with an ellipsis that fits.
  EXPECT_EQ(menuFit("abcdef", false, 1000, 3 * 556 + 1000), "abc\x85");
  // A cut right after a space drops the space.
  EXPECT_EQ(menuFit("ab cd", false, 1000, 2 * 556 + 1000 + 100), "ab\x85");
  EXPECT_EQ(menuFit("a   cd", false, 1000, 556 + 1000 + 200), "a\x85");
  // Not even the first byte and the ellipsis: nothing.
  EXPECT_EQ(menuFit("abc", false, 1000, 1555), "");
  EXPECT_EQ(menuFit("a", false, 1000, 10), "");
  EXPECT_EQ(menuFit("", false, 1000, -1), "");
}

TEST(MenuLeaders, WholePairs) {
  const double unit = 5.56;  // at size 10
  EXPECT_EQ(menuLeaders(2 * unit - 0.01, 10), "");
  EXPECT_EQ(menuLeaders(2 * unit, 10), " . .");
  EXPECT_EQ(menuLeaders(3.9 * unit, 10), " . . .");
  EXPECT_EQ(menuLeaders(-5, 10), "");
}

TEST(MenuJoin, DropsEmptyResults) {
  EXPECT_EQ(menuJoin({"", "Vegano", "\U0001F355", " Sem glúten "}, menuSeparator), "Vegano \xB7 Sem gl\xFAten");
  EXPECT_EQ(menuJoin({}, menuSeparator), "");
  EXPECT_EQ(menuJoin({" ", "\u00AD"}, menuSeparator), "");
}

}  // namespace
}  // namespace corvanel::pdf
