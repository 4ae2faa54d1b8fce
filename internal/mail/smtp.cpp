#include <algorithm>

#include "httpclient/httpclient.h"
#include "mail/message.h"
#include "mail/mail_sender.h"
#include "netutil/hostport.h"

namespace corvanel::mail {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, up->data.size() - up->pos);
  std::copy_n(up->data.data() + up->pos, n, buffer);
  up->pos += n;
  return n;
}

// One SMTP exchange: connect, (TLS,) greet, (STARTTLS, greet,) log in, send
// the message, quit. True when the server accepted the message.
bool Exchange(const Config& c, const ClientOptions& o, const Message& m, std::string_view wire,
              const Context& ctx, SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return false;

  httpclient::Easy h;
  if (!h) return false;

  // The path of an SMTP URL is the name the client greets with.
  const std::string url = std::string(c.TLS == "tls" ? "smtps://" : "smtp://") +
                          netutil::JoinHostPort(c.Host, std::to_string(c.Port)) + "/localhost";
  h.Set(CURLOPT_URL, url.c_str());
  h.Set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  h.Set(CURLOPT_PROXY, "");
  h.Set(CURLOPT_NOSIGNAL, 1L);
  if (c.TLS != "none") {
    // STARTTLS is required in mode "starttls": no fallback to plain text.
    h.Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    h.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    h.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    h.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caFile.empty()) h.Set(CURLOPT_CAINFO, o.caFile.c_str());
  }
  if (!c.User.empty()) {
    h.Set(CURLOPT_USERNAME, c.User.c_str());
    h.Set(CURLOPT_PASSWORD, c.Password.c_str());
    h.Set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    h.Set(CURLOPT_SASL_IR, 1L);
  }

  const std::string from = "<" + m.EnvelopeFrom + ">";
  h.Set(CURLOPT_MAIL_FROM, from.c_str());
  httpclient::HeaderList rcpt;
  if (!rcpt.Append("<" + m.EnvelopeTo + ">")) return false;
  h.Set(CURLOPT_MAIL_RCPT, rcpt.get());

  Upload up{wire};
  h.Set(CURLOPT_UPLOAD, 1L);
  h.Set(CURLOPT_READFUNCTION, ReadUpload);
  h.Set(CURLOPT_READDATA, &up);
  h.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));
  h.DropAnswer();

  // Every step, the final QUIT included, ends by the sending's deadline.
  h.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  h.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  h.Set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((left.count() + 999) / 1000));
  h.Set(CURLOPT_FORBID_REUSE, 1L);
  // Ends the exchange as soon as the caller's stop request fires.
  h.AbortWhen([&ctx] { return ctx.stop.stop_requested(); });

  return h.Perform() == CURLE_OK;
}

}  // namespace

Client::Client(Config config, env::RandomSource random, ClientOptions options)
    : config_(std::move(config)), random_(std::move(random)), options_(std::move(options)) {
  httpclient::GlobalInit();
}

bool Client::Enabled() const { return config_.Enabled(); }

void Client::Send(const Context& ctx, std::string_view to, std::string_view subject, std::string_view text,
                  std::string_view html) {
  if (!Enabled()) throw Error("SMTP não configurado");
  try {
    config_.Validate();
  } catch (const std::runtime_error& e) {
    throw Error(e.what());
  }
  const Message m = BuildMessage(config_.From, to, subject, text, html, random_);
  const std::string wire = WireData(m.Data);

  const auto deadline = std::min(ctx.deadline, SteadyClock::now() + kSendLimit);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx.stop.stop_requested() || SteadyClock::now() >= deadline) break;
    if (Exchange(config_, options_, m, wire, ctx, deadline)) return;
  }
  throw Error("falha ao enviar e-mail por SMTP");
}

}  // namespace corvanel::mail
