#pragma once
// The one way a changed record of an establishment (an order, a waiter call)
// goes onto the hub, shared by the services that publish such records.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "realtime/hub.h"

namespace corvanel::realtime {

// Publishes `view` for its establishment as an event of `kind` carrying a
// shared copy of the view, with the view's table, change sequence and
// sector.
template <class View>
void PublishRecord(Hub& hub, std::string_view kind, const View& view) {
  Event ev;
  ev.Kind = std::string(kind);
  ev.Data = std::make_shared<const View>(view);
  ev.TableID = view.TableID;
  ev.ChangeSeq = view.ChangeSeq;
  ev.SectorID = view.SectorID;
  hub.Publish(view.EstablishmentID, std::move(ev));
}

// The record of type View that PublishRecord put into `ev`, or nullptr.
template <class View>
const View* RecordOf(const Event& ev) {
  const auto* held = std::any_cast<std::shared_ptr<const View>>(&ev.Data);
  return held ? held->get() : nullptr;
}

}  // namespace corvanel::realtime
