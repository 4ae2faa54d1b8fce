#pragma once
// Hexadecimal text of bytes: two digits a byte, high nibble first, in the
// case the caller names (lower case for digests, tokens and keys; upper case
// for percent-encoding and certificate fingerprints).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::codec {

enum class HexCase { Lower, Upper };

// Appends the two digits of `b`.
void AppendHexByte(std::string& out, unsigned char b, HexCase hexCase = HexCase::Lower);

// Two digits for every byte of `bytes`.
std::string EncodeHex(std::string_view bytes, HexCase hexCase = HexCase::Lower);
std::string EncodeHex(const unsigned char* bytes, std::size_t n, HexCase hexCase = HexCase::Lower);

// The value 0–15 of one hexadecimal digit of either case, or -1 for any
// other character.
int HexDigitValue(char c);

// The bytes of a text of hexadecimal digits of either case (mixed allowed).
// None for an odd length or any other character, white space included; an
// empty text is an empty result.
std::optional<std::string> DecodeHex(std::string_view text);

}  // namespace corvanel::codec
