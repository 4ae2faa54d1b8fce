#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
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
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/mail_sender.h"
#include "env/system.h"

namespace corvanel::mail {
namespace {

using namespace std::chrono_literals;

// A throwaway self-signed certificate for 127.0.0.1 and localhost, written
// to a PEM file that the client trusts through ClientOptions::caFile.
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
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("smtp test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    pemPath = (std::filesystem::temp_directory_path() / ("smtp-test-ca-" + std::to_string(getpid()) + ".pem"));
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

// One accepted connection, plain or upgraded to TLS.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }

  bool StartTLS(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  bool Secure() const { return ssl_ != nullptr; }

  void Write(const std::string& s) {
    if (ssl_) {
      SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    } else {
      (void)!::write(fd_, s.data(), s.size());
    }
  }

  // Reads one line without its CRLF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    line.clear();
    while (true) {
      const auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      const int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::read(fd_, tmp, sizeof tmp));
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// A small SMTP server on a loopback port, serving one connection at a time.
class FakeSMTP {
 public:
  enum class Mode { Plain, StartTLS, ImplicitTLS };

  struct Options {
    Mode mode = Mode::StartTLS;
    bool offerStartTLS = true;
    bool refuseEHLO = false;
    std::string user, password;  // when set, AUTH PLAIN is offered and checked
    int failFirst = 0;           // connections answered "421" and closed
    bool silent = false;         // accept and never answer
  };

  struct Received {
    std::string from, rcpt;
    std::string raw;   // as sent on the wire, with the dot-stuffing
    std::string data;  // after removing it
  };

  explicit FakeSMTP(Options o) : opt_(std::move(o)) {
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
  ~FakeSMTP() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  int Port() const { return port_; }
  int Connections() const { return connections_; }
  std::vector<Received> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int n = ++connections_;
      if (opt_.silent) {
        held_.push_back(fd);
        continue;
      }
      Conn c(fd);
      if (n <= opt_.failFirst) {
        c.Write("421 try again later\r\n");
        continue;
      }
      Serve(c);
    }
  }

  void Note(const std::string& s) {
    std::lock_guard lock(mu_);
    log_.push_back(s);
  }

  void Serve(Conn& c) {
    if (opt_.mode == Mode::ImplicitTLS && !c.StartTLS(ctx_)) return;
    c.Write("220 fake ESMTP\r\n");
    Received msg;
    std::string line;
    while (c.ReadLine(line)) {
      const std::string verb = line.substr(0, line.find(' '));
      Note((c.Secure() ? "tls " : "plain ") + (verb == "AUTH" ? std::string("AUTH") : line));
      if (verb == "EHLO") {
        if (opt_.refuseEHLO) {
          c.Write("502 not implemented\r\n");
          continue;
        }
        std::string ext = "250-fake\r\n250-8BITMIME\r\n";
        if (opt_.mode == Mode::StartTLS && opt_.offerStartTLS && !c.Secure()) ext += "250-STARTTLS\r\n";
        if (!opt_.user.empty()) ext += "250-AUTH PLAIN\r\n";
        c.Write(ext + "250 SIZE 1000000\r\n");
      } else if (verb == "HELO") {
        c.Write("250 fake\r\n");
      } else if (verb == "STARTTLS") {
        c.Write("220 go ahead\r\n");
        if (!c.StartTLS(ctx_)) return;
      } else if (verb == "AUTH") {
        std::string resp = line.size() > 11 ? line.substr(11) : "";
        if (resp.empty()) {
          c.Write("334 \r\n");
          if (!c.ReadLine(resp)) return;
        }
        if (Base64Decode(resp) == std::string("\0", 1) + opt_.user + std::string("\0", 1) + opt_.password) {
          c.Write("235 ok\r\n");
        } else {
          c.Write("535 authentication failed\r\n");
        }
      } else if (verb == "MAIL") {
        msg = Received{};
        msg.from = line;
        c.Write("250 ok\r\n");
      } else if (verb == "RCPT") {
        msg.rcpt = line;
        c.Write("250 ok\r\n");
      } else if (verb == "DATA") {
        c.Write("354 go on\r\n");
        while (c.ReadLine(line) && line != ".") {
          msg.raw += line + "\r\n";
          msg.data += (line.rfind(".", 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        {
          std::lock_guard lock(mu_);
          messages_.push_back(msg);
        }
        c.Write("250 queued\r\n");
      } else if (verb == "QUIT") {
        c.Write("221 bye\r\n");
        return;
      } else {
        c.Write("500 what\r\n");
      }
    }
  }

  static std::string Base64Decode(const std::string& in) {
    std::string out(in.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts the padding as zero bytes.
    const std::size_t pad = in.size() >= 2 && in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
  }

  Options opt_;
  SSL_CTX* ctx_;
  int listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::mutex mu_;
  std::vector<Received> messages_;
  std::vector<std::string> log_;
};

Config ConfigFor(const FakeSMTP& s, const std::string& tls) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = s.Port();
  c.From = "Casa Nova <pedidos@casa.example>";
  c.TLS = tls;
  if (tls != "none") {
    c.User = "casa";
    c.Password = "s3nha";
  }
  return c;
}

FakeSMTP::Options WithAuth(FakeSMTP::Mode mode) {
  FakeSMTP::Options o;
  o.mode = mode;
  o.user = "casa";
  o.password = "s3nha";
  return o;
}

std::string SendError(Client& c, const Context& ctx = {}, const std::string& subject = "Oi") {
  try {
    c.Send(ctx, "ana@example.com", subject, "texto", "<p>html</p>");
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

std::string HeaderValue(const std::string& data, const std::string& name) {
  const std::regex re("(^|\r\n)" + name + ": ([^\r]*)\r\n");
  std::smatch m;
  return std::regex_search(data, m, re) ? m[2].str() : "";
}

TEST(Client, StartTLSDeliversOneMultipartMessage) {
  FakeSMTP server(WithAuth(FakeSMTP::Mode::StartTLS));
  Client client(ConfigFor(server, "starttls"), env::SystemRandom, {Cert().pemPath});
  const std::string text = "Olá, Ana!\r\n.linha com ponto\r\n.\r\nfim\r\n";
  const std::string html = "<p>Olá, <b>Ana</b>!</p>\r\n<p>.</p>";
  client.Send({}, "Ana <ana@example.com>", "Redefinição de senha", text, html);

  const auto msgs = server.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(server.Connections(), 1);
  const auto& m = msgs[0];
  EXPECT_TRUE(std::regex_match(m.from, std::regex("MAIL FROM:<pedidos@casa.example>( .*)?"))) << m.from;
  EXPECT_EQ(m.rcpt, "RCPT TO:<ana@example.com>");
  EXPECT_EQ(HeaderValue(m.data, "Subject"), "=?utf-8?q?Redefini=C3=A7=C3=A3o_de_senha?=");
  EXPECT_EQ(HeaderValue(m.data, "From"), "\"Casa Nova\" <pedidos@casa.example>");
  EXPECT_EQ(HeaderValue(m.data, "To"), "\"Ana\" <ana@example.com>");
  const std::string type = HeaderValue(m.data, "Content-Type");
  ASSERT_EQ(type.rfind("multipart/alternative; boundary=\"", 0), 0u) << type;
  const std::string boundary = type.substr(33, 60);

  // Both bodies arrive byte for byte, the plain text first.
  const std::string plainPart = "--" + boundary +
                                "\r\nContent-Transfer-Encoding: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                text + "\r\n--" + boundary + "\r\n";
  const std::string htmlPart = "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--" + boundary + "--\r\n";
  EXPECT_NE(m.data.find(plainPart), std::string::npos) << m.data;
  EXPECT_NE(m.data.find(htmlPart), std::string::npos) << m.data;
  EXPECT_EQ(m.data.size() - m.data.find(htmlPart), htmlPart.size());
  // Lines that begin with a dot were doubled on the wire.
  EXPECT_NE(m.raw.find("\r\n..linha com ponto\r\n..\r\n"), std::string::npos);

  // Greeting, upgrade, greeting again, then the login, all under TLS.
  const auto log = server.Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "plain EHLO localhost");
  EXPECT_EQ(log[1], "plain STARTTLS");
  EXPECT_EQ(log[2], "tls EHLO localhost");
  EXPECT_EQ(log[3], "tls AUTH");
}

TEST(Client, ImplicitTLSAndPlainModes) {
  {
    FakeSMTP server(WithAuth(FakeSMTP::Mode::ImplicitTLS));
    Client client(ConfigFor(server, "tls"), env::SystemRandom, {Cert().pemPath});
    EXPECT_EQ(SendError(client), "");
    EXPECT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Log().front(), "tls EHLO localhost");
  }
  {
    // Mode "none" without credentials; a server that refuses EHLO gets HELO.
    FakeSMTP::Options o;
    o.mode = FakeSMTP::Mode::Plain;
    o.refuseEHLO = true;
    FakeSMTP server(o);
    Client client(ConfigFor(server, "none"), env::SystemRandom);
    EXPECT_EQ(SendError(client), "");
    EXPECT_EQ(server.Messages().size(), 1u);
    const auto log = server.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "plain EHLO localhost");
    EXPECT_EQ(log[1], "plain HELO localhost");
  }
}

TEST(Client, FailedFirstExchangeIsRetriedOnce) {
  auto o = WithAuth(FakeSMTP::Mode::StartTLS);
  o.failFirst = 1;
  FakeSMTP server(o);
  Client client(ConfigFor(server, "starttls"), env::SystemRandom, {Cert().pemPath});
  EXPECT_EQ(SendError(client), "");
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(Client, FailuresGiveTheGenericError) {
  struct Case {
    const char* name;
    FakeSMTP::Options options;
    bool trustCert;
    int connections;
  };
  auto refusedLogin = WithAuth(FakeSMTP::Mode::StartTLS);
  refusedLogin.password = "outra";
  auto noStartTLS = WithAuth(FakeSMTP::Mode::StartTLS);
  noStartTLS.offerStartTLS = false;
  auto twoFailures = WithAuth(FakeSMTP::Mode::StartTLS);
  twoFailures.failFirst = 2;
  const Case cases[] = {
      {"login refused", refusedLogin, true, 2},
      {"STARTTLS not offered", noStartTLS, true, 2},
      {"certificate not trusted", WithAuth(FakeSMTP::Mode::StartTLS), false, 2},
      {"both exchanges fail", twoFailures, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSMTP server(c.options);
    Client client(ConfigFor(server, "starttls"), env::SystemRandom, {c.trustCert ? Cert().pemPath : ""});
    EXPECT_EQ(SendError(client), "falha ao enviar e-mail por SMTP");
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_TRUE(server.Messages().empty());
    // Credentials never travel in plain text.
    for (const auto& line : server.Log()) EXPECT_NE(line, "plain AUTH");
  }
}

TEST(Client, SilentServerEndsAtTheCallersDeadlineOrStop) {
  FakeSMTP::Options o;
  o.silent = true;
  FakeSMTP server(o);
  Client client(ConfigFor(server, "starttls"), env::SystemRandom, {Cert().pemPath});

  Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() + 500ms;
  EXPECT_EQ(SendError(client, ctx), "falha ao enviar e-mail por SMTP");
  EXPECT_EQ(server.Connections(), 1) << "no second attempt after the deadline";

  std::stop_source stop;
  // Stopped once the send is under way: its connection is open and the
  // client waits for the silent server's greeting.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && server.Connections() < 2; ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  Context stoppable;
  stoppable.stop = stop.get_token();
  EXPECT_EQ(SendError(client, stoppable), "falha ao enviar e-mail por SMTP");
  stopper.join();
  EXPECT_EQ(server.Connections(), 2) << "no second attempt after the stop";
}

TEST(Client, ChecksBeforeConnecting) {
  FakeSMTP server(WithAuth(FakeSMTP::Mode::StartTLS));
  const Config good = ConfigFor(server, "starttls");

  Client off(Config{}, env::SystemRandom);
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(SendError(off), "SMTP não configurado");

  Config badMode = good;
  badMode.TLS = "STARTTLS";
  Client c1(badMode, env::SystemRandom);
  EXPECT_TRUE(c1.Enabled());
  EXPECT_EQ(SendError(c1), "CORVANEL_SMTP_TLS deve ser starttls, tls ou none");

  Config plainAuth = good;
  plainAuth.TLS = "none";
  plainAuth.User = "";
  Client c2(plainAuth, env::SystemRandom);
  EXPECT_EQ(SendError(c2), "autenticação SMTP exige TLS");

  Client c3(good, env::SystemRandom, {Cert().pemPath});
  EXPECT_EQ(SendError(c3, {}, "Oi\r\nBcc: x@y.com"), "cabeçalho de e-mail inválido");

  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace corvanel::mail
