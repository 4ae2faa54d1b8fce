#include "service_control.h"

#include <stdexcept>

namespace corvanel::app {

// The service layer for this host is not in place yet: every service action
// fails naming itself, never reporting a success it did not have.
void InstallService(const std::string&, const std::string&) {
  throw std::runtime_error("ação service_install ainda não disponível nesta versão");
}

void ControlService(const std::string& verb, const std::string&, const std::string&) {
  throw std::runtime_error("ação service_" + verb + " ainda não disponível nesta versão");
}

}  // namespace corvanel::app
