#pragma once
// How a run of the program learns that systemd started it as a service, and
// where the running program lives.
//
// The unit that the installation writes sets CORVANEL_SERVICE_NAME to the
// service's name, and systemd gives every process it starts for a service
// INVOCATION_ID. A process is a service launch only when both are set and not
// empty: the first alone can be typed in a shell, the second alone is
// inherited by any program started from another service (a terminal of a
// desktop session, for instance).

#include <functional>
#include <string>

namespace corvanel::platform {

// The variable that the service's unit sets to the service name.
inline constexpr const char* kServiceNameVariable = "CORVANEL_SERVICE_NAME";

// Reads an environment variable: null when it is not set.
using EnvReader = std::function<const char*(const char* name)>;

// Whether systemd started this process as the program's service. Reads the
// process environment; it cannot fail.
bool StartedByServiceManager();
bool StartedByServiceManager(const EnvReader& env);

// The absolute path of the running program (the target of /proc/self/exe).
// Throws std::system_error when it cannot be read.
std::string ExecutablePath();

}  // namespace corvanel::platform
