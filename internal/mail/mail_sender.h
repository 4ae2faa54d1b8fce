#pragma once
// Sending mail through the configured SMTP server. The web layer holds one
// Sender; the mail test command uses the same Client.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "env/clock.h"
#include "mail/config.h"
#include "mail/error.h"

namespace corvanel::mail {

// The caller's bounds on one sending: a stop request (shutdown) and a
// deadline. Both default to "never"; Send adds its own 15-second limit.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// What the web layer needs of a mail sender.
class Sender {
 public:
  virtual ~Sender() = default;

  // Whether mail is configured at all.
  virtual bool Enabled() const = 0;

  // Sends one message with a plain-text and an HTML body to `to`. Throws
  // Error with the text a person may see; never logs.
  virtual void Send(const Context& ctx, std::string_view to, std::string_view subject, std::string_view text,
                    std::string_view html) = 0;
};

// Options that only tests set.
struct ClientOptions {
  // A PEM file of trusted certificates used instead of the system's roots.
  std::string caFile;
};

// How long one sending may take at most, both attempts together.
inline constexpr std::chrono::seconds kSendLimit{15};

// The SMTP sender. It holds only settings, so one Client may be used by any
// number of threads at once; every Send opens its own connection.
class Client final : public Sender {
 public:
  // `random` draws each message's boundary (the environment's source).
  Client(Config config, env::RandomSource random, ClientOptions options = {});

  // True when the host is not blank.
  bool Enabled() const override;

  // Checks the settings, builds the message and makes up to two SMTP
  // exchanges (the second at once after a failed first) within 15 seconds or
  // the caller's earlier deadline. Each exchange connects to Host:Port (TLS
  // first in mode "tls"; STARTTLS required in mode "starttls"; TLS 1.2 or
  // later, certificate checked against Host), greets with EHLO localhost
  // (HELO when refused), logs in with AUTH PLAIN when User is set, and sends
  // the message to the one recipient. Throws Error: "SMTP não configurado",
  // the settings or message problem, or "falha ao enviar e-mail por SMTP"
  // when no exchange succeeded (the SMTP error itself is not passed on).
  void Send(const Context& ctx, std::string_view to, std::string_view subject, std::string_view text,
            std::string_view html) override;

 private:
  Config config_;          // includes the password; never printed
  env::RandomSource random_;
  ClientOptions options_;
};

}  // namespace corvanel::mail
