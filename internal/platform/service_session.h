#pragma once
// A running service's link to the manager that runs it: the service reports
// its state through it and receives the manager's requests from it.
// SystemdSession is that link under systemd; tests use their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>

#include "platform/service_manager.h"

namespace corvanel::platform {

enum class ServiceRequest {
  Stop,         // stop the service
  Shutdown,     // the computer is shutting down
  Interrogate,  // report the current state again
};

// A state report. `acceptsStop` tells the manager that stop and shutdown
// requests are taken now; `waitHintMs` how long the next report may take.
struct ServiceReport {
  ServiceState state = ServiceState::StartPending;
  bool acceptsStop = false;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;
  bool operator==(const ServiceReport&) const = default;
};

class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // Tells the manager the service's state. Throws on failure.
  virtual void Report(const ServiceReport& report) = 0;
  // From now on every request goes to `sink`, called from another thread.
  // Called once; `sink` must stay callable for the session's lifetime.
  virtual void Listen(std::function<void(ServiceRequest)> sink) = 0;
};

// The link under systemd. Reports become notification datagrams (running:
// "READY=1", stop pending: "STOPPING=1"; the other states have no systemd
// message). systemd asks a service to stop with SIGTERM, at a stop as at a
// shutdown, so SIGTERM (and SIGINT, for a run by hand) become Stop requests.
class SystemdSession final : public ServiceSession {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, so that every thread
  // started afterwards inherits the block and only this session receives
  // them, and reads NOTIFY_SOCKET. Create it before starting other threads.
  SystemdSession();
  // Stops listening, takes any stop signal still pending and restores the
  // calling thread's signal mask.
  ~SystemdSession() override;
  SystemdSession(const SystemdSession&) = delete;
  SystemdSession& operator=(const SystemdSession&) = delete;

  void Report(const ServiceReport& report) override;
  void Listen(std::function<void(ServiceRequest)> sink) override;

 private:
  void Watch();  // the listening thread

  std::string socket_;   // NOTIFY_SOCKET, empty when systemd asked for no notifications
  sigset_t oldMask_;     // the mask to restore
  int signalFd_ = -1;    // SIGTERM and SIGINT
  int wakeFd_ = -1;      // written to end the listening thread
  std::function<void(ServiceRequest)> sink_;
  std::thread watcher_;
};

}  // namespace corvanel::platform
