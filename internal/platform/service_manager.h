#pragma once
// The service manager as the program's service actions see it: create,
// query, start, stop and delete an installed service, and read its
// configuration and recovery settings. SystemdManager (systemd_manager.h)
// implements it over systemctl; MemoryServiceManager
// (memory_service_manager.h) keeps services in memory for tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::platform {

// Service states, numbered as the program's messages and status output number
// them (the Windows service manager's numbers).
enum class ServiceState : int { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct ServiceStatus {
  int state = 0;            // a ServiceState value, or another number the manager reported
  int systemExitCode = 0;   // the manager's reason for the last stop (systemd: the signal that killed it)
  int serviceExitCode = 0;  // the program's own exit status of the last run
};

// Recovery action types, numbered as the status output prints them.
inline constexpr int kRecoveryNone = 0;
inline constexpr int kRecoveryRestart = 1;

struct RecoveryAction {
  int type = kRecoveryNone;
  std::int64_t delayMs = 0;
};

// What the manager does after failures: the first failure within the reset
// period takes the first action, the second the second, and so on.
struct RecoverySettings {
  std::vector<RecoveryAction> actions;
  std::int64_t resetSeconds = 0;  // failures older than this are forgotten
  bool nonCrash = false;          // also after a stop with an error exit status
  bool operator==(const RecoverySettings&) const = default;
};

inline bool operator==(const RecoveryAction& a, const RecoveryAction& b) {
  return a.type == b.type && a.delayMs == b.delayMs;
}

// Everything the manager needs to create a service.
struct ServiceDefinition {
  std::string name;
  std::string display;      // shown by the manager beside the name
  std::string description;
  std::string program;      // absolute path; run without arguments
  std::string workingDir;
  std::string account;      // the user the service runs as
  std::vector<std::string> writablePaths;  // folders handed to `account` (created when missing)
  std::vector<std::pair<std::string, std::string>> environment;  // variables set for the service
  // Files the manager reads at every start and hands to the service (id, path):
  // the service reads them even when `account` may not read the originals.
  std::vector<std::pair<std::string, std::string>> credentials;
  std::int64_t stopTimeoutMs = 0;  // how long a stop may take; 0 keeps the manager's default
  RecoverySettings recovery;
};

// The configuration of an installed service.
struct ServiceConfig {
  std::string commandLine;  // what the manager runs
  std::string account;      // the user it runs as
};

enum class ServiceErrc {
  NotFound,      // no service of that name is installed
  Exists,        // a service of that name is already installed
  AccessDenied,  // the caller lacks the rights
  Failed,        // anything else
};

class ServiceError : public std::runtime_error {
 public:
  ServiceError(ServiceErrc code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ServiceErrc code() const { return code_; }

 private:
  ServiceErrc code_;
};

// Every method throws ServiceError on failure; a method given a name that is
// not installed fails with ServiceErrc::NotFound.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Creates the service stopped and enabled for automatic start at boot.
  // Fails with ServiceErrc::Exists when the name is taken. A failure leaves
  // no service behind.
  virtual void Create(const ServiceDefinition& def) = 0;
  // Deletes a stopped service.
  virtual void Delete(const std::string& name) = 0;
  // Whether a service of that name is installed.
  virtual bool Exists(const std::string& name) = 0;
  virtual ServiceStatus Query(const std::string& name) = 0;
  virtual ServiceConfig Config(const std::string& name) = 0;
  virtual RecoverySettings Recovery(const std::string& name) = 0;
  // Asks the manager to start the service and returns without waiting for it;
  // a service that already runs is no failure.
  virtual void Start(const std::string& name) = 0;
  // Asks the manager to stop the service and returns without waiting for it;
  // a service that is not running is no failure.
  virtual void Stop(const std::string& name) = 0;
};

}  // namespace corvanel::platform
