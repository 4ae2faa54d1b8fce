#include "runner.h"

#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "config/envfile.h"
#include "version.h"

namespace corvanel::app {
namespace {

constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

[[noreturn]] void NotYetAvailable(const std::string& what) {
  throw std::runtime_error(fmt::format("comando {} ainda não disponível nesta versão", what));
}

}  // namespace

std::string VersionLine() {
  return fmt::format("corvanel {} (g++ {} {}/{})", kVersion, __VERSION__, kOS, kArch);
}

DecryptFunc BackupDecrypt() {
  return [](std::istream&, std::ostream&, const std::string&) { NotYetAvailable("decrypt"); };
}

void RunWithLoopbackTLS(const std::vector<std::string>& args, const ServeInputs& serve) {
  RunWithLoopbackTLS(args, serve, std::cout);
}

void RunWithLoopbackTLS(const std::vector<std::string>& args, const ServeInputs& serve, std::ostream& out) {
  (void)serve;
  std::string command = "serve";
  std::vector<std::string> rest = args;
  if (!args.empty() && args[0].rfind("-", 0) != 0) {
    command = args[0];
    rest.erase(rest.begin());
  }
  if (command == "version") {
    out << VersionLine() << "\n";
    return;
  }
  if (command == "uploads") NotYetAvailable("uploads");
  rest = config::LoadEnvArgs(rest);
  if (command == "mail" || command == "remote" || command == "admin") {
    NotYetAvailable(rest.empty() ? command : command + " " + rest[0]);
  }
  if (command == "restore" || command == "serve" || command == "migrate" || command == "backup") {
    NotYetAvailable(command);
  }
  throw std::runtime_error(fmt::format("comando desconhecido: {}", command));
}

}  // namespace corvanel::app
