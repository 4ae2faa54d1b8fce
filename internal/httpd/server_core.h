#pragma once
// The transport's internals, shared by its files: the I/O lanes, the core
// that a Server owns (options, handler threads, the open connections and
// their cap), and the face a connection shows it (SessionBase). Boost.Asio
// is seen from here down; nothing outside this package includes it.

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpd/certificate.h"
#include "httpd/conn_writer.h"
#include "httpd/http.h"
#include "httpd/options.h"
#include "httpd/worker_pool.h"

namespace corvanel::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// "ip:port" of an endpoint, IPv6 in brackets, IPv4-mapped addresses as IPv4.
std::string EndpointText(const tcp::endpoint& ep);

class SessionBase : public Conn {
 public:
  // Called on the strand when Shutdown begins.
  virtual void OnShutdown() = 0;
  virtual void CloseFromServer() = 0;
};

// One I/O thread with its own I/O context. A connection lives on one lane
// for its whole life, so its steps run on one thread without a strand, and
// the lanes share no lock on their way through the reactor.
struct Lane {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{net::make_work_guard(ioc)};
  // Opens the lane's reactor (its epoll, timer and wake-up descriptors) now,
  // so that the descriptors the server holds do not grow with its first
  // connections.
  net::steady_timer reactor{ioc};
  std::thread thread;
};

struct Listener;  // listener.cpp

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(Handler h, Options o);

  // The lane of the next connection, in turn.
  Lane& NextLane() { return *lanes[next_lane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]; }

  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lk(mu);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
    if (sessions.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> Live() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lk(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // Accepting (listener.cpp): listens on `addr`; serves an accepted socket
  // whose slot is taken; closes the listeners.
  std::string Listen(std::string_view addr, CertificateSelector select);
  void NewConnection(tcp::socket socket, const CertificateSelector& select);
  void CloseListeners();
  // Closes every connection at once.
  void CloseAll();

  Handler handler;
  Options opt;
  WorkerPool pool;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next_lane{0};

  mutable std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::function<void()>> on_shutdown;
  std::function<void(const std::string&, const std::error_code&)> on_listener_error;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  // Accepted connections not yet closed (those still choosing a certificate
  // included), against the cap; refused ones are counted for the warning.
  const std::size_t max_connections;
  std::atomic<std::size_t> connections{0};
  std::mutex refused_mu;
  std::uint64_t refused = 0;
  std::optional<Clock::time_point> refused_warned;

  // Takes a connection slot; false (and the refusal counted, with a warning
  // at most once a minute) when the cap is reached.
  bool TakeSlot(const std::string& addr);
  void ReleaseSlot() { connections.fetch_sub(1); }
  // Set once the I/O threads have ended. Work posted to the I/O context after
  // that would never run, and a handler holding a connection would keep the
  // connection and this core alive for ever. A post counts itself in
  // `posting` before it looks at the flag, and the destructor waits for the
  // count to drop after setting it: no lock on the path of every stream
  // write.
  std::atomic<bool> io_stopped{false};
  std::atomic<int> posting{0};

  // Posts `f` to `exec` unless the I/O threads have ended; false when refused.
  template <class Executor, class F>
  bool PostIO(const Executor& exec, F&& f) {
    posting.fetch_add(1, std::memory_order_seq_cst);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1, std::memory_order_release); }
    } done{posting};
    if (io_stopped.load(std::memory_order_seq_cst)) return false;
    net::post(exec, std::forward<F>(f));
    return true;
  }
};

}  // namespace corvanel::httpd
