#pragma once
// The registration step of each file of the web package, called by
// registerFeatures in the fixed start-up order (registry.cpp). A feature
// file adds its function here and one line to that list.

namespace corvanel::web {

// Appends the limiter sweep to the minute jobs (server.cpp).
void registerLimiterJobs();
// Lowers the built-in administrator pages listed for managers
// (manager_access.cpp).
void registerManagerUpgrade();

}  // namespace corvanel::web
