#pragma once
// The realtime hub as a follower of the bus: a module says how its typed
// event looks on the event streams, and the hub publishes it there. No
// module publishes on the hub itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "events/bus.h"
#include "realtime/hub.h"
#include "web/module.h"
#include "web/core.h"

namespace corvanel::web {

// A hub event for one establishment.
struct hubEvent {
  std::int64_t establishmentID = 0;
  realtime::Event event;
};

// Subscribes the realtime hub to E now (in subscription order with E's
// other followers): each E is published on the hub as the event `shape`
// makes of it; nothing is published when `shape` gives nothing.
template <typename E>
void relayToHub(Registrar& r, std::string name, std::function<std::optional<hubEvent>(const E&)> shape) {
  r.Bus().Subscribe<E>(std::move(name), [&hub = r.Hub(), shape = std::move(shape)](const E& e) {
    std::optional<hubEvent> h = shape(e);
    if (h) hub.Publish(h->establishmentID, std::move(h->event));
  });
}

}  // namespace corvanel::web
