#pragma once
// The kitchen display's access: the one wrapper that admits a kitchen call
// (link, device gate, device CSRF, station filter) and the display page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "httpd/http.h"
#include "store/records_store.h"
#include "web/module.h"

namespace corvanel::web {
class Server;
}  // namespace corvanel::web

namespace corvanel::web::kitchen {

// The kind of a kitchen display link's token, which the kitchen routes name.
extern const tokenKind kitchenDisplayToken;

// What admission hands a kitchen handler: the link's establishment and the
// station filter (absent: every station).
struct kdsAdmitted {
  store::Establishment establishment;
  std::optional<std::int64_t> station;
};

using kdsHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&, const kdsAdmitted&)>;

struct kitchenContext;

// The admission of kitchen calls, provided by the kitchen module as
// KitchenAdmission for the kitchen routes of other modules (kitchenRoute).
class KitchenAdmission {
 public:
  explicit KitchenAdmission(const kitchenContext& k) : k_(k) {}
  // Admits the call (see kitchenRoute), then runs `handler` with what it
  // admitted.
  void Admit(httpd::ResponseWriter& w, httpd::Request& req, bool csrf, const kdsHandler& handler) const;

 private:
  const kitchenContext& k_;
};

// Registers a kitchen API route (public access, kitchen-display token kind)
// behind admission: link token and lookup (404 "Monitor indisponível."),
// the device gate (HTTPS, device session), the device CSRF token when
// `csrf` is set, then the station filter. The handler runs only when all
// pass. Every kitchen API route must be registered through this.
route& kitchenRoute(Registrar& r, std::string method, std::string pattern, kdsHandler handler, bool csrf);

}  // namespace corvanel::web::kitchen
