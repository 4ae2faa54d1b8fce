// The annotated dump of ESC/POS bytes used by the golden tests.

#include "features/printing/escpos_dump.h"

#include <unicode/ucnv.h>

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "netutil/text.h"

namespace corvanel::web::printing {
namespace {

// Walks a byte stream once from front to back and writes commands, text and raster images as
// readable text. Besides the position, the code table set by the last ESC t is what one step hands
// to the next, and it decides how bytes from 0x80 up are decoded. A command cut off before its
// argument matches no command branch, so its bytes go one at a time to the text and hex branches.
constexpr unsigned char kESC = 0x1B;
constexpr unsigned char kGS = 0x1D;
constexpr unsigned char kLF = 0x0A;

// The character of byte `b` (0x80 and above) in ESC/POS code table `table`
// through ICU's converters, or 0 when it has none worth showing.
char32_t Decode(int table, unsigned char b) {
  const char* name = table == 3 ? "ibm-860" : table == 2 ? "ibm-850" : nullptr;
  if (name == nullptr) return 0;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(name, &err), ucnv_close);
  if (U_FAILURE(err)) return 0;
  const char in = static_cast<char>(b);
  const char* src = &in;
  const UChar32 c = ucnv_getNextUChar(conv.get(), &src, src + 1, &err);
  // No-break space and soft hyphen would print as nothing visible.
  if (U_FAILURE(err) || c <= 0xA0 || c == 0xAD) return 0;
  return static_cast<char32_t>(c);
}

}  // namespace

std::string DumpEscPos(std::string_view s) {
  std::string out;
  int table = 0;
  // Past the end this gives -1, which equals no command letter, so `>= 0` serves as the test that
  // an argument byte exists.
  const auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int cmd = at(i + 1);
    if (c == kESC && cmd == '@') {
      out += "[ESC @]";
      i += 2;
    } else if (c == kESC && (cmd == 'R' || cmd == 't' || cmd == 'a' || cmd == 'E' || cmd == 'd') && at(i + 2) >= 0) {
      if (cmd == 't') table = at(i + 2);
      out += fmt::format("[ESC {} {}]", static_cast<char>(cmd), at(i + 2));
      i += 3;
    } else if (c == kGS && (cmd == '!' || cmd == 'B' || cmd == 'V') && at(i + 2) >= 0) {
      out += fmt::format("[GS {} {}]", static_cast<char>(cmd), at(i + 2));
      i += 3;
    } else if (c == kGS && cmd == 'v' && at(i + 2) == '0' && i + 8 <= s.size()) {
      // Sizes come low byte first: 48 0 gives 48 bytes a row, and 8 1 gives 8 + 256 = 264 rows.
      // The header check above keeps -1 out of these sums.
      const std::size_t bytes = static_cast<std::size_t>(at(i + 4) | at(i + 5) << 8);
      const std::size_t rows = static_cast<std::size_t>(at(i + 6) | at(i + 7) << 8);
      const std::size_t size = bytes * rows;
      // Without the full image there is nothing to hash, so the dump ends here.
      if (i + 8 + size > s.size()) {
        out += "[GS v 0 truncated]";
        break;
      }
      // FNV-1a over the image's dots.
      std::uint64_t h = 0xcbf29ce484222325ULL;
      for (std::size_t k = 0; k < size; ++k) {
        h ^= static_cast<unsigned char>(s[i + 8 + k]);
        h *= 0x100000001b3ULL;
      }
      out += fmt::format("[GS v 0 {} {}x{} #{:016x}]", at(i + 3), bytes, rows, h);
      i += 8 + size;
    } else if (c == kLF) {
      out += "[LF]\n";
      ++i;
    } else if (c >= 0x20 && c < 0x7F && c != '[' && c != '<') {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (const char32_t r = c >= 0x80 ? Decode(table, c) : 0; r != 0) {
      netutil::AppendRune(out, r);
      ++i;
    } else {
      out += fmt::format("<{:02X}>", c);
      ++i;
    }
  }
  return out;
}

}  // namespace corvanel::web::printing
