#include "push/keys.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "push/base64url.h"
#include "push/error.h"
#include "push/p256.h"

namespace corvanel::push {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "push-keys-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

mode_t Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string ErrorOf(const fs::path& p) {
  try {
    LoadKeys(p.string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LoadKeys, CreatesOwnerOnlyFileAndReusesIt) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "db" / "vapid.json";
  const Keys k = LoadKeys(path.string());
  EXPECT_EQ(k.Private.size(), 43u);
  EXPECT_EQ(k.Public.size(), 87u);
  EXPECT_EQ(DecodeBase64URL(k.Public)[0], '\x04');
  EXPECT_EQ(ReadAll(path), "{\"private\":\"" + k.Private + "\",\"public\":\"" + k.Public + "\"}");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path.parent_path()), 0700u);
  EXPECT_EQ(Mode(path.parent_path().parent_path()), 0700u);

  const Keys again = LoadKeys(path.string());
  EXPECT_EQ(again.Private, k.Private);
  EXPECT_EQ(again.Public, k.Public);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST(LoadKeys, ConcurrentStartsAgreeOnOnePair) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const std::string path = (dir.path() / "vapid.json").string();
    Keys a, b;
    std::thread t([&] { a = LoadKeys(path); });
    b = LoadKeys(path);
    t.join();
    EXPECT_EQ(a.Private, b.Private);
    EXPECT_EQ(a.Public, b.Public);
  }
}

TEST(LoadKeys, RefusesBadFiles) {
  TempDir dir;
  const Keys good = LoadKeys((dir.path() / "good.json").string());
  const Keys other = LoadKeys((dir.path() / "other.json").string());
  const std::string order =
      EncodeBase64URL(std::string("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
                                  "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
                                  32));
  struct Case {
    const char* name;
    std::string content;
    const char* message;  // nullptr: any error
  };
  const Case cases[] = {
      {"public of another pair", "{\"private\":\"" + good.Private + "\",\"public\":\"" + other.Public + "\"}",
       "VAPID public/private mismatch"},
      {"missing public", "{\"private\":\"" + good.Private + "\"}", "VAPID public/private mismatch"},
      {"missing private", "{\"public\":\"" + good.Public + "\"}", "invalid VAPID private key"},
      {"padded private", "{\"private\":\"" + good.Private + "=\",\"public\":\"" + good.Public + "\"}",
       "invalid VAPID private key"},
      {"31-byte private", "{\"private\":\"" + EncodeBase64URL(std::string(31, '\x01')) + "\",\"public\":\"\"}",
       "invalid VAPID private key"},
      {"zero scalar", "{\"private\":\"" + EncodeBase64URL(std::string(32, '\0')) + "\",\"public\":\"\"}",
       "invalid VAPID scalar"},
      {"scalar equal to the order", "{\"private\":\"" + order + "\",\"public\":\"\"}", "invalid VAPID scalar"},
      {"not JSON", "private=x", nullptr},
      {"empty file", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "vapid.json";
    WriteAll(p, c.content);
    const std::string err = ErrorOf(p);
    if (c.message) {
      EXPECT_EQ(err, c.message);
    } else {
      EXPECT_NE(err, "");
    }
    EXPECT_EQ(ReadAll(p), c.content) << "a bad file is never replaced";
  }
}

// Checks an ES256 signature (r||s) over `input` with OpenSSL's verifier.
bool VerifyES256(const std::string& publicKey, const std::string& input, const std::string& signature) {
  const p256::Key key = p256::FromPublic(publicKey);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const int ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                 EVP_DigestVerify(md, der, static_cast<std::size_t>(derLen),
                                  reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

TEST(Authorization, TokenVerifiesWithThePublicKey) {
  TempDir dir;
  const Keys k = LoadKeys((dir.path() / "vapid.json").string());
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
  const std::string value =
      k.Authorization("https://push.example.com:8443/wpush/v2/abc?x=1", "https://casa.example", now);

  ASSERT_EQ(value.rfind("vapid t=", 0), 0u);
  const auto comma = value.find(",k=");
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(value.substr(comma + 3), k.Public);
  const std::string jwt = value.substr(8, comma - 8);
  const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(DecodeBase64URL(jwt.substr(0, dot1)), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(DecodeBase64URL(jwt.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"aud":"https://push.example.com:8443","exp":1767268800,"sub":"https://casa.example"})");
  const std::string signature = DecodeBase64URL(jwt.substr(dot2 + 1));
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(VerifyES256(DecodeBase64URL(k.Public), jwt.substr(0, dot2), signature));

  std::string tampered = jwt.substr(0, dot2);
  tampered[tampered.size() - 2] ^= 1;
  EXPECT_FALSE(VerifyES256(DecodeBase64URL(k.Public), tampered, signature));

  // Every token is signed afresh with a random nonce.
  EXPECT_NE(k.Authorization("https://push.example.com/x", "s", now),
            k.Authorization("https://push.example.com/x", "s", now));

  for (const char* bad : {"https://", "/relative/path", "https://bad host/x", "mailto:x@y.com"}) {
    SCOPED_TRACE(bad);
    try {
      k.Authorization(bad, "s", now);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid push endpoint");
    }
  }
}

TEST(SubjectFor, PublicURL) {
  EXPECT_EQ(SubjectFor(""), "https://localhost");
  EXPECT_EQ(SubjectFor("http://192.168.0.10:8080"), "https://192.168.0.10:8080");
  EXPECT_EQ(SubjectFor("https://casa.example"), "https://casa.example");
  EXPECT_EQ(SubjectFor("http://a.example/?next=http://b"), "https://a.example/?next=http://b");
}

}  // namespace
}  // namespace corvanel::push
