#pragma once
// The start-up registries of the web layer. Feature files fill them through
// registerFeatures, one explicit list called once before the server is
// built; afterwards they are only read. Their order is behaviour: jobs run in
// list order, and a step that rewrites route records sees only the records
// appended before it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"

namespace corvanel::web {

class Server;

// A route's handler: the feature's function of the server, the response and
// the request.
using RouteHandler = std::function<void(Server&, httpd::ResponseWriter&, httpd::Request&)>;

// Access levels of a route.
inline constexpr std::string_view AccessPublic = "public";
inline constexpr std::string_view AccessUser = "user";        // any signed-in user
inline constexpr std::string_view AccessManager = "manager";  // role admin or manager
inline constexpr std::string_view AccessAdmin = "admin";      // role admin

// One record of the route table.
struct route {
  std::string method;   // "GET" or "POST"
  std::string pattern;  // multiplexer path pattern: literals, {name}, {$}
  std::string access;   // one of the access levels above
  RouteHandler handler;
};

// The web package's own records. Start-up steps may rewrite them (the
// manager upgrade); read-only once the server is built.
std::vector<route>& builtinRoutes();
// The records the feature files append at start-up.
std::vector<route>& featureRoutes();
// The whole table: builtinRoutes followed by featureRoutes.
std::vector<route> routeTable();

// A maintenance job: the server, the server's lifetime stop signal and the
// tick time. It handles and logs its own failures.
using Job = std::function<void(Server&, std::stop_token, std::chrono::system_clock::time_point)>;
// Jobs run every minute and every hour by the maintenance loop, in list order.
std::vector<Job>& minuteJobs();
std::vector<Job>& hourlyJobs();

// Path prefixes that require HTTPS besides the core's own (plain byte
// prefixes).
std::vector<std::string>& httpsOnlyPrefixes();

// Words of admin paths and the resource name their mutations are audited
// under ("caixa" → "cash"); a word replaces a built-in one of the same
// spelling.
std::map<std::string, std::string, std::less<>>& auditResources();

// A hook run by the event-hook runner after a bill changed: the server, the
// event name, and the establishment, bill and table ids.
using BillEventHook = std::function<void(Server&, const std::string& event, std::int64_t establishmentID,
                                         std::int64_t billID, std::int64_t tableID)>;
std::vector<BillEventHook>& billEventHooks();

// Runs every feature file's registration once, in the fixed start-up order;
// later calls do nothing. Called before the first server is built.
void registerFeatures();

}  // namespace corvanel::web
