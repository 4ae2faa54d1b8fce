#pragma once
// The waitlist module (waitlist.cpp).

namespace corvanel::web {

class Registrar;

// Registers the waitlist's routes, page, jobs, stream kind and bus relay.
void registerWaitlist(Registrar& r);

}  // namespace corvanel::web
