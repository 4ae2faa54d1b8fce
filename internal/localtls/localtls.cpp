#include "localtls/localtls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "codec/hex.h"
#include "codec/sha256.h"
#include "platform/fs.h"
#include "platform/netif.h"

namespace corvanel::localtls {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

constexpr auto kAuthorityLife = hours(87600);  // 3650 days
constexpr auto kLeafLife = hours(9528);        // 397 days
constexpr auto kRenewBefore = hours(720);      // 30 days
constexpr auto kBackdate = hours(1);

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, Deleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

std::shared_ptr<X509> Share(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// The reason of the most recent OpenSSL failure; the error queue is cleared.
std::string OpenSSLReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

[[noreturn]] void Fail(const std::string& step) { throw std::runtime_error(step + ": " + OpenSSLReason()); }

void Check(int ok, const char* step) {
  if (ok <= 0) Fail(step);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::shared_ptr<EVP_PKEY> NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("generate key");
  return Share(key);
}

// A random serial number from 0 up to, not including, 2^127.
void SetSerial(X509* x) {
  BnPtr limit(BN_new()), serial(BN_new());
  if (!limit || !serial) Fail("serial number");
  Check(BN_set_bit(limit.get(), 127), "serial number");
  Check(BN_rand_range(serial.get(), limit.get()), "serial number");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) Fail("serial number");
}

void SetValidity(X509* x, system_clock::time_point now, hours life) {
  const std::time_t from = system_clock::to_time_t(now - kBackdate);
  const std::time_t to = system_clock::to_time_t(now + life);
  if (ASN1_TIME_set(X509_getm_notBefore(x), from) == nullptr) Fail("validity");
  if (ASN1_TIME_set(X509_getm_notAfter(x), to) == nullptr) Fail("validity");
}

void AddText(X509_NAME* name, int nid, const std::string& value) {
  Check(X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0),
        "subject");
}

// Adds an extension written in OpenSSL's configuration syntax.
void AddExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext) Fail(std::string("extension ") + OBJ_nid2sn(nid));
  Check(X509_add_ext(x, ext.get(), -1), "extension");
}

GENERAL_NAME* DNSName(const std::string& name) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (gn == nullptr || s == nullptr || !ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()))) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(s);
    Fail("name");
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

// An IP name: 4 or 16 address bytes, followed for a constraint by as many mask bytes.
GENERAL_NAME* IPName(const unsigned char* bytes, int len) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (gn == nullptr || s == nullptr || !ASN1_OCTET_STRING_set(s, bytes, len)) {
    GENERAL_NAME_free(gn);
    ASN1_OCTET_STRING_free(s);
    Fail("name");
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  return gn;
}

GENERAL_NAME* AddressName(const netutil::IP& ip) {
  if (const auto v4 = ip.To4()) return IPName(v4->data(), 4);
  return IPName(ip.Bytes().data(), 16);
}

// A CIDR range as a name-constraint IP name: address then mask.
GENERAL_NAME* RangeName(const std::string& cidr) {
  const netutil::IPNet net = netutil::ParseCIDR(cidr);
  std::vector<unsigned char> b;
  const int len = net.Is4() ? 4 : 16;
  const auto& bytes = net.Network().Bytes();
  b.insert(b.end(), bytes.end() - len, bytes.end());
  for (int i = 0; i < len; ++i) {
    const int bits = std::max(0, std::min(8, net.Prefix() - 8 * i));
    b.push_back(static_cast<unsigned char>(0xFF00u >> bits));
  }
  return IPName(b.data(), static_cast<int>(b.size()));
}

void AddSubtree(STACK_OF(GENERAL_SUBTREE) * subtrees, GENERAL_NAME* base) {
  GENERAL_SUBTREE* st = GENERAL_SUBTREE_new();
  if (st == nullptr) {
    GENERAL_NAME_free(base);
    Fail("name constraints");
  }
  GENERAL_NAME_free(st->base);
  st->base = base;
  if (!sk_GENERAL_SUBTREE_push(subtrees, st)) {
    GENERAL_SUBTREE_free(st);
    Fail("name constraints");
  }
}

void Sign(X509* x, EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  const EVP_MD* md = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  Check(X509_sign(x, key, md), "sign certificate");
}

system_clock::time_point NotAfter(const X509* x) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm)) Fail("certificate expiry");
  return system_clock::from_time_t(timegm(&tm));
}

// Text form of a name-constraint IP range: "127.0.0.1/32", "::1/128", or the
// address and the mask in hexadecimal when the mask is not a prefix.
std::string RangeText(const ASN1_OCTET_STRING* s) {
  const int len = ASN1_STRING_length(s);
  const unsigned char* d = ASN1_STRING_get0_data(s);
  if (len != 8 && len != 32) return "<invalid>";
  const int half = len / 2;
  netutil::IP ip;
  if (half == 4) {
    ip = netutil::IP::V4(d[0], d[1], d[2], d[3]);
  } else {
    netutil::IP::Bytes16 b;
    std::memcpy(b.data(), d, 16);
    ip = netutil::IP(b);
  }
  int prefix = 0;
  bool contiguous = true;
  for (int i = 0; i < half; ++i) {
    const unsigned char m = d[half + i];
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = m & (1u << bit);
      if (one && prefix != (i * 8 + (7 - bit))) contiguous = false;
      if (one) ++prefix;
    }
  }
  if (contiguous) return ip.String() + "/" + std::to_string(prefix);
  return ip.String() + "/" + codec::EncodeHex(d + half, static_cast<std::size_t>(half));
}

// The loopback authority's own test: its key is the ECDSA key of the
// certificate, it signed itself, it allows no intermediate, and its critical
// name constraints permit exactly "localhost", 127.0.0.1/32 and ::1/128.
bool IsLoopbackAuthority(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC || EVP_PKEY_eq(pub, key) != 1) return false;
  if (X509_verify(cert, pub) != 1) {
    ERR_clear_error();
    return false;
  }
  if (X509_get_pathlen(cert) != 0) return false;
  int critical = -1;
  NameConstraintsPtr nc(static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &critical, nullptr)));
  if (!nc || critical != 1 || nc->permittedSubtrees == nullptr) return false;
  std::vector<std::string> dns, ranges;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
    if (base->type == GEN_DNS) {
      const ASN1_IA5STRING* s = base->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (base->type == GEN_IPADD) {
      ranges.push_back(RangeText(base->d.iPAddress));
    }
  }
  return dns == std::vector<std::string>{"localhost"} && ranges == detail::AuthorityRanges(true);
}

struct ReadResult {
  std::string data;
  int err = 0;  // errno of a failed read; 0 on success
};

ReadResult ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", errno};
  ReadResult r;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

[[noreturn]] void FailErrno(const std::string& step, int err) {
  throw std::runtime_error(step + ": " + std::system_category().message(err));
}

// Writes `data` to `path` with `mode` whatever the umask: a temporary file in
// the same folder, flushed to disk, then renamed over the name.
void WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) FailErrno("write " + path, errno);
  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  for (std::size_t off = 0; err == 0 && off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    off += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    FailErrno("write " + path, err);
  }
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Join(const std::string& folder, const char* file) {
  if (!folder.empty() && folder.back() == '/') return folder + file;
  return folder + "/" + file;
}

// The first PEM block of a text, any type; nullopt when there is none.
std::optional<std::string> FirstPEMBlock(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) Fail("read PEM");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::shared_ptr<X509> ParseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) throw std::runtime_error("x509: malformed certificate: " + OpenSSLReason());
  auto cert = Share(x);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    throw std::runtime_error("x509: trailing data");
  }
  return cert;
}

std::shared_ptr<EVP_PKEY> ParsePKCS8(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) throw std::runtime_error("x509: failed to parse private key: " + OpenSSLReason());
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) throw std::runtime_error("x509: failed to parse private key: " + OpenSSLReason());
  return Share(key);
}

std::string Hex(const unsigned char* d, std::size_t n, bool colons) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (colons && i > 0) out += ':';
    codec::AppendHexByte(out, d[i], codec::HexCase::Upper);
  }
  return out;
}

}  // namespace

namespace detail {

std::vector<std::string> AuthorityRanges(bool loopback) {
  if (loopback) return {"127.0.0.1/32", "::1/128"};
  return {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8"};
}

AuthorityPEM NewAuthority(const std::string& name, system_clock::time_point now, const std::vector<std::string>& ranges) {
  const auto key = NewKey();
  const auto cert = Share(X509_new());
  if (!cert) Fail("new certificate");
  X509* x = cert.get();
  Check(X509_set_version(x, X509_VERSION_3), "certificate version");
  SetSerial(x);
  NamePtr subject(X509_NAME_new());
  if (!subject) Fail("subject");
  AddText(subject.get(), NID_organizationName, "Corvanel");
  AddText(subject.get(), NID_commonName, "Corvanel local \xE2\x80\x94 " + name);
  Check(X509_set_subject_name(x, subject.get()), "subject");
  Check(X509_set_issuer_name(x, subject.get()), "issuer");
  SetValidity(x, now, kAuthorityLife);
  Check(X509_set_pubkey(x, key.get()), "public key");

  AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(x, x, NID_subject_key_identifier, "hash");

  NameConstraintsPtr nc(NAME_CONSTRAINTS_new());
  if (!nc) Fail("name constraints");
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (nc->permittedSubtrees == nullptr) Fail("name constraints");
  AddSubtree(nc->permittedSubtrees, DNSName("localhost"));
  for (const std::string& r : ranges) AddSubtree(nc->permittedSubtrees, RangeName(r));
  Check(X509_add1_ext_i2d(x, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT), "name constraints");

  Sign(x, key.get());

  BioPtr certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut) Fail("encode authority");
  Check(PEM_write_bio_X509(certOut.get(), x), "encode authority");
  // PKCS#8, unencrypted.
  Check(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "encode key");
  return {BioText(certOut.get()), BioText(keyOut.get())};
}

Certificate IssueLeaf(const std::shared_ptr<X509>& ca, EVP_PKEY* caKey, const std::vector<std::string>& dnsNames,
                      const std::vector<netutil::IP>& ips, system_clock::time_point now) {
  const auto key = NewKey();
  const auto cert = Share(X509_new());
  if (!cert) Fail("new certificate");
  X509* x = cert.get();
  Check(X509_set_version(x, X509_VERSION_3), "certificate version");
  SetSerial(x);
  NamePtr subject(X509_NAME_new());
  if (!subject) Fail("subject");
  const std::string cn = ips.size() >= 2 ? ips[1].String() : !ips.empty() ? ips[0].String()
                                                          : dnsNames.empty() ? std::string() : dnsNames[0];
  if (!cn.empty()) AddText(subject.get(), NID_commonName, cn);
  Check(X509_set_subject_name(x, subject.get()), "subject");
  Check(X509_set_issuer_name(x, X509_get_subject_name(ca.get())), "issuer");
  SetValidity(x, now, kLeafLife);
  Check(X509_set_pubkey(x, key.get()), "public key");

  AddExtension(x, ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(x, ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(x, ca.get(), NID_authority_key_identifier, "keyid:always");

  GeneralNamesPtr san(sk_GENERAL_NAME_new_null());
  if (!san) Fail("subject alternative names");
  const auto push = [&](GENERAL_NAME* gn) {
    if (!sk_GENERAL_NAME_push(san.get(), gn)) {
      GENERAL_NAME_free(gn);
      Fail("subject alternative names");
    }
  };
  for (const std::string& d : dnsNames) push(DNSName(d));
  for (const netutil::IP& ip : ips) push(AddressName(ip));
  Check(X509_add1_ext_i2d(x, NID_subject_alt_name, san.get(), cn.empty() ? 1 : 0, X509V3_ADD_DEFAULT),
        "subject alternative names");

  Sign(x, caKey);
  return {cert, ca, key};
}

}  // namespace detail

void UseCertificate(SSL* ssl, const Certificate& cert) {
  if (!cert.Leaf || !cert.Key) throw std::runtime_error("use certificate: empty certificate");
  Check(SSL_use_certificate(ssl, cert.Leaf.get()), "use certificate");
  Check(SSL_use_PrivateKey(ssl, cert.Key.get()), "use certificate key");
  Check(static_cast<int>(SSL_clear_chain_certs(ssl)), "use certificate chain");
  if (cert.Authority) Check(static_cast<int>(SSL_add1_chain_cert(ssl, cert.Authority.get())), "use certificate chain");
}

Manager::Manager(bool loopback, Clock now) : loopback_(loopback) {
  IPs = LocalIPs;
  Now = std::move(now);
}

Manager::~Manager() = default;

void Manager::Load(const std::string& certPEM, const std::string& keyPEM) {
  const auto certDER = FirstPEMBlock(certPEM);
  const auto keyDER = FirstPEMBlock(keyPEM);
  if (!certDER || !keyDER) throw std::runtime_error("PEM inválido");
  auto cert = ParseCertificate(*certDER);
  auto key = ParsePKCS8(*keyDER);
  const bool isCA = (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
  // The key must sign, and sign for this certificate: leaves signed by
  // another key would chain to nothing.
  const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (EVP_PKEY_can_sign(key.get()) != 1 || !isCA || !matches) throw std::runtime_error("autoridade inválida");
  if (loopback_ && !IsLoopbackAuthority(cert.get(), key.get())) {
    throw std::runtime_error("autoridade inválida para o navegador deste computador");
  }
  ca_ = std::move(cert);
  caDER_ = *certDER;
  key_ = std::move(key);
}

std::vector<netutil::IP> Manager::Addresses() const {
  std::vector<netutil::IP> list{netutil::IP::V4(127, 0, 0, 1)};
  if (loopback_) {
    list.push_back(*netutil::IP::Parse("::1"));
    return list;
  }
  if (!IPs) return list;
  for (const netutil::IP& ip : IPs()) {
    const auto v4 = ip.To4();
    if (!v4) continue;
    const netutil::IP plain = netutil::IP::V4(*v4);
    if (!plain.IsPrivate() && !plain.IsLoopback()) continue;
    if (std::find(list.begin(), list.end(), plain) == list.end()) list.push_back(plain);
  }
  return list;
}

Certificate Manager::GetCertificate() {
  const std::lock_guard<std::mutex> lock(mu_);
  const std::vector<netutil::IP> ips = Addresses();
  const auto now = Now();
  if (leaf_) {
    const bool covers = std::all_of(ips.begin(), ips.end(), [&](const netutil::IP& ip) {
      return std::find(leaf_->ips.begin(), leaf_->ips.end(), ip) != leaf_->ips.end();
    });
    if (covers && now <= leaf_->expires - kRenewBefore) return leaf_->cert;
  }
  Certificate cert = detail::IssueLeaf(ca_, key_.get(), {"localhost"}, ips, now);
  leaf_ = Leaf{cert, ips, NotAfter(cert.Leaf.get())};
  return cert;
}

std::string Manager::Fingerprint() const {
  const std::string digest = codec::Sha256(caDER_);
  return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), true);
}

std::string Manager::CertificatePEM() const {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) Fail("encode certificate");
  Check(PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(caDER_.data()),
                      static_cast<long>(caDER_.size())),
        "encode certificate");
  return BioText(out.get());
}

void Manager::ExportRoot(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err != EEXIST) FailErrno("open " + path, err);
    const ReadResult existing = ReadFile(path);
    if (existing.err != 0) FailErrno("read " + path, existing.err);
    if (existing.data == caDER_) return;
    throw std::runtime_error("certificado público difere da autoridade ativa");
  }
  std::vector<std::string> failures;
  if (::fchmod(fd, 0644) != 0) failures.push_back("chmod " + path + ": " + std::strerror(errno));
  for (std::size_t off = 0; failures.empty() && off < caDER_.size();) {
    const ssize_t n = ::write(fd, caDER_.data() + off, caDER_.size() - off);
    if (n < 0) {
      if (errno != EINTR) failures.push_back("write " + path + ": " + std::strerror(errno));
      continue;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) failures.push_back("close " + path + ": " + std::strerror(errno));
  if (!failures.empty()) {
    ::unlink(path.c_str());
    std::string joined;
    for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n") + f;
    throw std::runtime_error(joined);
  }
}

std::shared_ptr<Manager> OpenAuthority(const std::string& folder, const std::string& name, bool loopback,
                                       Manager::Clock now) {
  std::shared_ptr<Manager> m(new Manager(loopback, std::move(now)));
  const std::string certPath = Join(folder, "ca.crt");
  const std::string keyPath = Join(folder, "ca.key");
  const ReadResult cert = ReadFile(certPath);
  const ReadResult key = ReadFile(keyPath);

  if (cert.err == 0 && key.err == 0) {
    try {
      m->Load(cert.data, key.data);
    } catch (const std::exception& e) {
      throw std::runtime_error("autoridade local em " + folder + ": " + e.what());
    }
    return m;
  }
  if (cert.err != ENOENT || key.err != ENOENT) {
    throw std::runtime_error("autoridade local incompleta em " + folder +
                             ": apague ca.crt e ca.key para gerar outra");
  }

  const bool existed = FolderExists(folder);
  platform::MakeDirs(folder, 0700);
  if (!existed && ::chmod(folder.c_str(), 0700) != 0) FailErrno("chmod " + folder, errno);
  const detail::AuthorityPEM pair = detail::NewAuthority(name, m->Now(), detail::AuthorityRanges(loopback));
  WriteFileAtomic(keyPath, pair.Key, 0600);
  WriteFileAtomic(certPath, pair.Certificate, 0644);
  SyncFolder(folder);
  m->Load(pair.Certificate, pair.Key);
  return m;
}

std::vector<netutil::IP> LocalIPs() {
  std::vector<netutil::IP> out;
  try {
    for (const platform::NetInterface& nif : platform::ListInterfaces()) {
      if (!nif.Up) continue;
      for (const platform::InterfaceAddress& a : nif.Addresses) {
        const auto v4 = a.IP.To4();
        if (v4 && netutil::IP::V4(*v4).IsPrivate()) out.push_back(netutil::IP::V4(*v4));
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

CertificateChooser::CertificateChooser(std::shared_ptr<Manager> lan, std::shared_ptr<Manager> loopback)
    : lan_(std::move(lan)), loopback_(std::move(loopback)) {}

Certificate CertificateChooser::ForLocalAddress(const std::optional<netutil::IP>& local) const {
  static const netutil::IP kV4 = netutil::IP::V4(127, 0, 0, 1);
  static const netutil::IP kV6 = *netutil::IP::Parse("::1");
  if (loopback_ && local && (*local == kV4 || *local == kV6)) return loopback_->GetCertificate();
  return lan_->GetCertificate();
}

}  // namespace corvanel::localtls
