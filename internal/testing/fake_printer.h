#pragma once
// A fake network printer for tests: a TCP listener on loopback (127.0.0.1 or
// ::1, port 0) that records the bytes of every connection and behaves as one
// of the printer kinds the delivery must tell apart.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::testing {

class FakePrinter {
 public:
  enum class Mode {
    Confirm,     // reads until the sender half-closes, then closes (a confirming printer)
    NeverClose,  // reads everything and never closes
    NeverRead,   // accepts and never reads (a small receive buffer fills up)
    Reset,       // reads a little, then resets the connection
  };

  // Listens on `host` ("127.0.0.1" or "::1"); throws when it cannot.
  explicit FakePrinter(Mode mode = Mode::Confirm, const std::string& host = "127.0.0.1");
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;
  ~FakePrinter();  // closes every connection and joins its threads

  std::uint16_t Port() const { return port_; }
  void SetMode(Mode m) { mode_ = m; }

  // The bytes of each connection so far, in the order they were accepted.
  std::vector<std::string> Received();
  int Connections();

  // A loopback port on which nothing listens (bound, not listening): a
  // connection to it is refused while the returned descriptor stays open.
  struct ClosedPort {
    int fd = -1;
    std::uint16_t port = 0;
    ClosedPort();
    ~ClosedPort();
  };

 private:
  void acceptLoop();
  void serve(int fd, std::size_t index);

  std::atomic<Mode> mode_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards what follows
  std::vector<std::string> received_;
  std::vector<int> open_;  // accepted connections still open
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Whether the machine has an IPv6 loopback to listen on.
bool HasIPv6Loopback();

}  // namespace corvanel::testing
