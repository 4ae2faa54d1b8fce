#pragma once
// Installing and controlling the program as a service of this computer
// (systemd): the service actions of the operation file and the service
// command they end in.
//
// A service belongs to one installation, the folder of the program file that
// it runs; every control action refuses a service whose program is another
// installation's. The program file is "corvanel" (the host starts the program
// from its own folder).

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace corvanel::app {

// service_install and service_start/stop/status/remove on this computer's
// service manager, printing to standard output.
void InstallService(const std::string& name, const std::string& display);
void ControlService(const std::string& verb, const std::string& name, const std::string& display);

// The service the installation creates for the program at `program`
// (absolute): automatic start, run as the system user "corvanel" that owns
// the folder data (and config/windows-loopback-tls when present), three
// restarts 5 seconds apart within a day, also after an error exit status.
platform::ServiceDefinition QuintorServiceDefinition(const std::string& program, const std::string& name,
                                                     const std::string& display);

// Installs the service for the program at `program` (absolute) and prints
// "Servico instalado sem argumentos: <name>". Requires config/config.json
// beside the program ("servico exige config/config.json ao lado do
// executavel; use Run.ps1"); a name already installed fails with the
// manager's error.
void InstallService(platform::ServiceManager& m, const std::string& program, const std::string& name,
                    const std::string& display, std::ostream& out);

// Runs `verb` on the service `name` after checking that it runs `managed`
// (the program of this installation): another installation's service fails
// with "servico pertence a outra instalacao; nenhuma alteracao realizada",
// and remove needs a stopped service ("pare o servico com
// execution.action=service_stop antes de remover").
void ControlService(platform::ServiceManager& m, const std::string& managed, const std::string& verb,
                    const std::string& name, std::ostream& out);

// The service command: `args` is the verb ("start", "stop", "status",
// "remove") and its options ("-name", default "Corvanel"). start and stop
// wait up to 30 seconds for the state they ask for; stop and remove of a
// service that is not installed do nothing; status prints
// "<name>: <state>", "Conta: <account>" and "Recuperacao: <json>".
void ServiceCommand(platform::ServiceManager& m, const std::vector<std::string>& args, std::ostream& out);

using ServiceClock = std::chrono::steady_clock;

// Moves the service to running (`start`) or stopped, polling its state every
// `interval` until `deadline`.
void ChangeServiceState(platform::ServiceManager& m, const std::string& name, bool start,
                        ServiceClock::time_point deadline, ServiceClock::duration interval);

// Polls until the service is in `wanted`. Waiting for running while the
// service is stopped fails with "serviço parou antes de iniciar (systemd=<n>,
// aplicativo=<n>)"; at the deadline with "aguardando serviço <wanted>
// (estado atual: <last>): tempo esgotado".
void WaitServiceState(platform::ServiceManager& m, const std::string& name, int wanted,
                      ServiceClock::time_point deadline, ServiceClock::duration interval);

// "parado", "iniciando", "parando", "em execução", or "estado <n>".
std::string ServiceStateName(int state);

// Whether a service's command line runs `program`: the line, trimmed, is the
// path itself or the path in double quotes. Paths compare exactly, as Linux
// file names are case-sensitive.
bool ManagedBinary(const std::string& commandLine, const std::string& program);

// The service name recorded by the host's installer in `path`
// (config/windows-service.txt): empty when the file does not exist; its
// trimmed content otherwise, which must be a valid service name ("nome do
// serviço inválido em <path>").
std::string ReadInstalledServiceName(const std::string& path);

}  // namespace corvanel::app
