#pragma once
// The waitlist module (waitlist.cpp).

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::waitlist {

// Registers the waitlist's routes, page, jobs, stream kind and bus relay.
void registerWaitlist(Registrar& r);

}  // namespace corvanel::web::waitlist
