#include "env/env.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace corvanel::env {

namespace {

using SteadyClock = std::chrono::steady_clock;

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

// One asynchronous lookup. The waiting caller and glibc's completion notice
// each hold a reference, so that a caller who gives up at its deadline
// leaves the lookup to finish and free itself.
struct Lookup {
  std::atomic<int> refs{2};
  std::string host;
  std::string port;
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

Time SystemNow() { return std::chrono::system_clock::now(); }

void SystemRandom(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
}

std::vector<netutil::IP> SystemResolve(std::stop_token stop, const std::string& host, const std::string& port,
                                       SteadyClock::time_point deadline) {
  auto* l = new Lookup;
  l->host = host;
  l->port = port;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->request.ar_name = l->host.c_str();
  l->request.ar_service = l->port.empty() ? nullptr : l->port.c_str();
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

  std::vector<netutil::IP> ips;
  if (status == 0) {
    for (const addrinfo* ai = l->request.ar_result; ai != nullptr; ai = ai->ai_next) {
      if (const auto ip = FromSockaddr(ai->ai_addr); ip && std::find(ips.begin(), ips.end(), *ip) == ips.end()) {
        ips.push_back(*ip);
      }
    }
  }
  Lookup::Release(l);
  if (status != 0) throw ResolveError("lookup " + host + ": " + gai_strerror(status));
  return ips;
}

Env Env::Default() {
  Env e;
  e.now = SystemNow;
  e.random = SystemRandom;
  e.resolve = SystemResolve;
  e.run = platform::RunCommand;
  return e;
}

}  // namespace corvanel::env
