/*
 * Turns UTF-8 text into the one-byte WinAnsi strings a PDF with Helvetica text needs, and
 * measures, wraps and shortens them. The plain encoder behind Encode and the literal helpers
 * writes one byte per code point, while MenuEncode tidies blanks, composes accents and replaces or
 * drops what has no byte. Text for menus is encoded first; the measuring and layout functions and
 * menuLiteral then work on those bytes, not on UTF-8. menuHexString stands apart: it takes UTF-8
 * and writes UTF-16, so it loses no characters to WinAnsi.
 */
#include "pdf/encoding.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "netutil/text.h"

namespace corvanel::pdf {

// Widths in thousandths of the font size, regular first and bold second. The index is the byte
// minus 32, and each row's trailing comment gives the byte of its first entry: 'A' is 65, so index
// 33, which is 667 regular and 722 bold.
const std::array<std::array<std::uint16_t, 224>, 2> helveticaWidths = {{
    {
        278,  278, 355, 556, 556, 889,  667,  191,  333, 333,  389, 584, 278,  333, 278, 278,  // 32
        556,  556, 556, 556, 556, 556,  556,  556,  556, 556,  278, 278, 584,  584, 584, 556,  // 48
        1015, 667, 667, 722, 722, 667,  611,  778,  722, 278,  500, 667, 556,  833, 722, 778,  // 64
        667,  778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 278, 278,  278, 469, 556,  // 80
        333,  556, 556, 500, 556, 556,  278,  556,  556, 222,  222, 500, 222,  833, 556, 556,  // 96
        556,  556, 333, 500, 278, 556,  500,  722,  500, 500,  500, 334, 260,  334, 584, 350,  // 112
        556,  350, 222, 556, 333, 1000, 556,  556,  333, 1000, 667, 333, 1000, 350, 611, 350,  // 128
        350,  222, 222, 333, 333, 350,  556,  1000, 333, 1000, 500, 333, 944,  350, 500, 667,  // 144
        278,  333, 556, 556, 556, 556,  260,  556,  333, 737,  370, 556, 584,  333, 737, 552,  // 160
        400,  584, 333, 333, 333, 576,  537,  333,  333, 333,  365, 556, 834,  834, 834, 611,  // 176
        667,  667, 667, 667, 667, 667,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278,  // 192
        722,  722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611,  // 208
        556,  556, 556, 556, 556, 556,  889,  500,  556, 556,  556, 556, 278,  278, 278, 278,  // 224
        556,  556, 556, 556, 556, 556,  556,  584,  611, 556,  556, 556, 556,  500, 556, 500,  // 240
    },
    {
        278, 333, 474, 556, 556, 889,  722,  238,  333, 333,  389, 584, 278,  333, 278, 278,  // 32
        556, 556, 556, 556, 556, 556,  556,  556,  556, 556,  333, 333, 584,  584, 584, 611,  // 48
        975, 722, 722, 722, 722, 667,  611,  778,  722, 278,  556, 722, 611,  833, 722, 778,  // 64
        667, 778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 333, 278,  333, 584, 556,  // 80
        333, 556, 611, 556, 611, 556,  333,  611,  611, 278,  278, 556, 278,  889, 611, 611,  // 96
        611, 611, 389, 556, 333, 611,  556,  778,  556, 556,  500, 389, 280,  389, 584, 350,  // 112
        556, 350, 278, 556, 500, 1000, 556,  556,  333, 1000, 667, 333, 1000, 350, 611, 350,  // 128
        350, 278, 278, 500, 500, 350,  556,  1000, 333, 1000, 556, 333, 944,  350, 500, 667,  // 144
        278, 333, 556, 556, 556, 556,  280,  556,  333, 737,  370, 556, 584,  333, 737, 552,  // 160
        400, 584, 333, 333, 333, 611,  556,  333,  333, 333,  365, 556, 834,  834, 834, 611,  // 176
        722, 722, 722, 722, 722, 722,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278,  // 192
        722, 722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611,  // 208
        556, 556, 556, 556, 556, 556,  889,  556,  556, 556,  556, 556, 278,  278, 278, 278,  // 224
        611, 611, 611, 611, 611, 611,  611,  584,  611, 611,  611, 611, 611,  556, 611, 556,  // 240
    },
}};

namespace {

// The 27 characters WinAnsiEncoding places in 0x80–0x9F (the Windows-1252
// assignments), sorted by code point.
struct Special {
  char32_t cp;
  unsigned char b;
};
constexpr Special kWinAnsiSpecials[] = {
    {0x0152, 0x8C}, {0x0153, 0x9C}, {0x0160, 0x8A}, {0x0161, 0x9A}, {0x0178, 0x9F}, {0x017D, 0x8E}, {0x017E, 0x9E},
    {0x0192, 0x83}, {0x02C6, 0x88}, {0x02DC, 0x98}, {0x2013, 0x96}, {0x2014, 0x97}, {0x2018, 0x91}, {0x2019, 0x92},
    {0x201A, 0x82}, {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84}, {0x2020, 0x86}, {0x2021, 0x87}, {0x2022, 0x95},
    {0x2026, 0x85}, {0x2030, 0x89}, {0x2039, 0x8B}, {0x203A, 0x9B}, {0x20AC, 0x80}, {0x2122, 0x99},
};

// The WinAnsi byte of a character of kWinAnsiSpecials, or 0.
unsigned char WinAnsiSpecial(char32_t cp) {
  const auto* end = std::end(kWinAnsiSpecials);
  // The search needs the table sorted by code point and returns the first entry not below cp, so a
  // match must still be confirmed: 0x2015 lands on 0x2018 and gives 0. Zero can mean "none"
  // because every byte in the table is 0x80 or above.
  const auto* it =
      std::lower_bound(std::begin(kWinAnsiSpecials), end, cp, [](const Special& s, char32_t c) { return s.cp < c; });
  return it != end && it->cp == cp ? it->b : 0;
}

// What the menu encoder writes for characters WinAnsi lacks but that read
// well as other characters (the replacement is itself menu-encoded), sorted.
struct Substitution {
  char32_t cp;
  const char* text;
};
// The texts are UTF-8 and go through MenuEncode again, so 0x25CF becomes U+2022 and then byte
// 0x95. That recursion ends because they hold only ASCII and U+2022, which are settled before this
// table is consulted; a new entry must keep to this and to the sort order.
constexpr Substitution kMenuSubstitutions[] = {
    {0x0218, "S"},      {0x0219, "s"},      {0x021A, "T"},      {0x021B, "t"},      {0x1E9E, "SS"},
    {0x2010, "-"},      {0x2011, "-"},      {0x2012, "-"},      {0x2015, "-"},      {0x201B, "'"},
    {0x201F, "\""},     {0x2023, "\u2022"}, {0x2024, "."},      {0x2025, ".."},     {0x2032, "'"},
    {0x2033, "\""},     {0x2035, "'"},      {0x2043, "-"},      {0x2044, "/"},      {0x2116, "No"},
    {0x2190, "<-"},     {0x2192, "->"},     {0x21D2, "=>"},     {0x2212, "-"},      {0x2215, "/"},
    {0x2217, "*"},      {0x2248, "~"},      {0x2260, "!="},     {0x2264, "<="},     {0x2265, ">="},
    {0x25A0, "\u2022"}, {0x25AA, "\u2022"}, {0x25CB, "\u2022"}, {0x25CF, "\u2022"}, {0x25E6, "\u2022"},
    {0xFB00, "ff"},     {0xFB01, "fi"},     {0xFB02, "fl"},     {0xFB03, "ffi"},    {0xFB04, "ffl"},
};
static_assert(std::size(kMenuSubstitutions) == 40);

const char* MenuSubstitution(char32_t cp) {
  const auto* end = std::end(kMenuSubstitutions);
  const auto* it = std::lower_bound(std::begin(kMenuSubstitutions), end, cp,
                                    [](const Substitution& s, char32_t c) { return s.cp < c; });
  return it != end && it->cp == cp ? it->text : nullptr;
}

// The precomposed WinAnsi byte of `base` followed by the combining `mark`, or 0.
unsigned char MenuComposition(char32_t mark, unsigned char base) {
  struct Row {
    char32_t mark;
    const char* bases;  // base letters …
    const char* bytes;  // … and their composed bytes, position for position
  };
  // Within a row, the two strings must have the same length and order. For 0x0301 after 'e', the
  // letter is at position 7 of the bases, and position 7 of the bytes is 0xE9.
  static constexpr Row kRows[] = {
      {0x0300, "AEIOUaeiou", "\xC0\xC8\xCC\xD2\xD9\xE0\xE8\xEC\xF2\xF9"},
      {0x0301, "AEIOUYaeiouy", "\xC1\xC9\xCD\xD3\xDA\xDD\xE1\xE9\xED\xF3\xFA\xFD"},
      {0x0302, "AEIOUaeiou", "\xC2\xCA\xCE\xD4\xDB\xE2\xEA\xEE\xF4\xFB"},
      {0x0303, "ANOano", "\xC3\xD1\xD5\xE3\xF1\xF5"},
      {0x0308, "AEIOUYaeiouy", "\xC4\xCB\xCF\xD6\xDC\x9F\xE4\xEB\xEF\xF6\xFC\xFF"},
      {0x030A, "Aa", "\xC5\xE5"},
      {0x030C, "SsZz", "\x8A\x9A\x8E\x9E"},
      {0x0327, "Cc", "\xC7\xE7"},
  };
  for (const Row& r : kRows) {
    if (r.mark != mark) continue;
    for (std::size_t i = 0; r.bases[i] != '\0'; ++i) {
      if (static_cast<unsigned char>(r.bases[i]) == base) return static_cast<unsigned char>(r.bytes[i]);
    }
    // Each mark has a single row, so once it is found without the base there is nothing more to
    // search.
    return 0;
  }
  return 0;
}

// The plain Latin letter of each character of U+0100–U+017F, in its case.
constexpr std::string_view kLatinExtendedBase =
    "AaAaAaCcCcCcCcDd"   // U+0100
    "DdEeEeEeEeEeGgGg"   // U+0110
    "GgGgHhHhIiIiIiIi"   // U+0120
    "IiIiJjKkkLlLlLlL"   // U+0130
    "lLlNnNnNnnNnOoOo"   // U+0140
    "OoOoRrRrRrSsSsSs"   // U+0150
    "SsTtTtTtUuUuUuUu"   // U+0160
    "UuUuWwYyYZzZzZzs";  // U+0170
// One letter for each of the 128 code points, so indexing with r - 0x0100 stays inside the string.
static_assert(kLatinExtendedBase.size() == 128);

bool IsBlank(char32_t r) { return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' '; }

// One code point of the menu encoder, appended to `out`.
void MenuEncodeRune(std::string& out, char32_t r) {
  // Reads the last byte written, so `out` must not be empty when it is called.
  const auto last = [&] { return static_cast<unsigned char>(out.back()); };
  const auto blank = [&] {
    // Leading blanks are dropped and runs shrink to one. An ordinary blank after a no-break space
    // replaces it, so the line may break there.
    if (out.empty()) return;
    if (last() == 0xA0) {
      out.back() = '\x20';
    } else if (last() != 0x20) {
      out.push_back('\x20');
    }
  };
  if (IsBlank(r)) return blank();
  if (r == 0x00A0 || r == 0x202F || r == 0x2007) {
    // Written only after a visible character; next to an ordinary space, the ordinary space wins
    // in either order.
    if (!out.empty() && last() != 0x20 && last() != 0xA0) out.push_back('\xA0');
    return;
  }
  // The soft hyphen must be caught before the next test, whose upper range would write it out as a
  // byte.
  if (r == 0x00AD || r == 0xFFFD) return;
  if ((r >= 0x21 && r <= 0x7E) || (r >= 0xA1 && r <= 0xFF)) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Code points 0x80–0x9F are control characters, not the WinAnsi bytes with the same values, so
  // they are dropped and not copied.
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return;
  if (const unsigned char b = WinAnsiSpecial(r)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  if (r >= 0x0300 && r <= 0x036F) {
    if (out.empty()) return;
    // The mark changes the byte already written: 'e' then U+0301 becomes 0xE9. When no composed
    // byte exists, the mark is lost and the base letter stays.
    if (const unsigned char b = MenuComposition(r, last())) out.back() = static_cast<char>(b);
    return;
  }
  // Comes after the special table so that U+0160 keeps its own byte 0x8A; only letters without one
  // lose their accent, such as U+0141, which becomes 'L'.
  if (r >= 0x0100 && r <= 0x017F) {
    out.push_back(kLatinExtendedBase[r - 0x0100]);
    return;
  }
  if (r >= 0xFF01 && r <= 0xFF5E) {
    // Full-width forms run parallel to ASCII: U+FF21 is 0x20 past U+FF01, and 0x21 + 0x20 gives
    // 0x41, 'A'.
    out.push_back(static_cast<char>(r - 0xFF01 + 0x21));
    return;
  }
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  if ((mask & U_GC_ZS_MASK) != 0 || r == 0x2028 || r == 0x2029) return blank();
  if (const char* sub = MenuSubstitution(r)) {
    out += MenuEncode(sub);
    return;
  }
  // Letters and decimal digits with no replacement leave a '?' so the loss shows; symbols such as
  // emoji vanish.
  if ((mask & (U_GC_L_MASK | U_GC_ND_MASK)) != 0) out.push_back('?');
}

// The byte of one code point in the plain encoder.
char EncodeRune(char32_t r) {
  if (r >= 0x20 && r <= 0xFF) return static_cast<char>(r);
  switch (r) {
    case 0x20AC:
      return '\x80';
    case 0x2018:
      return '\x91';
    case 0x2019:
      return '\x92';
    case 0x201C:
      return '\x93';
    case 0x201D:
      return '\x94';
    case 0x2013:
      return '\x96';
    case 0x2014:
      return '\x97';
    case 0x2026:
      return '\x85';
    case '\t':
    case '\n':
    case '\r':
      return ' ';
    default:
      return '?';
  }
}

// Calls f with the plain encoder's byte of every code point of `utf8`.
template <typename F>
void ForEachEncoded(std::string_view utf8, F&& f) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // Printable ASCII is its own byte in this encoding, so it skips decoding.
    if (c >= 0x20 && c < 0x80) {
      f(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n;
    // DecodeRune sets n to the bytes it consumed; the loop advances by that amount.
    const char32_t r = netutil::DecodeRune(utf8.substr(i), n);
    i += n;
    f(EncodeRune(r));
  }
}

}  // namespace

std::string Encode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  ForEachEncoded(utf8, [&](char b) { out.push_back(b); });
  return out;
}

void appendLiteral(std::string& out, std::string_view utf8) {
  ForEachEncoded(utf8, [&](char b) {
    // Parentheses delimit a PDF literal string and the backslash escapes, so all three get a
    // backslash: f(x) becomes f\(x\). The enclosing parentheses are left to the caller, unlike in
    // menuLiteral.
    if (b == '\\' || b == '(' || b == ')') out.push_back('\\');
    out.push_back(b);
  });
}

std::string literal(std::string_view utf8) {
  std::string out;
  appendLiteral(out, utf8);
  return out;
}

// MenuEncodeRune already keeps blanks from the start and merges runs, so only the end needs
// trimming: "  a \n b " gives "a b".
std::string MenuEncode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n;
    const char32_t r = netutil::DecodeRune(utf8.substr(i), n);
    i += n;
    MenuEncodeRune(out, r);
  }
  while (!out.empty() && (out.back() == '\x20' || out.back() == '\xA0')) out.pop_back();
  return out;
}

// Expects bytes from MenuEncode. It only escapes and encloses them, since encoding a second time
// would misread bytes above 0x7F as UTF-8.
std::string menuLiteral(std::string_view winAnsi) {
  std::string out;
  out.reserve(winAnsi.size() + 2);
  out.push_back('(');
  for (const char c : winAnsi) {
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(')');
  return out;
}

std::string menuHexString(std::string_view utf8) {
  // The leading FEFF is the byte order mark that tells a PDF reader the string is UTF-16, high
  // byte first.
  std::string out = "<FEFF";
  const auto unit = [&](unsigned u) { fmt::format_to(std::back_inserter(out), "{:04X}", u); };
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n;
    const char32_t r = netutil::DecodeRune(utf8.substr(i), n);
    i += n;
    if (r >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600: its
      // upper bits give D83D and its low ten bits DE00.
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      unit(r);
    }
  }
  out.push_back('>');
  return out;
}

std::string menuNumber(double v) {
  // Rounds to two decimals, then drops what adds nothing: 12.50 becomes "12.5" and 3.00 becomes
  // "3". The zeros stop at the point, so 100.00 keeps its own and gives "100".
  std::string s = fmt::format("{:.2f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

double textWidth(std::string_view winAnsi, bool bold) {
  const auto& table = helveticaWidths[bold ? 1 : 0];
  std::uint64_t sum = 0;
  for (const char c : winAnsi) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 32 have no table entry and add no width; the test also keeps the index from
    // wrapping.
    if (b >= 32) sum += table[b - 32];
  }
  return static_cast<double>(sum);
}

bool textFits(std::string_view winAnsi, bool bold, double size, double maxWidth) {
  // Scales thousandths to the font size: "AA" in regular at size 10 is 1334 * 10 / 1000 = 13.34,
  // so it fits in 14 but not in 13. An exact fit counts.
  return maxWidth >= textWidth(winAnsi, bold) * size / 1000;
}

std::vector<std::string> menuWrap(std::string_view winAnsi, bool bold, double size, double maxWidth) {
  std::vector<std::string> lines;
  std::string cur;
  std::size_t pos = 0;
  // The end of the text counts as a final space, which moves pos past the size and ends the loop.
  // Empty text or a trailing space gives an empty word, which is skipped.
  while (pos <= winAnsi.size()) {
    // Lines break at ordinary spaces only, so words joined by a no-break space stay together.
    std::size_t sp = winAnsi.find('\x20', pos);
    if (sp == std::string_view::npos) sp = winAnsi.size();
    std::string_view word = winAnsi.substr(pos, sp - pos);
    pos = sp + 1;
    if (word.empty()) continue;
    std::string candidate = cur.empty() ? std::string(word) : cur + '\x20' + std::string(word);
    if (textFits(candidate, bold, size, maxWidth)) {
      cur = std::move(candidate);
      continue;
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    // Cuts a word that is too wide even alone into the longest pieces that fit. In regular at size
    // 10 and width 14, "AAAA" gives "AA" as a line and keeps "AA" for the next words to join. At
    // least one byte is taken each time, so the loop ends even when no character fits.
    while (word.size() >= 2 && !textFits(word, bold, size, maxWidth)) {
      std::size_t n = word.size() - 1;
      while (n > 1 && !textFits(word.substr(0, n), bold, size, maxWidth)) --n;
      lines.emplace_back(word.substr(0, n));
      word.remove_prefix(n);
    }
    cur = std::string(word);
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::string menuFit(std::string_view winAnsi, bool bold, double size, double maxWidth) {
  if (textFits(winAnsi, bold, size, maxWidth)) return std::string(winAnsi);
  // Without this, size() - 1 below would wrap round for empty text, which gets here when maxWidth
  // is negative.
  if (winAnsi.empty()) return {};
  // Tries ever shorter beginnings with the ellipsis byte 0x85 added, so the first that fits is the
  // longest.
  for (std::size_t n = winAnsi.size() - 1; n >= 1; --n) {
    std::string candidate(winAnsi.substr(0, n));
    candidate.push_back('\x85');
    // Removes spaces left before the ellipsis: cutting "ab cd" after three bytes gives "ab" and
    // the ellipsis with no gap.
    while (candidate.size() > 1 && candidate[candidate.size() - 2] == '\x20') {
      candidate.erase(candidate.size() - 2, 1);
    }
    if (textFits(candidate, bold, size, maxWidth)) return candidate;
  }
  return {};
}

std::string menuLeaders(double available, double size) {
  // A space and a full stop are 278 each in both faces, so one pair takes 556 thousandths of the
  // size.
  const double unit = 556.0 * size / 1000;
  // Fewer than two pairs give no leaders. Written as a negation so that a NaN width also returns
  // here, before the cast. At size 10 a pair is 5.56 wide, so 20 gives three pairs.
  if (!(available >= 2 * unit)) return {};
  const auto pairs = static_cast<std::size_t>(available / unit);
  std::string out;
  out.reserve(2 * pairs);
  for (std::size_t i = 0; i < pairs; ++i) out += " .";
  return out;
}

std::string menuJoin(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& t : texts) {
    const std::string e = MenuEncode(t);
    // Tests the encoded text, so one that encodes to nothing brings no separator: "a", " " and "b"
    // joined with ", " give "a, b". The separator itself is added as it is and must already be
    // WinAnsi.
    if (e.empty()) continue;
    if (!out.empty()) out += separator;
    out += e;
  }
  return out;
}

}  // namespace corvanel::pdf
