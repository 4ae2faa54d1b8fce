#pragma once
// Running the program as a service. When systemd starts the program for its
// unit, the service body sets up the log file beside the program, applies
// the operation file to the environment and runs the control loop: the loop
// reports the service's state to systemd, runs `serve` as a task beside it,
// and stops that task when systemd asks the service to stop.
//
// Events of the service go to syslog (platform/syslog_events.h) with these
// texts: 1 "Serviço Corvanel iniciado." (information), 2 "Serviço Corvanel
// encerrado." (information), 3 the text of the error that ended the service
// (error).

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_session.h"
#include "platform/syslog_events.h"
#include "startup_result.h"

namespace corvanel::app {

// How long the service manager may wait for the next report while the service
// starts and while it stops.
inline constexpr std::uint32_t kStartWaitHintMs = 30000;
inline constexpr std::uint32_t kStopWaitHintMs = 15000;

// The name under which systemd hands the service its copy of the operation file.
inline constexpr const char* kOperationCredential = "config.json";

// Size limit of the service log data/logs/corvanel.log (10 MiB).
inline constexpr std::int64_t kServiceLogLimit = 10 * 1024 * 1024;

// What the service hands to the serve path.
struct ServeCall {
  std::vector<std::string> args;  // the runner's argument list: "serve"
  std::stop_token stop;           // fires when the service is asked to stop
  // To be called once with the HTTP listener's address when the listeners
  // accept connections.
  std::function<void(const std::string& addr)> started;
  std::string loopbackCADir;  // the loopback authority's folder, or empty
};
using ServeFunc = std::function<void(const ServeCall&)>;

// `serve` through the command runner.
ServeFunc RunnerServe();

// Writes the installer's start-up result (WriteInstallerStartup in production).
using StartupWriter = std::function<void(const std::string& path, const std::string& addr)>;

// Writes one service event: kind "start" is event 1, "fatal" event 3 (an
// error), any other kind event 2. A failure is only logged as the warning
// "Não foi possível gravar no syslog".
void ServiceEvent(platform::EventLog& events, std::string_view kind, std::string_view text);

// The handler of one service run.
class ServiceHandler {
 public:
  // `dir` is the program's folder; `startupFile` the installer's start-up
  // result file, or empty. `events` must outlive the handler.
  ServiceHandler(std::string dir, std::string startupFile, ServeFunc serve, platform::EventLog& events,
                 StartupWriter writeStartup = WriteInstallerStartup);

  // The control loop: reports start pending, runs serve as a task and waits.
  // When serve is listening: event 1, running. When serve ends by itself:
  // event 2 and 0, or on error event 3, "Serviço encerrado" logged and 1.
  // On a stop or shutdown request: stop pending, the serve task is told to
  // stop and awaited (serve bounds its own shutdown); then event 2 and 0, or
  // event 3, "Falha ao parar" logged and 1. Returns the exit status; 1 makes
  // systemd count the run as a failure and restart the service.
  int Execute(platform::ServiceSession& session);

 private:
  // The serve task: the -env files, the database path anchored at the
  // program's folder, the loopback authority's folder, then serve.
  void RunServe(std::stop_token stop, std::function<void(const std::string&)> started);

  std::vector<std::string> args_{"serve"};
  std::string dir_;
  std::string startupFile_;
  ServeFunc serve_;
  platform::EventLog& events_;
  StartupWriter writeStartup_;
};

// The operation file a service run applies: systemd's private copy
// ($CREDENTIALS_DIRECTORY/config.json) when there is one, else
// config/config.json in `dir`.
std::string ServiceOperationFile(const std::string& dir);

// The service body: makes the program's folder the working directory, logs to
// data/logs/corvanel.log there (10 MiB, rotated), applies the operation file
// ("o serviço instalado exige config/config.json" when there is none) and
// runs the control loop under systemd. Returns the loop's exit status; a
// failure before the loop runs is thrown. Either way an error ends with
// event 3. `name` is the service's name (systemd identifies the service by
// itself, so the loop does not need it).
int RunService(const std::string& name, const std::string& startupFile);

// The service launch: nothing when systemd did not start this process as the
// service (platform::StartedByServiceManager). Otherwise it takes the service
// name from config/windows-service.txt beside the program — then the
// installer's start-up result file data/corvanel-inicio.txt is written — or
// else from the operation file, runs the service body and returns the process
// exit status. Failures are thrown.
std::optional<int> StartQuintorService();

}  // namespace corvanel::app
