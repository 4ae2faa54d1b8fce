#include "auth/totp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "auth/auth.h"
#include "db/testing.h"

namespace corvanel::auth {
namespace {

using namespace std::chrono;

store::Time At(std::int64_t unixSeconds) { return store::Time{} + seconds(unixSeconds); }

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kRFCSecret = "12345678901234567890";

TEST(TOTP, RFC6238Vectors) {
  struct Vector {
    std::int64_t time;
    std::string code8;
  };
  for (const Vector& v : {Vector{59, "94287082"}, Vector{1111111109, "07081804"}, Vector{1111111111, "14050471"},
                          Vector{1234567890, "89005924"}, Vector{2000000000, "69279037"},
                          Vector{20000000000, "65353130"}}) {
    const std::int64_t step = v.time / 30;
    EXPECT_EQ(hotp(kRFCSecret, static_cast<std::uint64_t>(step), 8), v.code8) << v.time;
    if (v.time > 9000000000) continue;  // beyond the range of store::Time (year 2262)
    const std::string code6 = v.code8.substr(2);
    EXPECT_EQ(VerifyTOTP(kRFCSecret, code6, At(v.time), step - 1), step) << v.time;
    EXPECT_EQ(VerifyTOTP(kRFCSecret, code6, At(v.time), step), std::nullopt) << "replay at " << v.time;
  }
}

TEST(TOTP, OneStepOfToleranceEitherWayAndNoReplay) {
  const std::int64_t n = 1111111111 / 30;
  const store::Time now = At(n * 30 + 12);
  auto code = [&](std::int64_t step) { return hotp(kRFCSecret, static_cast<std::uint64_t>(step), 6); };
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n - 1), now, 0), n - 1);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n), now, 0), n);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n + 1), now, 0), n + 1);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n - 2), now, 0), std::nullopt);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n + 2), now, 0), std::nullopt);
  // Once step n is taken, it and every earlier step are refused for ever.
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n), now, n), std::nullopt);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n - 1), now, n), std::nullopt);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, code(n + 1), now, n), n + 1);

  // Malformed codes, an empty secret and the first 30 seconds of the epoch.
  const std::string good = code(n);
  for (const std::string& bad : {good.substr(0, 3) + " " + good.substr(3), good.substr(0, 5), good + "0",
                                 good.substr(0, 5) + "a", std::string()}) {
    EXPECT_EQ(VerifyTOTP(kRFCSecret, bad, now, 0), std::nullopt) << "[" << bad << "]";
  }
  EXPECT_EQ(VerifyTOTP("", good, now, 0), std::nullopt);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, hotp(kRFCSecret, 0, 6), At(29), -1), std::nullopt);
}

TEST(TOTP, SecretTextsAndKeyURI) {
  EXPECT_EQ(NewTOTPSecret().size(), 20u);
  EXPECT_NE(NewTOTPSecret(), NewTOTPSecret());
  EXPECT_EQ(EncodeBase32(kRFCSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(DecodeBase32("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), kRFCSecret);
  EXPECT_EQ(DecodeBase32("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1"), std::nullopt);
  EXPECT_EQ(DecodeBase32("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===="), std::nullopt);
  EXPECT_EQ(TOTPSecretGroups(kRFCSecret), "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ");

  const std::string uri = TOTPURI("Corvanel - Bar Azul", "maria", kRFCSecret);
  EXPECT_EQ(uri, "otpauth://totp/Corvanel%20-%20Bar%20Azul:maria?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
                 "&issuer=Corvanel%20-%20Bar%20Azul&algorithm=SHA1&digits=6&period=30");
  // Colons inside the parts never add a second label colon; no padding ever.
  const std::string odd = TOTPURI(" Bar: Azul ", "ana:x@casa.br", NewTOTPSecret());
  EXPECT_EQ(odd.rfind("otpauth://totp/Bar%20%20Azul:ana%20x%40casa.br?secret=", 0), 0u) << odd;
  EXPECT_EQ(odd.find('='), odd.find("secret=") + 6);
  EXPECT_EQ(odd.find("=="), std::string::npos);
}

TEST(RecoveryCodes, ShapeNormalisationAndHash) {
  const std::regex shape("[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}");
  auto codes = NewRecoveryCodes(10);
  ASSERT_EQ(codes.size(), 10u);
  for (const auto& c : codes) {
    EXPECT_TRUE(std::regex_match(c, shape)) << c;
    EXPECT_EQ(NormalizeRecoveryCode(c), c.substr(0, 5) + c.substr(6));
  }

  struct Case {
    std::string typed;
    std::optional<std::string> normalized;
  };
  for (const Case& c : {Case{"ab2cd-ef3gh", "AB2CDEF3GH"}, Case{"AB2CD EF3GH", "AB2CDEF3GH"},
                        Case{" \tAB2CD-EF3GH- ", "AB2CDEF3GH"}, Case{"AB2CD-EF3GHJ", std::nullopt},
                        Case{"AB2CD-EF3G", std::nullopt}, Case{"AB2CD-EF3GO", std::nullopt},
                        Case{"AB2CD-EF3G1", std::nullopt}, Case{"AB2CD-EF3GÉ", std::nullopt},
                        Case{"AB2CD\nEF3GH", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(NormalizeRecoveryCode(c.typed), c.normalized) << c.typed;
  }

  const std::string hash = HashRecoveryCode("AB2CDEF3GH", 4);
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.rfind("$2a$04$", 0), 0u);
  EXPECT_TRUE(CheckPassword(hash, "AB2CDEF3GH"));
  EXPECT_FALSE(CheckPassword(hash, "AB2CDEF3GJ"));
}

TEST(TOTPCipher, SealsUnderOneLabelOnly) {
  const TOTPCipher c = newTOTPCipher(std::string(32, 'k'));
  const TOTPCipher other = newTOTPCipher(std::string(32, 'K'));
  const std::string sealed = c.Seal(kRFCSecret, TOTPSecretLabel(7));
  EXPECT_EQ(sealed.rfind("v1:", 0), 0u);
  EXPECT_EQ(sealed.find('='), std::string::npos);
  EXPECT_EQ(c.Open(sealed, TOTPSecretLabel(7)), kRFCSecret);
  EXPECT_NE(c.Seal(kRFCSecret, TOTPSecretLabel(7)), sealed);  // fresh nonce
  EXPECT_EQ(c.Open(c.Seal("", TOTPSetupLabel(1)), TOTPSetupLabel(1)), "");

  std::string flipped = sealed;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string unreadable = "segredo da verificação em duas etapas ilegível";
  for (const auto& [text, label] : std::vector<std::pair<std::string, std::string>>{
           {sealed, TOTPSecretLabel(8)},
           {sealed, TOTPSetupLabel(7)},
           {sealed.substr(3), TOTPSecretLabel(7)},
           {"v2:" + sealed.substr(3), TOTPSecretLabel(7)},
           {sealed.substr(0, 3 + 36), TOTPSecretLabel(7)},  // 27 bytes
           {flipped, TOTPSecretLabel(7)},
           {sealed + "=", TOTPSecretLabel(7)},
       }) {
    EXPECT_EQ(ErrorOf([&] { c.Open(text, label); }), unreadable) << text << " " << label;
  }
  EXPECT_EQ(ErrorOf([&] { other.Open(sealed, TOTPSecretLabel(7)); }), unreadable);
}

TEST(TOTPCipher, KeyFileIsCreatedOnceAndReadBack) {
  db::TempDir dir;
  const std::string path = dir / "dados/totp.key";
  EXPECT_EQ(ErrorOf([&] { LoadTOTPCipher(path, false); }), "chave local da verificação em duas etapas ausente");

  const TOTPCipher made = LoadTOTPCipher(path, true);
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat((dir / "dados").c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}\n"))) << text;

  // Readers and a second creator use the same key.
  const std::string sealed = made.Seal("x", "l");
  EXPECT_EQ(LoadTOTPCipher(path, false).Open(sealed, "l"), "x");
  EXPECT_EQ(LoadTOTPCipher(path, true).Open(sealed, "l"), "x");

  auto write = [&](const std::string& content) { std::ofstream(path, std::ios::trunc) << content; };
  const std::string hex = text.substr(0, 64);
  for (const std::string& ok : {hex, "\n\n" + hex + "\n\n\n", "  " + hex + "\t\r\n"}) {
    write(ok);
    EXPECT_EQ(LoadTOTPCipher(path, false).Open(sealed, "l"), "x");
  }
  for (const std::string& bad : {hex.substr(0, 62), hex + "ab", hex.substr(0, 63) + "g", std::string()}) {
    write(bad);
    EXPECT_EQ(ErrorOf([&] { LoadTOTPCipher(path, true); }), "totp.key inválido") << bad;
  }
}

}  // namespace
}  // namespace corvanel::auth
