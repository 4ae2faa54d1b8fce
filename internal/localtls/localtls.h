#pragma once
// A small certificate authority of the establishment's own, kept on disk, and
// the server certificates it signs during TLS handshakes.
//
// The authority's name constraints let it vouch only for "localhost" and
// private or loopback address ranges, so a phone that trusts it cannot be
// fooled about any internet site. Two kinds exist: the LAN authority, whose
// leaf names 127.0.0.1 and every private IPv4 address of the machine, and the
// loopback authority for the browser on the server computer itself, whose
// leaf names only 127.0.0.1 and ::1.
//
// Files of one authority, in its folder: ca.crt (PEM certificate, 0644) and
// ca.key (PEM PKCS#8 private key, 0600; the folder 0700 when created here).
// The key never leaves this package other than inside a Certificate.

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netutil/ip.h"

namespace corvanel::localtls {

// What a TLS server presents: the leaf certificate, the authority that signed
// it (the rest of the chain) and the leaf's private key. The objects are
// shared and never changed after they are made.
struct Certificate {
  std::shared_ptr<X509> Leaf;
  std::shared_ptr<X509> Authority;
  std::shared_ptr<EVP_PKEY> Key;
};

// Installs `cert` on one TLS connection (leaf, chain and key), for use from a
// certificate callback such as SSL_CTX_set_cert_cb. Throws std::runtime_error
// when OpenSSL refuses it.
void UseCertificate(SSL* ssl, const Certificate& cert);

// One certificate authority.
class Manager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The machine's addresses (LocalIPs by default); not used by a loopback
  // authority. Set before the first handshake only.
  std::function<std::vector<netutil::IP>()> IPs;
  // The clock (OpenAuthority's). Set before the first handshake only.
  Clock Now;

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for a handshake: the current leaf while it names every
  // address to cover and has more than 30 days left, else a new leaf signed
  // now (the old one stays for the next handshake when signing fails).
  // Throws std::runtime_error when no leaf can be made.
  Certificate GetCertificate();

  // SHA-256 of the authority certificate's DER bytes as 32 upper-case hex
  // pairs joined by ":" (95 characters).
  std::string Fingerprint() const;

  // The authority certificate as one PEM block of type "CERTIFICATE".
  std::string CertificatePEM() const;

  // Publishes the authority certificate in DER to `path` (mode 0644), created
  // exclusively. An existing file with the same bytes is left as it is; one
  // with other bytes fails with "certificado público difere da autoridade
  // ativa". Throws std::runtime_error.
  void ExportRoot(const std::string& path) const;

  bool Loopback() const { return loopback_; }

 private:
  friend std::shared_ptr<Manager> OpenAuthority(const std::string&, const std::string&, bool, Clock);
  Manager(bool loopback, Clock now);
  void Load(const std::string& certPEM, const std::string& keyPEM);
  std::vector<netutil::IP> Addresses() const;

  std::shared_ptr<X509> ca_;       // the authority certificate; fixed once opened
  std::string caDER_;              // its DER bytes exactly as stored
  std::shared_ptr<EVP_PKEY> key_;  // the authority's private key
  bool loopback_;

  struct Leaf {
    Certificate cert;
    std::vector<netutil::IP> ips;                  // the addresses it names
    std::chrono::system_clock::time_point expires; // its notAfter
  };
  std::mutex mu_;             // guards leaf_ and serialises issuing
  std::optional<Leaf> leaf_;  // absent until the first handshake
};

// Opens the authority kept in `folder`, creating it when neither ca.crt nor
// ca.key exists yet ("Corvanel local — <name>"). A LAN authority is opened
// with the computer's host name; the loopback authority (loopback true) must
// cover exactly 127.0.0.1/32 and ::1/128. Throws std::runtime_error:
// "autoridade local incompleta em <folder>: apague ca.crt e ca.key para gerar
// outra" when only one file is there or one cannot be read; "autoridade local
// em <folder>: <cause>" when the pair is not a usable authority (cause "PEM
// inválido", "autoridade inválida", "autoridade inválida para o navegador
// deste computador" or a parse error); creation errors as they come. `now`
// dates a new authority and the certificates it issues.
std::shared_ptr<Manager> OpenAuthority(const std::string& folder, const std::string& name, bool loopback,
                                       Manager::Clock now);

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) of the interfaces
// that are up, in interface then address order. Never fails: empty when the
// interfaces cannot be listed. Virtual adapters are included.
std::vector<netutil::IP> LocalIPs();

// Chooses the certificate of each staff HTTPS connection by the local address
// it was accepted on: 127.0.0.1 (also as ::ffff:127.0.0.1) and ::1 get the
// loopback authority's leaf when there is one; every other address, and a
// connection whose local address is not TCP (nullopt), gets the LAN one's.
class CertificateChooser {
 public:
  explicit CertificateChooser(std::shared_ptr<Manager> lan, std::shared_ptr<Manager> loopback = nullptr);

  // Throws std::runtime_error when the chosen authority cannot make a leaf.
  Certificate ForLocalAddress(const std::optional<netutil::IP>& local) const;

 private:
  std::shared_ptr<Manager> lan_;
  std::shared_ptr<Manager> loopback_;
};

namespace detail {

// A new authority: its certificate and PKCS#8 key as PEM texts.
struct AuthorityPEM {
  std::string Certificate;
  std::string Key;
};

// The permitted IP ranges of each kind of authority, in order.
std::vector<std::string> AuthorityRanges(bool loopback);

// Makes a self-signed authority named "Corvanel local — <name>" permitted to
// vouch for "localhost" and `ranges` (CIDR texts) only, valid from an hour
// before `now` for 3650 days.
AuthorityPEM NewAuthority(const std::string& name, std::chrono::system_clock::time_point now,
                          const std::vector<std::string>& ranges);

// Signs a leaf for `dnsNames` and `ips` (server authentication, valid from an
// hour before `now` for 397 days) with a new P-256 key. Its common name is
// the second address when there are two or more, else the first.
Certificate IssueLeaf(const std::shared_ptr<X509>& ca, EVP_PKEY* caKey, const std::vector<std::string>& dnsNames,
                      const std::vector<netutil::IP>& ips, std::chrono::system_clock::time_point now);

}  // namespace detail

}  // namespace corvanel::localtls
