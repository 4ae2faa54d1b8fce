#include "platform/memory_service_manager.h"

namespace corvanel::platform {
namespace {

constexpr const char* kNotFound = "o serviço especificado não existe como serviço instalado";

int State(ServiceState s) { return static_cast<int>(s); }

}  // namespace

MemoryServiceManager::Entry& MemoryServiceManager::Find(const std::string& op, const std::string& name) {
  calls_.push_back(op + " " + name);
  if (auto f = failures_.find(op); f != failures_.end()) throw f->second;
  auto it = services_.find(name);
  if (it == services_.end()) throw ServiceError(ServiceErrc::NotFound, kNotFound);
  return it->second;
}

void MemoryServiceManager::Create(const ServiceDefinition& def) {
  std::lock_guard lock(mu_);
  calls_.push_back("create " + def.name);
  if (auto f = failures_.find("create"); f != failures_.end()) throw f->second;
  if (services_.count(def.name)) throw ServiceError(ServiceErrc::Exists, "o serviço especificado já existe");
  Entry e;
  e.service.def = def;
  bool quote = def.program.find_first_of(" \t") != std::string::npos;
  e.commandLine = quote ? "\"" + def.program + "\"" : def.program;
  e.account = def.account;
  services_[def.name] = std::move(e);
}

void MemoryServiceManager::Delete(const std::string& name) {
  std::lock_guard lock(mu_);
  Find("delete", name);
  services_.erase(name);
}

bool MemoryServiceManager::Exists(const std::string& name) {
  std::lock_guard lock(mu_);
  calls_.push_back("exists " + name);
  if (auto f = failures_.find("exists"); f != failures_.end()) throw f->second;
  return services_.count(name) != 0;
}

ServiceStatus MemoryServiceManager::Query(const std::string& name) {
  std::lock_guard lock(mu_);
  Entry& e = Find("query", name);
  if (onQuery) onQuery(e.service);
  return e.service.status;
}

ServiceConfig MemoryServiceManager::Config(const std::string& name) {
  std::lock_guard lock(mu_);
  Entry& e = Find("config", name);
  return {e.commandLine, e.account};
}

RecoverySettings MemoryServiceManager::Recovery(const std::string& name) {
  std::lock_guard lock(mu_);
  return Find("recovery", name).service.def.recovery;
}

void MemoryServiceManager::Start(const std::string& name) {
  std::lock_guard lock(mu_);
  Entry& e = Find("start", name);
  if (onStart) onStart(e.service);
  else e.service.status = {State(ServiceState::Running), 0, 0};
}

void MemoryServiceManager::Stop(const std::string& name) {
  std::lock_guard lock(mu_);
  Entry& e = Find("stop", name);
  if (onStop) onStop(e.service);
  else e.service.status = {State(ServiceState::Stopped), 0, 0};
}

void MemoryServiceManager::Fail(const std::string& op, ServiceErrc code, const std::string& message) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, ServiceError(code, message));
}

void MemoryServiceManager::Put(const std::string& name, Service service, const std::string& commandLine,
                               const std::string& account) {
  std::lock_guard lock(mu_);
  service.def.name = name;
  services_[name] = Entry{std::move(service), commandLine, account};
}

std::vector<std::string> MemoryServiceManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool MemoryServiceManager::Has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return services_.count(name) != 0;
}

MemoryServiceManager::Service MemoryServiceManager::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  return services_.at(name).service;
}

}  // namespace corvanel::platform
