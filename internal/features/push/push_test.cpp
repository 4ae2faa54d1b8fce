// Staff push notices end to end: the subscription routes on a live server
// over a migrated database, and deliveries to a fake push service on
// loopback (TLS, a test certificate for the name push.test).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "push/base64url.h"
#include "push/client.h"
#include "push/p256.h"
#include "sched/scheduler.h"
#include "testing/web/live_testing.h"
#include "features/push/notifications.h"

namespace corvanel::web::push {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

// A self-signed certificate for push.test, written as the client's roots.
struct TestCert {
  // Both OpenSSL objects belong to this struct and are freed in its destructor; FakePushService
  // borrows them while setting up its TLS context.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  std::string pem;
  TestCert() {
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
    // such as the alternative name below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now (-3600 to +86400 seconds), so a small clock
    // difference does not make it invalid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("push.test"), -1, -1,
                               0);
    // Issuer and subject are the same name, so this one certificate is both what the server
    // presents and the root that the client trusts.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // TLS clients match the host against the alternative name, so it has to agree with the host in
    // FakePushService::Endpoint.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:push.test");
    // X509_add_ext stores a copy, which is why the extension is freed right afterwards.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(cert, key, EVP_sha256());
    // The process id keeps test processes that run at the same time from overwriting or removing
    // each other's file.
    pem = std::filesystem::temp_directory_path() / ("web-push-ca-" + std::to_string(getpid()) + ".pem");
    FILE* f = std::fopen(pem.c_str(), "w");
    // Only the certificate goes into the file; the private key stays in memory.
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  ~TestCert() {
    std::remove(pem.c_str());
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A push service on a loopback port: one request per connection, answered
// with the status set for the request's path (201 by default).
class FakePushService {
 public:
  // The socket is bound and listening and the port is known before the thread starts, so run finds
  // its state complete and Endpoint can be used as soon as the constructor returns.
  explicit FakePushService(const TestCert& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel picks a free one; getsockname below
    // reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the socket and the TLS context go, since run uses both. An
  // idle loop sees stop_ within one poll interval of 50 ms.
  ~FakePushService() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  // The URL carries the certificate's name instead of the loopback address; the resolver installed
  // by StartPush leads that name to 127.0.0.1.
  std::string Endpoint(const std::string& path) const {
    return "https://push.test:" + std::to_string(port_) + path;
  }
  void SetStatus(const std::string& path, int status) {
    std::lock_guard lock(mu_);
    status_[path] = status;
  }
  // A path not requested so far reads as 0, because operator[] inserts a zero entry. The lock is
  // needed as the server thread counts at the same time.
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return count_[path];
  }

 private:
  // Connections are served one after another on this thread; further ones wait in the listen
  // backlog.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout exists so that stop_ is looked at again without traffic. A timeout (0) and an
      // error (-1) are both treated as nothing to accept.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // A client that connects and then stays silent would otherwise hold this thread, and with it
      // the join in the destructor; each receive gives up after 5 seconds.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A failed handshake skips the request, but the TLS object and the socket are still released
      // below.
      if (SSL_accept(ssl) == 1) serve(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(c);
    }
  }
  // Reads the headers, then exactly as much body as they announce, then counts the path and
  // answers. The body is consumed first so that the connection is not closed while the client is
  // still sending.
  void serve(SSL* ssl) {
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // Header names are case-insensitive, so the search runs on a lowered copy; the request itself
    // keeps its case for the path.
    std::string lower = in.substr(0, end);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // 15 is the length of "content-length:". stoul skips the space after it and stops at the
    // carriage return; without the header the length stays 0.
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    // The 4 bytes are the blank line that ends the headers: with end at 200 and a length of 100,
    // reading goes on until 304 bytes are in.
    while (in.size() < end + 4 + length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // The path lies between the first two spaces. In "POST /gone HTTP/1.1" they are at 4 and 10,
    // so 10 - 4 - 1 = 5 characters from position 5 give "/gone".
    const auto sp = in.find(' ');
    const std::string path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
    int status = 201;
    {
      std::lock_guard lock(mu_);
      // The count rises before the answer is sent, so a test that sees it cannot yet assume that
      // the sender has recorded the outcome in the database.
      ++count_[path];
      if (auto it = status_.find(path); it != status_.end()) status = it->second;
    }
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
  }

  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, int> status_;
  std::map<std::string, int> count_;
};

// A browser's subscription keys.
struct BrowserKeys {
  std::string p256dh, auth;
  // A fresh P-256 key pair and a 16-byte secret, the size that Web Push prescribes for auth. The
  // private key is dropped, since no test decrypts a payload.
  BrowserKeys() {
    auto k = corvanel::push::p256::Generate();
    p256dh = corvanel::push::EncodeBase64URL(corvanel::push::p256::PublicBytes(k.get()));
    auth = corvanel::push::EncodeBase64URL(corvanel::push::p256::RandomBytes(16));
  }
};

std::string SubscriptionBody(const std::string& endpoint, const BrowserKeys& k) {
  return nlohmann::json{{"endpoint", endpoint}, {"keys", {{"p256dh", k.p256dh}, {"auth", k.auth}}}}.dump();
}

class PushTest : public liveServerTest {
 protected:
  void StartPush() {
    Start();
    // The dial guard lets the test's loopback service through, and only it.
    corvanel::push::ClientOptions o;
    // A /32 network contains exactly one address, so the exception does not cover the rest of the
    // loopback range.
    o.allow = {netutil::ParseCIDR("127.0.0.1/32")};
    o.caFile = cert.pem;
    o.resolve = [](const std::string&, const corvanel::push::Context&) {
      return std::vector<netutil::IP>{netutil::ParseCIDR("127.0.0.1/32").Network()};
    };
    // The client is replaced after Start, when the service exists, and before a test queues its
    // first notice, so that deliveries go through the loopback resolver and the test's root.
    srv->Service<pushService>().sender.Client = std::make_shared<corvanel::push::Client>(o);
  }
  httpd::testing::Response Subscribe(const Login& who, const std::string& body,
                                     const std::string& path = "/api/push/subscribe") {
    return Do("POST", path,
              std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken +
                  "\r\nContent-Type: application/json\r\n",
              body);
  }
  std::int64_t Rows(const std::string& endpoint) {
    return database->Writer().Acquire()->execAndGet(
        "SELECT COUNT(*) FROM push_subscriptions WHERE endpoint = '" + endpoint + "'").getInt64();
  }
  // MAX over no rows is NULL, which becomes -1; a removed subscription is thus distinct from one
  // with 0 failures.
  std::int64_t Failures(const std::string& endpoint) {
    return database->Writer().Acquire()->execAndGet(
        "SELECT COALESCE(MAX(failures), -1) FROM push_subscriptions WHERE endpoint = '" + endpoint + "'").getInt64();
  }
  // Waits up to 10 seconds for `done`.
  template <class F>
  static bool Eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // One certificate serves all tests of the class, while the fake service below is new for each
  // test and so starts with no counts or statuses.
  inline static TestCert cert;
  FakePushService service{cert};
  store::PushCall call{.ID = 7, .EstablishmentID = 0, .TableLabel = "12", .ButtonLabel = "Conta"};
};

TEST_F(PushTest, ServiceWorkerAndRoutes) {
  StartPush();
  auto sw = Do("GET", "/sw.js");
  EXPECT_EQ(sw.status, 200);
  EXPECT_EQ(sw.header.Get("Service-Worker-Allowed"), "/");
  EXPECT_EQ(sw.header.Get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(sw.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(sw.body.find("showNotification"), std::string::npos);

  const Login waiter = SignIn("waiter");
  auto vapid = Do("GET", "/api/push/vapid", std::string(kHTTPS) + waiter.Cookie());
  EXPECT_EQ(vapid.status, 200);
  EXPECT_EQ(vapid.header.Get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(nlohmann::json::parse(vapid.body)["publicKey"], srv->Service<pushService>().sender.Keys.Public);
  EXPECT_NE(Do("GET", "/api/push/vapid", kHTTPS).status, 200);

  const BrowserKeys k;
  const std::string ok = service.Endpoint("/a");
  // The expected body ends in a newline, which the second literal adds because a raw string would
  // keep the backslash and the n as two characters.
  const std::string invalid = R"({"error":"Inscrição inválida."})" "\n";
  struct Case {
    std::string name, body;
  } bad[] = {
      {"not JSON", "{"},
      {"short auth", nlohmann::json{{"endpoint", ok}, {"keys", {{"p256dh", k.p256dh}, {"auth", "AAAA"}}}}.dump()},
      {"bad key", nlohmann::json{{"endpoint", ok}, {"keys", {{"p256dh", k.auth}, {"auth", k.auth}}}}.dump()},
      {"plain http", SubscriptionBody("http://push.test/a", k)},
      {"private address", SubscriptionBody("https://10.0.0.1/a", k)},
      {"localhost", SubscriptionBody("https://localhost/a", k)},
      {"over 8192 bytes", SubscriptionBody(ok, k) + std::string(8193 - SubscriptionBody(ok, k).size(), ' ')},
      // Text that is not clean is refused wherever it sits in the body.
      {"escaped control character", [&] {
         auto j = nlohmann::json::parse(SubscriptionBody(ok, k));
         // The explicit length 3 keeps the NUL byte; without it the string would end after "a".
         // dump() writes the byte as an escape, so the body is valid JSON and is refused for its
         // content.
         j["note"] = std::string("a\0b", 3);
         return j.dump();
       }()},
      {"invalid UTF-8", R"({"endpoint":")" + ok + "\xff\xfe\xc3\x28\"}"},
  };
  for (const Case& c : bad) {
    auto r = Subscribe(waiter, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, invalid) << c.name;
  }
  // None of the refused bodies may leave a row behind, including those whose endpoint was
  // acceptable.
  EXPECT_EQ(Rows(ok), 0);

  // Trailing bytes after the first value are ignored.
  auto r = Subscribe(waiter, SubscriptionBody(ok, k) + " trailing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(Rows(ok), 1);

  // Another user may not take the endpoint; a manager may not subscribe.
  auto taken = Subscribe(SignIn("admin"), SubscriptionBody(ok, k));
  EXPECT_EQ(taken.status, 409);
  EXPECT_NE(taken.body.find("limite de notificações atingido"), std::string::npos);
  EXPECT_EQ(Subscribe(SignIn("manager"), SubscriptionBody(service.Endpoint("/m"), k)).status, 409);

  auto none = Subscribe(waiter, nlohmann::json{{"endpoint", service.Endpoint("/none")}}.dump(),
                        "/api/push/unsubscribe");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"ok\":true}\n");
  // This body parses and is an object, so the refusal comes from the empty endpoint and not from
  // ReadSubscription.
  EXPECT_EQ(Subscribe(waiter, "{}", "/api/push/unsubscribe").status, 400);
  EXPECT_EQ(Subscribe(waiter, nlohmann::json{{"endpoint", ok}}.dump(), "/api/push/unsubscribe").status, 200);
  EXPECT_EQ(Rows(ok), 0);
}

TEST_F(PushTest, DeliveriesCountFailuresAndDropGoneSubscriptions) {
  StartPush();
  const Login waiter = SignIn("waiter");
  const BrowserKeys k;
  const std::string good = service.Endpoint("/good"), gone = service.Endpoint("/gone"),
                    failing = service.Endpoint("/failing");
  // 410 means that the subscription no longer exists, so one answer removes it; 500 is a failure
  // that is counted and may pass.
  service.SetStatus("/gone", 410);
  service.SetStatus("/failing", 500);
  for (const auto& e : {good, gone, failing}) ASSERT_EQ(Subscribe(waiter, SubscriptionBody(e, k)).status, 200);

  call.EstablishmentID = casa.ID;
  srv->Service<pushService>().sendPush(false, call);
  // The wait is on the database, the last step of a delivery, because the service's own count
  // rises before the sender has seen the answer.
  ASSERT_TRUE(Eventually([&] { return Rows(gone) == 0 && Failures(failing) == 1; }));
  EXPECT_EQ(service.Count("/gone"), 1);
  EXPECT_TRUE(Eventually([&] { return Failures(good) == 0 && service.Count("/good") == 1; }));

  // The first notice left the count at 1, so these three bring it to 4. Waiting in each round ties
  // one failure to one notice.
  for (int i = 2; i <= 4; ++i) {
    srv->Service<pushService>().sendPush(false, call);
    ASSERT_TRUE(Eventually([&] { return Failures(failing) == i; })) << i;
  }
  // A success in between starts the count again.
  service.SetStatus("/failing", 201);
  srv->Service<pushService>().sendPush(false, call);
  ASSERT_TRUE(Eventually([&] { return Failures(failing) == 0; }));
  service.SetStatus("/failing", 500);
  // Four failures after the success leave the row in place and the fifth, below, removes it. Had
  // the earlier four still counted, the row would have gone at the first of these.
  for (int i = 1; i <= 4; ++i) {
    srv->Service<pushService>().sendPush(false, call);
    ASSERT_TRUE(Eventually([&] { return Failures(failing) == i; })) << i;
  }
  srv->Service<pushService>().sendPush(false, call);
  EXPECT_TRUE(Eventually([&] { return Rows(failing) == 0; }));
  EXPECT_EQ(Rows(good), 1);
  // Ten notices were sent in all (1 + 3 + 1 + 4 + 1), but the removed subscription received just
  // the first.
  EXPECT_EQ(service.Count("/gone"), 1);
}

TEST_F(PushTest, LateCallsAreAnnouncedOnceAndNothingQueuesAfterClose) {
  StartPush();
  const Login waiter = SignIn("waiter");
  ASSERT_EQ(Subscribe(waiter, SubscriptionBody(service.Endpoint("/late"), BrowserKeys())).status, 200);
  // Each statement acquires the writer anew, so the test does not hold it while notifyLate and the
  // senders use the database.
  auto conn = [&] { return database->Writer().Acquire(); };
  conn()->exec("INSERT INTO tables (id, establishment_id, label, public_token) VALUES (1, " + std::to_string(casa.ID) +
               ", '12', 'tok1')");
  conn()->exec("INSERT INTO calls (id, establishment_id, table_id, type, status, created_at, button_label) VALUES "
               "(7, " + std::to_string(casa.ID) + ", 1, 'waiter', 'pending', '2025-03-09T12:00:00.000Z', 'Conta')");
  // The same instant as the call's created_at, 12:00 UTC, so that the offsets below are the call's
  // age.
  const auto created = std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + 12h;

  // The default stop_token can never request a stop, so the sweep runs to its end. Together with
  // the next line this fixes the threshold: not late at 2 minutes, late at 3.
  srv->Service<pushService>().notifyLate({}, created + 2min);  // not late yet
  srv->Service<pushService>().notifyLate({}, created + 3min);
  srv->Service<pushService>().notifyLate({}, created + 4min);  // still late: announced already
  ASSERT_TRUE(Eventually([&] { return service.Count("/late") == 1; }));
  // Leaving the list and coming back announces it again.
  conn()->exec("UPDATE calls SET status = 'acknowledged' WHERE id = 7");
  // This sweep is needed between the two updates: it finds the call no longer late, and that is
  // what lets the next one announce it anew.
  srv->Service<pushService>().notifyLate({}, created + 5min);
  conn()->exec("UPDATE calls SET status = 'pending' WHERE id = 7");
  srv->Service<pushService>().notifyLate({}, created + 6min);
  ASSERT_TRUE(Eventually([&] { return service.Count("/late") == 2; }));

  srv->Close();
  call.EstablishmentID = casa.ID;
  srv->Service<pushService>().sendPush(false, call);
  srv->Service<pushService>().sendOrderPush(
      true, {.ID = 1, .EstablishmentID = casa.ID, .Status = "ready", .TableLabel = "12"});
  // Nothing can be waited for when nothing should happen, so a wrongly queued job gets 100 ms to
  // reach the service before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.Count("/late"), 2);
}

TEST_F(PushTest, FullQueueDropsWithOneWarningPerSubscription) {
  StartPush();
  // Senders stopped first, so that the queue only fills.
  srv->Scheduler().Stop();
  const Login waiter = SignIn("waiter");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Subscribe(waiter, SubscriptionBody(service.Endpoint("/q" + std::to_string(i)), BrowserKeys())).status,
              200);
  }
  call.EstablishmentID = casa.ID;
  // Each notice makes one job per subscription: 128 × 2 = 256, exactly pushQueue::Capacity, so the
  // queue is full but has dropped nothing yet.
  for (int i = 0; i < 128; ++i) srv->Service<pushService>().sendPush(false, call);  // 256 jobs
  EXPECT_TRUE(logw.Lines("Fila de notificações push cheia; envio descartado").empty());
  srv->Service<pushService>().sendPush(false, call);
  // The extra notice brings jobs 257 and 258; both are dropped, and each drop writes its own
  // warning.
  EXPECT_EQ(logw.Lines("Fila de notificações push cheia; envio descartado").size(), 2u);
}

}  // namespace
}  // namespace corvanel::web::push
