#include "platform/service.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvanel::platform {

bool StartedByServiceManager(const EnvReader& env) {
  auto set = [&](const char* name) {
    const char* v = env(name);
    return v != nullptr && *v != '\0';
  };
  return set(kServiceNameVariable) && set("INVOCATION_ID");
}

bool StartedByServiceManager() {
  return StartedByServiceManager([](const char* name) { return std::getenv(name); });
}

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "readlink /proc/self/exe");
  return p.string();
}

}  // namespace corvanel::platform
