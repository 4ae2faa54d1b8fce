#pragma once
// Text for the PDF files we write by hand. Pages use the two standard Type 1
// fonts Helvetica (F1) and Helvetica-Bold (F2) in WinAnsiEncoding with no
// embedded font, so every text is first turned into one byte per character
// of WinAnsiEncoding (Windows code page 1252) — "WinAnsi text" below — and
// measured with the width tables built in here. Nothing here keeps state; the
// tables are constant, so any number of threads may use them at once.
//
// In menu text 0x20 is an ordinary (breakable) space, 0xA0 a no-break space
// that is drawn like a space but never splits a line, 0x85 the ellipsis and
// 0xB7 the middle dot.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::pdf {

// Advance widths of the codes 32 to 255 (index = code − 32) in thousandths of
// the font size: [0] Helvetica, [1] Helvetica-Bold. The codes WinAnsiEncoding
// leaves unassigned count 350, 160 counts as a space and 173 as a hyphen.
extern const std::array<std::array<std::uint16_t, 224>, 2> helveticaWidths;

// Space, middle dot, space: between tags and between the parts of the
// printed menu's footer.
inline constexpr std::string_view menuSeparator = "\x20\xB7\x20";

// The plain encoder of the report tables: UTF-8 in (an invalid byte counts as
// U+FFFD), exactly one byte out per code point. U+0020–U+00FF keep their
// value (U+007F–U+009F pass as raw bytes), the euro sign, the four curly
// quotes, the en and em dashes and the ellipsis get their WinAnsi bytes, tab,
// line feed and carriage return become a space, anything else "?". Spaces are
// neither collapsed nor trimmed.
std::string Encode(std::string_view utf8);

// Encode, then the escaping of a PDF literal string: a backslash, "(" and ")"
// get a backslash before them. Without the enclosing parentheses.
std::string literal(std::string_view utf8);

// Appends literal(utf8) to `out` (the report writer's hot path).
void appendLiteral(std::string& out, std::string_view utf8);

// The careful encoder of the printed menu: blanks collapse to one space and
// vanish at both ends, no-break spaces are kept where they join two words,
// letters followed by a combining mark are composed where WinAnsi has the
// precomposed letter, Latin Extended-A letters lose their marks, full-width
// forms become ASCII, some symbols are spelled out ("->", "No", "fi"…),
// other letters and digits WinAnsi lacks become "?" and anything else it
// lacks (emoji, format and control characters, the soft hyphen) is dropped.
std::string MenuEncode(std::string_view utf8);

// WinAnsi text as a complete PDF literal string, parentheses included, with
// a backslash before every backslash, "(" and ")".
std::string menuLiteral(std::string_view winAnsi);

// A PDF hexadecimal string holding `utf8` in UTF-16BE after a byte-order
// mark: "Ab" is <FEFF00410062>, the empty text <FEFF>.
std::string menuHexString(std::string_view utf8);

// The shortest two-decimal form of a font size: 22, 9.5, 12.5, 0.25.
std::string menuNumber(double v);

// The sum of the widths of the bytes 32 and above of `winAnsi` in the regular
// or bold table, in thousandths of the font size; bytes below 32 add nothing.
double textWidth(std::string_view winAnsi, bool bold);

// True when `winAnsi` at `size` points fits `maxWidth` points (equality fits).
bool textFits(std::string_view winAnsi, bool bold, double size, double maxWidth);

// Greedy word wrapping of WinAnsi text to `maxWidth` points, breaking only at
// 0x20. A word wider than the line is cut into its longest fitting prefixes
// (one byte at the least). An empty text gives no lines.
std::vector<std::string> menuWrap(std::string_view winAnsi, bool bold, double size, double maxWidth);

// `winAnsi` when it fits `maxWidth`; else its longest prefix that fits with an
// ellipsis (0x85) after it, with spaces before the ellipsis removed; else the
// empty text.
std::string menuFit(std::string_view winAnsi, bool bold, double size, double maxWidth);

// " ." repeated as many times as the pair (556 thousandths in the regular
// font) fits `available` points at `size`; empty below two pairs.
std::string menuLeaders(double available, double size);

// MenuEncode of each text, the empty results dropped, joined by `separator`.
std::string menuJoin(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace corvanel::pdf
