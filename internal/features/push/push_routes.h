#pragma once
// The registration of push_routes.cpp.

#include "web/module.h"

namespace corvanel::web::push {

// Appends the service worker and push subscription routes and installs the
// late-call sweep of the maintenance loop (push_routes.cpp).
void registerPush(Registrar& r);

}  // namespace corvanel::web::push
