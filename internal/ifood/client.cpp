#include "ifood/client.h"

#include <algorithm>
#include <charconv>

#include "httpclient/httpclient.h"
#include "ifood/negotiation.h"
#include "ifoodformats/text.h"
#include "jsonutil/compact_json.h"
#include "netutil/text.h"

namespace corvanel::ifood {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char* const kLabelAuth = "autenticação";
const char* const kLabelPolling = "polling";
const char* const kLabelAck = "acknowledgment";
const char* const kLabelOrder = "detalhe do pedido";
const char* const kLabelReasons = "motivos de cancelamento";
const char* const kLabelDeliveryCode = "validação da entrega";
const char* const kLabelRespond = "responder negociação";

constexpr std::int64_t kMaxSeconds = 9223372036;  // whole seconds a nanosecond duration holds

std::string Fail(const std::string& label, const char* what) { return "iFood " + label + ": " + what; }

Instant ToInstant(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Instant out;
  out.seconds = ns / 1000000000;
  out.nanos = static_cast<std::int32_t>(ns % 1000000000);
  if (out.nanos < 0) {
    out.nanos += 1000000000;
    out.seconds -= 1;
  }
  return out;
}

// application/x-www-form-urlencoded, keys in ascending byte order (the map's).
std::string EncodeForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    FormEscape(out, k);
    out += '=';
    FormEscape(out, v);
  }
  return out;
}

// What the libcurl callbacks of one transfer fill.
struct Transfer {
  const Client::Request* req;
  Client::Response resp;
  bool stoppedAtHeaders = false;

  bool Reads() const {
    return std::find(req->readStatuses.begin(), req->readStatuses.end(), resp.status) != req->readStatuses.end();
  }

  static std::size_t Header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->resp.status = httpclient::StatusOfLine(line);
      t->resp.headers.clear();
    } else if (!httpclient::IsHeaderEnd(line)) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        t->resp.headers.emplace_back(std::string(netutil::TrimSpace(line.substr(0, colon))),
                                     std::string(netutil::TrimSpace(line.substr(colon + 1))));
      }
    }
    return n;
  }

  static std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->Reads()) {
      t->stoppedAtHeaders = true;
      return 0;  // the answer is not read beyond its headers
    }
    const std::size_t room = t->req->readLimit - t->resp.body.size();
    if (n > room) {
      t->resp.body.append(data, room);
      t->resp.bodyCut = true;
      return 0;
    }
    t->resp.body.append(data, n);
    return n;
  }
};

// Parses with the marketplace reader, turning its failure into the label's.
template <class F>
auto Decoding(const std::string& label, F f) {
  try {
    return f();
  } catch (const json::Invalid&) {
    throw Error(Fail(label, "resposta JSON inválida"));
  }
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- Context ----

bool Context::Ended() const { return stop.stop_requested() || SteadyClock::now() >= deadline; }

ContextEnded Context::Error() const {
  return ContextEnded(stop.stop_requested() ? ContextEnded::Reason::Canceled : ContextEnded::Reason::DeadlineExceeded);
}

void Context::Check() const {
  if (Ended()) throw Error();
}

// ---- Helpers ----

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> uniqueIDs(const std::vector<std::string>& ids, std::size_t max) {
  if (ids.empty() || ids.size() > max) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (!IsUUID(id)) return std::nullopt;
    out.push_back(Lower(id));
  }
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) return std::nullopt;
  return out;
}

std::chrono::seconds ParseRetryAfter(std::string_view value, const Instant& now) {
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (IsDigits(digits)) {
    std::int64_t n = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (res.ec == std::errc() && n >= 1 && n <= kMaxSeconds) return std::chrono::seconds(n);
  }
  const auto at = ParseHTTPDate(value);
  if (!at || *at <= now) return std::chrono::seconds(0);
  std::int64_t secs = at->seconds - now.seconds;
  if (at->nanos < now.nanos) secs -= 1;
  return std::chrono::seconds(secs);
}

const char* RefusedEvent::Message() { return "iFood polling: evento inválido ou fora do escopo das lojas solicitadas"; }

std::vector<std::string> Client::Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// ---- Client core ----

Client::Client(std::string origin, std::string clientID, std::string clientSecret,
               std::optional<TransportOptions> transport, Clock now)
    : origin_(std::move(origin)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      transport_(transport.value_or(TransportOptions{})),
      now_(std::move(now)) {
  if (netutil::TrimSpace(clientID_).empty() || netutil::TrimSpace(clientSecret_).empty()) {
    throw Error("iFood: credenciais da aplicação ausentes");
  }
  constexpr std::string_view scheme = "https://";
  if (!origin_.starts_with(scheme) || origin_.size() == scheme.size() || origin_.back() == '/' ||
      origin_.find_first_of("?#@ \t\r\n", scheme.size()) != std::string::npos ||
      origin_.find('/', scheme.size()) != std::string::npos) {
    throw Error("iFood: origem da API inválida");
  }
}

void Client::lockTokens(const Context& ctx) {
  ctx.Check();
  std::stop_callback wake(ctx.stop, [this] {
    std::lock_guard guard(mu_);
    free_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (busy_) {
    if (ctx.stop.stop_requested()) throw ContextEnded(ContextEnded::Reason::Canceled);
    if (ctx.deadline == SteadyClock::time_point::max()) {
      free_.wait(lock);
    } else if (free_.wait_until(lock, ctx.deadline) == std::cv_status::timeout && busy_) {
      throw ContextEnded(ContextEnded::Reason::DeadlineExceeded);
    }
  }
  busy_ = true;
}

void Client::unlockTokens() {
  std::lock_guard guard(mu_);
  busy_ = false;
  free_.notify_all();
}

Client::TokenRef Client::access(const Context& ctx, const TokenRef& stale) {
  lockTokens(ctx);
  struct Release {
    Client* c;
    ~Release() { c->unlockTokens(); }
  } release{this};
  if (token_ && token_ != stale && now_() < token_->expiresAt) return token_;
  token_.reset();
  if (distributed_) return refreshAccess(ctx);
  token_ = exchangeToken(ctx, {{"grantType", "client_credentials"}}).first;
  return token_;
}

std::pair<Client::TokenRef, std::string> Client::exchangeToken(const Context& ctx,
                                                               std::map<std::string, std::string> form) {
  form["clientId"] = clientID_;
  form["clientSecret"] = clientSecret_;
  Request req;
  req.label = kLabelAuth;
  req.method = "POST";
  req.path = "/authentication/v1.0/oauth/token";
  req.contentType = "application/x-www-form-urlencoded";
  req.body = EncodeForm(form);
  req.readStatuses = {200};
  const Response r = request(ctx, req);
  if (r.status != 200) throw statusError(kLabelAuth, r);

  struct Answer {
    std::string access, refresh, type;
    std::optional<std::int64_t> expiresIn;
  };
  const Answer a = Decoding(kLabelAuth, [&] {
    const json::Value v = readJSON(kLabelAuth, r);
    Answer out;
    if (const json::Value* o = json::Object(&v)) {
      out.access = json::Text(o->Find("accessToken"));
      out.refresh = json::Text(o->Find("refreshToken"));
      out.type = json::Text(o->Find("type"));
      out.expiresIn = json::Integer(o->Find("expiresIn"));
    }
    return out;
  });
  const std::int64_t expiresIn = a.expiresIn.value_or(0);
  if (a.access.empty() || a.access.find_first_of(" \t\r\n") != std::string::npos || !EqualFold(a.type, "bearer") ||
      expiresIn < 1 || expiresIn > kMaxSeconds) {
    throw Error("iFood autenticação: token ou validade inválida");
  }
  if (distributed_ && !IsPrintableToken(a.access, kMaxToken)) {
    throw Error("iFood autenticação: token de acesso inválido");
  }
  // The lifetime is capped before it is added, so a far expiry never
  // overflows the clock.
  const auto lifetime = std::min<std::chrono::seconds>(std::chrono::seconds(expiresIn), kMaxTokenLifetime);
  auto token = std::make_shared<AccessToken>(AccessToken{a.access, now_() + lifetime});
  return {std::move(token), a.refresh};
}

Client::Response Client::authorized(const Context& ctx, Request req) {
  req.contentType = req.method == "POST" || req.method == "PUT" ? "application/json" : "";
  const TokenRef token = access(ctx, nullptr);
  req.bearer = token->value;
  Response r = request(ctx, req);
  if (r.status != 401) return r;
  const TokenRef fresh = access(ctx, token);
  req.bearer = fresh->value;
  return request(ctx, req);
}

Client::Response Client::request(const Context& ctx, const Request& req) {
  ctx.Check();
  const auto start = SteadyClock::now();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  bool deadlineBound = false;
  if (ctx.deadline - kRequestLimit < start) {
    limit = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - start);
    deadlineBound = true;
    if (limit.count() <= 0) throw ctx.Error();
  }

  httpclient::Easy e;
  httpclient::HeaderList headers;
  const std::string url = origin_ + req.path;
  bool built = static_cast<bool>(e) && headers.Append("Accept: application/json") && headers.Append("Expect:");
  if (built) {
    built = headers.Append(req.contentType.empty() ? std::string("Content-Type:") : "Content-Type: " + req.contentType);
  }
  if (built && !req.bearer.empty()) built = headers.Append("Authorization: Bearer " + req.bearer);
  if (built && !req.pollingMerchants.empty()) built = headers.Append("x-polling-merchants: " + req.pollingMerchants);
  if (!built || req.method.empty() || url.find_first_of(" \r\n") != std::string::npos) {
    throw Error(Fail(req.label, "requisição inválida"));
  }

  e.Set(CURLOPT_URL, url.c_str());
  e.Set(CURLOPT_PROTOCOLS_STR, "https");
  e.Set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  e.Set(CURLOPT_FOLLOWLOCATION, 0L);
  e.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  e.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  e.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  e.Set(CURLOPT_VERBOSE, 0L);
  e.Set(CURLOPT_NOSIGNAL, 1L);
  e.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (!transport_.caFile.empty()) e.Set(CURLOPT_CAINFO, transport_.caFile.c_str());
  if (req.method == "GET") {
    e.Set(CURLOPT_HTTPGET, 1L);
  } else {
    // req (and its body) outlives the transfer.
    const char* data = req.body ? req.body->data() : "";
    const std::size_t size = req.body ? req.body->size() : 0;
    e.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    e.Set(CURLOPT_POSTFIELDS, data);
    if (req.method != "POST") e.Set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  e.Set(CURLOPT_HTTPHEADER, headers.get());

  Transfer t{&req, {}, false};
  e.Set(CURLOPT_HEADERFUNCTION, &Transfer::Header);
  e.Set(CURLOPT_HEADERDATA, &t);
  e.Set(CURLOPT_WRITEFUNCTION, &Transfer::Write);
  e.Set(CURLOPT_WRITEDATA, &t);
  e.AbortWhen([&ctx] { return ctx.stop.stop_requested(); });

  const CURLcode rc = e.Perform();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.stoppedAtHeaders || t.resp.bodyCut))) {
    if (ctx.Ended()) throw ctx.Error();
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBound) throw ContextEnded(ContextEnded::Reason::DeadlineExceeded);
    throw Error(Fail(req.label, "falha no transporte"));
  }
  t.resp.status = static_cast<int>(e.ResponseCode());
  return std::move(t.resp);
}

APIError Client::statusError(const std::string& label, const Response& r) const {
  std::chrono::seconds retry{0};
  const auto values = r.Values("Retry-After");
  if (!values.empty()) retry = ParseRetryAfter(values.front(), ToInstant(now_()));
  return APIError(label, r.status, retry);
}

json::Value Client::readJSON(const std::string& label, const Response& r) {
  if (r.bodyCut || r.body.size() > kMaxAnswer) throw json::Invalid("json: answer too large");
  (void)label;
  return json::Parse(r.body);
}

// ---- Events ----

PollResult Client::Poll(const Context& ctx, const std::vector<std::string>& merchantIDs) {
  const auto scope = uniqueIDs(merchantIDs, 100);
  if (!scope) throw Error("iFood polling: informe de 1 a 100 lojas distintas com IDs válidos");
  Request req;
  req.label = kLabelPolling;
  req.method = "GET";
  req.path = "/events/v1.0/events:polling?categories=FOOD";
  for (const auto& id : merchantIDs) {
    if (!req.pollingMerchants.empty()) req.pollingMerchants += ',';
    req.pollingMerchants += id;
  }
  req.readStatuses = {200};
  const Response r = authorized(ctx, std::move(req));
  if (r.status == 204) return {};
  if (r.status != 200) throw statusError(kLabelPolling, r);

  // The body is kept alive while the events are decoded from it.
  std::vector<Event> all = Decoding(kLabelPolling, [&] {
    const json::Value v = readJSON(kLabelPolling, r);
    if (v.IsNull()) throw Error("iFood polling: lista de eventos inválida");
    std::vector<Event> events;
    for (const auto& item : json::List(&v)) events.push_back(DecodeEvent(item));
    return events;
  });
  PollResult out;
  for (auto& e : all) {
    if (!IsUUID(e.ID)) {
      out.refused.push_back({std::move(e), RefusedEvent::Reason::InvalidID});
    } else if (!std::binary_search(scope->begin(), scope->end(), Lower(e.MerchantID))) {
      out.refused.push_back({std::move(e), RefusedEvent::Reason::OutOfScope});
    } else {
      out.events.push_back(std::move(e));
    }
  }
  return out;
}

void Client::Acknowledge(const Context& ctx, const std::vector<std::string>& eventIDs) {
  if (!uniqueIDs(eventIDs, 2000)) throw Error("iFood acknowledgment: informe de 1 a 2.000 IDs únicos e válidos");
  jsonutil::Writer w;
  w.Reserve(eventIDs.size() * 48 + 2);
  w.OpenList();
  for (const auto& id : eventIDs) {
    w.Open();
    w.Key("id");
    w.Text(id);
    w.Close();
  }
  w.CloseList();
  Request req;
  req.label = kLabelAck;
  req.method = "POST";
  req.path = "/events/v1.0/events/acknowledgment";
  req.body = w.Take();
  const Response r = authorized(ctx, std::move(req));
  if (r.status != 202) throw statusError(kLabelAck, r);
}

// ---- Orders ----

ifood::Order Client::Order(const Context& ctx, const std::string& merchantID, const std::string& orderID) {
  if (!IsUUID(merchantID) || !IsUUID(orderID)) {
    throw Error("iFood detalhe: identificação de loja ou pedido inválida");
  }
  Request req;
  req.label = kLabelOrder;
  req.method = "GET";
  req.path = "/order/v1.0/orders/" + orderID;
  req.readStatuses = {200};
  const Response r = authorized(ctx, std::move(req));
  if (r.status != 200) throw statusError(kLabelOrder, r);
  ifood::Order o = Decoding(kLabelOrder, [&] { return DecodeOrder(readJSON(kLabelOrder, r)); });
  if (!EqualFold(o.ID, orderID) || !EqualFold(o.Merchant.ID, merchantID)) {
    throw Error("iFood detalhe: resposta não corresponde ao pedido e à loja solicitados");
  }
  return o;
}

std::vector<CancellationReason> Client::CancellationReasons(const Context& ctx, const std::string& orderID) {
  if (!IsUUID(orderID)) throw Error("iFood motivos de cancelamento: identificação de pedido inválida");
  Request req;
  req.label = kLabelReasons;
  req.method = "GET";
  req.path = "/order/v1.0/orders/" + orderID + "/cancellationReasons";
  req.readStatuses = {200};
  const Response r = authorized(ctx, std::move(req));
  if (r.status != 200) throw statusError(kLabelReasons, r);
  return Decoding(kLabelReasons, [&] {
    const json::Value v = readJSON(kLabelReasons, r);
    const json::Value* o = json::Object(&v);
    const json::Value* list = o != nullptr ? o->Find("reasons") : nullptr;
    if (list == nullptr || list->IsNull()) throw Error("iFood motivos de cancelamento: lista de motivos inválida");
    std::vector<CancellationReason> out;
    for (const auto& item : json::List(list)) out.push_back(DecodeCancellationReason(item));
    return out;
  });
}

bool Client::VerifyDeliveryCode(const Context& ctx, const std::string& orderID, const std::string& code) {
  if (!IsUUID(orderID) || code.size() < 4 || code.size() > 8 || !IsDigits(code)) {
    throw Error("iFood entrega: código ou pedido inválido");
  }
  jsonutil::Writer w;
  w.Open();
  w.Key("code");
  w.Text(code);
  w.Close();
  Request req;
  req.label = kLabelDeliveryCode;
  req.method = "POST";
  req.path = "/order/v1.0/orders/" + orderID + "/verifyDeliveryCode";
  req.body = w.Take();
  req.readStatuses = {200};
  const Response r = authorized(ctx, std::move(req));
  if (r.status != 200) throw statusError(kLabelDeliveryCode, r);
  return Decoding(kLabelDeliveryCode, [&] {
    const json::Value v = readJSON(kLabelDeliveryCode, r);
    const json::Value* o = json::Object(&v);
    return o != nullptr && json::Boolean(o->Find("valid"));
  });
}

void Client::orderCommand(const Context& ctx, const std::string& orderID, const std::string& action,
                          std::optional<std::string> body) {
  if (!IsUUID(orderID)) throw Error("iFood comando: identificação de pedido inválida");
  Request req;
  req.label = action;
  req.method = "POST";
  req.path = "/order/v1.0/orders/" + orderID + "/" + action;
  req.body = std::move(body);
  Response r = authorized(ctx, req);
  if (r.status == 405 && (action == "readyToPickup" || action == "dispatch")) {
    std::string allow;
    for (const auto& v : r.Values("Allow")) {
      if (!allow.empty()) allow += ',';
      allow += v;
    }
    bool put = false;
    std::string_view rest = allow;
    while (!put) {
      const auto comma = rest.find(',');
      put = netutil::TrimSpace(rest.substr(0, comma)) == "PUT";
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (put) {
      req.method = "PUT";
      r = authorized(ctx, req);
    }
  }
  if (r.status != 202) throw statusError(action, r);
}

void Client::Confirm(const Context& ctx, const std::string& orderID) {
  orderCommand(ctx, orderID, "confirm", std::nullopt);
}

void Client::StartPreparation(const Context& ctx, const std::string& orderID) {
  orderCommand(ctx, orderID, "startPreparation", std::nullopt);
}

void Client::ReadyToPickup(const Context& ctx, const std::string& orderID) {
  orderCommand(ctx, orderID, "readyToPickup", std::nullopt);
}

void Client::RequestCancellation(const Context& ctx, const std::string& orderID, const std::string& reason) {
  if (netutil::TrimSpace(reason).empty()) {
    throw Error("iFood cancelamento: informe o código de um motivo disponível");
  }
  if (!IsUUID(orderID)) throw Error("iFood comando: identificação de pedido inválida");
  jsonutil::Writer w;
  w.Open();
  w.Key("reason");
  w.Text(reason);
  w.Close();
  orderCommand(ctx, orderID, "requestCancellation", w.Take());
}

void Client::DispatchMerchant(const Context& ctx, const ifood::Order& order) {
  if (!order.UsesMerchantFleet()) throw Error("iFood dispatch: permitido somente para entregas da própria loja");
  orderCommand(ctx, order.ID, "dispatch", std::string(R"({"deliveredBy":"MERCHANT"})"));
}

// ---- Disputes ----

void Client::RespondNegotiation(const Context& ctx, const store::IFoodNegotiationDecision& d) {
  if (!IsUUID(d.DisputeID)) throw Error(kNegotiationInvalid);
  std::string path = "/order/v1.0/disputes/" + d.DisputeID;
  std::optional<std::string> body;
  jsonutil::Writer w;
  if (d.Action == "accept" || d.Action == "reject") {
    if ((d.Action == "reject" || !d.Reason.empty()) && !IsNegotiationCode(d.Reason)) throw Error(kNegotiationInvalid);
    path += "/" + d.Action;
    if (!d.Reason.empty()) {
      w.Open();
      w.Key("reason");
      w.Text(d.Reason);
      w.Close();
      body = w.Take();
    }
  } else if (d.Action == "alternative") {
    if (!IsUUID(d.AlternativeID)) throw Error(kNegotiationInvalid);
    path += "/alternatives/" + d.AlternativeID;
    if ((d.Kind == "REFUND" || d.Kind == "BENEFIT") && d.AmountCents > 0) {
      w.Open();
      w.Key("type");
      w.Text(d.Kind);
      w.Key("metadata");
      w.Open();
      w.Key("amount");
      w.Open();
      w.Key("currency");
      w.Text("BRL");
      w.Key("value");
      w.Text(std::to_string(d.AmountCents));
      w.Close();
      w.Close();
      w.Close();
    } else if (d.Kind == "ADDITIONAL_TIME" && d.Minutes > 0 && IsNegotiationCode(d.Reason)) {
      w.Open();
      w.Key("type");
      w.Text("ADDITIONAL_TIME");
      w.Key("metadata");
      w.Open();
      w.Key("additionalTimeInMinutes");
      w.Int(d.Minutes);
      w.Key("additionalTimeReason");
      w.Text(d.Reason);
      w.Close();
      w.Close();
    } else {
      throw Error(kNegotiationInvalid);
    }
    body = w.Take();
  } else {
    throw Error(kNegotiationInvalid);
  }

  Request req;
  req.label = kLabelRespond;
  req.method = "POST";
  req.path = std::move(path);
  req.body = std::move(body);
  req.readStatuses = {422};
  req.readLimit = 4096;
  const Response r = authorized(ctx, std::move(req));
  if (r.status == 200 || r.status == 201 || r.status == 202 || r.status == 204) return;
  if (r.status == 422 && !r.bodyCut) {
    try {
      const json::Value v = json::Parse(r.body);
      const json::Value* o = json::Object(&v);
      if (o != nullptr && json::Text(o->Find("code")) == "DISPUTE_ALREADY_ANSWERED") return;
    } catch (const json::Invalid&) {
      // an unreadable 422 is the status error below
    }
  }
  throw statusError(kLabelRespond, r);
}

}  // namespace corvanel::ifood
