#pragma once
// What the TV module's sources share.

#include <string_view>

#include "features/tv/tv.h"
#include "httpd/http.h"

namespace corvanel::web {

class Server;

inline constexpr std::string_view kMonitorUnavailable = "Monitor indisponível.";

// POST /api/tv/{token}/calls/{id}/{action} (gate.cpp).
void tvAction(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace corvanel::web
