// The backup receiver's entry. It takes no command-line arguments: its
// settings come from the operation file, and it serves until its listener
// fails.

#include <csignal>
#include <exception>
#include <future>
#include <string>
#include <system_error>

#include "config/env.h"
#include "env/system.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "receiver/operation_file.h"
#include "receiver/receiver.h"

int main(int argc, char**) {
  using namespace corvanel;
  if (argc > 1) {
    logging::Error("Este aplicativo nao recebe parametros; use scripts/Run.ps1 e config/config.json.");
    return 2;
  }
  // A client that goes away must make a write fail with EPIPE, never end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto host_file = config::GetEnv("QUINTOR_CORVANEL_CONFIG");
  const bool hosted = host_file && !host_file->empty();
  receiver::ProgramSettings settings;
  try {
    settings = receiver::ReadOperationFile(hosted ? *host_file : "config/config.json", hosted);
  } catch (const std::exception& e) {
    logging::Error("Configuracao Quintor", {{"error", e.what()}});
    return 1;
  }
  try {
    receiver::CheckSettings(settings.receiver);
  } catch (const std::exception& e) {
    // One of the fixed settings messages: they name settings, never a value.
    logging::Error(e.what());
    return 2;
  }

  std::string failure;
  try {
    settings.receiver.now = env::SystemNow;
    settings.receiver.files = env::SystemNow;
    receiver::Service service(settings.receiver);
    std::promise<std::string> stopped;
    httpd::Server server(service.Handler(), receiver::ServerOptions(settings.receiver));
    server.OnListenerError([&stopped](const std::string& addr, const std::error_code& ec) {
      try {
        stopped.set_value("accept " + addr + ": " + ec.message());
      } catch (const std::future_error&) {
        // Reported once already.
      }
    });
    server.Listen(settings.addr);
    failure = stopped.get_future().get();
    server.Close();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logging::Error("receptor encerrado", {{"erro", failure}});
  return 1;
}
