#pragma once
// The one way a changed record of an establishment (an order, a waiter call)
// goes onto the hub, shared by the services that publish such records.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "realtime/hub.h"

namespace corvanel::realtime {

// Publishes `view` for its establishment as an event of `kind` carrying a
// copy of the view in `slot`, with the view's table, change sequence and
// sector.
template <class View>
void PublishRecord(Hub& hub, std::string_view kind, std::shared_ptr<const View> Event::*slot, const View& view) {
  Event ev;
  ev.Kind = std::string(kind);
  ev.*slot = std::make_shared<const View>(view);
  ev.TableID = view.TableID;
  ev.ChangeSeq = view.ChangeSeq;
  ev.SectorID = view.SectorID;
  hub.Publish(view.EstablishmentID, std::move(ev));
}

}  // namespace corvanel::realtime
