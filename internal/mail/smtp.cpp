#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "mail/message.h"
#include "mail/sender.h"
#include "netutil/hostport.h"

namespace corvanel::mail {

namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Ends the exchange as soon as the caller's stop request fires.
int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->stop.stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One SMTP exchange: connect, (TLS,) greet, (STARTTLS, greet,) log in, send
// the message, quit. True when the server accepted the message.
bool Exchange(const Config& c, const ClientOptions& o, const Message& m, std::string_view wire,
              const Context& ctx, SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return false;

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return false;
  CURL* h = handle.get();

  // The path of an SMTP URL is the name the client greets with.
  const std::string url = std::string(c.TLS == "tls" ? "smtps://" : "smtp://") +
                          netutil::JoinHostPort(c.Host, std::to_string(c.Port)) + "/localhost";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (c.TLS != "none") {
    // STARTTLS is required in mode "starttls": no fallback to plain text.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
  }
  if (!c.User.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, c.User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, c.Password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
  }

  const std::string from = "<" + m.EnvelopeFrom + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, ("<" + m.EnvelopeTo + ">").c_str()));
  if (!rcpt) return false;
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());

  Upload up{wire};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &up);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);

  // Every step, the final QUIT included, ends by the sending's deadline.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((left.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);

  return curl_easy_perform(h) == CURLE_OK;
}

}  // namespace

Client::Client(Config config, ClientOptions options) : config_(std::move(config)), options_(std::move(options)) {
  GlobalInit();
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
  const Message m = BuildMessage(config_.From, to, subject, text, html);
  const std::string wire = WireData(m.Data);

  const auto deadline = std::min(ctx.deadline, SteadyClock::now() + kSendLimit);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx.stop.stop_requested() || SteadyClock::now() >= deadline) break;
    if (Exchange(config_, options_, m, wire, ctx, deadline)) return;
  }
  throw Error("falha ao enviar e-mail por SMTP");
}

}  // namespace corvanel::mail
