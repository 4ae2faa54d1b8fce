#include "webhooks/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "netutil/url.h"
#include "push/client.h"
#include "webhooks/signature.h"

namespace corvanel::webhooks {

namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A failure that ends the attempt before or instead of an answer.
struct Fail {
  SendError err;
};
[[noreturn]] void Throw(Failure kind, std::string text) { throw Fail{SendError{kind, std::move(text)}}; }

std::optional<netutil::IP> FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    netutil::IP::Bytes4 b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return netutil::IP::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    netutil::IP::Bytes16 b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return netutil::IP(b);
  }
  return std::nullopt;
}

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
  const Policy* policy = nullptr;
  std::optional<BlockedError> refused;  // the first address refused just before connecting
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  int lastStatus = 0;   // status of the latest status line
  int finalStatus = 0;  // status of a complete final answer header
  std::string retryAfter;  // Retry-After of the latest answer
  std::size_t bodyBytes = 0;
};

// The connection step's last word: the exact address of every socket goes
// through the policy again before libcurl connects it.
curl_socket_t OpenChecked(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const auto ip = purpose == CURLSOCKTYPE_IPCXN ? FromSockaddr(&address->addr) : std::nullopt;
  std::optional<BlockedError> refusal;
  if (!ip) {
    refusal.emplace(netutil::IP(), "endereço de conexão ilegível.");
  } else {
    refusal = t->policy->Check(*ip);
  }
  if (refusal) {
    if (!t->refused) t->refused = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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
    const auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (line[i] - '0');
      }
    }
    t->lastStatus = status;
    t->retryAfter.clear();
  } else if (line == "\r\n" || line == "\n") {
    if (t->lastStatus >= 200) t->finalStatus = t->lastStatus;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (EqualFold(line.substr(0, colon), "retry-after")) t->retryAfter = std::string(TrimOWS(line.substr(colon + 1)));
  }
  return n;
}

// Reads at most MaxAnswerBody bytes of the answer and drops them.
std::size_t DrainBody(char*, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->bodyBytes + n > MaxAnswerBody) {
    return 0;  // enough has been read: end the transfer
  }
  t->bodyBytes += n;
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->stop.stop_requested() || SteadyClock::now() >= t->deadline ? 1 : 0;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Sorts a failed transfer into the kinds that Message tells apart.
SendError Classify(CURL* h, CURLcode rc, const Transfer& t, std::string text) {
  if (text.empty()) text = curl_easy_strerror(rc);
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
      if (t.refused) return {Failure::Blocked, t.refused->what()};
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

  const auto at = req.At == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : req.At;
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
  std::vector<netutil::IP> allowed;
  std::optional<BlockedError> firstRefusal;
  for (const auto& ip : ips) {
    if (auto refusal = req.Policy.Check(ip)) {
      if (!firstRefusal) firstRefusal = std::move(refusal);
    } else if (std::find(allowed.begin(), allowed.end(), ip) == allowed.end()) {
      allowed.push_back(ip);
    }
  }
  if (allowed.empty()) {
    if (firstRefusal) Throw(Failure::Blocked, firstRefusal->what());
    Throw(Failure::NoAddress, "nome sem endereço");
  }

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) Throw(Failure::Timeout, "context deadline exceeded");

  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) Throw(Failure::Network, "cannot start a transfer");
  CURL* h = handle.get();
  Transfer t;
  t.stop = stop;
  t.deadline = deadline;
  t.policy = &req.Policy;

  // Only the allowed addresses, in the resolver's order; the socket hook
  // checks each again as it is opened.
  std::unique_ptr<curl_slist, SlistDeleter> pinned;
  if (!literal) {
    std::string entry = host + ":" + port + ":";
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) entry += ",";
      entry += allowed[i].Is4() ? allowed[i].String() : "[" + allowed[i].String() + "]";
    }
    pinned.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!pinned) Throw(Failure::Network, "cannot start a transfer");
    curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenChecked);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob roots{const_cast<char*>(rootCAs.data()), rootCAs.size(), CURL_BLOB_NOCOPY};
  if (!rootCAs.empty()) {
    // These roots replace the system's.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& line : headers) {
    if (line.empty()) continue;
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) Throw(Failure::Network, "cannot start a transfer");
    list.release();
    list.reset(head);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DrainBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = curl_easy_perform(h);
  // A complete answer header is the answer, whatever then happened to its
  // body, which is only read to be dropped.
  if (t.finalStatus == 0 || t.headerTooLarge) {
    throw Fail{Classify(h, rc == CURLE_OK ? CURLE_RECV_ERROR : rc, t, errorText)};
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
  return push::SystemResolve(host, push::Context{std::move(stop), deadline});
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
