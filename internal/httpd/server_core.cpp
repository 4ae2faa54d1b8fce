// The transport's core (server_core.h): its lanes and threads, and the cap
// on open connections.

#include "httpd/server_core.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

#include "logging/logging.h"

namespace corvanel::httpd {

namespace {

// The connection cap when the options leave it to the descriptor limit.
std::size_t DefaultConnectionCap() {
  rlimit rl{};
  // With no usable limit the cap is a fixed 65536.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  // A quarter of the descriptors, at least 64, stays free for other uses: a limit of 1024 gives a
  // cap of 768, 100 gives 36, and 70 falls to the floor of 16.
  const std::size_t headroom = std::max<std::size_t>(64, limit / 4);
  return limit > headroom + 16 ? limit - headroom : 16;
}

constexpr auto kRefusedWarningEvery = std::chrono::minutes(1);

// The CPUs this process may run on: its affinity, which a container's
// cpuset or taskset narrows and hardware_concurrency does not see.
unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  // May return 0 when the count is unknown; the constructor's clamp raises that to 1.
  return std::thread::hardware_concurrency();
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

ServerCore::ServerCore(Handler h, Options o)
    : handler(std::move(h)),
      opt(std::move(o)),
      pool(opt.min_handler_threads, opt.max_handler_threads, opt.handler_idle_retire, opt.on_idle),
      max_connections(opt.max_connections ? opt.max_connections : DefaultConnectionCap()) {
  unsigned n = opt.io_threads;
  if (n == 0) n = std::clamp(UsableCPUs(), 1u, 4u);
  for (unsigned i = 0; i < n; ++i) lanes.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes) {
    // The raw pointer stays valid because the vector holds each Lane through a unique_ptr.
    lane->thread = std::thread([l = lane.get()] {
      for (;;) {
        try {
          // Returns only when the context is out of work, after the destructor resets the work
          // guard. An exception leaves the context running, so the loop can call run again without
          // a restart.
          l->ioc.run();
          return;
        } catch (const std::exception& e) {
          logging::Error("http: I/O thread failure", {{"error", e.what()}});
        }
      }
    });
  }
}

bool ServerCore::TakeSlot(const std::string& addr) {
  // fetch_add returns the count before this connection, so with a cap of 3 the fourth sees 3 and
  // gives its place back. Counting first keeps two threads from both taking the last slot.
  if (connections.fetch_add(1) < max_connections) return true;
  connections.fetch_sub(1);
  std::lock_guard lk(refused_mu);
  ++refused;
  auto now = Clock::now();
  // The first refusal warns at once; later ones add up until a refusal at least a minute on
  // reports them all, itself included.
  if (!refused_warned || now - *refused_warned >= kRefusedWarningEvery) {
    logging::Warn("http: connection limit reached; closing new connections",
                  {{"addr", addr}, {"limit", max_connections}, {"refused", refused}});
    refused_warned = now;
    refused = 0;
  }
  return false;
}

void ServerCore::CloseAll() {
  // Live returns owning copies and releases mu first, so a session may call Unregister while this
  // loop runs.
  for (auto& s : Live()) s->CloseFromServer();
}

}  // namespace corvanel::httpd
