/*
 * Builds the list of this server's own sockets, passing the interface lookup as a function instead
 * of its result.
 */
#include "features/shared/own_listeners.h"

#include "config/config.h"
#include "platform/netif.h"
#include "web/core.h"

namespace corvanel::web::shared {

netutil::OwnListeners serverListeners(const Core& core) {
  return netutil::OwnListeners::Of({core.Config().Addr, core.Config().LocalTLSAddr}, platform::InterfaceIPs);
}

}  // namespace corvanel::web::shared
