// Text into single-byte code pages: composition of decomposed accents, the
// code pages' own characters, and the fallbacks for what they lack.

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "escpos/codepage_tables.h"
#include "escpos/escpos.h"
#include "netutil/text.h"

namespace corvanel::escpos {
namespace {

// ---- Code pages ----

// A code page's upper half reversed: (character, byte) sorted by character.
// The no-break space and the soft hyphen are left out, so they print through
// the fallbacks (a space; nothing) whatever the code page.
struct ReverseMap {
  std::array<std::pair<char32_t, std::uint8_t>, 128> entries{};
  std::size_t size = 0;
};

constexpr ReverseMap Reverse(const std::array<char32_t, 128>& table) {
  ReverseMap m;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == 0xA0 || table[i] == 0xAD) continue;
    m.entries[m.size++] = {table[i], static_cast<std::uint8_t>(0x80 + i)};
  }
  std::sort(m.entries.begin(), m.entries.begin() + static_cast<std::ptrdiff_t>(m.size));
  return m;
}

constexpr ReverseMap kCP860Map = Reverse(internal::kCP860);
constexpr ReverseMap kCP850Map = Reverse(internal::kCP850);
constexpr ReverseMap kASCIIMap{};

const ReverseMap& CodePageMap(std::string_view name) {
  if (name == "cp860") return kCP860Map;
  if (name == "cp850") return kCP850Map;
  return kASCIIMap;
}

// The byte of `c` in the map, or 0 when the code page lacks it.
std::uint8_t Lookup(const ReverseMap& m, char32_t c) {
  const auto end = m.entries.begin() + static_cast<std::ptrdiff_t>(m.size);
  const auto it = std::lower_bound(m.entries.begin(), end, c, [](const auto& e, char32_t v) { return e.first < v; });
  return it != end && it->first == c ? it->second : 0;
}

// ---- Fallbacks ----

// U+00C0..U+00FF.
constexpr std::array<std::string_view, 64> kLatin1Fallback = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O", "O", "O",  "x", "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o",  "/", "o", "u", "u", "u", "u", "y", "th", "y",
};

// U+0100..U+017F: the unaccented base letter in the same case; the four
// ligatures Ĳ ĳ Œ œ (marked '*') have two letters.
constexpr std::string_view kLatinExtA =
    "AaAaAa" "CcCcCcCc" "DdDd" "EeEeEeEeEe" "GgGgGgGg" "HhHh" "IiIiIiIiIi" "**" "Jj" "Kkk" "LlLlLlLlLl"
    "NnNnNnnNn" "OoOoOo" "**" "RrRrRr" "SsSsSsSs" "TtTtTt" "UuUuUuUuUuUu" "WwYyYZzZzZzs";
static_assert(kLatinExtA.size() == 128);

std::string_view LatinExtA(char32_t c) {
  switch (c) {
    case 0x132: return "IJ";
    case 0x133: return "ij";
    case 0x152: return "OE";
    case 0x153: return "oe";
    default: return kLatinExtA.substr(c - 0x100, 1);
  }
}

// Symbols and punctuation outside U+0100..U+00FF; an empty replacement drops
// the character.
constexpr auto kSymbolFallback = [] {
  std::array<std::pair<char32_t, std::string_view>, 70> t = {{
      {0x00A0, " "},   {0x00A1, "!"},   {0x00A2, "c"},    {0x00A3, "L"},   {0x00A4, ""},     {0x00A5, "Y"},
      {0x00A6, "|"},   {0x00A7, "S"},   {0x00A8, ""},     {0x00A9, "(c)"}, {0x00AA, "a"},    {0x00AB, "<<"},
      {0x00AC, "-"},   {0x00AD, ""},    {0x00AE, "(R)"},  {0x00AF, "-"},   {0x00B0, "o"},    {0x00B1, "+/-"},
      {0x00B2, "2"},   {0x00B3, "3"},   {0x00B4, "'"},    {0x00B5, "u"},   {0x00B6, ""},     {0x00B7, "-"},
      {0x00B8, ""},    {0x00B9, "1"},   {0x00BA, "o"},    {0x00BB, ">>"},  {0x00BC, "1/4"},  {0x00BD, "1/2"},
      {0x00BE, "3/4"}, {0x00BF, "?"},
      {0x2018, "'"},   {0x2019, "'"},   {0x201A, ","},    {0x201B, "'"},   {0x201C, "\""},   {0x201D, "\""},
      {0x201E, "\""},  {0x201F, "\""},  {0x2010, "-"},    {0x2011, "-"},   {0x2012, "-"},    {0x2013, "-"},
      {0x2014, "-"},   {0x2015, "-"},   {0x2017, "_"},    {0x2026, "..."}, {0x2022, "*"},    {0x2023, "*"},
      {0x2219, "*"},   {0x25CF, "*"},   {0x25E6, "*"},    {0x2032, "'"},   {0x2033, "\""},   {0x2039, "<"},
      {0x203A, ">"},   {0x20AC, "EUR"}, {0x20A7, "Pts"},  {0x2122, "TM"},  {0x2116, "No"},   {0x0192, "f"},
      {0x0131, "i"},   {0x00D7, "x"},   {0x00F7, "/"},    {0x2212, "-"},   {0x2264, "<="},   {0x2265, ">="},
      {0x2248, "~"},   {0x2260, "<>"},
  }};
  std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return t;
}();

// The ASCII replacement of `c`, or nothing when no table has one.
std::optional<std::string_view> Translit(char32_t c) {
  if (c >= 0xC0 && c <= 0xFF) return kLatin1Fallback[c - 0xC0];
  if (c >= 0x100 && c <= 0x17F) return LatinExtA(c);
  const auto it = std::lower_bound(kSymbolFallback.begin(), kSymbolFallback.end(), c,
                                   [](const auto& e, char32_t v) { return e.first < v; });
  if (it != kSymbolFallback.end() && it->first == c) return it->second;
  return std::nullopt;
}

// ---- Composition ----

struct Composed {
  char32_t mark, base, letter;
};

constexpr auto kComposeTable = [] {
  std::array<Composed, 53> t = {{
      {0x300, 'A', 0xC0}, {0x300, 'a', 0xE0}, {0x300, 'E', 0xC8}, {0x300, 'e', 0xE8}, {0x300, 'I', 0xCC},
      {0x300, 'i', 0xEC}, {0x300, 'O', 0xD2}, {0x300, 'o', 0xF2}, {0x300, 'U', 0xD9}, {0x300, 'u', 0xF9},
      {0x301, 'A', 0xC1}, {0x301, 'a', 0xE1}, {0x301, 'E', 0xC9}, {0x301, 'e', 0xE9}, {0x301, 'I', 0xCD},
      {0x301, 'i', 0xED}, {0x301, 'O', 0xD3}, {0x301, 'o', 0xF3}, {0x301, 'U', 0xDA}, {0x301, 'u', 0xFA},
      {0x301, 'Y', 0xDD}, {0x301, 'y', 0xFD}, {0x301, 'C', 0x106}, {0x301, 'c', 0x107}, {0x301, 'N', 0x143},
      {0x301, 'n', 0x144},
      {0x302, 'A', 0xC2}, {0x302, 'a', 0xE2}, {0x302, 'E', 0xCA}, {0x302, 'e', 0xEA}, {0x302, 'I', 0xCE},
      {0x302, 'i', 0xEE}, {0x302, 'O', 0xD4}, {0x302, 'o', 0xF4}, {0x302, 'U', 0xDB}, {0x302, 'u', 0xFB},
      {0x303, 'A', 0xC3}, {0x303, 'a', 0xE3}, {0x303, 'O', 0xD5}, {0x303, 'o', 0xF5}, {0x303, 'N', 0xD1},
      {0x303, 'n', 0xF1},
      {0x308, 'A', 0xC4}, {0x308, 'a', 0xE4}, {0x308, 'E', 0xCB}, {0x308, 'e', 0xEB}, {0x308, 'I', 0xCF},
      {0x308, 'i', 0xEF}, {0x308, 'O', 0xD6}, {0x308, 'o', 0xF6}, {0x308, 'U', 0xDC}, {0x308, 'u', 0xFC},
      {0x308, 'y', 0xFF},
  }};
  std::sort(t.begin(), t.end(),
            [](const Composed& a, const Composed& b) { return a.mark != b.mark ? a.mark < b.mark : a.base < b.base; });
  return t;
}();

// The precomposed letter of `base` with `mark`, or 0.
char32_t Compose(char32_t mark, char32_t base) {
  if (mark == 0x327) {  // cedilla: the only mark outside U+0300..U+0308
    return base == 'C' ? 0xC7 : base == 'c' ? 0xE7 : 0;
  }
  const auto it = std::lower_bound(kComposeTable.begin(), kComposeTable.end(), std::pair{mark, base},
                                   [](const Composed& e, const std::pair<char32_t, char32_t>& v) {
                                     return e.mark != v.first ? e.mark < v.first : e.base < v.second;
                                   });
  return it != kComposeTable.end() && it->mark == mark && it->base == base ? it->letter : 0;
}

bool CombiningMark(char32_t c) {
  if (c < 0x300) return false;  // no mark below the combining diacritics block
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Controls, format characters, private use, surrogates, combining marks and
// other and modifier symbols (emoji among them): characters with nothing to
// print.
bool Unprintable(char32_t c) {
  if (c == 0xFFFD) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_OTHER_SYMBOL:
    case U_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Appends the code page form of one (composed) character.
void Put(std::string& out, const ReverseMap& map, char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') {
    out.push_back(' ');
  } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
    // a control character: dropped, so no text can carry a printer command
  } else if (c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (const std::uint8_t b = Lookup(map, c)) {
    out.push_back(static_cast<char>(b));
  } else if (const auto r = Translit(c)) {
    out.append(*r);
  } else if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
    out.push_back(' ');
  } else if (!Unprintable(c)) {
    out.push_back('?');
  }
}

}  // namespace

std::string Encode(std::string_view text, std::string_view codePage) {
  const ReverseMap& map = CodePageMap(codePage);
  std::string out;
  out.reserve(text.size());
  // The last decoded character waits until the next one shows whether a
  // combining mark changes it.
  std::optional<char32_t> last;
  while (!text.empty()) {
    // A run of printable ASCII prints as it is; only its last character
    // waits for a combining mark.
    std::size_t run = 0;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
    if (run > 0) {
      if (last) Put(out, map, *last);
      out.append(text.data(), run - 1);
      last = static_cast<char32_t>(text[run - 1]);
      text.remove_prefix(run);
      continue;
    }
    std::size_t size = 0;
    const char32_t c = netutil::DecodeRune(text, size);
    text.remove_prefix(size);
    if (CombiningMark(c)) {
      if (last) {
        if (const char32_t letter = Compose(c, *last)) last = letter;
      }
      // a mark with no previous character, or none it composes with, is dropped
      continue;
    }
    if (last) Put(out, map, *last);
    last = c;
  }
  if (last) Put(out, map, *last);
  return out;
}

}  // namespace corvanel::escpos
