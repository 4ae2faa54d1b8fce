#include "service_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/flagset.h"
#include "config/paths.h"
#include "netutil/text.h"
#include "platform/service.h"
#include "platform/systemd_manager.h"
#include "quintor.h"
#include "service_body.h"

namespace corvanel::app {
namespace {

using platform::ServiceErrc;
using platform::ServiceError;
using platform::ServiceState;

constexpr const char* kAdminHint = " Execute como administrador.";
constexpr auto kStateDeadline = std::chrono::seconds(30);
constexpr auto kStatePolling = std::chrono::milliseconds(200);

int Num(ServiceState s) { return static_cast<int>(s); }

// serviceError: an access refusal gets the administrator hint (once).
ServiceError Hinted(const ServiceError& e) {
  std::string msg = e.what();
  if (e.code() != ServiceErrc::AccessDenied || msg.ends_with(kAdminHint)) return e;
  return ServiceError(e.code(), msg + kAdminHint);
}

template <typename F>
auto WithHint(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ServiceError& e) {
    throw Hinted(e);
  }
}

ServiceError NotInstalled() {
  return ServiceError(ServiceErrc::NotFound, "o serviço especificado não existe como serviço instalado");
}

std::string ProgramDir(const std::string& program) {
  return std::filesystem::path(program).parent_path().string();
}

void PrintStatus(platform::ServiceManager& m, const std::string& name, std::ostream& out) {
  platform::ServiceStatus s = m.Query(name);
  out << name << ": " << ServiceStateName(s.state) << "\n";
  platform::ServiceConfig c = m.Config(name);
  out << "Conta: " << c.account << "\n";
  platform::RecoverySettings r = m.Recovery(name);
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& a : r.actions) actions.push_back({{"delay_ms", a.delayMs}, {"type", a.type}});
  nlohmann::json rec = {{"actions", actions}, {"non_crash", r.nonCrash}, {"reset_seconds", r.resetSeconds}};
  out << "Recuperacao: " << rec.dump() << "\n";
}

}  // namespace

std::string ServiceStateName(int state) {
  switch (state) {
    case 1:
      return "parado";
    case 2:
      return "iniciando";
    case 3:
      return "parando";
    case 4:
      return "em execução";
    default:
      return fmt::format("estado {}", state);
  }
}

bool ManagedBinary(const std::string& commandLine, const std::string& program) {
  std::string_view line = netutil::TrimSpace(commandLine);
  return line == program || line == "\"" + program + "\"";
}

std::string ReadInstalledServiceName(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  std::string content;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > 4096) break;  // far longer than any valid name
  }
  ::close(fd);
  std::string name(netutil::TrimSpace(content));
  if (!ValidServiceName(name)) throw std::runtime_error(fmt::format("nome do serviço inválido em {}", path));
  return name;
}

void WaitServiceState(platform::ServiceManager& m, const std::string& name, int wanted,
                      ServiceClock::time_point deadline, ServiceClock::duration interval) {
  for (;;) {
    platform::ServiceStatus s = m.Query(name);
    if (s.state == wanted) return;
    if (wanted == Num(ServiceState::Running) && s.state == Num(ServiceState::Stopped)) {
      throw std::runtime_error(fmt::format("serviço parou antes de iniciar (systemd={}, aplicativo={})",
                                           s.systemExitCode, s.serviceExitCode));
    }
    auto now = ServiceClock::now();
    if (now + interval >= deadline) {
      std::this_thread::sleep_until(deadline);
      throw std::runtime_error(fmt::format("aguardando serviço {} (estado atual: {}): tempo esgotado",
                                           ServiceStateName(wanted), ServiceStateName(s.state)));
    }
    std::this_thread::sleep_for(interval);
  }
}

void ChangeServiceState(platform::ServiceManager& m, const std::string& name, bool start,
                        ServiceClock::time_point deadline, ServiceClock::duration interval) {
  const int running = Num(ServiceState::Running);
  const int stopped = Num(ServiceState::Stopped);
  int state = m.Query(name).state;
  if (start) {
    if (state == running) return;
    if (state == Num(ServiceState::StopPending)) {
      WaitServiceState(m, name, stopped, deadline, interval);
      state = stopped;
    }
    if (state == stopped) m.Start(name);  // a service that runs meanwhile is no failure
    WaitServiceState(m, name, running, deadline, interval);
    return;
  }
  if (state == stopped) return;
  if (state == Num(ServiceState::StartPending)) {
    try {
      WaitServiceState(m, name, running, deadline, interval);
    } catch (const std::exception&) {
      if (m.Query(name).state == stopped) return;
      throw;
    }
  }
  if (state != Num(ServiceState::StopPending)) m.Stop(name);  // a service no longer active is no failure
  WaitServiceState(m, name, stopped, deadline, interval);
}

void ServiceCommand(platform::ServiceManager& m, const std::vector<std::string>& args, std::ostream& out) {
  std::string verb = args.empty() ? "" : args.front();
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  std::string name = "Corvanel";
  config::FlagSet flags("service " + verb);
  flags.StringVar(name, "name", "Nome do serviço");
  if (!flags.Parse(rest).empty()) throw std::runtime_error("argumentos inesperados");
  if (verb != "start" && verb != "stop" && verb != "status" && verb != "remove") {
    throw std::runtime_error(fmt::format("comando de serviço inválido: {}", verb));
  }

  if (!WithHint([&] { return m.Exists(name); })) {
    if (verb == "stop" || verb == "remove") return;
    throw Hinted(NotInstalled());
  }
  WithHint([&] {
    if (verb == "start" || verb == "stop") {
      ChangeServiceState(m, name, verb == "start", ServiceClock::now() + kStateDeadline, kStatePolling);
    } else if (verb == "remove") {
      // syslog needs no registered source, so nothing else is removed.
      m.Delete(name);
    } else {
      PrintStatus(m, name, out);
    }
  });
}

platform::ServiceDefinition QuintorServiceDefinition(const std::string& program, const std::string& name,
                                                     const std::string& display) {
  std::string dir = ProgramDir(program);
  platform::ServiceDefinition d;
  d.name = name;
  d.display = display;
  d.description = "Corvanel configurado pela Quintor";
  d.program = program;
  d.workingDir = dir;
  d.account = "corvanel";
  d.writablePaths = {dir + "/data"};
  std::error_code ec;
  if (std::filesystem::exists(dir + "/config/windows-loopback-tls", ec)) {
    d.writablePaths.push_back(dir + "/config/windows-loopback-tls");  // the service writes its authority there
  }
  d.environment = {{platform::kServiceNameVariable, name}};
  // The operation file holds secrets and stays readable by its owner only:
  // systemd reads it at each start and hands the service a private copy.
  d.credentials = {{kOperationCredential, dir + "/config/config.json"}};
  d.stopTimeoutMs = kStopWaitHintMs;
  d.recovery.actions = {{platform::kRecoveryRestart, 5000},
                        {platform::kRecoveryRestart, 5000},
                        {platform::kRecoveryRestart, 5000},
                        {platform::kRecoveryNone, 0}};
  d.recovery.resetSeconds = 86400;
  d.recovery.nonCrash = true;
  return d;
}

void InstallService(platform::ServiceManager& m, const std::string& program, const std::string& name,
                    const std::string& display, std::ostream& out) {
  std::error_code ec;
  if (!std::filesystem::exists(ProgramDir(program) + "/config/config.json", ec)) {
    throw std::runtime_error("servico exige config/config.json ao lado do executavel; use Run.ps1");
  }
  platform::ServiceDefinition def = QuintorServiceDefinition(program, name, display);
  try {
    WithHint([&] { m.Create(def); });
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(fmt::format("servico nao instalado: {}", e.what()));
  }
  out << "Servico instalado sem argumentos: " << name << "\n";
}

void ControlService(platform::ServiceManager& m, const std::string& managed, const std::string& verb,
                    const std::string& name, std::ostream& out) {
  if (!WithHint([&] { return m.Exists(name); })) throw Hinted(NotInstalled());
  platform::ServiceConfig c = WithHint([&] { return m.Config(name); });
  if (!ManagedBinary(c.commandLine, managed)) {
    throw std::runtime_error("servico pertence a outra instalacao; nenhuma alteracao realizada");
  }
  if (verb == "remove") {
    platform::ServiceStatus s = WithHint([&] { return m.Query(name); });
    if (s.state != Num(ServiceState::Stopped)) {
      throw std::runtime_error("pare o servico com execution.action=service_stop antes de remover");
    }
  }
  ServiceCommand(m, {verb, "-name", name}, out);
}

void InstallService(const std::string& name, const std::string& display) {
  std::string program = config::AbsPath(platform::ExecutablePath());
  platform::SystemdManager m;
  InstallService(m, program, name, display, std::cout);
}

void ControlService(const std::string& verb, const std::string& name, const std::string&) {
  std::string managed = config::AbsPath("corvanel");
  platform::SystemdManager m;
  ControlService(m, managed, verb, name, std::cout);
}

}  // namespace corvanel::app
