#pragma once
// Fixtures of the delivery tests: a webhook receiver on loopback (plain or
// TLS) whose answer each test writes, throwaway certificates, and polling.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/server.h"

namespace corvanel::webhooks::testing {

// Polls `cond` until it holds or a generous limit passes.
template <class Cond>
bool Eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A self-signed certificate for `name` (in PEM) and its key, valid from
// `fromDays` to `toDays` days from now.
struct Pem {
  std::string cert, key;
};
inline Pem SelfSigned(const std::string& name, long fromDays = -1, long toDays = 1) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, subject);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, pkey, EVP_sha256());
  Pem out;
  auto dump = [](BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert = dump(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = dump(b);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return out;
}

// One request as the receiver saw it.
struct Seen {
  std::string method, path, contentType, userAgent, id, timestamp, signature;
  std::string body;
};

// A receiver on 127.0.0.1. `answer` writes the response (200 when empty);
// it runs on the server's handler threads.
class Receiver {
 public:
  using Answer = std::function<void(httpd::ResponseWriter&, httpd::Request&)>;

  explicit Receiver(Answer answer = {})
      : answer_(std::move(answer)), server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Handle(w, r); }) {}
  ~Receiver() { server_.Close(); }

  // Starts a plain listener and returns its port.
  int Listen() { return Port(server_.Listen("127.0.0.1:0")); }
  // Starts a TLS listener with `pem` and returns its port.
  int ListenTLS(const Pem& pem) {
    auto cert = httpd::Certificate::FromPEM(pem.cert, pem.key);
    return Port(server_.ListenTLS("127.0.0.1:0", [cert](std::string_view) { return cert; }));
  }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

  void Handle(httpd::ResponseWriter& w, httpd::Request& r) {
    Seen s;
    s.method = r.method;
    s.path = r.path;
    s.contentType = std::string(r.header.Get("Content-Type"));
    s.userAgent = std::string(r.header.Get("User-Agent"));
    s.id = std::string(r.header.Get("webhook-id"));
    s.timestamp = std::string(r.header.Get("webhook-timestamp"));
    s.signature = std::string(r.header.Get("webhook-signature"));
    s.body = r.body.ReadAll();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    if (answer_) {
      answer_(w, r);
    } else {
      w.WriteHeader(200);
    }
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  httpd::Server server_;  // last: stopped before the fields its handler uses
};

}  // namespace corvanel::webhooks::testing
