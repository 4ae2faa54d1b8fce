// Accepting connections: the listeners, and the start of each connection
// they accept.

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "httpd/server_core.h"
#include "httpd/session.h"
#include "logging/logging.h"

namespace corvanel::httpd {

using error_code = boost::system::error_code;

// The accept loop of one bound address: Accept starts a single wait, OnAccept handles its result
// and starts the next. Each pending callback holds a shared pointer to the listener, so it lives
// until the last one has run. The server is held by plain reference and must outlive them.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(ServerCore& s, tcp::acceptor a, std::string addr, CertificateSelector sel)
      : srv(s), acceptor(std::move(a)), address(std::move(addr)), select(std::move(sel)), retry(acceptor.get_executor()) {}

  void Accept() {
    // The new connection goes to the next lane in turn.
    acceptor.async_accept(srv.NextLane().ioc.get_executor(), [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(const error_code& ec, tcp::socket socket) {
    // Ends the loop after Close. The is_open test also covers an accept that was started on an
    // already closed acceptor, or one that finished just before the close; its socket closes as it
    // is destroyed, and no slot has been taken yet.
    if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Shortages pass: wait a little and accept again.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec == net::error::connection_aborted || ec.value() == ENFILE || ec == net::error::try_again) {
        // Waits run 5, 10, 20 and so on to 640 ms, then stay at 1000.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        logging::Warn("http: accept error; retrying", {{"addr", address}, {"error", ec.message()},
                                                       {"retry_ms", static_cast<std::int64_t>(delay.count())}});
        retry.expires_after(delay);
        retry.async_wait([self = shared_from_this()](const error_code& e) {
          // A cancelled wait arrives with an error, so Close also stops a listener that is
          // pausing.
          if (!e) self->Accept();
        });
        return;
      }
      // Any other error ends accepting on this address for good. The callback is copied under the
      // lock but called outside it, so it may itself take mu.
      std::function<void(const std::string&, const std::error_code&)> report;
      {
        std::lock_guard lk(srv.mu);
        report = srv.on_listener_error;
      }
      if (report) report(address, std::error_code(ec.value(), std::system_category()));
      return;
    }
    // One success resets the pause, so the next shortage starts again at 5 ms.
    delay = {};
    if (srv.TakeSlot(address)) {
      srv.NewConnection(std::move(socket), select);
    } else {
      // Without a free slot the connection is closed unanswered, and the loop goes on.
      error_code e;
      socket.close(e);
    }
    Accept();
  }

  void Close() {
    // Posted, because the caller may be on another thread while the acceptor and timer are in use
    // on their executor.
    net::post(acceptor.get_executor(), [self = shared_from_this()] {
      error_code e;
      self->acceptor.close(e);
      self->retry.cancel();
    });
  }

  ServerCore& srv;
  tcp::acceptor acceptor;
  std::string address;
  CertificateSelector select;
  // Must stay declared after acceptor: members are initialised in that order, and the timer takes
  // its executor from the acceptor.
  net::steady_timer retry;
  std::chrono::milliseconds delay{0};
};

// Holds a connection slot (TakeSlot); the session it starts takes it over.
void ServerCore::NewConnection(tcp::socket socket, const CertificateSelector& select) {
  if (shutting_down || closed) {
    error_code ec;
    socket.close(ec);
    ReleaseSlot();
    return;
  }
  // An empty selector means a plain connection, started at once without a certificate.
  if (!select) {
    StartSession(shared_from_this(), std::move(socket));
    return;
  }
  // The certificate choice may block (it may issue a certificate): make it
  // on a handler thread, then start the handshake on the connection's strand.
  error_code ec;
  // Read before the socket is moved away below.
  auto local = socket.local_endpoint(ec);
  std::string local_text = ec ? "" : EndpointText(local);
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  pool.Post([this, self = shared_from_this(), sock, select, local_text] {
    std::shared_ptr<const Certificate> cert;
    try {
      cert = select(local_text);
    } catch (const std::exception& e) {
      logging::Error("http: TLS certificate unavailable", {{"error", e.what()}, {"local", local_text}});
    }
    auto exec = sock->get_executor();
    net::post(exec, [this, self, sock, cert] {
      // Checked again, since shutdown may have begun while the certificate was being chosen.
      if (!cert || shutting_down || closed) {
        error_code e;
        sock->close(e);
        ReleaseSlot();
        return;
      }
      StartSession(self, std::move(*sock), cert);
    });
  });
}

// Takes "host:port", with an IPv6 host in brackets: "[::1]:8080" splits at the last colon into ::1
// and 8080. Returns the address actually bound, which matters for port 0 or an empty port, where
// the system picks one. Failures are thrown as std::system_error.
std::string ServerCore::Listen(std::string_view addr, CertificateSelector select) {
  std::string host, port;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw std::system_error(EINVAL, std::generic_category(), "listen " + std::string(addr) + ": missing port");
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::endpoint ep;
  error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    // A literal address needs no look-up; a name is resolved here, blocking the caller, and only
    // its first address is used.
    auto a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(lanes.front()->ioc);
      auto results = res.resolve(host, port, ec);
      if (ec || results.empty()) throw std::system_error(ec ? ec.value() : EINVAL, std::system_category(), "listen " + std::string(addr));
      a = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, 0);
  }
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = port.empty() ? 0 : std::stoul(port, &used);
    // stoul stops at the first character that is no digit: "80x" gives used 2 against a size of 3
    // and is refused.
    if (used != port.size() || p > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    throw std::system_error(EINVAL, std::generic_category(), "listen " + std::string(addr) + ": invalid port");
  }
  ep.port(static_cast<unsigned short>(p));

  tcp::acceptor acc(lanes.front()->ioc);
  auto open = [&](const tcp::endpoint& e) {
    acc.open(e.protocol(), ec);
    if (ec) return;
    acc.set_option(net::socket_base::reuse_address(true), ec);
    // Lets one IPv6 socket take IPv4 clients too; it has to be set before bind. Failure to set
    // either option is not fatal: only open, bind and listen decide the outcome.
    if (e.protocol() == tcp::v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
    ec = {};
    acc.bind(e, ec);
    if (ec) return;
    acc.listen(net::socket_base::max_listen_connections, ec);
  };
  open(ep);
  if (ec && host.empty()) {
    // No IPv6 here: every IPv4 interface instead.
    error_code ignore;
    // The acceptor may still be open after a failed bind, and opening it twice is an error.
    acc.close(ignore);
    ec = {};
    open(tcp::endpoint(tcp::v4(), ep.port()));
  }
  if (ec) throw std::system_error(ec.value(), std::system_category(), "listen tcp " + std::string(addr));
  std::string bound = EndpointText(acc.local_endpoint(ec));
  auto l = std::make_shared<Listener>(*this, std::move(acc), bound, std::move(select));
  {
    std::lock_guard lk(mu);
    // Checked under the same lock as the registration, so CloseListeners cannot copy the list
    // between the two. Throwing destroys the listener and so closes its port.
    if (shutting_down || closed) throw std::system_error(ESHUTDOWN, std::generic_category(), "listen: server closed");
    listeners.push_back(l);
  }
  net::post(l->acceptor.get_executor(), [l] { l->Accept(); });
  return bound;
}

void ServerCore::CloseListeners() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lk(mu);
    // Copied so that mu is not held during the calls. Close only posts, so the ports may still be
    // open when this returns.
    ls = listeners;
  }
  for (auto& l : ls) l->Close();
}

}  // namespace corvanel::httpd
