#pragma once
// The web-order module (weborders.cpp): two entries of the module list.

namespace corvanel::web {

class Registrar;

// The module's context and limiters, and its minute and hourly jobs.
void registerWebOrderJobs(Registrar& r);
// Its path rules, flash text, stream kind, bus relay and order-follow hook.
void registerWebOrders(Registrar& r);

}  // namespace corvanel::web
