#pragma once
// The serve command: the establishment's server from start-up to shutdown.

#include <string>
#include <vector>

#include "runner.h"

namespace corvanel::app {

// Runs the server on the prepared database until a stop (signal or service
// stop) or a listener failure, then shuts down in a fixed order.
void Serve(const std::vector<std::string>& args, const ServeInputs& inputs);

// The first-run setup page for a listener address: "http://host:port/setup",
// 127.0.0.1 for a host that is not an IP literal or is unspecified.
std::string LocalSetupURL(const std::string& listenerAddr);

}  // namespace corvanel::app
