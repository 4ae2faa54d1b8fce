// The HTTP/1.1 transport over Boost.Beast and Asio.
//
// Threads: one I/O thread per lane, each with its own I/O context; a
// connection stays on the lane it was accepted onto, so its steps run on one
// thread and never at once. Handlers run on a separate pool, so a slow
// handler (a bcrypt check, a lock wait) never holds up the sockets; a
// handler's writes and body reads hop onto the connection's thread and the
// handler thread waits for them; the last write of a response is queued
// without waiting. A request without a body whose handler cannot block (the
// server's run_inline rule says which) runs on the connection's own thread,
// with no hop at all. A detached stream keeps the connection without a
// thread.

#include "httpd/server.h"

#include <thread>

#include "httpd/server_core.h"

namespace corvanel::httpd {

Server::Server(Handler handler, Options options) : impl_(std::make_shared<ServerCore>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  // Handlers still running finish first (their writes fail); then the I/O
  // threads run out of work and end.
  impl_->pool.Stop();
  impl_->CloseAll();
  for (auto& lane : impl_->lanes) lane->work.reset();
  for (auto& lane : impl_->lanes) lane->thread.join();
  impl_->io_stopped.store(true, std::memory_order_seq_cst);
  while (impl_->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // Work posted while the threads were ending runs here, so no handler keeps
  // a connection (and with it this core) alive.
  for (auto& lane : impl_->lanes) {
    lane->ioc.restart();
    lane->ioc.poll();
  }
  std::lock_guard lk(impl_->mu);
  impl_->listeners.clear();
}

std::string Server::Listen(std::string_view addr) { return impl_->Listen(addr, nullptr); }

std::string Server::ListenTLS(std::string_view addr, CertificateSelector select) {
  if (!select) throw std::invalid_argument("ListenTLS: no certificate selector");
  return impl_->Listen(addr, std::move(select));
}

void Server::OnShutdown(std::function<void()> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_shutdown.push_back(std::move(f));
}

void Server::OnListenerError(std::function<void(const std::string&, const std::error_code&)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_listener_error = std::move(f);
}

bool Server::Shutdown(Clock::time_point deadline) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->shutting_down.exchange(true)) hooks = impl_->on_shutdown;
  }
  impl_->CloseListeners();
  for (auto& f : hooks) f();
  for (auto& s : impl_->Live()) s->OnShutdown();
  std::unique_lock lk(impl_->mu);
  bool done = impl_->cv.wait_until(lk, deadline, [&] { return impl_->sessions.empty(); });
  lk.unlock();
  if (!done) impl_->CloseAll();
  return done;
}

void Server::Close() {
  impl_->shutting_down = true;
  impl_->closed = true;
  impl_->CloseListeners();
  impl_->CloseAll();
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

std::size_t Server::HandlerThreads() const { return impl_->pool.Threads(); }

}  // namespace corvanel::httpd
