#include "webhooks/client.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "httpclient/guard.h"
#include "httpclient/httpclient.h"
#include "netutil/url.h"
#include "webhooks/signature.h"

namespace corvanel::webhooks {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A failure that ends the attempt before or instead of an answer.
struct Fail {
  SendError err;
};
[[noreturn]] void Throw(Failure kind, std::string text) { throw Fail{SendError{kind, std::move(text)}}; }

bool HasBadHeaderByte(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A whole positive number of seconds, else 0.
std::chrono::seconds ParseRetryAfter(std::string_view v) {
  v = TrimOWS(v);
  if (v.empty()) return std::chrono::seconds(0);
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::chrono::seconds(0);
    n = std::min<std::int64_t>(n * 10 + (c - '0'), std::int64_t{1} << 40);
  }
  return std::chrono::seconds(n);
}

// What libcurl's callbacks share during one attempt.
struct Transfer {
  std::stop_token stop;
  SteadyClock::time_point deadline;
  const httpclient::Pin* pin = nullptr;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  int lastStatus = 0;   // status of the latest status line
  int finalStatus = 0;  // status of a complete final answer header
  std::string retryAfter;  // Retry-After of the latest answer
};

// The words of the policy's refusal of a socket the dial guard refused just
// before connecting; nothing for a refusal the policy has no words for.
std::optional<std::string> SocketRefusal(const httpclient::Pin& pin) {
  const auto& r = pin.Refused();
  if (!r) return std::nullopt;
  switch (r->kind) {
    case httpclient::SocketRefusal::Kind::Unreadable:
      return BlockedError(netutil::IP(), "endereço de conexão ilegível.").what();
    case httpclient::SocketRefusal::Kind::Rule:
      return r->text;
    case httpclient::SocketRefusal::Kind::NotPinned:
      break;
  }
  return std::nullopt;
}

std::size_t ReadHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->headerBytes += n;
  if (t->headerBytes > MaxAnswerHeader) {
    t->headerTooLarge = true;
    return 0;
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->lastStatus = httpclient::StatusOfLine(line);
    t->retryAfter.clear();
  } else if (httpclient::IsHeaderEnd(line)) {
    if (t->lastStatus >= 200) t->finalStatus = t->lastStatus;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (EqualFold(line.substr(0, colon), "retry-after")) t->retryAfter = std::string(TrimOWS(line.substr(colon + 1)));
  }
  return n;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Sorts a failed transfer into the kinds that Message tells apart.
SendError Classify(const httpclient::Easy& easy, CURLcode rc, const Transfer& t) {
  CURL* h = easy.get();
  std::string text = easy.ErrorText(rc);
  if (t.headerTooLarge) return {Failure::Network, "answer headers larger than 65536 bytes"};
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return {Failure::Timeout, text};
    case CURLE_ABORTED_BY_CALLBACK:
      if (SteadyClock::now() >= t.deadline) return {Failure::Timeout, "context deadline exceeded"};
      return {Failure::Network, "context canceled"};
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = X509_V_OK;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
      switch (verify) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          return {Failure::CertAuthority, text};
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return {Failure::CertName, text};
        default:
          break;
      }
      // libcurl checks the name itself, after the chain verified, and says so.
      if (Contains(text, "does not match target host") || Contains(text, "subject name matches target host")) {
        return {Failure::CertName, text};
      }
      return {Failure::CertInvalid, text};
    }
    case CURLE_SSL_CONNECT_ERROR:
      // OpenSSL's words for a first record that is not TLS (a plain HTTP answer).
      if (Contains(text, "wrong version number") || Contains(text, "packet length too long") ||
          Contains(text, "http request")) {
        return {Failure::NotTLS, text};
      }
      return {Failure::Network, text};
    case CURLE_COULDNT_CONNECT: {
      if (auto refusal = SocketRefusal(*t.pin)) return {Failure::Blocked, *refusal};
      long err = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
      return {err == ECONNREFUSED ? Failure::Refused : Failure::Connect, text};
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Failure::DNS, text};
    default:
      return {Failure::Network, text};
  }
}

// The attempt itself; failures before an answer are thrown as Fail.
void Attempt(const Resolver& resolve, const std::string& userAgent, const std::string& rootCAs,
             std::stop_token stop, SteadyClock::time_point deadline, const Request& req, Result& res) {
  if (req.Body.size() > MaxBody) Throw(Failure::BodyTooLarge, "corpo grande demais");

  netutil::URL u;
  try {
    u = netutil::ParseURL(req.URL);
  } catch (const netutil::URLError&) {
    Throw(Failure::URL, "Endereço do destino inválido.");
  }
  if ((u.Scheme != "http" && u.Scheme != "https") || !u.Opaque.empty() || u.Hostname().empty()) {
    Throw(Failure::URL, "Endereço do destino inválido.");
  }

  const auto at = req.At;
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  const std::vector<std::string> headers = {
      "Content-Type: application/json",
      userAgent.empty() ? std::string() : "User-Agent: " + userAgent,
      "webhook-id: " + req.MessageID,
      "webhook-timestamp: " + std::to_string(seconds),
      "webhook-signature: " + Sign(req.Secret, req.MessageID, seconds, req.Body),
      "Connection: close",
      "Expect:",  // send the body without waiting for a 100 answer
  };
  for (const auto& h : headers) {
    if (HasBadHeaderByte(h)) Throw(Failure::Network, "invalid header field value");
  }

  // The connection step: split host and port, resolve, check every address.
  const std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stol(port) > 65535) {
    Throw(Failure::Network, "invalid port");
  }
  const std::string_view unzoned =
      host.find(':') != std::string::npos ? std::string_view(host).substr(0, host.find('%')) : std::string_view(host);
  const auto literal = netutil::IP::Parse(unzoned);
  std::vector<netutil::IP> ips;
  if (literal) {
    ips.push_back(*literal);
  } else {
    try {
      ips = resolve ? resolve(stop, deadline, host) : SystemResolve(stop, deadline, host);
    } catch (const std::exception& e) {
      Throw(SteadyClock::now() >= deadline ? Failure::Timeout : Failure::DNS, e.what());
    }
  }
  const httpclient::Rule rule = [&req](const netutil::IP& ip) -> std::optional<std::string> {
    if (auto refusal = req.Policy.Check(ip)) return refusal->what();
    return std::nullopt;
  };
  httpclient::Checked checked = httpclient::CheckAddresses(ips, rule);
  if (checked.allowed.empty()) {
    if (checked.refusal) Throw(Failure::Blocked, *checked.refusal);
    Throw(Failure::NoAddress, "nome sem endereço");
  }

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) Throw(Failure::Timeout, "context deadline exceeded");

  httpclient::Easy h;
  if (!h) Throw(Failure::Network, "cannot start a transfer");
  // Only the allowed addresses, in the resolver's order; the socket hook
  // checks each again as it is opened.
  httpclient::Pin pin(host, port, std::move(checked.allowed), rule);
  if (!pin.Apply(h, literal.has_value())) Throw(Failure::Network, "cannot start a transfer");
  Transfer t;
  t.stop = stop;
  t.deadline = deadline;
  t.pin = &pin;

  h.Set(CURLOPT_URL, req.URL.c_str());
  h.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  h.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  h.Set(CURLOPT_FOLLOWLOCATION, 0L);
  h.Set(CURLOPT_PROXY, "");
  h.Set(CURLOPT_FORBID_REUSE, 1L);
  h.Set(CURLOPT_FRESH_CONNECT, 1L);
  h.Set(CURLOPT_NOSIGNAL, 1L);
  h.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  h.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  h.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob roots{const_cast<char*>(rootCAs.data()), rootCAs.size(), CURL_BLOB_NOCOPY};
  if (!rootCAs.empty()) {
    // These roots replace the system's.
    h.Set(CURLOPT_CAINFO, nullptr);
    h.Set(CURLOPT_CAPATH, nullptr);
    h.Set(CURLOPT_CAINFO_BLOB, &roots);
  }
  h.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  h.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));

  httpclient::HeaderList list;
  for (const auto& line : headers) {
    if (line.empty()) continue;
    if (!list.Append(line)) Throw(Failure::Network, "cannot start a transfer");
  }
  h.Set(CURLOPT_HTTPHEADER, list.get());
  h.Set(CURLOPT_POST, 1L);
  h.Set(CURLOPT_POSTFIELDS, req.Body.data());
  h.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));

  h.Set(CURLOPT_HEADERFUNCTION, ReadHeader);
  h.Set(CURLOPT_HEADERDATA, &t);
  h.DropAnswer(MaxAnswerBody);  // at most MaxAnswerBody bytes of the answer are read, and dropped
  h.AbortWhen([&t] { return t.stop.stop_requested() || SteadyClock::now() >= t.deadline; });

  const CURLcode rc = h.Perform();
  // A complete answer header is the answer, whatever then happened to its
  // body, which is only read to be dropped.
  if (t.finalStatus == 0 || t.headerTooLarge) {
    throw Fail{Classify(h, rc == CURLE_OK ? CURLE_RECV_ERROR : rc, t)};
  }
  res.Status = t.finalStatus;
  if (res.Status < 200 || res.Status > 299) {
    res.Err = SendError{Failure::Status, "HTTP " + std::to_string(res.Status)};
    if (res.Status == 429 || res.Status == 503) res.RetryAfter = ParseRetryAfter(t.retryAfter);
  }
}

std::string Describe(const std::optional<SendError>& err) {
  if (!err) return "Falha desconhecida.";
  switch (err->Kind) {
    case Failure::Blocked:
      return err->Text;
    case Failure::Timeout:
      return "Tempo esgotado: o destino não respondeu em 10 segundos.";
    case Failure::DNS:
      return "Nome do destino não encontrado (DNS). Confira o endereço ou a conexão com a internet.";
    case Failure::CertAuthority:
      return "Certificado HTTPS do destino não reconhecido por este computador.";
    case Failure::CertName:
      return "Certificado HTTPS do destino emitido para outro nome.";
    case Failure::CertInvalid:
      return "Certificado HTTPS do destino inválido ou vencido.";
    case Failure::NotTLS:
      return "O destino não respondeu em HTTPS: confira se o endereço começa com http:// ou https://.";
    case Failure::Refused:
      return "Conexão recusada pelo destino: nada atende nessa porta.";
    case Failure::Connect:
      return "Não foi possível conectar ao destino.";
    case Failure::NoAddress:
      return "O nome do destino não tem endereço.";
    case Failure::BodyTooLarge:
      return "Corpo grande demais para envio.";
    case Failure::URL:
    case Failure::Status:
    case Failure::Network:
      break;
  }
  return "Falha de rede ao enviar ao destino.";
}

}  // namespace

std::vector<netutil::IP> SystemResolve(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                       const std::string& host) {
  return httpclient::SystemResolve(host, std::move(stop), deadline);
}

std::string Result::Message() const {
  if (Delivered()) return "";
  if (Status == 0) return Describe(Err);
  if (Status == 410) return "O destino respondeu 410 (não existe mais) e foi pausado.";
  if (Status >= 300 && Status <= 399) {
    return "Redirecionamento recusado (HTTP " + std::to_string(Status) + "): cadastre o endereço final.";
  }
  return "O destino respondeu HTTP " + std::to_string(Status) + ".";
}

Result Client::Send(std::stop_token stop, const Request& request) const {
  const auto start = SteadyClock::now();
  const auto deadline = start + timeout();
  Result res;
  try {
    Attempt(Resolve, UserAgent, RootCAs, stop, deadline, request, res);
  } catch (const Fail& f) {
    res = Result{};
    res.Err = f.err;
  } catch (const std::exception& e) {
    res = Result{};
    res.Err = SendError{Failure::Network, e.what()};
  }
  res.Duration = SteadyClock::now() - start;
  return res;
}

}  // namespace corvanel::webhooks
