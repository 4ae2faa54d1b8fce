#include "push/client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "netutil/hostport.h"
#include "netutil/url.h"
#include "push/endpoint.h"
#include "push/error.h"

namespace corvanel::push {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnswer = 4096;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// The context's stop request, polled by libcurl while a request runs.
int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->stop.stop_requested() ? 1 : 0;
}

// The address the dial guard checked; libcurl may open no other.
struct Pin {
  netutil::IP ip;
  bool refused = false;
};

curl_socket_t OpenPinned(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* pin = static_cast<Pin*>(user);
  const auto ip = FromSockaddr(&address->addr);
  if (purpose != CURLSOCKTYPE_IPCXN || !ip || !(*ip == pin->ip)) {
    pin->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Drain {
  std::size_t read = 0;
  bool full = false;
};

std::size_t DrainAnswer(char*, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Drain*>(user);
  const std::size_t n = size * count;
  if (d->read + n > kMaxAnswer) {
    d->full = true;
    return 0;  // enough has been read: end the transfer
  }
  d->read += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::vector<netutil::IP> SystemResolve(const std::string& host, const Context& ctx) {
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
    throw Error("lookup " + host + ": " + gai_strerror(rc));
  }

  int status;
  while ((status = gai_error(&l->request)) == EAI_INPROGRESS) {
    const auto now = SteadyClock::now();
    if (ctx.stop.stop_requested() || now >= ctx.deadline) {
      // A request removed before it ran gets no completion notice.
      if (gai_cancel(&l->request) == EAI_CANCELED) Lookup::Release(l);
      Lookup::Release(l);
      throw Error("lookup " + host + (ctx.stop.stop_requested() ? ": context canceled" : ": i/o timeout"));
    }
    const auto wait = std::min<SteadyClock::duration>(ctx.deadline - now, std::chrono::milliseconds(100));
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
  if (status != 0) throw Error("lookup " + host + ": " + gai_strerror(status));
  return ips;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

int Client::Post(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                 std::string_view body) const {
  GlobalInit();
  const netutil::URL u = netutil::ParseURL(url);
  const std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "http" ? "80" : "443";

  Context bounded{ctx.stop, std::min(ctx.deadline, SteadyClock::now() + kRequestLimit)};

  // The dial guard: every address of the name must be public.
  const auto literal = netutil::IP::Parse(host);
  const std::vector<netutil::IP> ips =
      literal ? std::vector<netutil::IP>{*literal}
              : (options_.resolve ? options_.resolve(host, bounded) : SystemResolve(host, bounded));
  for (const auto& ip : ips) {
    const bool allowed = std::any_of(options_.allow.begin(), options_.allow.end(),
                                     [&](const netutil::IPNet& n) { return n.Contains(ip); });
    if (!allowed && !PublicIP(ip)) throw Error("private push destination");
  }
  if (ips.empty()) throw Error("no push destination");
  Pin pin{ips.front()};

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bounded.deadline - SteadyClock::now());
  if (left.count() <= 0) throw Error("push request: context deadline exceeded");

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw Error("push request: cannot start");
  CURL* h = handle.get();

  // The connection goes to the checked address and no other.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!literal) {
    const std::string addr = pin.ip.Is4() ? pin.ip.String() : "[" + pin.ip.String() + "]";
    resolve.reset(curl_slist_append(nullptr, (host + ":" + port + ":" + addr).c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenPinned);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &pin);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& header : headers) list.reset(curl_slist_append(list.release(), header.c_str()));
  list.reset(curl_slist_append(list.release(), "Expect:"));  // send the body without waiting for 100
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  Drain drain;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DrainAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &drain);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &bounded);
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && drain.full)) {
    if (pin.refused) throw Error("private push destination");
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw Error("push request: context canceled");
    throw Error("push request: " + std::string(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace corvanel::push
