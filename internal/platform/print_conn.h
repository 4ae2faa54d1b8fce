#pragma once
// One raw TCP exchange with a network printer over POSIX sockets: connect
// with a limit, send every byte under one deadline, half-close the sending
// side and read to the end of the stream. Every wait polls the socket beside
// an eventfd that a stop callback signals, so a stop request ends a blocked
// connect, write or read at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "netutil/ip.h"

namespace corvanel::platform {

// How one step of the exchange ended.
struct ConnError {
  int err = 0;             // the errno of the failure; 0 for none
  bool timedOut = false;   // the step's deadline passed
  bool cancelled = false;  // the stop request fired
  bool ok() const { return err == 0 && !timedOut && !cancelled; }
};

class PrintConn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Signals the eventfd when `stop` fires; `stop` must outlive the object.
  explicit PrintConn(std::stop_token stop);
  PrintConn(const PrintConn&) = delete;
  PrintConn& operator=(const PrintConn&) = delete;
  ~PrintConn();  // closes the socket

  // Connects to the address itself (no resolution) within `limit`.
  ConnError Connect(const netutil::IP& ip, std::uint16_t port, std::chrono::steady_clock::duration limit);
  // Sends every byte (MSG_NOSIGNAL) before `deadline`.
  ConnError SendAll(std::string_view bytes, Deadline deadline);
  // Shuts down the sending direction.
  ConnError HalfClose();
  // Reads and discards, at most 64 bytes at a time, until the peer ends the
  // stream (success) or `deadline` passes.
  ConnError ReadToEnd(Deadline deadline);

 private:
  // Waits for `events` on the socket; a failed wait, a stop or a passed
  // deadline gives its error.
  ConnError wait(short events, Deadline deadline);

  // A descriptor closed when destroyed.
  struct FD {
    int fd = -1;
    ~FD();
  };

  int fd_ = -1;  // the socket
  FD wake_;      // the eventfd of the stop request; outlives onStop_
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace corvanel::platform
