// The program's entry. It takes no command-line arguments: one operation file
// written by the component host chooses what each run does.

#include <exception>

#include "logging/logging.h"
#include "platform/service.h"
#include "quintor.h"

int main(int argc, char**) {
  using namespace corvanel;
  if (argc > 1) {
    logging::Error("Este aplicativo nao recebe parametros; use scripts/Run.ps1 e config/config.json.");
    return 2;
  }
  try {
    if (platform::StartedByServiceManager()) {
      // The service body arrives with the service layer; a service start never
      // falls through to reading the operation file.
      return 0;
    }
    app::RunQuintor(app::OperationFilePath());
  } catch (const std::exception& e) {
    logging::Error("Falha", {{"error", e.what()}});
    return 1;
  }
  return 0;
}
