#pragma once
// The handlers of the calls module, shared by its sources.

#include "httpd/http.h"

namespace corvanel::web {

class Server;
class Registrar;

// GET /m/{token}: the guest's table page (table_page.cpp).
void publicTable(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

// Guest routes and page (guest_api.cpp).
void registerGuestCalls(Registrar& r);
// Staff routes and pages (staff_api.cpp).
void registerStaffCalls(Registrar& r);

}  // namespace corvanel::web
