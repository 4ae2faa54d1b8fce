#pragma once
// The route registrations of the orders module, shared by its sources.

namespace corvanel::web {

class Registrar;

// The guest's order API under /api/public/m/{token}/orders (public_api.cpp).
void registerPublicOrders(Registrar& r);
// The staff's order API under /api/orders (staff_api.cpp).
void registerStaffOrders(Registrar& r);

}  // namespace corvanel::web
