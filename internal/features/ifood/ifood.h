#pragma once
// The iFood module (ifood.cpp).

namespace corvanel::web {

class Registrar;

// Registers the iFood module: its context (ifoodContext, runtime.h) with the
// delivery-code limiter. The runtime itself is set later by configureIFood.
void registerIFood(Registrar& r);

}  // namespace corvanel::web
