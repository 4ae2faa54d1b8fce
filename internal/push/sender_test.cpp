#include "push/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "push/base64url.h"
#include "push/encrypt.h"
#include "push/p256.h"

namespace corvanel::push {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A throwaway self-signed certificate for the name push.test.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pemPath;

  TestCert() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("push.test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:push.test,DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    pemPath = std::filesystem::temp_directory_path() / ("push-test-ca-" + std::to_string(getpid()) + ".pem");
    FILE* f = std::fopen(pemPath.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  ~TestCert() {
    std::remove(pemPath.c_str());
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

const TestCert& Cert() {
  static TestCert cert;
  return cert;
}

// A push service on a loopback port speaking HTTP/1.1 over TLS, one request
// per connection, answering every request with the same status.
class FakePushService {
 public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  FakePushService(int status, std::string extraHeaders = "", std::string answer = "")
      : status_(status), extra_(std::move(extraHeaders)), answer_(std::move(answer)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, Cert().cert);
    SSL_CTX_use_PrivateKey(ctx_, Cert().key);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 8);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakePushService() {
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) Serve(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(fd);
    }
  }

  void Serve(SSL* ssl) {
    std::string in;
    char buf[4096];
    std::size_t headerEnd;
    while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    std::size_t pos = in.find("\r\n");
    const std::string first = in.substr(0, pos);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (pos < headerEnd) {
      const std::size_t next = in.find("\r\n", pos + 2);
      const std::string line = in.substr(pos + 2, next - pos - 2);
      std::string name = line.substr(0, line.find(':'));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find(':') + 2);
      pos = next;
    }
    const std::size_t length = std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
    r.body = in.substr(headerEnd + 4);
    while (r.body.size() < length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    const std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\n" + extra_ +
                            "Content-Length: " + std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" +
                            answer_;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  int status_;
  std::string extra_, answer_;
  SSL_CTX* ctx_;
  int listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The browser of RFC 8291's example.
const std::string kBrowserPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
const std::string kBrowserPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const std::string kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

Resolver Fixed(std::vector<std::string> addresses) {
  return [addresses](const std::string& host, const Context&) {
    std::vector<netutil::IP> out;
    if (host == "push.test") {
      for (const auto& a : addresses) out.push_back(*netutil::IP::Parse(a));
    }
    return out;
  };
}

std::shared_ptr<const Client> TestClient(Resolver resolve, bool allowLoopback = true) {
  ClientOptions o;
  if (allowLoopback) o.allow.push_back(netutil::ParseCIDR("127.0.0.0/8"));
  o.caFile = Cert().pemPath;
  o.resolve = std::move(resolve);
  return std::make_shared<const Client>(std::move(o));
}

Sender TestSender(std::shared_ptr<const Client> client) {
  static const Keys keys = [] {
    const p256::Key k = p256::Generate();
    return Keys{EncodeBase64URL(p256::PrivateBytes(k.get())), EncodeBase64URL(p256::PublicBytes(k.get()))};
  }();
  Sender s;
  s.Keys = keys;
  s.Subject = "https://casa.example";
  s.Client = std::move(client);
  s.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
  return s;
}

Subscription Sub(const std::string& endpoint) {
  Subscription sub;
  sub.ID = 9;
  sub.Endpoint = endpoint;
  sub.P256DH = kBrowserPublic;
  sub.Auth = kAuth;
  return sub;
}

// The status Send returned, or the text of what it threw (and the status
// of a StatusError).
struct Outcome {
  int status = 0;
  std::string error;
};

Outcome Deliver(const Sender& s, const Subscription& sub, const std::string& payload = "{\"title\":\"Oi\"}") {
  Outcome o;
  try {
    o.status = s.Send({}, payload, sub);
  } catch (const StatusError& e) {
    o.status = e.Status();
    o.error = e.what();
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  return o;
}

std::string Open(const std::string& body) {
  const std::string salt = body.substr(0, 16), serverKey = body.substr(21, 65), sealed = body.substr(86);
  const p256::Key browser = p256::FromPrivate(DecodeBase64URL(kBrowserPrivate));
  const std::string shared = p256::SharedSecret(browser.get(), p256::FromPublic(serverKey).get());
  const std::string ikm =
      Derive(shared, DecodeBase64URL(kAuth), "WebPush: info\0"s + DecodeBase64URL(kBrowserPublic) + serverKey, 32);
  const std::string key = Derive(ikm, salt, "Content-Encoding: aes128gcm\0"s, 16);
  const std::string nonce = Derive(ikm, salt, "Content-Encoding: nonce\0"s, 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(sealed.size() - 16, '\0');
  int len = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data() + plain.size()));
  const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && !plain.empty() ? plain.substr(0, plain.size() - 1) : "<cannot open>";
}

std::string Endpoint(const FakePushService& svc, const std::string& path = "/wpush/v2/abc") {
  return "https://push.test:" + std::to_string(svc.Port()) + path;
}

TEST(Sender, PostsOneEncryptedMessage) {
  FakePushService svc(201);
  const Sender s = TestSender(TestClient(Fixed({"127.0.0.1"})));
  const Outcome o = Deliver(s, Sub(Endpoint(svc)), "{\"title\":\"Novo chamado\"}");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 201);

  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/wpush/v2/abc");
  EXPECT_EQ(r.headers.at("content-encoding"), "aes128gcm");
  EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(r.headers.at("ttl"), "60");
  EXPECT_EQ(r.headers.at("urgency"), "high");
  EXPECT_EQ(r.headers.count("expect"), 0u);
  const std::string& auth = r.headers.at("authorization");
  EXPECT_EQ(auth.rfind("vapid t=", 0), 0u);
  EXPECT_EQ(auth.substr(auth.size() - 3 - s.Keys.Public.size()), ",k=" + s.Keys.Public);
  const std::string claims = auth.substr(auth.find('.') + 1, auth.rfind('.') - auth.find('.') - 1);
  EXPECT_EQ(DecodeBase64URL(claims), "{\"aud\":\"https://push.test:" + std::to_string(svc.Port()) +
                                         "\",\"exp\":1767268800,\"sub\":\"https://casa.example\"}");
  EXPECT_EQ(Open(r.body), "{\"title\":\"Novo chamado\"}");
}

TEST(Sender, AnswersOutsideSuccess) {
  {
    FakePushService svc(301, "Location: /elsewhere\r\n");
    const Outcome o = Deliver(TestSender(TestClient(Fixed({"127.0.0.1"}))), Sub(Endpoint(svc)));
    EXPECT_EQ(o.status, 301);
    EXPECT_EQ(o.error, "push HTTP 301");
    EXPECT_EQ(svc.Requests().size(), 1u) << "redirects are not followed";
  }
  {
    FakePushService svc(410);
    const Outcome o = Deliver(TestSender(TestClient(Fixed({"127.0.0.1"}))), Sub(Endpoint(svc)));
    EXPECT_EQ(o.status, 410);
    EXPECT_EQ(o.error, "push HTTP 410");
  }
  {
    // A long answer is read only in part; the status still counts.
    FakePushService svc(200, "", std::string(100000, 'x'));
    const Outcome o = Deliver(TestSender(TestClient(Fixed({"127.0.0.1"}))), Sub(Endpoint(svc)));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
  }
}

TEST(Sender, DialGuard) {
  FakePushService svc(201);
  struct Case {
    const char* name;
    std::shared_ptr<const Client> client;
    std::string endpoint;
    const char* error;
  };
  const Case cases[] = {
      {"loopback not allowed", TestClient(Fixed({"127.0.0.1"}), false), Endpoint(svc), "private push destination"},
      {"one public and one private address", TestClient(Fixed({"203.0.113.7", "10.0.0.1"})), Endpoint(svc),
       "private push destination"},
      {"private address after an allowed one", TestClient(Fixed({"127.0.0.1", "192.168.0.20"})), Endpoint(svc),
       "private push destination"},
      {"no address", TestClient(Fixed({})), Endpoint(svc), "no push destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Deliver(TestSender(c.client), Sub(c.endpoint));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.error, c.error);
  }
  EXPECT_TRUE(svc.Requests().empty());

  // The system resolver: "localhost" resolves to loopback addresses only.
  try {
    Client().Post({}, "https://localhost:" + std::to_string(svc.Port()) + "/x", {}, "body");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "private push destination");
  }
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(Sender, FailsBeforeAnyRequest) {
  FakePushService svc(201);
  const Sender s = TestSender(TestClient(Fixed({"127.0.0.1"})));
  Subscription badKey = Sub(Endpoint(svc));
  std::string point = DecodeBase64URL(kBrowserPublic);
  point[10] ^= 1;
  badKey.P256DH = EncodeBase64URL(point);
  Subscription badAuth = Sub(Endpoint(svc));
  badAuth.Auth = "c2hvcnQ";
  Subscription notBase64 = Sub(Endpoint(svc));
  notBase64.P256DH = "a+b/";

  EXPECT_EQ(Deliver(s, Sub("http://push.test/x")).error, "invalid HTTPS push endpoint");
  EXPECT_EQ(Deliver(s, Sub("https://192.168.1.1/x")).error, "private push endpoint");
  EXPECT_EQ(Deliver(s, badKey).error, "invalid P-256 public key");
  EXPECT_EQ(Deliver(s, badAuth).error, "invalid push material or payload size");
  EXPECT_EQ(Deliver(s, notBase64).error, "illegal base64 data at input byte 1");
  EXPECT_EQ(Deliver(s, Sub(Endpoint(svc)), std::string(kMaxPayload + 1, 'x')).error,
            "invalid push material or payload size");
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(Sender, UntrustedCertificateFails) {
  FakePushService svc(201);
  ClientOptions o;
  o.allow.push_back(netutil::ParseCIDR("127.0.0.0/8"));
  o.resolve = Fixed({"127.0.0.1"});
  const Outcome out = Deliver(TestSender(std::make_shared<const Client>(o)), Sub(Endpoint(svc)));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.error.rfind("push request: ", 0), 0u) << out.error;
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(SystemResolve, FindsLoopbackAndHonoursTheDeadline) {
  const auto ips = SystemResolve("localhost", {});
  ASSERT_FALSE(ips.empty());
  for (const auto& ip : ips) EXPECT_TRUE(ip.IsLoopback()) << ip.String();

  Context past;
  past.deadline = std::chrono::steady_clock::now() - 1s;
  try {
    SystemResolve("push.invalid", past);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("lookup push.invalid: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace corvanel::push
