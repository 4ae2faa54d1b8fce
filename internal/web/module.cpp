// The registrar of the feature modules.

#include "web/module.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "web/limiter.h"
#include "web/server.h"
#include "web/streams.h"

namespace corvanel::web {

// Hands modules references to the core's services and collects what they register in one shared
// Registry. The accessors copy nothing, so a caller sees later changes to the same objects.
// Registration calls only append or fill in entries, and a duplicate stream kind is refused at
// once. Checks that need the whole picture, such as route admissions and extension points, are
// separate functions over the finished Registry, as is the menu sort.
Core& Registrar::Core() { return core_; }
const store::Areas& Registrar::Stores() const { return core_.stores; }
const config::Config& Registrar::Config() const { return core_.config; }
const env::Env& Registrar::Env() const { return core_.env; }
events::Bus& Registrar::Bus() const { return *core_.bus; }
realtime::Hub& Registrar::Hub() const { return *core_.hub; }
sched::Scheduler& Registrar::Scheduler() const { return *core_.scheduler; }
const std::unique_ptr<views::Renderer>& Registrar::Renderer() const { return core_.views; }
auth::Service& Registrar::Accounts() const { return *core_.auth; }
uploads::Service& Registrar::Uploads() const { return *core_.uploads; }
const std::unique_ptr<mail::Sender>& Registrar::Mail() const { return core_.mailSender; }
const std::shared_ptr<logging::Logger>& Registrar::Log() const { return core_.log; }
const staffListener& Registrar::StaffListener() const { return core_.listener; }

const ErrorTable& Registrar::Errors(ErrorTable::Rules rules) {
  auto table = std::make_shared<ErrorTable>(core_, std::move(rules));
  // Refers to the heap object, not to the pointer, so it stays valid after the move below and when
  // `owned` grows.
  const ErrorTable& ref = *table;
  reg_.owned.push_back(std::move(table));
  return ref;
}

// The returned reference points into a vector: finish setting the policy before the next Route
// call, which may reallocate and leave it dangling.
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
      // Admissions are compared by address, so a route without one (null) under the prefix fails
      // too.
      if (!rt.pattern.starts_with(rule.prefix) || rt.policy.admission == rule.admission) continue;
      throw std::runtime_error("web: route " + rt.method + " " + rt.pattern + " is not registered through " +
                               rule.admission->name);
    }
  }
}

void resolvePoints(Registry& reg) {
  for (auto& [key, point] : reg.points) {
    // Extend creates the entry without a name or `build`, so this check must come before the call
    // through `build` below.
    if (point.name.empty()) throw std::runtime_error("web: a module extends a point that no module declares");
    std::stable_sort(point.contributions.begin(), point.contributions.end(),
                     [](const auto& a, const auto& b) { return a.phase < b.phase; });
    if (!point.many && point.contributions.size() > 1) {
      throw std::runtime_error("web: extension point " + point.name + " takes one contribution");
    }
    // Sorting made equal phases neighbours: 20, 10, 20 became 10, 20, 20, and the pair is caught
    // at i = 2.
    for (std::size_t i = 1; i < point.contributions.size(); ++i) {
      if (point.contributions[i].phase == point.contributions[i - 1].phase) {
        throw std::runtime_error("web: two contributions to extension point " + point.name + " at phase " +
                                 std::to_string(point.contributions[i].phase));
      }
    }
    point.build(point);
  }
}

void Registrar::EventKind(std::string kind, eventExtension shown) {
  if (!reg_.kinds) reg_.kinds = std::make_shared<streamKinds>();
  // `kind` is copied rather than moved because the error text still needs it.
  if (!reg_.kinds->shown.emplace(kind, std::move(shown)).second) {
    throw std::logic_error("web: stream event kind " + kind + " registered twice");
  }
}

streamShapes& Registrar::StreamShapes() {
  if (!reg_.shapes) reg_.shapes = std::make_shared<streamShapes>();
  return *reg_.shapes;
}

void Registrar::MenuSection(views::MenuSection section) {
  for (const views::MenuSection& g : reg_.layouts.Menu.Sections) {
    // A later section with the same key is dropped silently, even if its other fields differ.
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
  // The lambda outlives this Registrar, so it captures the server's address instead of `this`.
  Server* core = &core_;
  l.ip = [core](const httpd::Request& r) { return core->clientIP(r); };
  // Only the address is kept, so the module must keep the limiter alive and in place.
  reg_.limiters.push_back(&l);
}

}  // namespace corvanel::web
