/*
 * Decides whether a request may reach the iFood staff pages, and hands the caller either a grant
 * or an empty optional with the 404 already written.
 */
#include "features/ifood/access.h"

#include "auth/middleware.h"
#include "features/ifood/runtime.h"
#include "store/records_store.h"

namespace corvanel::web::ifood {

std::optional<ifoodPanelGrant> ifoodPanelAccess(const ifoodContext& c, httpd::ResponseWriter& w,
                                                const httpd::Request& r) {
  w.Headers().Set("Cache-Control", "private, no-store");
  const store::User* u = auth::User(r);
  const ifoodRuntime* rt = c.runtime.get();
  // The null tests come before the comparisons that dereference the same pointers.
  if (u == nullptr || u->Role == store::RoleCourier || rt == nullptr || u->EstablishmentID != rt->establishment) {
    httpd::Error(w, "404 page not found", 404);
    return std::nullopt;
  }
  return ifoodPanelGrant{.establishment = rt->establishment, .tickets = c.tickets};
}

}  // namespace corvanel::web::ifood
