#pragma once
// The bills module's handlers that live in files of their own.

#include "httpd/http.h"

namespace corvanel::web {

class Server;

// GET /api/bills/{id}/pix: the Pix code of an open bill's balance, or of the
// query's amountCents of it (bills_pix.cpp).
void billPix(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace corvanel::web
