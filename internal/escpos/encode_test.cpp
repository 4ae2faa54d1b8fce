#include <unicode/ucnv.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "escpos/codepage_tables.h"
#include "escpos/escpos.h"
#include "netutil/text.h"

namespace corvanel::escpos {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

std::string UTF8(char32_t c) {
  std::string s;
  netutil::AppendRune(s, c);
  return s;
}

TEST(Encode, CodePagesAndFallbacks) {
  struct Case {
    std::string text;
    std::string cp860, cp850, ascii;
  };
  const Case cases[] = {
      {"Ação", "\x41\x87\x84\x6F", "\x41\x87\xC6\x6F", "Acao"},
      {"e\u0301", "\x82", "\x82", "e"},                  // composed before the look-up
      {"C\u0327a\u0303", "\x80\x84", "\x80\xC6", "Ca"},
      {"\u0301x", "x", "x", "x"},                         // a mark without a letter before it
      {"e\u0301\u0301", "\x82", "\x82", "e"},             // a second mark on a composed letter
      {"x\u0303", "x", "x", "x"},                         // a pair the table lacks
      {"ÿ", "y", "\x98", "y"},                            // cp860 lacks ÿ: Latin-1 fallback
      {"Øre Æble ß", "Ore AEble \xE1", "\x9Dre \x92" "ble \xE1", "Ore AEble ss"},
      {"Łódź Œuvre ĳ", "L\xA2" "dz OEuvre ij", "L\xA2" "dz OEuvre ij", "Lodz OEuvre ij"},
      {"€ № ™ … “x” ½", "EUR No TM ... \"x\" \xAB", "EUR No TM ... \"x\" \xAB", "EUR No TM ... \"x\" 1/2"},
      {"a\u00A0b", "a b", "a b", "a b"},                  // no-break space: a space everywhere
      {"a\u00ADb", "ab", "ab", "ab"},                     // soft hyphen: nothing everywhere
      {"a\u2003b", "a b", "a b", "a b"},                  // other white space
      {"a\U0001F355b", "ab", "ab", "ab"},                 // an emoji disappears
      {"\uFB01", "?", "?", "?"},                          // a letter with no fallback
      {"中\u0378", "??", "??", "??"},                     // a letter and an unassigned code point
      {"\u200B\uE000\u20DD", "", "", ""},                 // format, private use, enclosing mark
      {"─", "\xC4", "\xC4", ""},                          // box drawing: in the code pages only
      {"a\tb\nc\rd", "a b c d", "a b c d", "a b c d"},
      {"Sem\x1b@cebola\x1dV\x01\nmolho\x7F\u0085\u009B",
       "Sem@cebolaV molho", "Sem@cebolaV molho", "Sem@cebolaV molho"},
      {"p\xFF\xC3o", "po", "po", "po"},                   // invalid bytes are dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Encode(c.text, "cp860")), Hex(c.cp860)) << c.text;
    EXPECT_EQ(Hex(Encode(c.text, "cp850")), Hex(c.cp850)) << c.text;
    EXPECT_EQ(Hex(Encode(c.text, "ascii")), Hex(c.ascii)) << c.text;
    EXPECT_EQ(Hex(Encode(c.text, "latin1")), Hex(c.ascii)) << c.text;  // unknown names read as ascii
  }
}

// Every byte of the output is one printed column and never a control code,
// whatever the input: ESC/POS commands cannot hide in a guest's text.
TEST(Encode, NeverWritesControlBytes) {
  std::string all;
  for (char32_t c = 0; c < 0x3000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all += UTF8(c);
  }
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const char* cp : {"cp860", "cp850", "ascii"}) {
    for (unsigned char c : Encode(all, cp)) {
      ASSERT_TRUE(c >= 0x20 && c != 0x7F) << cp << " " << int(c);
      if (std::string_view(cp) == "ascii") {
        ASSERT_LT(c, 0x80);
      }
    }
  }
}

// The generated tables hold IBM's mappings as ICU knows them, and each
// character prints as its byte (the no-break space and soft hyphen aside).
// One entry differs on purpose: byte 0xE6 of code page 860 is the micro sign
// U+00B5 in the Unicode consortium's table (and in code page 850), where
// ICU's "ibm-860" has the Greek letter mu U+03BC; the micro sign is the one
// keyboards type.
TEST(Encode, CodePageTablesMatchICU) {
  struct Page {
    const char* name;
    const char* icu;
    const std::array<char32_t, 128>& table;
  };
  for (const Page& p : {Page{"cp860", "ibm-860", internal::kCP860}, Page{"cp850", "ibm-850", internal::kCP850}}) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(p.icu, &err), ucnv_close);
    ASSERT_TRUE(U_SUCCESS(err)) << p.icu << ": " << u_errorName(err);
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char in = static_cast<char>(b);
      UChar out[4];
      err = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(conv.get(), out, 4, &in, 1, &err);
      ASSERT_TRUE(U_SUCCESS(err) && n == 1) << p.icu << " " << b;
      const char32_t c = p.table[b - 0x80];
      const bool micro = std::string_view(p.name) == "cp860" && b == 0xE6;
      EXPECT_EQ(static_cast<char32_t>(out[0]), micro ? 0x03BC : c) << p.name << " byte " << b;
      if (micro) {
        EXPECT_EQ(c, 0x00B5u);
      }
      if (c == 0xA0 || c == 0xAD) continue;
      EXPECT_EQ(Encode(UTF8(c), p.name), std::string(1, in)) << p.name << " byte " << b;
    }
  }
}

}  // namespace
}  // namespace corvanel::escpos
