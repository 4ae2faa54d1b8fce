/*
 * Escapes form text byte by byte, so a UTF-8 character becomes several escapes: "é" gives %C3%A9.
 */
#include "ifoodformats/text.h"

namespace corvanel::ifood {

void FormEscape(std::string& out, std::string_view s) {
  static const char* const hex = "0123456789ABCDEF";
  // Unsigned, so that c >> 4 stays a valid index from 0x80 up.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace corvanel::ifood
