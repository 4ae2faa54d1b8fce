#pragma once
// The menu clock: every time-dependent decision of the guest menu and of the
// printed menu (category hours, promotions, the printed date) reads it once
// per request. It is the public menu module's clock, taken from the
// server's environment record when the module registers; tests replace it
// through the module's state (public_menu.h) before serving.

#include "store/records.h"

namespace corvanel::web {

class Core;

// The module's clock when set, else the system clock.
store::Time menuNow(Core& core);

}  // namespace corvanel::web
