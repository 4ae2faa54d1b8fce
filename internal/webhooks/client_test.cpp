// The delivery client against receivers on loopback: the signed request, the
// answers it reports, the policy enforced on the addresses it dials, time
// and size limits, and the TLS failures it tells apart.

#include "webhooks/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "webhooks/signature.h"
#include "webhooks/testing_test.h"

namespace corvanel::webhooks {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;

const std::string kSecret(32, '\x07');

// Resolves hooks.test to the given addresses; any other name fails.
Resolver Fixed(std::vector<std::string> addresses) {
  return [addresses](std::stop_token, std::chrono::steady_clock::time_point, const std::string& host) {
    if (host != "hooks.test") throw std::runtime_error("lookup " + host + ": no such host");
    std::vector<netutil::IP> out;
    for (const auto& a : addresses) out.push_back(*netutil::IP::Parse(a));
    return out;
  };
}

Policy Loopback(bool https = false) { return Policy{https, true, ParseLAN({"127.0.0.1", "::1"})}; }

Request Message(const std::string& url, Policy policy = Loopback(), std::string body = R"({"id":"msg_1"})") {
  Request r;
  r.URL = url;
  r.Policy = std::move(policy);
  r.Secret = kSecret;
  r.MessageID = "msg_aaaaaaaaaaaaaaaaaaaaaaaaaa";
  r.Body = std::move(body);
  r.At = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600900));
  return r;
}

std::string At(int port, const std::string& path = "/in", const std::string& host = "hooks.test",
               const std::string& scheme = "http") {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

TEST(Client, SendsOneSignedMessage) {
  Receiver rx;
  const int port = rx.Listen();
  Client c;
  c.UserAgent = "Corvanel/dev (webhooks)";
  // The private address outside the authorised networks is never dialled.
  c.Resolve = Fixed({"10.255.0.1", "127.0.0.1"});

  const Request req = Message(At(port));
  const Result r = c.Send({}, req);
  EXPECT_EQ(r.Status, 200);
  EXPECT_TRUE(r.Delivered());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Message(), "");
  EXPECT_GT(r.Duration.count(), 0);

  const auto seen = rx.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/in");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].userAgent, "Corvanel/dev (webhooks)");
  EXPECT_EQ(seen[0].id, req.MessageID);
  EXPECT_EQ(seen[0].timestamp, "1767225600");
  EXPECT_EQ(seen[0].signature, Sign(kSecret, req.MessageID, 1767225600, req.Body));
  EXPECT_EQ(seen[0].body, req.Body);

  // A body of exactly the limit is sent; one byte more is not.
  EXPECT_TRUE(c.Send({}, Message(At(port), Loopback(), std::string(MaxBody, 'x'))).Delivered());
  const Result big = c.Send({}, Message(At(port), Loopback(), std::string(MaxBody + 1, 'x')));
  EXPECT_EQ(big.Status, 0);
  EXPECT_EQ(big.Message(), "Corpo grande demais para envio.");
  ASSERT_EQ(rx.Requests().size(), 2u);
  EXPECT_EQ(rx.Requests()[1].body.size(), MaxBody);

  // The system's resolver: localhost is loopback, so only an endpoint that
  // allows it gets there.
  c.Resolve = nullptr;
  EXPECT_TRUE(c.Send({}, Message(At(port, "/in", "localhost"))).Delivered());
  const Result blocked = c.Send({}, Message(At(port, "/in", "localhost"), Policy{false, false, {}}));
  EXPECT_EQ(blocked.Status, 0);
  ASSERT_TRUE(blocked.Err);
  EXPECT_EQ(blocked.Err->Kind, Failure::Blocked);
  EXPECT_EQ(rx.Requests().size(), 3u);
}

TEST(Client, ReportsTheAnswer) {
  Receiver rx([](httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string& p = r.path;
    if (p == "/301") w.Headers().Set("Location", "/elsewhere");
    if (p == "/503" || p == "/429") w.Headers().Set("Retry-After", "120");
    if (p == "/503-date") w.Headers().Set("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT");
    if (p == "/big") {
      w.WriteHeader(200);
      for (int i = 0; i < 16 && w.Write(std::string(64 * 1024, 'x')); ++i) {
      }
      return;
    }
    w.WriteHeader(p == "/204" ? 204 : std::stoi(p.substr(1, 3)));
  });
  const int port = rx.Listen();
  Client c;
  c.Resolve = Fixed({"127.0.0.1"});
  struct Case {
    const char* path;
    int status;
    bool delivered, gone;
    std::chrono::seconds retryAfter;
    const char* message;
  };
  const Case cases[] = {
      {"/204", 204, true, false, 0s, ""},
      {"/big", 200, true, false, 0s, ""},  // 1 MiB answer: only 64 KiB are read
      {"/301", 301, false, false, 0s, "Redirecionamento recusado (HTTP 301): cadastre o endereço final."},
      {"/410", 410, false, true, 0s, "O destino respondeu 410 (não existe mais) e foi pausado."},
      {"/503", 503, false, false, 120s, "O destino respondeu HTTP 503."},
      {"/429", 429, false, false, 120s, "O destino respondeu HTTP 429."},
      {"/503-date", 503, false, false, 0s, "O destino respondeu HTTP 503."},
      {"/500", 500, false, false, 0s, "O destino respondeu HTTP 500."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const Result r = c.Send({}, Message(At(port, k.path)));
    EXPECT_EQ(r.Status, k.status);
    EXPECT_EQ(r.Delivered(), k.delivered);
    EXPECT_EQ(r.Gone(), k.gone);
    EXPECT_EQ(r.RetryAfter, k.retryAfter);
    EXPECT_EQ(r.Message(), k.message);
    EXPECT_EQ(static_cast<bool>(r.Err), !k.delivered);
    if (r.Err) {
      EXPECT_EQ(r.Err->Text, "HTTP " + std::to_string(k.status));
    }
  }
  // The redirect was not followed.
  for (const auto& s : rx.Requests()) EXPECT_NE(s.path, "/elsewhere");
  EXPECT_EQ(rx.Requests().size(), std::size(cases));
}

// A port on loopback where nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Client, FailsWithoutAnAnswer) {
  Receiver rx;
  const int port = rx.Listen();
  const std::string lanRefusal =
      "Endereço bloqueado (10.0.0.1): endereço da rede local; marque “Permitir rede local” no destino.";
  struct Case {
    const char* name;
    Resolver resolve;
    std::string url;
    Policy policy;
    Failure kind;
    std::string message;
  };
  const Case cases[] = {
      {"private addresses only", Fixed({"10.0.0.1", "192.168.1.1"}), At(port, "/in", "hooks.test", "https"),
       Policy{true, false, {}}, Failure::Blocked, lanRefusal},
      {"loopback literal without the LAN", nullptr, At(port, "/in", "127.0.0.1"), Policy{false, false, {}},
       Failure::Blocked,
       "Endereço bloqueado (127.0.0.1): endereço da rede local; marque “Permitir rede local” no destino."},
      {"public address over http", Fixed({"8.8.8.8"}), At(port), Loopback(), Failure::Blocked,
       "Endereço bloqueado (8.8.8.8): fora da rede local o destino precisa usar https://."},
      {"name without address", Fixed({}), At(port), Loopback(), Failure::NoAddress,
       "O nome do destino não tem endereço."},
      {"name not found", Fixed({}), At(port, "/in", "nowhere.test"), Loopback(), Failure::DNS,
       "Nome do destino não encontrado (DNS). Confira o endereço ou a conexão com a internet."},
      {"not http", Fixed({"127.0.0.1"}), "ftp://hooks.test/in", Loopback(), Failure::URL,
       "Falha de rede ao enviar ao destino."},
      {"unparseable", Fixed({"127.0.0.1"}), "http://hooks.test:x/in", Loopback(), Failure::URL,
       "Falha de rede ao enviar ao destino."},
      {"nothing listening", nullptr, At(ClosedPort(), "/in", "127.0.0.1"), Loopback(), Failure::Refused,
       "Conexão recusada pelo destino: nada atende nessa porta."},
      {"https to a plain server", Fixed({"127.0.0.1"}), At(port, "/in", "hooks.test", "https"), Loopback(true),
       Failure::NotTLS,
       "O destino não respondeu em HTTPS: confira se o endereço começa com http:// ou https://."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.Resolve = k.resolve;
    const Result r = c.Send({}, Message(k.url, k.policy));
    EXPECT_EQ(r.Status, 0);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Kind, k.kind) << r.Err->Text;
    EXPECT_EQ(r.Message(), k.message);
  }
  EXPECT_TRUE(rx.Requests().empty());
}

TEST(Client, TimeAndSizeLimits) {
  Receiver rx([](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path == "/slow") {
      // Holds the answer until the client goes away.
      while (!r.cancel.stop_requested()) std::this_thread::sleep_for(5ms);
      return;
    }
    w.Headers().Set("X-Filler", std::string(70 * 1024, 'h'));
    w.WriteHeader(200);
  });
  const int port = rx.Listen();
  Client c;
  c.Resolve = Fixed({"127.0.0.1"});
  c.Timeout = 300ms;
  const Result slow = c.Send({}, Message(At(port, "/slow")));
  EXPECT_EQ(slow.Status, 0);
  EXPECT_EQ(slow.Message(), "Tempo esgotado: o destino não respondeu em 10 segundos.");

  const Result huge = c.Send({}, Message(At(port, "/headers")));
  EXPECT_EQ(huge.Status, 0);
  EXPECT_EQ(huge.Message(), "Falha de rede ao enviar ao destino.");

  // A stop request ends the attempt too.
  std::stop_source stop;
  stop.request_stop();
  c.Timeout = 0s;
  EXPECT_EQ(c.Send(stop.get_token(), Message(At(port, "/slow"))).Status, 0);
}

TEST(Client, TLS) {
  const auto trusted = testing::SelfSigned("hooks.test");
  const auto other = testing::SelfSigned("other.test");
  const auto expired = testing::SelfSigned("hooks.test", -3, -1);
  struct Case {
    const char* name;
    const testing::Pem& served;
    std::string roots;
    const char* message;
  };
  const Case cases[] = {
      {"trusted", trusted, trusted.cert, ""},
      {"unknown authority", trusted, "", "Certificado HTTPS do destino não reconhecido por este computador."},
      {"other name", other, other.cert, "Certificado HTTPS do destino emitido para outro nome."},
      {"expired", expired, expired.cert, "Certificado HTTPS do destino inválido ou vencido."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Receiver rx;
    const int port = rx.ListenTLS(k.served);
    Client c;
    c.Resolve = Fixed({"127.0.0.1"});
    c.RootCAs = k.roots;
    const Result r = c.Send({}, Message(At(port, "/in", "hooks.test", "https"), Loopback(true)));
    EXPECT_EQ(r.Message(), k.message) << (r.Err ? r.Err->Text : "");
    EXPECT_EQ(rx.Requests().size(), r.Delivered() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corvanel::webhooks
