// The program's entry. It takes no command-line arguments: one operation file
// written by the component host chooses what each run does, unless systemd
// started the program as its service.

#include <csignal>
#include <exception>

#include "allocator/allocator.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "quintor.h"
#include "service_body.h"
#include "store/settings.h"

int main(int argc, char**) {
  using namespace corvanel;
  if (argc > 1) {
    logging::Error("Este aplicativo nao recebe parametros; use scripts/Run.ps1 e config/config.json.");
    return 2;
  }
  // A client that goes away must make a write fail with EPIPE, never end the
  // process; libcurl is told not to touch signals, so this is ours to do.
  std::signal(SIGPIPE, SIG_IGN);
  allocator::Tune();
  // Once, before any thread starts.
  httpclient::GlobalInit();
  // The settings sections register their defaults and normalisers before any
  // settings document is read.
  store::RegisterSettingsSections();
  try {
    // A service launch runs the service until it stops and never falls
    // through to the operation file's action.
    if (auto status = app::StartQuintorService()) return *status;
    app::RunQuintor(app::OperationFilePath());
  } catch (const std::exception& e) {
    logging::Error("Falha", {{"error", e.what()}});
    return 1;
  }
  return 0;
}
