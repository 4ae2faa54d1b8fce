#include "localtls/localtls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wireless.h"
#include "env/system.h"

namespace corvanel::localtls {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using testing::HasSubstr;

netutil::IP IP(const char* text) { return *netutil::IP::Parse(text); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::shared_ptr<X509> ParsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<X509>(x, X509_free);
}

std::string ToPEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

// Verifies `leaf` against `ca` as the only trust anchor, for the address `ip`
// when given, the way a phone that trusts the authority would. Returns the
// X509_V_ result.
int Verify(X509* ca, X509* leaf, const char* ip = nullptr) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), ip);
  const int ok = X509_verify_cert(ctx);
  const int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return err;
}

std::vector<std::string> AltNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = gn->d.iPAddress;
      netutil::IP::Bytes16 b{};
      if (ASN1_STRING_length(s) == 4) {
        const unsigned char* d = ASN1_STRING_get0_data(s);
        out.push_back("IP:" + netutil::IP::V4(d[0], d[1], d[2], d[3]).String());
      } else {
        std::memcpy(b.data(), ASN1_STRING_get0_data(s), 16);
        out.push_back("IP:" + netutil::IP(b).String());
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::optional<std::string> OpenSSLCLI(const std::vector<std::string>& args) {
  try {
    return platform::RunCommand("openssl", args, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string OpenError(const std::string& folder, bool loopback) {
  try {
    OpenAuthority(folder, "caixa", loopback, env::SystemNow);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class LocalTLS : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/localtls-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(LocalTLS, CreatesTheAuthorityOwnerOnlyAndLoadsItAgain) {
  const std::string folder = root_ + "/data/tls";
  const mode_t old = ::umask(0);  // the modes must not depend on the umask
  const auto m = OpenAuthority(folder, "CAIXA-PC", false, env::SystemNow);
  ::umask(old);

  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "/ca.key"), 0600u);
  EXPECT_EQ(Mode(folder + "/ca.crt"), 0644u);
  EXPECT_THAT(Slurp(folder + "/ca.key"), testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(m->CertificatePEM(), Slurp(folder + "/ca.crt"));
  EXPECT_FALSE(m->Loopback());

  const std::string fp = m->Fingerprint();
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_THAT(fp, testing::MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
  EXPECT_EQ(OpenAuthority(folder, "other name", false, env::SystemNow)->Fingerprint(), fp);

  const auto ca = ParsePEM(m->CertificatePEM());
  ASSERT_TRUE(ca);
  EXPECT_EQ(CommonName(X509_get_subject_name(ca.get())), "Corvanel local \xE2\x80\x94 CAIXA-PC");
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  const int nc = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
  ASSERT_GE(nc, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), nc)), 1);

  if (const auto sha = OpenSSLCLI({"x509", "-in", folder + "/ca.crt", "-noout", "-fingerprint", "-sha256"})) {
    EXPECT_THAT(*sha, HasSubstr("=" + fp + "\n"));
  }
}

TEST_F(LocalTLS, RefusesIncompleteOrInvalidPairsWithoutTouchingThem) {
  const std::string folder = root_ + "/tls";
  OpenAuthority(folder, "caixa", false, env::SystemNow);
  const std::string cert = Slurp(folder + "/ca.crt"), key = Slurp(folder + "/ca.key");
  const std::string incomplete = "autoridade local incompleta em " + folder + ": apague ca.crt e ca.key para gerar outra";

  std::filesystem::remove(folder + "/ca.key");
  EXPECT_EQ(OpenError(folder, false), incomplete);
  EXPECT_EQ(Slurp(folder + "/ca.crt"), cert);
  EXPECT_FALSE(std::filesystem::exists(folder + "/ca.key"));

  Spit(folder + "/ca.key", key);
  std::filesystem::remove(folder + "/ca.crt");
  EXPECT_EQ(OpenError(folder, false), incomplete);
  EXPECT_EQ(Slurp(folder + "/ca.key"), key);

  Spit(folder + "/ca.crt", "not a certificate\n");
  EXPECT_EQ(OpenError(folder, false), "autoridade local em " + folder + ": PEM inválido");

  // The key of another authority does not sign for this certificate.
  const auto other = detail::NewAuthority("outra", env::SystemNow(), detail::AuthorityRanges(false));
  Spit(folder + "/ca.crt", cert);
  Spit(folder + "/ca.key", other.Key);
  EXPECT_EQ(OpenError(folder, false), "autoridade local em " + folder + ": autoridade inválida");

  // A server certificate is no authority.
  const auto lan = OpenAuthority(root_ + "/lan", "caixa", false, env::SystemNow);
  Spit(folder + "/ca.crt", ToPEM(lan->GetCertificate().Leaf.get()));
  Spit(folder + "/ca.key", key);
  EXPECT_EQ(OpenError(folder, false), "autoridade local em " + folder + ": autoridade inválida");

  Spit(folder + "/ca.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_THAT(OpenError(folder, false), testing::StartsWith("autoridade local em " + folder + ": x509: "));
}

TEST_F(LocalTLS, LoopbackAuthorityAcceptsOnlyItsOwnKind) {
  const std::string folder = root_ + "/windows-loopback-tls";
  const auto first = OpenAuthority(folder, "navegador neste computador", true, env::SystemNow);
  EXPECT_TRUE(first->Loopback());
  EXPECT_EQ(OpenAuthority(folder, "navegador neste computador", true, env::SystemNow)->Fingerprint(), first->Fingerprint());

  const std::string lan = root_ + "/lan";
  OpenAuthority(lan, "caixa", false, env::SystemNow);
  EXPECT_EQ(OpenError(lan, true), "autoridade local em " + lan + ": autoridade inválida para o navegador deste computador");
  EXPECT_EQ(OpenError(lan, false), "no error");
  EXPECT_EQ(OpenError(folder, false), "no error");  // a loopback pair is a valid LAN authority too
}

TEST_F(LocalTLS, LeafNamesLocalhostAndEveryPrivateAddress) {
  const auto m = OpenAuthority(root_ + "/tls", "caixa", false, env::SystemNow);
  m->IPs = [] {
    return std::vector<netutil::IP>{IP("192.168.1.20"), IP("10.0.0.5"), IP("8.8.8.8"), IP("fe80::1"),
                                    IP("127.0.0.1"), IP("::ffff:192.168.1.20")};
  };
  const Certificate c = m->GetCertificate();
  ASSERT_TRUE(c.Leaf && c.Authority && c.Key);
  X509* leaf = c.Leaf.get();
  EXPECT_EQ(AltNames(leaf), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.20", "IP:10.0.0.5"}));
  EXPECT_EQ(CommonName(X509_get_subject_name(leaf)), "192.168.1.20");
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_extension_flags(leaf) & EXFLAG_CA, 0u);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf));
  EXPECT_EQ(days * 86400 + secs, (9528 + 1) * 3600);
  EXPECT_EQ(X509_check_private_key(leaf, c.Key.get()), 1);
  EXPECT_EQ(X509_cmp(c.Authority.get(), ParsePEM(m->CertificatePEM()).get()), 0);

  for (const char* ip : {"192.168.1.20", "10.0.0.5", "127.0.0.1"}) EXPECT_EQ(Verify(c.Authority.get(), leaf, ip), X509_V_OK) << ip;
  EXPECT_EQ(Verify(c.Authority.get(), leaf, "192.168.1.21"), X509_V_ERR_IP_ADDRESS_MISMATCH);

  const auto loop = OpenAuthority(root_ + "/loop", "navegador neste computador", true, env::SystemNow);
  loop->IPs = [] { return std::vector<netutil::IP>{IP("192.168.1.20")}; };  // not used
  X509* ll = loop->GetCertificate().Leaf.get();
  EXPECT_EQ(AltNames(ll), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
  EXPECT_EQ(CommonName(X509_get_subject_name(ll)), "::1");

  const auto lonely = OpenAuthority(root_ + "/lonely", "caixa", false, env::SystemNow);
  lonely->IPs = [] { return std::vector<netutil::IP>{}; };
  EXPECT_EQ(CommonName(X509_get_subject_name(lonely->GetCertificate().Leaf.get())), "127.0.0.1");
}

TEST_F(LocalTLS, NameConstraintsKeepTheAuthorityToLocalNames) {
  const auto lan = OpenAuthority(root_ + "/lan", "caixa", false, env::SystemNow);
  const auto loop = OpenAuthority(root_ + "/loop", "navegador neste computador", true, env::SystemNow);
  const auto lanCA = ParsePEM(lan->CertificatePEM());
  const auto loopCA = ParsePEM(loop->CertificatePEM());
  // Only the authorities' own files can sign; read their keys for the test.
  const auto keyOf = [](const std::string& folder) {
    const std::string pem = Slurp(folder + "/ca.key");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  };
  const auto lanKey = keyOf(root_ + "/lan"), loopKey = keyOf(root_ + "/loop");
  const auto now = env::SystemNow();
  struct Case {
    const char* name;
    bool loopback;
    std::vector<std::string> dns;
    std::vector<netutil::IP> ips;
    int want;
  } cases[] = {
      {"lan: private addresses", false, {"localhost"}, {IP("127.0.0.1"), IP("172.20.3.4")}, X509_V_OK},
      {"lan: public address", false, {"localhost"}, {IP("127.0.0.1"), IP("8.8.8.8")}, X509_V_ERR_PERMITTED_VIOLATION},
      {"lan: internet name", false, {"localhost", "example.com"}, {IP("127.0.0.1")}, X509_V_ERR_PERMITTED_VIOLATION},
      {"lan: sub-name of localhost", false, {"app.localhost"}, {IP("10.1.1.1")}, X509_V_OK},
      {"loopback: own addresses", true, {"localhost"}, {IP("127.0.0.1"), IP("::1")}, X509_V_OK},
      {"loopback: LAN address", true, {"localhost"}, {IP("127.0.0.1"), IP("192.168.1.20")}, X509_V_ERR_PERMITTED_VIOLATION},
      {"loopback: other loopback", true, {"localhost"}, {IP("127.0.0.2")}, X509_V_ERR_PERMITTED_VIOLATION},
  };
  for (const Case& c : cases) {
    const auto& ca = c.loopback ? loopCA : lanCA;
    const Certificate leaf = detail::IssueLeaf(ca, (c.loopback ? loopKey : lanKey).get(), c.dns, c.ips, now);
    EXPECT_EQ(Verify(ca.get(), leaf.Leaf.get()), c.want) << c.name;
  }
}

TEST_F(LocalTLS, OpenSSLShowsTheCriticalNameConstraints) {
  const std::string folder = root_ + "/tls";
  const auto m = OpenAuthority(folder, "caixa", false, env::SystemNow);
  m->IPs = [] { return std::vector<netutil::IP>{IP("192.168.1.20")}; };
  Spit(root_ + "/leaf.pem", ToPEM(m->GetCertificate().Leaf.get()));

  const auto ca = OpenSSLCLI({"x509", "-in", folder + "/ca.crt", "-noout", "-text"});
  if (!ca) GTEST_SKIP() << "openssl command not available";
  EXPECT_THAT(*ca, HasSubstr("X509v3 Name Constraints: critical\n"));
  EXPECT_THAT(*ca, testing::ContainsRegex("Permitted:\n +DNS:localhost\n +IP:10\\.0\\.0\\.0/255\\.0\\.0\\.0\n"
                                          " +IP:172\\.16\\.0\\.0/255\\.240\\.0\\.0\n +IP:192\\.168\\.0\\.0/255\\.255\\.0\\.0\n"
                                          " +IP:127\\.0\\.0\\.0/255\\.0\\.0\\.0\n"));
  EXPECT_THAT(*ca, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"));
  EXPECT_THAT(*ca, HasSubstr("ASN1 OID: prime256v1"));

  const auto leaf = OpenSSLCLI({"x509", "-in", root_ + "/leaf.pem", "-noout", "-text"});
  ASSERT_TRUE(leaf);
  EXPECT_THAT(*leaf, HasSubstr("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20"));
  EXPECT_THAT(*leaf, HasSubstr("TLS Web Server Authentication"));
  EXPECT_THAT(*leaf, HasSubstr("Subject: CN = 192.168.1.20"));

  const auto verified = OpenSSLCLI({"verify", "-CAfile", folder + "/ca.crt", root_ + "/leaf.pem"});
  ASSERT_TRUE(verified);
  EXPECT_THAT(*verified, HasSubstr(": OK"));
}

TEST_F(LocalTLS, LeafIsRenewedForNewAddressesAndNearExpiry) {
  const auto m = OpenAuthority(root_ + "/tls", "caixa", false, env::SystemNow);
  std::vector<netutil::IP> ips{IP("192.168.1.20")};
  const system_clock::time_point t0{std::chrono::seconds(1'800'000'000)};
  system_clock::time_point now = t0;
  m->IPs = [&] { return ips; };
  m->Now = [&] { return now; };

  const auto first = m->GetCertificate().Leaf;  // held, so addresses cannot be reused
  EXPECT_EQ(m->GetCertificate().Leaf, first);

  ips = {IP("192.168.1.20"), IP("192.168.1.33")};  // Wi-Fi gained an address
  const auto second = m->GetCertificate().Leaf;
  EXPECT_NE(second, first);
  ips = {IP("192.168.1.33")};  // losing one keeps the leaf
  EXPECT_EQ(m->GetCertificate().Leaf, second);

  now = t0 + hours(9528) - hours(24 * 31);
  EXPECT_EQ(m->GetCertificate().Leaf, second);
  now = t0 + hours(9528) - hours(24 * 29);
  const auto third = m->GetCertificate().Leaf;
  EXPECT_NE(third, second);
  EXPECT_EQ(AltNames(third.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.33"}));
}

TEST_F(LocalTLS, ConcurrentHandshakesShareOneLeaf) {
  const auto m = OpenAuthority(root_ + "/tls", "caixa", false, env::SystemNow);
  m->IPs = [] { return std::vector<netutil::IP>{IP("10.0.0.5")}; };
  std::vector<X509*> leaves(8);
  std::vector<std::thread> handshakes;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    handshakes.emplace_back([&, i] { leaves[i] = m->GetCertificate().Leaf.get(); });
  }
  for (std::thread& t : handshakes) t.join();
  for (X509* leaf : leaves) EXPECT_EQ(leaf, leaves[0]);
}

TEST_F(LocalTLS, ExportRootPublishesTheDERCertificateOnce) {
  const auto m = OpenAuthority(root_ + "/tls", "caixa", false, env::SystemNow);
  const std::string path = root_ + "/ca.cer";
  const mode_t old = ::umask(077);
  m->ExportRoot(path);
  ::umask(old);
  EXPECT_EQ(Mode(path), 0644u);
  const std::string der = Slurp(path);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(ToPEM(parsed), m->CertificatePEM());
  X509_free(parsed);

  EXPECT_NO_THROW(m->ExportRoot(path));  // same bytes: nothing to do
  EXPECT_EQ(Slurp(path), der);

  const auto other = OpenAuthority(root_ + "/other", "caixa", false, env::SystemNow);
  try {
    other->ExportRoot(path);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "certificado público difere da autoridade ativa");
  }
  EXPECT_EQ(Slurp(path), der);
}

// Runs a TLS handshake in memory between a server whose certificate callback
// asks `chooser` for the connection accepted on `local`, and a client that
// trusts only `trusted` and checks the address `host`. Returns the client's
// verification result (-1 when the handshake did not finish).
long Handshake(const CertificateChooser& chooser, std::optional<netutil::IP> local, X509* trusted, const char* host) {
  struct Ctx {
    const CertificateChooser* chooser;
    std::optional<netutil::IP> local;
  } ctx{&chooser, local};
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(
      sctx,
      [](SSL* ssl, void* arg) {
        const auto* c = static_cast<Ctx*>(arg);
        try {
          UseCertificate(ssl, c->chooser->ForLocalAddress(c->local));
          return 1;
        } catch (const std::exception&) {
          return 0;
        }
      },
      &ctx);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), trusted);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client), host);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool cdone = false, sdone = false;
  for (int i = 0; i < 50 && !(cdone && sdone); ++i) {
    if (!cdone) cdone = SSL_do_handshake(client) == 1;
    if (!sdone) sdone = SSL_do_handshake(server) == 1;
  }
  const long result = cdone && sdone ? SSL_get_verify_result(client) : -1;
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  ERR_clear_error();
  return result;
}

TEST_F(LocalTLS, ChooserServesEachConnectionTheRightAuthority) {
  const auto lan = OpenAuthority(root_ + "/tls", "caixa", false, env::SystemNow);
  const auto loop = OpenAuthority(root_ + "/loop", "navegador neste computador", true, env::SystemNow);
  lan->IPs = [] { return std::vector<netutil::IP>{IP("192.168.1.20")}; };
  const auto lanCA = ParsePEM(lan->CertificatePEM()), loopCA = ParsePEM(loop->CertificatePEM());

  const CertificateChooser both(lan, loop);
  EXPECT_EQ(Handshake(both, IP("192.168.1.20"), lanCA.get(), "192.168.1.20"), X509_V_OK);
  EXPECT_EQ(Handshake(both, IP("127.0.0.1"), loopCA.get(), "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(Handshake(both, IP("::1"), loopCA.get(), "::1"), X509_V_OK);
  EXPECT_NE(Handshake(both, IP("127.0.0.1"), lanCA.get(), "127.0.0.1"), X509_V_OK);

  const auto from = [&](const CertificateChooser& ch, std::optional<netutil::IP> local) {
    return X509_cmp(ch.ForLocalAddress(local).Authority.get(), loopCA.get()) == 0 ? "loopback" : "lan";
  };
  EXPECT_STREQ(from(both, IP("::ffff:127.0.0.1")), "loopback");
  EXPECT_STREQ(from(both, IP("127.0.0.2")), "lan");
  EXPECT_STREQ(from(both, std::nullopt), "lan");
  const CertificateChooser lanOnly(lan);
  EXPECT_STREQ(from(lanOnly, IP("127.0.0.1")), "lan");
}

TEST(LocalIPs, ListsOnlyPrivateIPv4Addresses) {
  for (const netutil::IP& ip : LocalIPs()) {
    EXPECT_TRUE(ip.Is4() && ip.IsPrivate()) << ip.String();
  }
}

}  // namespace
}  // namespace corvanel::localtls
