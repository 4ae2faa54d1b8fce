// The registrar of the feature modules.

#include "web/module.h"

namespace corvanel::web {

route& Registrar::Route(std::string method, std::string pattern, std::string_view access, RouteHandler handler,
                        RoutePolicy policy) {
  reg_.routes.push_back(
      route{std::move(method), std::move(pattern), std::string(access), std::move(handler), std::move(policy)});
  return reg_.routes.back();
}

}  // namespace corvanel::web
