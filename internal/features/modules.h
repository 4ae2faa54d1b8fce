#pragma once
// The program's feature modules, in the one order the server registers
// them. Pass Modules to web::New.

#include "web/module.h"

namespace corvanel::web {
class Server;
}
namespace corvanel::web::guest {
struct guestMaxima;
}

namespace corvanel::features {

// Builds every feature module of the web server for `s`, in list order.
web::ModuleList Modules(web::Server& s);
// The same list with the guest limiters' maxima replaced (the load benchmark
// raises them).
web::ModuleList ModulesWithGuestMaxima(web::Server& s, const web::guest::guestMaxima& guest);

}  // namespace corvanel::features
