/*
 * Checks the Base64, hexadecimal and SHA-256 helpers against known values, round trips and refused
 * inputs. The decoders return an optional, so comparing one with a plain string also fails when
 * the decoder refused. The SHA-256 test uses DecodeHex to turn its expected digests into raw
 * bytes, so a fault in the hexadecimal code can show up there too.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/base64.h"
#include "codec/hex.h"
#include "codec/sha256.h"

namespace corvanel::codec {
namespace {

using namespace std::string_literals;

// RFC 4648 section 10 test vectors, with the unpadded and URL-safe forms.
TEST(Base64, RFC4648Vectors) {
  struct Case {
    std::string in, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeBase64(c.in, Base64Alphabet::Standard, Base64Padding::With), c.padded);
    EXPECT_EQ(EncodeBase64(c.in, Base64Alphabet::Standard, Base64Padding::Without), c.unpadded);
    EXPECT_EQ(EncodeBase64(c.in, Base64Alphabet::URL, Base64Padding::Without), c.unpadded);
    EXPECT_EQ(DecodeBase64Unpadded(c.unpadded, {}), c.in);
    // These texts leave only zero bits over, so the strict option must accept them; their digits
    // are also the same in both alphabets.
    EXPECT_EQ(DecodeBase64Unpadded(c.unpadded, {Base64Alphabet::URL, true}), c.in);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoDigits) {
  const std::string bytes = "\xfb\xff\xbf"s;  // 62, 63, 62, 63
  EXPECT_EQ(EncodeBase64(bytes, Base64Alphabet::Standard, Base64Padding::With), "+/+/");
  EXPECT_EQ(EncodeBase64(bytes, Base64Alphabet::URL, Base64Padding::With), "-_-_");
  // 0xff splits into 111111 and 110000, which are 63 ("_") and 48 ("w").
  EXPECT_EQ(EncodeBase64("\xff"s, Base64Alphabet::URL, Base64Padding::With), "_w==");
  EXPECT_EQ(DecodeBase64Unpadded("+/+/", {Base64Alphabet::Standard}), bytes);
  EXPECT_EQ(DecodeBase64Unpadded("-_-_", {Base64Alphabet::URL}), bytes);
  // Every byte value survives the round trip.
  std::string all;
  // 256 bytes are 85 groups of three and one byte over, so the round trip covers the short tail as
  // well: 85 * 4 + 2 = 342 characters.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (auto a : {Base64Alphabet::Standard, Base64Alphabet::URL}) {
    EXPECT_EQ(DecodeBase64Unpadded(EncodeBase64(all, a, Base64Padding::Without), {a}), all);
  }
}

TEST(Base64, DecodeRefusesWithTheOffset) {
  struct Case {
    std::string text;
    Base64DecodeOptions opts;
    std::size_t at;
  };
  // "Zm 9v" has five characters, so the length check answers 4 before the space at 2 is looked at;
  // "Zm 9vY" has six and gets as far as the space.
  const Case cases[] = {
      {"Zg==", {}, 2},                              // padding is outside the alphabet
      {"Zm9vY", {}, 4},                             // one character alone, checked before the characters
      {"Zm 9v", {}, 4},
      {"Z", {}, 0},
      {"Zm 9vY", {}, 2},                            // white space
      {"-_-_", {Base64Alphabet::Standard}, 0},      // URL digits in the standard alphabet
      {"+/+/", {Base64Alphabet::URL}, 0},           // and the reverse
      {"Zh", {Base64Alphabet::Standard, true}, 1},  // leftover bits set
      {"Zm9", {Base64Alphabet::URL, true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects 99, so a refusal that leaves the offset unwritten fails the check below.
    std::size_t at = 99;
    EXPECT_EQ(DecodeBase64Unpadded(c.text, c.opts, &at), std::nullopt);
    EXPECT_EQ(at, c.at);
  }
  // Without the strict option the leftover bits are dropped.
  EXPECT_EQ(DecodeBase64Unpadded("Zh", {}), "f");
  // The digit "9" is 61, 111101 in binary; its last two bits are left over and dropped here, while
  // the strict case above refuses them.
  EXPECT_EQ(DecodeBase64Unpadded("Zm9", {Base64Alphabet::URL}), "fo");
}

TEST(Hex, EncodeBothCases) {
  EXPECT_EQ(EncodeHex(""), "");
  EXPECT_EQ(EncodeHex("foobar"), "666f6f626172");  // RFC 4648 section 10, lower case
  EXPECT_EQ(EncodeHex("foobar", HexCase::Upper), "666F6F626172");
  // The s suffix keeps the length of the literal; as a plain C string it would end at the leading
  // zero byte.
  EXPECT_EQ(EncodeHex("\x00\x0f\xab\xff"s), "000fabff");
  const unsigned char raw[] = {0xde, 0xad, 0x01};
  EXPECT_EQ(EncodeHex(raw, 3, HexCase::Upper), "DEAD01");
  // The text already in `out` must stay, since AppendHexByte only adds to the end.
  std::string out = "%";
  AppendHexByte(out, 0x2f, HexCase::Upper);
  AppendHexByte(out, 0xe9);
  EXPECT_EQ(out, "%2Fe9");
}

TEST(Hex, Decode) {
  EXPECT_EQ(DecodeHex(""), "");
  EXPECT_EQ(DecodeHex("666F6f626172"), "foobar");
  EXPECT_EQ(DecodeHex("000fabFF"), "\x00\x0f\xab\xff"s);
  // Covers odd lengths, a bad digit in the high and in the low place, and "0x00", whose even
  // length leaves the "x" to be caught as a digit.
  for (std::string bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(DecodeHex(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These four characters sit just outside the digit ranges: after "F", before "0", after "9" and
  // before "a".
  EXPECT_EQ(HexDigitValue('G'), -1);
  EXPECT_EQ(HexDigitValue('/'), -1);
  EXPECT_EQ(HexDigitValue(':'), -1);
  EXPECT_EQ(HexDigitValue('`'), -1);
}

TEST(Sha256, KnownDigests) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Sha256Hex(""), empty);
  EXPECT_EQ(Sha256Hex("abc"), abc);
  EXPECT_EQ(Sha256("abc"), *DecodeHex(abc));
  // The stream gives the same digest however the text is cut.
  Sha256Stream s;
  s.Update("a");
  // An empty piece between two others must leave the digest unchanged.
  s.Update("");
  s.Update("bc");
  EXPECT_EQ(s.HexSum(), abc);
  // A stream that was fed nothing must give the digest of the empty text.
  Sha256Stream e;
  EXPECT_EQ(e.Sum(), *DecodeHex(empty));
}

}  // namespace
}  // namespace corvanel::codec
