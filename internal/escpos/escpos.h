#pragma once
// Line documents for network thermal printers and their ESC/POS rendering.
//
// Everything printed is first laid out as a Document: a list of Line records,
// each a text (with an optional right-hand column), a rule, a paper feed or a
// QR code, with alignment, bold, size, white on black and a continuation
// indent. Documents are stored in the print queue as JSON and turned into
// printer bytes by Render only when the job is sent, with the printer's
// Profile of that moment. This package knows nothing of orders, bills or
// printers. Nothing here keeps state between calls: every function may run on
// any number of threads at once.

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::escpos {

// One line record. Its kind is decided in this order: a feed when Feed > 0,
// a rule when Rule is not empty, a QR code when QR is not empty, else a text
// line (one blank row when everything is empty); the other kinds' fields are
// then ignored.
struct Line {
  std::string Text;     // the text, left column
  std::string Right;    // a right-aligned column on the same row (amounts)
  std::string Align;    // "center" or "right"; anything else is left
  bool Bold = false;    // emphasised characters
  std::string Size;     // "tall", "wide" or "double"; anything else is normal
  bool Reverse = false; // white on black, as a band across the whole width
  int Indent = 0;       // extra spaces starting each continuation row (negative: 0)
  std::string Rule;     // a full-width rule drawn with this text's first character
  int Feed = 0;         // blank lines of paper to feed (at most 10 are fed)
  std::string QR;       // text to print as a QR code

  bool operator==(const Line&) const = default;
};

// A whole paper, stored as {"lines":[…]}.
struct Document {
  std::vector<Line> Lines;

  bool operator==(const Document&) const = default;
};

// A document that is not the JSON of one.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON of a document: one object per line with the short keys "t", "r",
// "a", "b", "s", "i", "n", "h", "f", "q" in this order, each left out when
// empty, zero or false, so the stored text of a document is stable.
std::string MarshalDocument(const Document& doc);

// Reads MarshalDocument's JSON; unknown keys are ignored, absent or null
// values stay empty. Throws DocumentError when the text is not JSON or a
// value has the wrong type (an integer out of int range included).
Document ParseDocument(std::string_view json);

// A QR symbol as the printer draws it: its size in modules (quiet zone
// excluded) and whether the module at column x, row y is dark.
struct Symbol {
  int Size = 0;
  std::function<bool(int x, int y)> Dark;
};

// Turns a text into a QR symbol, or nothing when it cannot.
using QRFunction = std::function<std::optional<Symbol>(std::string_view text)>;

// A code page a printer may use: its name, its ESC/POS character code table
// number and the label the printers' page shows for it.
struct CodePage {
  std::string_view Name;
  int Number;
  std::string_view Label;
};
inline constexpr std::array<CodePage, 3> kCodePages = {{
    {"cp860", 3, "CP860 (português)"},
    {"cp850", 2, "CP850 (multilíngue)"},
    {"ascii", 0, "só ASCII, sem acentos"},
}};

// The printer-dependent settings of one rendering.
struct Profile {
  int Columns = 0;       // characters per row at normal size
  int Dots = 0;          // printable width in dots
  std::string CodePage;  // a name of kCodePages
  bool Cut = false;      // partial cut after each copy
  int Copies = 0;        // copies of the document
  std::string Banner;    // printed reversed and double-sized atop every copy, when set
  QRFunction QREncoder;  // how QR lines are encoded; without one no QR code prints

  // Brings every value into range: Columns outside 24..64 becomes 48; Dots
  // below 1 becomes 12 × Columns, at most 576; an unknown code page becomes
  // "cp860"; Copies is clamped to 1..3.
  void Normalize();
};

// The complete byte stream of one print job: set-up, every copy with its
// banner, lines and "Via i de n" row when there are several, a four-line feed
// and the cut. Never fails; a line it cannot print (a QR code that does not
// fit or cannot be encoded) is left out. Every line leaves the printer in its
// default state.
std::string Render(const std::vector<Line>& lines, Profile profile);

// UTF-8 text as bytes of the named code page ("cp860", "cp850" or "ascii";
// any other name is read as "ascii"), one printed column per byte: decomposed
// accents composed, control characters dropped (tab, line feed and carriage
// return become spaces), what the code page lacks transliterated, symbols
// without a form dropped and anything else printed as "?". Invalid UTF-8
// bytes are dropped. Never fails.
std::string Encode(std::string_view text, std::string_view codePage);

}  // namespace corvanel::escpos
