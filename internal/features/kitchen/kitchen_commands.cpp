// The kitchen module's commands (kds_internal.h) and the one place that
// publishes KitchenMenuChanged and KitchenLinkChanged.

#include <utility>

#include "events/bus.h"
#include "features/kitchen/kds_internal.h"
#include "features/kitchen/kitchen_module.h"

namespace corvanel::web::kitchen {

// Each function makes its store write inside work.Run and queues the announcement after it, so a
// write that throws announces nothing. Here done is queued before the event, and changed is copied
// into the callback.
void kitchenSetAvailable(const kitchenContext& k, const KitchenMenuChanged& changed, std::function<void()> done) {
  k.work.Run([&] {
    k.menu.SetItemAvailable(changed.establishmentID, changed.change.ItemID, changed.change.Available);
    k.work.AfterCommit(std::move(done));
    k.work.AfterCommit([&core = k.core, changed] { core.Bus().Publish(changed); });
  });
}

void kitchenSetLink(const kitchenContext& k, std::int64_t establishmentID, const std::optional<std::string>& link) {
  k.work.Run([&] {
    // An empty link clears the token and is announced just the same.
    k.kds.SetKDSToken(establishmentID, link);
    k.work.AfterCommit([&core = k.core, establishmentID] {
      core.Bus().Publish(KitchenLinkChanged{.establishmentID = establishmentID});
    });
  });
}

store::OrderView kitchenOrderAct(const kitchenContext& k, const std::string& previous,
                                 const std::function<store::OrderView()>& act) {
  store::OrderView view;
  k.work.Run([&] {
    view = act();
    // previous and view are held by reference and read when the callback runs, by which time act()
    // has filled view.
    k.work.AfterCommit([&k, &previous, &view] { k.orderService.Changed(previous, view); });
  });
  return view;
}

}  // namespace corvanel::web::kitchen
