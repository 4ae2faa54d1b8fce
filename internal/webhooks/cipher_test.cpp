// Sealing of signing secrets: the key file's life (created once, owner-only,
// never by a reader), what it accepts, and sealed texts that must not open.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db/testing.h"
#include "webhooks/cipher.h"

namespace corvanel::webhooks {
namespace {

const std::string kSecret(32, '\x5a');
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class CipherTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "webhooks.key") const { return dir / name; }
  void write(const std::string& text) { std::ofstream(path(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  db::TempDir dir;
};

TEST_F(CipherTest, ReadingNeverCreatesAndCreationHappensOnce) {
  EXPECT_THROW(LoadCipher(path(), false), KeyMissing);
  EXPECT_FALSE(std::filesystem::exists(path()));

  // Created in a missing folder: folder 0700, file 0600, 64 hex digits and a
  // line feed, and nothing else left behind.
  const std::string nested = dir / "data/sub/webhooks.key";
  const Cipher made = LoadCipher(nested, true);
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir / "data/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  std::ifstream in(nested, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/sub"), {}), 1);

  // Later loads, with or without creation, use the same key and keep the file.
  const std::string sealed = made.Seal(kSecret, 1);
  EXPECT_EQ(LoadCipher(nested, false).Open(sealed, 1), kSecret);
  EXPECT_EQ(LoadCipher(nested, true).Open(sealed, 1), kSecret);
  std::ifstream again(nested, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
}

TEST_F(CipherTest, KeyFileContent) {
  // Accepted: surrounding white space, either letter case; the same key.
  write(kHex + "\n");
  const std::string sealed = LoadCipher(path(), false).Seal(kSecret, 1);
  for (const std::string& text : {"  " + kHex + " \r\n\t", [] {
                                    std::string up = kHex;
                                    for (char& c : up) c = static_cast<char>(std::toupper(c));
                                    return up;
                                  }()}) {
    write(text);
    EXPECT_EQ(LoadCipher(path(), false).Open(sealed, 1), kSecret);
  }

  // Refused and left untouched: too short, too long, not hexadecimal, empty.
  for (const std::string& text : {kHex.substr(2), kHex + "00", kHex.substr(1) + "g", std::string()}) {
    write(text);
    try {
      LoadCipher(path(), true);
      ADD_FAILURE() << text;
    } catch (const KeyInvalid& e) {
      EXPECT_STREQ(e.what(), "webhooks.key inválido");
    }
    EXPECT_EQ(read(), text);
  }
}

TEST_F(CipherTest, SealRoundTripAndForm) {
  const Cipher c(std::string(32, '\x01'));
  const std::string a = c.Seal(kSecret, 1), b = c.Seal(kSecret, 1);
  EXPECT_NE(a, b) << "fresh nonce per seal";
  EXPECT_EQ(a.size(), 83u);
  EXPECT_EQ(a.substr(0, 3), "v1:");
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_EQ(c.Open(a, 1), kSecret);
  EXPECT_EQ(c.Open(b, 1), kSecret);
  EXPECT_EQ(c.Open(c.Seal("", 5), 5), "");
}

TEST_F(CipherTest, WhatMustNotOpen) {
  const Cipher c(std::string(32, '\x01'));
  const std::string sealed = c.Seal(kSecret, 1);
  std::string flipped = sealed;
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  std::string shortText = "v1:" + std::string(36, 'A');  // 27 bytes
  const std::pair<std::string, std::int64_t> cases[] = {
      {sealed, 2},                               // another establishment
      {flipped, 1},                              // altered ciphertext
      {sealed.substr(0, sealed.size() - 1), 1},  // cut
      {sealed.substr(3), 1},                     // no version tag
      {"v2:" + sealed.substr(3), 1},             // unknown version
      {sealed + "=", 1},                         // padding
      {sealed.substr(0, 50) + "*" + sealed.substr(51), 1},
      {shortText, 1},
      {"v1", 1},
      {"", 1},
  };
  for (const auto& [text, est] : cases) {
    try {
      c.Open(text, est);
      ADD_FAILURE() << text;
    } catch (const Unreadable& e) {
      EXPECT_STREQ(e.what(), "segredo de webhook ilegível");
    }
  }
  // Another key.
  EXPECT_THROW(Cipher(std::string(32, '\x02')).Open(sealed, 1), Unreadable);
}

}  // namespace
}  // namespace corvanel::webhooks
