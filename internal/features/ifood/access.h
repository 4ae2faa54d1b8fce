#pragma once
// The access rule of every iFood staff page and action (access.cpp): only a
// logged-in staff member who is not a courier, of the establishment the
// iFood runtime is bound to, gets through; everyone else gets the plain 404
// of a page that does not exist, so the iFood pages do not reveal
// themselves.

#include <cstdint>
#include <optional>

#include "httpd/http.h"
#include "store/ifood_tickets_store.h"

namespace corvanel::web::ifood {

struct ifoodContext;

// What the rule grants: the bound establishment and its ticket store.
struct ifoodPanelGrant {
  std::int64_t establishment = 0;
  store::IFoodTicketStore& tickets;
};

// Sets Cache-Control "private, no-store" (on a refusal too), then admits
// the request's user when there is one, the role is not "courier", the
// runtime is set and the user's establishment is the runtime's. Otherwise
// answers 404 "404 page not found" as plain text and returns nothing.
std::optional<ifoodPanelGrant> ifoodPanelAccess(const ifoodContext& c, httpd::ResponseWriter& w,
                                                const httpd::Request& r);

}  // namespace corvanel::web::ifood
