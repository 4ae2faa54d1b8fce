#pragma once
// The registration of integrations.cpp.

#include "web/module.h"

namespace corvanel::web {

// Appends the integrations page, its routes, flash messages and audit word,
// and the hourly webhook purge (integrations.cpp).
void registerWebhooks(Registrar& r);

}  // namespace corvanel::web
