#pragma once
// This server's own listening sockets, as its forms of dialled targets
// (printers, webhook destinations) refuse them: one list, built from the
// configuration the same way for each.

#include "netutil/own_listeners.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::shared {

// The HTTP listener and the staff HTTPS one as configured, on this machine's
// interface addresses (platform::InterfaceIPs, asked at each check).
netutil::OwnListeners serverListeners(const Core& core);

}  // namespace corvanel::web::shared
