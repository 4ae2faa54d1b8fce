#pragma once
// What the kitchen display's sources share: the acting user, the sold-out
// permission, the kitchen order JSON, the common tail of the line actions
// and the route registrations of each source.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "features/kitchen/kds.h"
#include "features/orders/orders.h"
#include "features/tv/tv.h"
#include "httpd/http.h"
#include "orders/service.h"
#include "web/core.h"
#include "store/areas.h"
#include "store/kitchen_store.h"
#include "store/orders.h"
#include "store/records_store.h"
#include "store/settings.h"

namespace corvanel::web {
namespace views {
class Renderer;
}
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::kitchen {

// Whether the renderer holds "kitchen/kds" (it skips the page when the
// template is missing from the build); asked once per server.
struct kdsPageCheck {
  std::once_flag once;
  bool page = false;
};

// What the kitchen module's handlers use.
struct kitchenContext {
  Core& core;                      // answers, audit, transport facts
  const tv::TVGate& tv;                // the TV module's gate, which kitchen links pass
  corvanel::orders::Service& orderService;   // the orders module's service
  const orders::OrderSnapshots& orderSnapshots;  // the orders module's open-orders snapshot
  kdsPageCheck& pageCheck;
  store::EstablishmentStore& establishments;
  store::UserStore& users;
  store::StationStore& stations;
  store::TVDeviceStore& tvDevices;
  store::KDSStore& kds;
  store::KitchenStore& kitchen;
  store::OrderStore& orders;
  store::MenuStore& menu;
  const std::unique_ptr<views::Renderer>& views;  // built once every module has registered
  store::UnitOfWork& work;         // commits a command's writes before it announces them
};

// Registers the display page, the kitchen PIN post and page, the
// kitchen-display token owner and the path rules of /kds/ and /api/kds/.
void registerKitchenDisplay(Registrar& r, const kitchenContext& k);

// A kitchen API handler of this module, given its context.
using kdsContextHandler = void (*)(const kitchenContext&, httpd::ResponseWriter&, httpd::Request&, const kdsAdmitted&);
// kitchenRoute for the module's own handlers.
route& kitchenRoute(Registrar& r, const kitchenContext& k, std::string method, std::string pattern,
                    kdsContextHandler handler, bool csrf);

// Link tokens travel in the path: no answer of the display hands them on.
void noReferrer(httpd::ResponseWriter& w);

// The kitchen actor: the waiter of a personal PIN session, or the
// pseudo-user "KDS" (id 0) of a room session.
struct kdsActor {
  store::User user;
  bool personal = false;
};

// The actor of the request's device session; the waiter's lookup failure
// passes unchanged.
kdsActor kdsSubject(const kitchenContext& k, const httpd::Request& r, std::int64_t establishmentID);

// What the setting kds_sold_out allows the actor.
struct soldOutPermission {
  bool enabled = false;
  bool allowed = false;
};
soldOutPermission kdsSoldOut(const store::Settings& st, bool personal);

// The order in the kitchen shape, its lines cut to the station when one is
// given (a line without a station is then left out).
nlohmann::ordered_json kdsOrderJSON(std::optional<std::int64_t> station, const store::OrderView& order);

// The kitchen snapshot: the open orders in the kitchen shape (the station's
// lines only, unconfirmed orders left out while confirmation is required),
// their watermark, the server time and the active stations. Throws the
// store's failure.
nlohmann::ordered_json kdsSnapshot(const kitchenContext& k, std::int64_t establishmentID, std::optional<std::int64_t> station);

// The common tail of the station and line actions: runs `act` and tells the
// order service (the previous status decides the ready notice), audits
// "order.kds" with the detail and the station in the actor's name, and
// answers {"order"}; a failure goes to the order error answer.
void kdsChanged(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsActor& actor,
                std::optional<std::int64_t> station, const std::string& previous,
                const std::function<store::OrderView()>& act, std::string detail);

// A dish sold out or back, as the event "kds_menu" carries it.
struct kdsMenuChange {
  std::int64_t ItemID = 0;
  std::string Name;
  bool Available = false;
  std::optional<std::int64_t> StationID;
  bool OutOfStock = false;
};
nlohmann::ordered_json kdsMenuChangeJSON(const kdsMenuChange& change);

// Published on the server's bus when a kitchen display sold a dish out or
// brought it back: the kitchen module publishes it as a "kds_menu" event.
struct KitchenMenuChanged {
  std::int64_t establishmentID = 0;
  kdsMenuChange change;
};

// The kitchen module's commands (kitchen_commands.cpp), the one place that
// publishes KitchenMenuChanged and KitchenLinkChanged. Each runs its store
// write in the unit of work and announces it once it committed; a write that
// rolls back announces nothing. A command returns after its announcement ran.

// A display's sold-out or back-in-stock of a dish (SetItemAvailable); once it
// committed, `done` (the audit entry) runs, then `changed` is announced.
void kitchenSetAvailable(const kitchenContext& k, const KitchenMenuChanged& changed, std::function<void()> done);
// The admin's new kitchen-display link, or none (SetKDSToken); announced.
void kitchenSetLink(const kitchenContext& k, std::int64_t establishmentID, const std::optional<std::string>& link);
// Runs a kitchen action on an order (`act` writes it and returns the order
// as written) and announces the change from `previous` after the commit.
store::OrderView kitchenOrderAct(const kitchenContext& k, const std::string& previous,
                                 const std::function<store::OrderView()>& act);

// Writes the refusal of the sold-out permission and returns true, or returns
// false when it allows the change.
bool kdsSoldOutRefused(httpd::ResponseWriter& w, bool enabled, bool allowed);

// The start of the shift that `now` falls in: the day-start hour (0 when out
// of range) of the establishment's zone (UTC when the zone does not load),
// today or, before that hour, the day before.
store::Time kdsShiftStart(store::Time now, const store::Settings& st);

// The routes of the orders (kds_orders.cpp) and of the menu and overview
// (kds_menu.cpp), with the event extension of "kds_menu".
void registerKitchenOrders(Registrar& r, const kitchenContext& k);
void registerKitchenMenu(Registrar& r, const kitchenContext& k);

}  // namespace corvanel::web::kitchen
