#pragma once
// Base64 (RFC 4648): the standard alphabet ("+/", section 4) or the URL-safe
// one ("-_", section 5), with or without the "=" padding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::codec {

enum class Base64Alphabet { Standard, URL };
enum class Base64Padding { With, Without };

// Four characters for every three bytes; the last one or two bytes give two
// or three characters, then "==" or "=" when padded.
std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);

struct Base64DecodeOptions {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  // Refuse a text whose last character carries bits past the final byte
  // that are not zero (so every byte string has exactly one text).
  bool strictTrailingBits = false;
};

// Decodes unpadded Base64. None for a character outside the alphabet ("="
// and white space included) or a length that leaves one character alone
// (length % 4 == 1), and with `strictTrailingBits` for leftover bits that are
// not zero. When it refuses and `badAt` is given, *badAt is the offset of the
// first character outside the alphabet, or size - 1 for a bad length or for
// leftover bits.
std::optional<std::string> DecodeBase64Unpadded(std::string_view text, Base64DecodeOptions options,
                                                std::size_t* badAt = nullptr);

}  // namespace corvanel::codec
