// The registrar of the feature modules.

#include "web/module.h"

#include "web/limiter.h"
#include "web/server.h"
#include "web/streams.h"

namespace corvanel::web {

route& Registrar::Route(std::string method, std::string pattern, std::string_view access, RouteHandler handler,
                        RoutePolicy policy) {
  reg_.routes.push_back(
      route{std::move(method), std::move(pattern), std::string(access), std::move(handler), std::move(policy)});
  return reg_.routes.back();
}

streamShapes& Registrar::StreamShapes() {
  if (!reg_.shapes) reg_.shapes = std::make_shared<streamShapes>();
  return *reg_.shapes;
}

void Registrar::Limiter(limiter& l) {
  Server* core = &core_;
  l.ip = [core](const httpd::Request& r) { return core->clientIP(r); };
  reg_.limiters.push_back(&l);
}

}  // namespace corvanel::web
