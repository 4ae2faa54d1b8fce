#pragma once
// The service manager over systemd. A service is the unit "<name>.service" in
// /etc/systemd/system, written by Create; everything else goes through
// systemctl, run directly with an argument list (never through a shell).
//
// How a service definition becomes a unit:
// - Type=notify: systemd counts the service as started when it reports
//   READY=1 and as stopping when it reports STOPPING=1 (service_session.h);
// - the recovery actions become Restart= and RestartSec= with a start limit:
//   n restarts within the reset period allow n + 1 starts in that period
//   (StartLimitBurst, StartLimitIntervalSec); "also after an error exit
//   status" chooses on-failure over on-abnormal. systemd has one delay for all
//   restarts, so every restart action must have the same delay;
// - the service runs as `account`, created as a system user when missing,
//   which receives ownership of the writable folders;
// - credentials become LoadCredential=: systemd reads the file (as root) at
//   each start and hands the service a private copy in $CREDENTIALS_DIRECTORY;
// - the start may take as long as it needs (TimeoutStartSec=infinity, as the
//   start can include database migrations that must not be killed halfway);
//   a stop is bounded by the definition's stop time-out.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run_program.h"
#include "platform/service_manager.h"

namespace corvanel::platform {

struct SystemdPaths {
  std::string systemctl = "/usr/bin/systemctl";
  std::string useradd = "/usr/sbin/useradd";
  std::string unitDir = "/etc/systemd/system";
  std::string runtimeDir = "/run/systemd/system";  // exists while systemd runs the machine
};

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(SystemdPaths paths = {});

  // Every operation first checks that systemd runs the machine and fails
  // with "systemd não está em execução neste computador" otherwise.
  void Create(const ServiceDefinition& def) override;
  void Delete(const std::string& name) override;
  bool Exists(const std::string& name) override;
  // States: active → running; activating → start pending, except while
  // waiting to restart after a failure (stopped); deactivating → stop pending;
  // inactive and failed → stopped, or start pending while a job is queued. The exit codes are those of the last run's
  // main process: its exit status, or the signal that killed it.
  ServiceStatus Query(const std::string& name) override;
  // The command line is ExecStart's argument list; an empty User= is "root".
  ServiceConfig Config(const std::string& name) override;
  RecoverySettings Recovery(const std::string& name) override;
  // Clears an earlier failure first, so that the start limit of the
  // automatic restarts never refuses a start asked for by hand.
  void Start(const std::string& name) override;
  void Stop(const std::string& name) override;

 private:
  void RequireSystemd() const;
  // Runs systemctl with `args`; a failure throws ServiceError.
  ProgramResult Systemctl(const std::vector<std::string>& args) const;
  // The properties of the unit; throws NotFound when it is not installed.
  std::map<std::string, std::string> Show(const std::string& name, std::initializer_list<const char*> props) const;
  std::string UnitPath(const std::string& name) const;

  SystemdPaths paths_;
};

// The unit file text for `def`. Throws std::invalid_argument when a value
// holds a control character, a backslash or a double quote (none of which a
// unit line can carry safely), or when the recovery actions have no systemd
// form.
std::string SystemdUnit(const ServiceDefinition& def);

// A time span as systemctl show prints it ("5s", "1d", "1min 30s", "100ms",
// "0", "infinity") in microseconds; "infinity" is INT64_MAX. Throws
// std::invalid_argument for any other text.
std::int64_t ParseTimespanUSec(std::string_view text);

}  // namespace corvanel::platform
