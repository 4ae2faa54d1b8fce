/*
 * Serves scripted or default answers over HTTPS on loopback and keeps what it was asked. Each
 * request enters Handle, which copies it, names its route, records it and then takes the next
 * scripted answer for that route or, with none queued, asks Default. The test's thread and the
 * server's handlers share the queues, orders, events, tokens and record, all guarded by mu_;
 * changed_ announces new requests and shutdown. The certificate authority is shared by all
 * instances in the process, while the rest belongs to one instance.
 */
#include "testing/fake_ifood.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "httpd/server.h"
#include "localtls/localtls.h"
#include "netutil/ip.h"

namespace corvanel::testing {

namespace {

// Changes ASCII letters only, which is enough to compare header names and ids.
std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string PEMOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPEMOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, so reading it needs no passphrase.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// The process's authority, its CA file and the loopback leaf it signed.
struct Authority {
  std::string caFile;
  std::shared_ptr<const httpd::Certificate> leaf;

  Authority() {
    const auto now = std::chrono::system_clock::now();
    const auto pem = localtls::detail::NewAuthority("fake iFood", now, localtls::detail::AuthorityRanges(true));
    // The BIO reads from pem's own buffer without copying it; the parsed certificate is a separate
    // object, so the BIO can go at once.
    BIO* cb = BIO_new_mem_buf(pem.Certificate.data(), static_cast<int>(pem.Certificate.size()));
    std::shared_ptr<X509> ca(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr), X509_free);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pem.Key.data(), static_cast<int>(pem.Key.size()));
    std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(kb);
    if (!ca || !key) throw std::runtime_error("fake iFood: read authority");
    const auto cert =
        localtls::detail::IssueLeaf(ca, key.get(), {"localhost"}, {*netutil::IP::Parse("127.0.0.1")}, now);
    leaf = httpd::Certificate::FromPEM(PEMOf(cert.Leaf.get()) + PEMOf(cert.Authority.get()), KeyPEMOf(cert.Key.get()));

    // A writable array, since mkstemp replaces the X's in place. It creates the file under a
    // unique name, which the stream below then reopens by path.
    char path[] = "/tmp/fake-ifood-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("fake iFood: create CA file");
    ::close(fd);
    caFile = path;
    std::ofstream(caFile, std::ios::trunc) << pem.Certificate;
  }
  ~Authority() { ::unlink(caFile.c_str()); }
};

// Built on first use, and safely when several threads ask at once. If the constructor throws, the
// next call tries again.
Authority& TheAuthority() {
  static Authority a;
  return a;
}

bool IsCommand(std::string_view s) {
  return s == "confirm" || s == "startPreparation" || s == "readyToPickup" || s == "requestCancellation" ||
         s == "dispatch";
}

// Empty segments are skipped, so doubled or trailing slashes make no difference:
// "/order/v1.0/orders/AB/confirm" gives five parts. The views point into `path`, which must
// outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

std::string TokenAnswer(const std::string& token) {
  // Cuts off the six characters of "token-", so "token-3" is paired with "refresh-3"; a shorter
  // token would make substr throw.
  return R"({"accessToken":")" + token + R"(","refreshToken":"refresh-)" + token.substr(6) +
         R"(","type":"bearer","expiresIn":3600})";
}

}  // namespace

std::string FakeIFood::Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (LowerCase(k) == LowerCase(name)) return v;
  }
  return "";
}

bool FakeIFood::Recorded::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return LowerCase(h.first) == LowerCase(name); });
}

const std::string& FakeIFood::CAFile() { return TheAuthority().caFile; }

// Fixed paths are compared whole, so a trailing slash there gives "", while order and dispute
// paths are compared by segment. A known path with the wrong method also gives "".
std::string FakeIFood::Route(std::string_view method, std::string_view path) {
  const auto s = Segments(path);
  if (method == "POST" && path == "/authentication/v1.0/oauth/token") return "token";
  if (method == "POST" && path == "/authentication/v1.0/oauth/userCode") return "userCode";
  if (method == "GET" && path == "/events/v1.0/events:polling") return "polling";
  if (method == "POST" && path == "/events/v1.0/events/acknowledgment") return "acknowledgment";
  if (s.size() >= 4 && s[0] == "order" && s[1] == "v1.0" && s[2] == "orders") {
    if (s.size() == 4 && method == "GET") return "order";
    if (s.size() == 5 && s[4] == "cancellationReasons" && method == "GET") return "cancellationReasons";
    if (s.size() == 5 && s[4] == "verifyDeliveryCode" && method == "POST") return "verifyDeliveryCode";
    if (s.size() == 5 && IsCommand(s[4]) && (method == "POST" || method == "PUT")) return std::string(s[4]);
  }
  if (method == "POST" && s.size() >= 5 && s[0] == "order" && s[1] == "v1.0" && s[2] == "disputes") {
    if (s.size() == 5 && (s[4] == "accept" || s[4] == "reject")) return "dispute";
    // Alternatives carry one more segment, which is accepted whatever it holds.
    if (s.size() == 6 && s[4] == "alternatives") return "dispute";
  }
  return "";
}

FakeIFood::FakeIFood() {
  const auto cert = TheAuthority().leaf;
  httpd::Options opts;
  opts.max_body_bytes = 64 << 20;
  server_ =
      std::make_unique<httpd::Server>([this](httpd::ResponseWriter& w, httpd::Request& r) { Handle(w, r); }, opts);
  // Port 0 lets the system choose a free port, read back from the end of the returned address. The
  // same certificate is served whatever host name the client asks for.
  const std::string addr = server_->ListenTLS("127.0.0.1:0", [cert](std::string_view) { return cert; });
  origin_ = "https://127.0.0.1:" + addr.substr(addr.rfind(':') + 1);
}

// Handlers sleeping in a scripted delay are woken before the server is closed, so it need not sit
// out their pauses. The lock is released first because those handlers need mu_ to finish.
FakeIFood::~FakeIFood() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  server_->Close();
  server_.reset();
}

void FakeIFood::Script(const std::string& route, Answer a) {
  std::lock_guard lock(mu_);
  scripts_[route].push_back(std::move(a));
}

void FakeIFood::SetOrder(const std::string& orderID, std::string body) {
  std::lock_guard lock(mu_);
  orders_[LowerCase(orderID)] = std::move(body);
}

// Events are not compared with earlier ones: an id added twice is polled twice, and one
// acknowledgment removes both. The JSON is pasted into the polling answer as it is.
void FakeIFood::AddEvent(const std::string& eventID, const std::string& merchantID, std::string eventJSON) {
  std::lock_guard lock(mu_);
  events_.push_back({LowerCase(eventID), LowerCase(merchantID), std::move(eventJSON)});
}

// tokens_ is kept, so numbering goes on: after "token-1" and "token-2" are revoked the next one is
// "token-3".
void FakeIFood::RevokeTokens() {
  std::lock_guard lock(mu_);
  valid_.clear();
}

std::vector<FakeIFood::Recorded> FakeIFood::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeIFood::Recorded> FakeIFood::Requests(const std::string& route) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto& r : seen_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

// Counts requests of all routes and returns false on timeout. A request counts before it is
// answered, so true does not mean that the client has its answer.
bool FakeIFood::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

std::vector<std::string> FakeIFood::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// The default answer; called with mu_ held.
FakeIFood::Answer FakeIFood::Default(const Recorded& rec) {
  Answer a;
  if (rec.route.empty()) {
    a.status = 404;
    return a;
  }
  if (rec.route == "token") {
    const std::string token = "token-" + std::to_string(tokens_.size() + 1);
    tokens_.push_back(token);
    valid_.push_back(token);
    a.body = TokenAnswer(token);
    return a;
  }
  if (rec.route == "userCode") {
    a.body = R"({"userCode":"ABCD-EFGH","authorizationCodeVerifier":"verifier-1",)"
             R"("verificationUrl":"https://portal.ifood.com.br/apps/code",)"
             R"("verificationUrlComplete":"https://portal.ifood.com.br/apps/code?c=ABCD-EFGH","expiresIn":600})";
    return a;
  }
  const std::string auth = rec.Header("Authorization");
  const bool known =
      auth.starts_with("Bearer ") && std::find(valid_.begin(), valid_.end(), auth.substr(7)) != valid_.end();
  // Checked after the unknown-path, token and user code routes, which therefore need no bearer.
  // The "Bearer " prefix is matched with its case.
  if (!known) {
    a.status = 401;
    return a;
  }
  if (rec.route == "polling") {
    std::vector<std::string> polled;
    std::string list = rec.Header("x-polling-merchants");
    // Splits at commas without trimming, so "A,b" gives "a" and "b", but a space after a comma
    // would stay in the id and match no store. An empty list gives one empty piece.
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = list.find(',', at);
      polled.push_back(LowerCase(list.substr(at, comma - at)));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    std::string body;
    // The first match opens the array and later ones add a comma, so an empty body means that
    // nothing matched. Events stay in the list and come again at the next poll.
    for (const auto& e : events_) {
      if (std::find(polled.begin(), polled.end(), e.merchant) == polled.end()) continue;
      body += body.empty() ? "[" : ",";
      body += e.json;
    }
    if (body.empty()) {
      a.status = 204;
    } else {
      a.body = body + "]";
    }
    return a;
  }
  if (rec.route == "acknowledgment") {
    // Exceptions are turned off, so malformed JSON gives a discarded value, which is no array and
    // ends in 400.
    const auto items = nlohmann::json::parse(rec.body, nullptr, false);
    if (!items.is_array()) {
      a.status = 400;
      return a;
    }
    for (const auto& item : items) {
      // Entries without a string id are skipped, and the answer is still 202.
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) continue;
      const std::string id = LowerCase(item["id"].get<std::string>());
      std::erase_if(events_, [&](const PendingEvent& e) { return e.id == id; });
    }
    a.status = 202;
    return a;
  }
  if (rec.route == "order") {
    const auto s = Segments(rec.path);
    // Index 3 exists because Route names a request "order" only when its path has exactly four
    // segments.
    const auto found = orders_.find(LowerCase(s[3]));
    if (found == orders_.end()) {
      a.status = 404;
    } else {
      a.body = found->second;
    }
    return a;
  }
  if (rec.route == "cancellationReasons") {
    a.body = R"({"reasons":[{"code":"501","description":"PROBLEMAS DE SISTEMA"}]})";
    return a;
  }
  if (rec.route == "verifyDeliveryCode") {
    a.body = R"({"valid":true})";
    return a;
  }
  a.status = 202;  // commands and dispute answers
  return a;
}

void FakeIFood::Handle(httpd::ResponseWriter& w, httpd::Request& r) {
  Recorded rec;
  rec.method = r.method;
  rec.path = r.path;
  rec.rawQuery = r.raw_query;
  rec.route = Route(r.method, r.path);
  for (const auto& [k, v] : r.header.Fields()) rec.headers.emplace_back(k, v);
  // Read before mu_ is taken, so a slow upload does not hold up other requests.
  rec.body = r.body.ReadAll();
  rec.at = std::chrono::steady_clock::now();

  Answer a;
  {
    std::unique_lock lock(mu_);
    seen_.push_back(rec);
    changed_.notify_all();
    // A scripted answer replaces Default entirely, its bearer check and side effects included:
    // after a scripted 202 for "acknowledgment" the events are still pending.
    auto& queue = scripts_[rec.route];
    if (!queue.empty()) {
      a = std::move(queue.front());
      queue.pop_front();
      if (rec.route == "token" && a.status == 200) {
        // A scripted token is one the other routes then accept.
        const auto answer = nlohmann::json::parse(a.body, nullptr, false);
        if (answer.is_object() && answer.contains("accessToken") && answer["accessToken"].is_string()) {
          // Goes into valid_ alone, so Tokens() does not list it and the numbering does not move.
          valid_.push_back(answer["accessToken"].get<std::string>());
        }
      }
    } else {
      a = Default(rec);
    }
    if (a.delay.count() > 0) {
      // Waiting releases mu_, so other requests are served meanwhile. New requests notify changed_
      // too, but the condition sends the wait back to sleep until the delay is over or the server
      // closes.
      changed_.wait_for(lock, a.delay, [&] { return closing_; });
    }
  }
  for (const auto& [k, v] : a.headers) w.Headers().Add(k, v);
  // A 204 answer has no body in HTTP, so a scripted one is dropped here and below.
  if (!a.body.empty() && a.status != 204) {
    bool typed = false;
    for (const auto& [k, v] : a.headers) typed = typed || LowerCase(k) == "content-type";
    if (!typed) w.Headers().Set("Content-Type", "application/json");
  }
  w.WriteHeader(a.status);
  if (!a.body.empty() && a.status != 204) w.Write(a.body);
}

}  // namespace corvanel::testing
