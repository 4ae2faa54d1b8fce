#pragma once
// A service manager that keeps its services in memory, for tests of the
// service actions. Every call is recorded; a failure can be set per
// operation; hooks let a test script how a service moves between states.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace corvanel::platform {

class MemoryServiceManager final : public ServiceManager {
 public:
  struct Service {
    ServiceDefinition def;
    ServiceStatus status{static_cast<int>(ServiceState::Stopped), 0, 0};
  };

  void Create(const ServiceDefinition& def) override;
  void Delete(const std::string& name) override;
  bool Exists(const std::string& name) override;
  ServiceStatus Query(const std::string& name) override;
  ServiceConfig Config(const std::string& name) override;
  RecoverySettings Recovery(const std::string& name) override;
  void Start(const std::string& name) override;
  void Stop(const std::string& name) override;

  // Makes every later call of `op` ("create", "delete", "exists", "query",
  // "config", "recovery", "start", "stop") fail with `code` and `message`.
  void Fail(const std::string& op, ServiceErrc code, const std::string& message);

  // Installs a service directly, as if another program had created it.
  void Put(const std::string& name, Service service, const std::string& commandLine = "",
           const std::string& account = "");

  // Called under the manager's lock. Default start: Running; default stop:
  // Stopped with exit codes 0.
  std::function<void(Service&)> onStart;
  std::function<void(Service&)> onStop;
  std::function<void(Service&)> onQuery;  // before each Query answers

  // The operations called so far, as "op name".
  std::vector<std::string> Calls() const;
  bool Has(const std::string& name) const;
  Service Get(const std::string& name) const;

 private:
  struct Entry {
    Service service;
    std::string commandLine;
    std::string account;
  };
  Entry& Find(const std::string& op, const std::string& name);  // records the call, applies failures

  mutable std::mutex mu_;
  std::map<std::string, Entry> services_;
  std::map<std::string, ServiceError> failures_;
  std::vector<std::string> calls_;
};

}  // namespace corvanel::platform
