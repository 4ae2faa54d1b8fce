#include "config/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unistd.h>  // environ

namespace corvanel::config {

namespace {

std::mutex& EnvMutex() {
  static std::mutex mu;
  return mu;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  const std::string key(name);
  std::lock_guard lock(EnvMutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetEnv(std::string_view name, std::string_view value) {
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) {
    throw std::system_error(EINVAL, std::generic_category(), "setenv");
  }
  const std::string key(name), val(value);
  std::lock_guard lock(EnvMutex());
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "setenv");
  }
}

void UnsetEnv(std::string_view name) {
  if (!ValidName(name)) throw std::system_error(EINVAL, std::generic_category(), "unsetenv");
  const std::string key(name);
  std::lock_guard lock(EnvMutex());
  if (::unsetenv(key.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "unsetenv");
}

std::vector<std::string> EnvironNames() {
  std::vector<std::string> names;
  std::lock_guard lock(EnvMutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    names.emplace_back(*e, eq != nullptr ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
  }
  return names;
}

}  // namespace corvanel::config
