#include "httpclient/guard.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace corvanel::httpclient {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One asynchronous lookup. The waiting caller and glibc's completion
// notice each hold a reference, so that a caller who gives up at its
// deadline leaves the lookup to finish and free itself.
struct Lookup {
  std::atomic<int> refs{2};
  std::string host;
  addrinfo hints{};
  gaicb request{};
  sigevent done{};

  static void Release(Lookup* l) {
    if (l->refs.fetch_sub(1) == 1) {
      if (l->request.ar_result != nullptr) freeaddrinfo(l->request.ar_result);
      delete l;
    }
  }
  static void Completed(sigval v) { Release(static_cast<Lookup*>(v.sival_ptr)); }
};

}  // namespace

std::optional<netutil::IP> AddressOf(const sockaddr* sa) {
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

std::vector<netutil::IP> SystemResolve(const std::string& host, std::stop_token stop,
                                       std::chrono::steady_clock::time_point deadline) {
  auto* l = new Lookup;
  l->host = host;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->request.ar_name = l->host.c_str();
  l->request.ar_request = &l->hints;
  l->done.sigev_notify = SIGEV_THREAD;
  l->done.sigev_notify_function = &Lookup::Completed;
  l->done.sigev_value.sival_ptr = l;
  gaicb* list[1] = {&l->request};
  if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &l->done); rc != 0) {
    delete l;  // nothing was queued, so no completion notice will come
    throw ResolveError("lookup " + host + ": " + gai_strerror(rc));
  }

  int status;
  while ((status = gai_error(&l->request)) == EAI_INPROGRESS) {
    const auto now = SteadyClock::now();
    if (stop.stop_requested() || now >= deadline) {
      // A request removed before it ran gets no completion notice.
      if (gai_cancel(&l->request) == EAI_CANCELED) Lookup::Release(l);
      Lookup::Release(l);
      throw ResolveError("lookup " + host + (stop.stop_requested() ? ": context canceled" : ": i/o timeout"));
    }
    const auto wait = std::min<SteadyClock::duration>(deadline - now, std::chrono::milliseconds(100));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* waiting[1] = {&l->request};
    gai_suspend(waiting, 1, &ts);
  }

  // glibc's completion notice runs on a thread of its own just after the
  // lookup ends. Waiting a moment for it lets the lookup be freed here
  // rather than by a notice still in flight when a short-lived process
  // exits (which the leak checker reports).
  for (int i = 0; i < 500 && l->refs.load() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<netutil::IP> ips;
  if (status == 0) {
    for (const addrinfo* ai = l->request.ar_result; ai != nullptr; ai = ai->ai_next) {
      if (const auto ip = AddressOf(ai->ai_addr); ip && std::find(ips.begin(), ips.end(), *ip) == ips.end()) {
        ips.push_back(*ip);
      }
    }
  }
  Lookup::Release(l);
  if (status != 0) throw ResolveError("lookup " + host + ": " + gai_strerror(status));
  return ips;
}

Checked CheckAddresses(const std::vector<netutil::IP>& ips, const Rule& rule) {
  Checked out;
  for (const auto& ip : ips) {
    if (auto refusal = rule(ip)) {
      if (!out.refusal) out.refusal = std::move(refusal);
    } else if (std::find(out.allowed.begin(), out.allowed.end(), ip) == out.allowed.end()) {
      out.allowed.push_back(ip);
    }
  }
  return out;
}

Pin::Pin(std::string host, std::string port, std::vector<netutil::IP> addresses, Rule rule)
    : host_(std::move(host)), port_(std::move(port)), addresses_(std::move(addresses)), rule_(std::move(rule)) {}

bool Pin::Apply(Easy& easy, bool literal) {
  if (!literal) {
    // "host:port:a,[b]": libcurl's only resolution of the name.
    std::string entry = host_ + ":" + port_ + ":";
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      if (i > 0) entry += ",";
      entry += addresses_[i].Is4() ? addresses_[i].String() : "[" + addresses_[i].String() + "]";
    }
    if (!resolve_.Append(entry)) return false;
    easy.Set(CURLOPT_RESOLVE, resolve_.get());
  }
  easy.Set(CURLOPT_OPENSOCKETFUNCTION, &Pin::Open);
  easy.Set(CURLOPT_OPENSOCKETDATA, this);
  return true;
}

// The connection step's last word: the exact address of every socket is
// checked again just before libcurl connects it.
curl_socket_t Pin::Open(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* pin = static_cast<Pin*>(user);
  const auto ip = purpose == CURLSOCKTYPE_IPCXN ? AddressOf(&address->addr) : std::nullopt;
  std::optional<SocketRefusal> refusal;
  if (!ip) {
    refusal = SocketRefusal{SocketRefusal::Kind::Unreadable, netutil::IP(), ""};
  } else if (auto words = pin->rule_(*ip)) {
    refusal = SocketRefusal{SocketRefusal::Kind::Rule, *ip, std::move(*words)};
  } else if (std::find(pin->addresses_.begin(), pin->addresses_.end(), *ip) == pin->addresses_.end()) {
    refusal = SocketRefusal{SocketRefusal::Kind::NotPinned, *ip, ""};
  }
  if (refusal) {
    if (!pin->refused_) pin->refused_ = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace corvanel::httpclient
