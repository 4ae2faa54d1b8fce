#pragma once
// Installing and controlling the program as a service of the host.

#include <string>

namespace corvanel::app {

// Installs the service under `name` with `display` as its display name.
void InstallService(const std::string& name, const std::string& display);

// Runs one control verb ("start", "stop", "status" or "remove") on the service.
void ControlService(const std::string& verb, const std::string& name, const std::string& display);

}  // namespace corvanel::app
