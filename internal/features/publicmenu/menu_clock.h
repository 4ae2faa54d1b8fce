#pragma once
// The menu clock: every time-dependent decision of the guest menu and of the
// printed menu (category hours, promotions, the printed date) reads it once
// per request. It is the public menu module's clock, taken from the
// server's environment record when the module registers; the modules that
// print or count the menu take it from the provided publicMenu while they
// register, and tests replace it there before serving.

#include "env/clock.h"

namespace corvanel::web::publicmenu {

// The public menu module's state that it offers the others: the menu clock
// (registerPublicMenu provides it).
struct publicMenu {
  env::Clock now;  // the menu clock: the server's, copied while registering
};

}  // namespace corvanel::web::publicmenu
