#pragma once
// A module's own state (what its registration kept with Registrar::Own), for
// the module's tests and benchmarks: production code reaches another
// module only through what that module provides (Core::Service).

#include <stdexcept>

#include "web/core.h"
#include "web/module.h"

namespace corvanel::web::testing {

// The state of type T a module kept with Registrar::Own; throws
// std::logic_error when no module kept one.
template <class T>
T& Owned(const Core& core) {
  const Registry& reg = core.registered();
  auto it = reg.ownedByType.find(serviceKey<T>());
  if (it == reg.ownedByType.end()) throw std::logic_error("web: no module keeps that state");
  return *static_cast<T*>(it->second);
}

}  // namespace corvanel::web::testing
