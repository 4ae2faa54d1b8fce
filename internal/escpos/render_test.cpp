/*
 * Pins the printed output byte by byte, from whole jobs and single line records down to row
 * widths, profile limits and QR raster images. Short builders make profiles, lines and byte
 * strings, and tables of named cases pair them with the exact bytes wanted. Single-line checks
 * strip the fixed set-up and final feed from a one-copy, uncut job and compare what is left, so a
 * change to that frame must be repeated in the constants here. QR checks go one step further: they
 * parse the raster command back into an image, test single dots, and at the end let an external
 * reader decode the picture.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "escpos/escpos.h"
#include "escpos/escpos_layout.h"
#include "platform/wireless.h"
#include "qr/qr.h"

namespace corvanel::escpos {
namespace {

// ESC/POS bytes as readable text: printable ASCII as it is, every other byte
// as <XX>, a line feed as <0A> and a new line, so a failing comparison shows
// which command or row differs.
std::string Dump(std::string_view s) {
  std::string out;
  char buf[8];
  // Reading each byte as unsigned keeps 0x8E at 142, so it prints as <8E>; as a negative char it
  // would widen to FFFFFF8E.
  for (unsigned char c : s) {
    // "<" is escaped too, as <3C>, so a literal "<0A>" in a text cannot look like a line feed.
    if (c >= 0x20 && c < 0x7F && c != '<') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "<%02X>", c);
      out += buf;
      if (c == 0x0A) out.push_back('\n');
    }
  }
  return out;
}

// Bytes are appended one at a time, so a 0x00 inside a command is kept; a string built from a C
// literal would end there.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// ESC @ (reset), ESC R 0 (international character set) and ESC t 3, the table number of cp860 in
// kCodePages: eight bytes, the same length for every code page.
const std::string kInit860 = B({0x1B, 0x40, 0x1B, 0x52, 0x00, 0x1B, 0x74, 0x03});
const std::string kFeed4 = B({0x1B, 0x64, 0x04});
const std::string kCut = B({0x1D, 0x56, 0x01});

// Dots stays 0, so Normalize derives it from the columns: 12 × 32 = 384, 12 × 48 = 576. Copies is
// 1, which keeps the "Via" row out.
Profile P(int columns, std::string codePage = "cp860") {
  Profile p;
  p.Columns = columns;
  p.CodePage = std::move(codePage);
  p.Copies = 1;
  return p;
}

Line T(std::string text) {
  Line l;
  l.Text = std::move(text);
  return l;
}

// What one line renders to between the set-up and the final feed of a
// one-copy, uncut job on cp860.
std::string One(const Line& l, int columns) {
  const std::string all = Render({l}, P(columns));
  // The length test comes first because the later offsets are unsigned: a job shorter than the 8 +
  // 3 frame bytes would make the subtraction wrap around.
  if (all.size() < kInit860.size() + kFeed4.size() || all.compare(0, kInit860.size(), kInit860) != 0 ||
      all.compare(all.size() - kFeed4.size(), kFeed4.size(), kFeed4) != 0) {
    // ADD_FAILURE records the failure and goes on, which works in a function returning a value; an
    // ASSERT macro needs a void one.
    ADD_FAILURE() << "unexpected frame: " << Dump(all);
    return {};
  }
  // For "X" the job is 8 + 2 + 3 = 13 bytes, and the two from offset 8, "X\n", are returned.
  return all.substr(kInit860.size(), all.size() - kInit860.size() - kFeed4.size());
}

TEST(Render, JobFrameCopiesAndCut) {
  const Line x = T("X");
  // The centred copy row at the foot of copy i of n.
  const auto via = [](int i, int n) {
    return B({0x1B, 0x61, 0x01}) + "Via " + std::to_string(i) + " de " + std::to_string(n) + "\n" + B({0x1B, 0x61, 0x00});
  };
  struct Case {
    std::string name;
    std::vector<Line> lines;
    Profile profile;
    std::string want;
  };
  // The profile is taken by value, so each case changes its own copy.
  auto with = [](Profile p, auto change) {
    change(p);
    return p;
  };
  // The banner case follows the double size through: 32 columns leave 16, the 11 encoded bytes of
  // the word leave 5 to fill, 2 go left and 3 right. The centring is in that padding, so no ESC a
  // appears, and the styles are switched off in the reverse of the order they were switched on.
  // "CP860" counts as unknown because names are compared case-sensitively, and falls back to
  // cp860.
  const Case cases[] = {
      {"no lines", {}, P(48), kInit860 + kFeed4},
      {"copies 2 with cut", {x}, with(P(48), [](Profile& p) { p.Copies = 2, p.Cut = true; }),
       kInit860 + "X\n" + via(1, 2) + kFeed4 + kCut + "X\n" + via(2, 2) + kFeed4 + kCut},
      {"copies 7 gives three", {x}, with(P(48), [](Profile& p) { p.Copies = 7; }),
       kInit860 + "X\n" + via(1, 3) + kFeed4 + "X\n" + via(2, 3) + kFeed4 + "X\n" + via(3, 3) + kFeed4},
      {"copies 0 gives one without a copy row", {x}, with(P(48), [](Profile& p) { p.Copies = 0; }),
       kInit860 + "X\n" + kFeed4},
      {"cp850", {}, P(48, "cp850"), B({0x1B, 0x40, 0x1B, 0x52, 0x00, 0x1B, 0x74, 0x02}) + kFeed4},
      {"ascii", {}, P(48, "ascii"), B({0x1B, 0x40, 0x1B, 0x52, 0x00, 0x1B, 0x74, 0x00}) + kFeed4},
      {"unknown code page", {}, P(48, "CP860"), kInit860 + kFeed4},
      {"banner", {x}, with(P(32), [](Profile& p) { p.Banner = "REIMPRESSÃO"; }),
       kInit860 + B({0x1B, 0x45, 0x01, 0x1D, 0x21, 0x11, 0x1D, 0x42, 0x01}) + "  REIMPRESS\x8EO   \n" + B({0x1D, 0x42, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00}) + "X\n" + kFeed4},
  };
  // Both sides pass through Dump, so a mismatch shows commands as hex and each row on its own
  // line.
  for (const Case& c : cases) EXPECT_EQ(Dump(Render(c.lines, c.profile)), Dump(c.want)) << c.name;
}

TEST(Render, LineKinds) {
  // Text, Rule and Feed are all set here to prove the order of precedence: only the feed may come
  // out, cut from 25 to 10.
  Line feed = T("ignored");
  feed.Feed = 25;
  feed.Rule = "=";
  Line feed2;
  feed2.Feed = 2;
  Line rule = T("ignored");
  rule.Rule = "=";
  // A rule ignores Size: it must still be 48 characters, with no size command around it.
  rule.Size = "double";
  Line box;
  box.Rule = "═";
  Line accented;
  accented.Rule = "é";
  Line blank;
  Line negative = T("x");
  // Only Feed > 0 makes a feed, so -1 falls through to the text branch.
  negative.Feed = -1;

  struct Case {
    std::string name;
    Line line;
    int columns;
    std::string want;
  };
  const Case cases[] = {
      {"feed is capped at 10", feed, 48, B({0x1B, 0x64, 0x0A})},
      {"feed", feed2, 48, B({0x1B, 0x64, 0x02})},
      {"rule at full normal width", rule, 48, std::string(48, '=') + "\n"},
      {"rule of a box-drawing character", box, 48, std::string(48, '-') + "\n"},
      {"rule of an accented letter", accented, 24, std::string(24, 'e') + "\n"},
      {"empty line", blank, 48, "\n"},
      {"negative feed is a text line", negative, 48, "x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(One(c.line, c.columns)), Dump(c.want)) << c.name;
}

TEST(Render, TextRowsAndStyles) {
  const std::string word60(60, 'w');
  // Builds a line from its text and lets `change` set the fields a case is about; the others keep
  // their defaults.
  auto line = [](std::string text, auto change) {
    Line l = T(std::move(text));
    change(l);
    return l;
  };
  const auto none = [](Line&) {};
  struct Case {
    std::string name;
    Line line;
    int columns;
    std::string want;
  };
  // Many cases sit right on a limit. Double size at 48 columns wraps at 24, which five four-letter
  // words fill exactly (5 × 4 + 4 spaces). An amount of 8 needs one space before it: 23 + 1 + 8 =
  // 32 fits the row, 24 + 1 + 8 = 33 goes below. Leading spaces and indent add up, 3 + 3 = 6, on
  // continuation rows, and both are capped at half the width, 12 of 24. In the guest note the
  // control bytes vanish and the line feed becomes a space, so no text can issue a command.
  const Case cases[] = {
      {"double size wraps at half the width",
       line("aaaa bbbb cccc dddd eeee ffff", [](Line& l) { l.Size = "double"; }), 48,
       B({0x1D, 0x21, 0x11}) + "aaaa bbbb cccc dddd eeee\nffff\n" + B({0x1D, 0x21, 0x00})},
      {"wide", line("ab", [](Line& l) { l.Size = "wide"; }), 48, B({0x1D, 0x21, 0x10}) + "ab\n" + B({0x1D, 0x21, 0x00})},
      {"tall keeps the full width", line(std::string(30, 'a'), [](Line& l) { l.Size = "tall"; }), 48,
       B({0x1D, 0x21, 0x01}) + std::string(30, 'a') + "\n" + B({0x1D, 0x21, 0x00})},
      {"sizes are case-sensitive", line("ab", [](Line& l) { l.Size = "DOUBLE"; }), 48, "ab\n"},
      {"amount on the text's row", line("Subtotal", [](Line& l) { l.Right = "R$ 12,34"; }), 32,
       "Subtotal" + std::string(16, ' ') + "R$ 12,34\n"},
      {"amount on a row of its own", line(std::string(24, 'x'), [](Line& l) { l.Right = "R$ 12,34"; }), 32,
       std::string(24, 'x') + "\n" + std::string(24, ' ') + "R$ 12,34\n"},
      {"amount exactly filling the row", line(std::string(23, 'x'), [](Line& l) { l.Right = "R$ 12,34"; }), 32,
       std::string(23, 'x') + " R$ 12,34\n"},
      {"amount without text", line("  ", [](Line& l) { l.Right = "R$ 1,00"; }), 32,
       std::string(25, ' ') + "R$ 1,00\n"},
      {"right text as wide as the row", line("Total", [](Line& l) { l.Right = std::string(32, 'r'); }), 32,
       "Total\n" + std::string(32, 'r') + "\n"},
      {"a long word is cut", line(word60, none), 48, std::string(48, 'w') + "\n" + std::string(12, 'w') + "\n"},
      {"continuation indent", line(word60, [](Line& l) { l.Indent = 3; }), 48,
       std::string(48, 'w') + "\n   " + std::string(12, 'w') + "\n"},
      {"negative indent is none", line(word60, [](Line& l) { l.Indent = -5; }), 48,
       std::string(48, 'w') + "\n" + std::string(12, 'w') + "\n"},
      {"leading spaces stay on the first row", line("   2x Pizza grande de calabresa", [](Line& l) { l.Indent = 3; }),
       24, "   2x Pizza grande de\n      calabresa\n"},
      {"leading spaces are at most half the width", line(std::string(40, ' ') + "x", none), 24,
       std::string(12, ' ') + "x\n"},
      {"indent is at most half the width", line("aaaa bbbb cccc dddd eeee ffff gggg", [](Line& l) { l.Indent = 99; }),
       24, "aaaa bbbb cccc dddd eeee\n            ffff gggg\n"},
      {"runs of spaces are one", line("a    b  ", none), 24, "a b\n"},
      {"centre", line("ab", [](Line& l) { l.Align = "center"; }), 24,
       B({0x1B, 0x61, 0x01}) + "ab\n" + B({0x1B, 0x61, 0x00})},
      {"right, bold, tall", line("ab", [](Line& l) { l.Align = "right", l.Bold = true, l.Size = "tall"; }), 24,
       B({0x1B, 0x61, 0x02, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x01}) + "ab\n" +
           B({0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00})},
      {"alignment is case-sensitive", line("ab", [](Line& l) { l.Align = "Center"; }), 24, "ab\n"},
      {"reverse centred is padded, not aligned", line("abc", [](Line& l) { l.Align = "center", l.Reverse = true; }), 24,
       B({0x1D, 0x42, 0x01}) + std::string(10, ' ') + "abc" + std::string(11, ' ') + "\n" + B({0x1D, 0x42, 0x00})},
      {"reverse left", line("abc", [](Line& l) { l.Reverse = true; }), 24,
       B({0x1D, 0x42, 0x01}) + "abc" + std::string(21, ' ') + "\n" + B({0x1D, 0x42, 0x00})},
      {"text in the code page", line("Pão", none), 24, "P\x84o\n"},
      {"a guest note cannot start a row or a command", line("Sem\x1b@cebola\x1dV\x01\nmolho", none), 48,
       "Sem@cebolaV molho\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(One(c.line, c.columns)), Dump(c.want)) << c.name;
}

// No row is ever longer than the width, for any mix of words, spaces, right
// columns and indents.
TEST(Layout, RowsNeverExceedTheWidth) {
  const std::string texts[] = {"", " ", "a", "  a b", std::string(100, 'x'), "aa bbb c " + std::string(30, 'd') + " e",
                               std::string(30, ' ') + "fim"};
  // Lengths 11 and 12 lie on either side of width 12: the shorter is right-aligned, the other is
  // as wide as the row and gets wrapped.
  const std::string rights[] = {"", "1", "R$ 12,34", std::string(11, 'r'), std::string(12, 'r'), std::string(30, 'r')};
  // At width 1 half the width is 0, so no leading space or indent is left and each row still has
  // room for one character; otherwise cutting a long word would never advance.
  for (int width : {1, 2, 3, 12, 24}) {
    for (const auto& t : texts) {
      for (const auto& r : rights) {
        for (int indent : {-1, 0, 2, 50}) {
          for (const auto& row : layout::WrapPair(t, r, width, indent)) {
            ASSERT_LE(row.size(), static_cast<std::size_t>(width)) << "[" << t << "] [" << r << "] " << indent;
          }
        }
      }
    }
  }
}

TEST(Profile, Normalize) {
  struct Case {
    int columns, dots;
    std::string codePage;
    int copies;
    int wantColumns, wantDots;
    std::string wantCodePage;
    int wantCopies;
  };
  // The limits 24 and 64 are kept, 20 and 70 become 48. The cap of 576 holds only for derived
  // dots: 64 columns would give 768 and get 576, while a given 1000 stays.
  const Case cases[] = {
      {20, 0, "cp860", 1, 48, 576, "cp860", 1}, {70, 0, "cp850", 0, 48, 576, "cp850", 1},
      {40, 0, "ascii", 3, 40, 480, "ascii", 3}, {64, -3, "x", 7, 64, 576, "cp860", 3},
      {24, 384, "", -1, 24, 384, "cp860", 1},   {32, 1000, "cp860", 2, 32, 1000, "cp860", 2},
  };
  for (const Case& c : cases) {
    Profile p;
    p.Columns = c.columns, p.Dots = c.dots, p.CodePage = c.codePage, p.Copies = c.copies;
    // Columns must be corrected before Dots is derived: 20 columns have to give 12 × 48 = 576, not
    // 240.
    p.Normalize();
    EXPECT_EQ(p.Columns, c.wantColumns) << c.columns;
    EXPECT_EQ(p.Dots, c.wantDots) << c.columns << " " << c.dots;
    EXPECT_EQ(p.CodePage, c.wantCodePage);
    EXPECT_EQ(p.Copies, c.wantCopies);
  }
}

// ---- QR codes ----

// A QR line's raster image: the header's width in bytes and height in dots,
// and the image bytes. Fails the test when the bytes are not one image and a
// line feed.
struct Raster {
  int bytes = 0, height = 0;
  std::string image;
};

Raster ReadRaster(std::string_view s) {
  Raster r;
  // Nine bytes are the least possible, an eight-byte header and the line feed, so the indexes 4 to
  // 7 below exist.
  if (s.size() < 9 || s.substr(0, 4) != B({0x1D, 0x76, 0x30, 0x00})) {
    ADD_FAILURE() << "no raster command: " << Dump(s.substr(0, 40));
    return r;
  }
  // Width and height travel low byte first. The casts matter from 128 up: 232 is 0xE8, negative
  // where char is signed.
  r.bytes = static_cast<unsigned char>(s[4]) | static_cast<unsigned char>(s[5]) << 8;
  r.height = static_cast<unsigned char>(s[6]) | static_cast<unsigned char>(s[7]) << 8;
  const std::size_t n = static_cast<std::size_t>(r.bytes) * r.height;
  // The length must match exactly, so stray bytes before or after the image fail as well.
  if (s.size() != 8 + n + 1 || s.back() != '\n') {
    ADD_FAILURE() << "image of " << s.size() - 8 << " bytes for " << r.bytes << " x " << r.height;
    return r;
  }
  r.image = std::string(s.substr(8, n));
  return r;
}

// The leftmost dot of a byte is its highest bit: dot 188 is in byte 23 under mask 0x08. Needs x
// below 8 × bytes and y below height.
bool Bit(const Raster& r, int x, int y) {
  return (static_cast<unsigned char>(r.image[static_cast<std::size_t>(y) * r.bytes + x / 8]) & (0x80 >> (x % 8))) != 0;
}

// Cuts the frame off by length alone, so the profile must have no banner and no cut; one copy is
// forced because a "Via" row would end up in the result.
std::string RenderQR(const std::string& text, Profile p) {
  p.Copies = 1;
  Line l;
  l.QR = text;
  const std::string all = Render({l}, p);
  const std::size_t head = kInit860.size();
  return all.substr(head, all.size() - head - kFeed4.size());
}

TEST(QR, RasterGeometry) {
  // One dark module: at 384 dots, B = 48 and the scale is capped at 8, so
  // the image is 72 dots high and the 72-dot square starts at dot 156.
  Profile p = P(32);
  p.Dots = 384;
  p.QREncoder = [](std::string_view) { return Symbol{1, [](int, int) { return true; }}; };
  Raster r = ReadRaster(RenderQR("x", p));
  ASSERT_EQ(r.bytes, 48);
  ASSERT_EQ(r.height, 72);
  int set = 0;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.bytes * 8; ++x) {
      // The quiet zone of 4 modules is 32 dots at scale 8, so the only module covers dots 188 to
      // 195 across and 32 to 39 down.
      const bool want = x >= 156 + 32 && x < 156 + 40 && y >= 32 && y < 40;
      EXPECT_EQ(Bit(r, x, y), want) << x << "," << y;
      set += Bit(r, x, y);
    }
  }
  EXPECT_EQ(set, 64);

  // A 21-module checkerboard at 576 dots: scale ((72·16)/3)/29 = 13 → 8,
  // N = 232, left offset 172; each module is an 8 × 8 block.
  p.Dots = 576;
  p.QREncoder = [](std::string_view) { return Symbol{21, [](int x, int y) { return (x + y) % 2 == 0; }}; };
  r = ReadRaster(RenderQR("x", p));
  ASSERT_EQ(r.bytes, 72);
  ASSERT_EQ(r.height, 232);
  // Steps of 3 and 5 dots are shorter than a module's 8, so every module is still sampled, along
  // with the quiet zone and the side margins.
  for (int y = 0; y < 232; y += 3) {
    for (int x = 0; x < 576; x += 5) {
      // Undoes the placement: take off the left offset, divide by the scale, drop the quiet zone.
      // Dot 204 gives 32 / 8 - 4 = module 0.
      const int mx = (x - 172) / 8 - 4, my = y / 8 - 4;
      const bool inside = x >= 172 && mx >= 0 && mx < 21 && my >= 0 && my < 21;
      ASSERT_EQ(Bit(r, x, y), inside && (mx + my) % 2 == 0) << x << "," << y;
    }
  }

  // A 40-module symbol at 384 dots: scale 256 / 48 = 5, N = 240.
  p.Dots = 384;
  p.QREncoder = [](std::string_view) { return Symbol{40, [](int, int) { return false; }}; };
  r = ReadRaster(RenderQR("x", p));
  EXPECT_EQ(r.height, 240);
  // An all-light symbol still prints its full image, 48 × 240 zero bytes.
  EXPECT_EQ(r.image, std::string(48 * 240, '\0'));

  // Dots 0 with 40 columns: 480 dots, so 60 bytes a row.
  p = P(40);
  // The fresh profile above dropped the encoder, so it is set again.
  p.QREncoder = [](std::string_view) { return Symbol{21, [](int, int) { return true; }}; };
  EXPECT_EQ(ReadRaster(RenderQR("x", p)).bytes, 60);
}

TEST(QR, PrintsNothingWhenItCannot) {
  const auto sized = [](int size) {
    // The size is captured by value because the returned function outlives this call.
    return [size](std::string_view) { return Symbol{size, [](int, int) { return true; }}; };
  };
  struct Case {
    std::string name;
    int dots;
    QRFunction encoder;
  };
  // Each case stops at a different check. 7 dots make 7 / 8 = 0 bytes a row; 70000 bytes a row
  // exceed the 65535 that two header bytes can hold.
  const Case cases[] = {
      {"no encoder", 384, nullptr},
      {"encoder fails", 384, [](std::string_view) { return std::optional<Symbol>(); }},
      {"encoder throws", 384, [](std::string_view) -> std::optional<Symbol> { throw std::runtime_error("x"); }},
      {"size 0", 384, sized(0)},
      {"no predicate", 384, [](std::string_view) { return Symbol{21, nullptr}; }},
      {"too big for two thirds of the width", 384, sized(249)},  // (48·16/3) / 257 = 0
      {"less than a byte wide", 7, sized(21)},
      {"wider than the raster header holds", 8 * 70000, sized(21)},
  };
  for (const Case& c : cases) {
    Profile p = P(48);
    p.Dots = c.dots;
    p.QREncoder = c.encoder;
    // Nothing at all may remain, not even the line feed that ends an image.
    EXPECT_EQ(Dump(RenderQR("x", p)), "") << c.name;
  }
  // The largest symbol that fits at one dot per module still prints.
  Profile p = P(48);
  p.Dots = 384;
  // (384 / 8 × 16 / 3) / (248 + 8) = 1, one module fewer than the failing 249. The height of 256
  // also needs the header's high byte.
  p.QREncoder = sized(248);
  EXPECT_EQ(ReadRaster(RenderQR("x", p)).height, 256);
}

// The raster of a real Pix code, written out as a bitmap, reads back as the
// same text.
TEST(QR, DecodesBackWithAReader) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string payload =
      "00020126460014br.gov.bcb.pix0114+55119876543210206MESA 4520400005303986540512.345802BR5919RESTAURANTE "
      "EXEMPLO6009SAO PAULO62090505C12N36304F434";
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/escpos-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (int dots : {384, 576}) {
    Profile p = P(48);
    p.Dots = dots;
    p.QREncoder = [](std::string_view text) -> std::optional<Symbol> {
      // Render calls Dark after the encoder has returned, so the predicate shares ownership of the
      // matrix. A shared pointer also keeps the lambda copyable, which std::function demands.
      auto m = std::make_shared<qr::Matrix>(qr::Encode(text));
      return Symbol{m->Size, [m](int x, int y) { return m->At(x, y); }};
    };
    const Raster r = ReadRaster(RenderQR(payload, p));
    ASSERT_EQ(r.bytes, dots / 8);
    // A PBM bitmap holds rows of bits, 1 for black: the raster as it is.
    std::ofstream img(dir + "/qr.pbm", std::ios::binary);
    // PBM pads rows to whole bytes; giving the width as bytes × 8 means there is no padding to
    // add.
    img << "P4\n" << r.bytes * 8 << " " << r.height << "\n" << r.image;
    // Closing flushes the file before another process reads it.
    img.close();
    const std::string out = platform::RunCommand("zbarimg", {"--raw", "-q", dir + "/qr.pbm"},
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // The reader ends each code it finds with a line feed, so an exact match also means that it
    // found just one.
    EXPECT_EQ(out, payload + "\n") << dots;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvanel::escpos
