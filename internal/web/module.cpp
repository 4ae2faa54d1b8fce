// The registrar of the feature modules.

#include "web/module.h"

#include <algorithm>
#include <stdexcept>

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

void checkRouteAdmission(const Registry& reg) {
  for (const PathRule& rule : reg.paths) {
    if (!rule.admission) continue;
    for (const route& rt : reg.routes) {
      if (!rt.pattern.starts_with(rule.prefix) || rt.policy.admission == rule.admission) continue;
      throw std::runtime_error("web: route " + rt.method + " " + rt.pattern + " is not registered through " +
                               rule.admission->name);
    }
  }
}

streamShapes& Registrar::StreamShapes() {
  if (!reg_.shapes) reg_.shapes = std::make_shared<streamShapes>();
  return *reg_.shapes;
}

void Registrar::MenuSection(views::MenuSection section) {
  for (const views::MenuSection& g : reg_.layouts.Menu.Sections) {
    if (g.Key == section.Key) return;
  }
  reg_.layouts.Menu.Sections.push_back(std::move(section));
}

void sortSideMenu(views::SideMenu& menu) {
  auto byOrder = [](const auto& a, const auto& b) { return a.Order < b.Order; };
  std::stable_sort(menu.Sections.begin(), menu.Sections.end(), byOrder);
  std::stable_sort(menu.Entries.begin(), menu.Entries.end(), byOrder);
}

void Registrar::Limiter(limiter& l) {
  Server* core = &core_;
  l.ip = [core](const httpd::Request& r) { return core->clientIP(r); };
  reg_.limiters.push_back(&l);
}

}  // namespace corvanel::web
