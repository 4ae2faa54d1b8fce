#pragma once
// The web orders' commands: every write that changes what the boards, the
// tracking page and the courier board show. Each runs its store write in one
// unit of work and, once it committed, announces the change with one
// weborders::WebOrderChanged on the bus (which the hub relays as a
// `web_order` event; a courier's dismissed notices with one
// courNoticesDismissed); a write that throws rolls back and announces
// nothing.
// Handlers and jobs change web orders through these, never announcing
// themselves.
//
// A command returns once what follows its commit ran, in this order: the
// kitchen order's announcement when the change made or moved one, then the
// caller's `recorded` step (the handler's audit row and any notice of its
// own), then the web-order announcement.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "store/bills.h"
#include "store/orders.h"
#include "store/settings_sections_guest.h"
#include "store/store_store.h"
#include "store/unit_of_work.h"
#include "store/weborders.h"
#include "web/core.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::weborders {

// A courier dismissed notices of his board, relayed to the hub as
// `courier_notices_changed` with the courier as its user.
struct courNoticesDismissed {
  std::int64_t establishmentID = 0;
  std::int64_t courierID = 0;
};

class webOrderCommands {
 public:
  // What the caller does once the change committed, before it is announced.
  using Recorded = std::function<void(const store::WebOrder&)>;

  webOrderCommands(Core& core, store::UnitOfWork& work, store::WebOrderStore& webOrders,
                   store::WebOrderLinkStore& links, store::EstablishmentStore& establishments);

  // A customer's submission: the web order is created (`created` follows
  // its commit); with `autoAccept` it is then accepted into a kitchen order
  // in a second unit (the kitchen order announced as created, `accepted`
  // follows), and a failed acceptance is logged as a warning ("Pedido pela
  // web não aceito automaticamente") and leaves the order received. One
  // announcement of the order, accepted or not, ends it. Returns the order as
  // it stands.
  store::WebOrder Submit(const store::OrderContext& ctx, std::int64_t establishmentID, const store::WebOrderInput& in,
                         store::Time now, bool autoAccept, const Recorded& created, const Recorded& accepted) const;

  // The staff's actions on a web order; each announces the order with its
  // courier. Accept announces its new kitchen order as created; Deliver (by
  // the courier with `courier`) and Cancel announce the kitchen order they
  // changed.
  store::WebOrder Accept(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID, store::Time now,
                         const Recorded& recorded) const;
  store::WebOrder Reject(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                         std::string_view reason, store::Time now, const Recorded& recorded) const;
  store::WebOrder Dispatch(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                           std::int64_t courierID, store::Time now, const Recorded& recorded) const;
  // The announcement also names the courier it was taken from
  // (`expectedCourierID`) and the order's transfer label.
  store::WebOrder Reassign(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                           std::int64_t courierID, std::optional<std::int64_t> expectedCourierID,
                           std::string_view reason, store::Time now, const Recorded& recorded) const;
  store::WebOrder Deliver(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID, bool courier,
                          store::Time now, const Recorded& recorded) const;
  store::WebOrder Cancel(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                         std::string_view reason, store::Time now, const Recorded& recorded) const;

  // A payment on the web order, or the void of one; each announces the order.
  std::pair<store::WebOrder, store::BillPayment> AddPayment(
      std::int64_t establishmentID, std::int64_t webOrderID, const store::BillPaymentInput& in, std::int64_t userID,
      store::Time now, const std::function<void(const store::WebOrder&, const store::BillPayment&)>& recorded) const;
  store::WebOrder VoidPayment(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t paymentID,
                              std::string_view reason, std::int64_t userID, store::Time now,
                              const Recorded& recorded) const;

  // The pause of web ordering and the web-order settings section; each
  // announces an establishment-wide change (id 0).
  void SetPause(std::int64_t establishmentID, bool paused, std::string_view message,
                const std::function<void()>& recorded) const;
  void SaveSettings(std::int64_t establishmentID, const store::WebOrderSettings& next) const;

  // A courier dismisses one notice of his board, or every one up to
  // `throughID`; when any went, his screens hear of it (courNoticesDismissed).
  // Returns whether any went.
  bool DismissCourierNotice(std::int64_t establishmentID, std::int64_t courierID, std::int64_t noticeID) const;
  bool DismissCourierNoticesThrough(std::int64_t establishmentID, std::int64_t courierID,
                                    std::int64_t throughID) const;

  // A kitchen order changed: announces the web order that holds it with its
  // courier, for a pickup or delivery order whose web order is read within
  // 2 seconds. Any failure, a kitchen order without a web order among them,
  // announces nothing: listeners catch up at the next announcement.
  void KitchenOrderChanged(const store::OrderView& order) const;

  // The minute's housekeeping (expiry and erasure), which commits target by
  // target so that one failing target leaves the others: `recorded` gets
  // what it did, then each establishment where web orders expired hears of
  // it once (id 0). Throws the store's failure of the whole run, announcing
  // nothing.
  void Maintain(store::Time now, const std::function<void(const store::WebOrderMaintenance&)>& recorded) const;

 private:
  // Queues the announcement of the change after the open unit's commit (at
  // once outside a unit).
  void announce(std::int64_t establishmentID, corvanel::weborders::Notice notice) const;
  // What a staff action does to the web order's kitchen order.
  enum class kitchen { untouched, created, changed };
  // Runs `dismiss` in one unit, announcing the courier's dismissal when it
  // removed any notice.
  bool dismissed(std::int64_t establishmentID, std::int64_t courierID, const std::function<bool()>& dismiss) const;
  // Runs `write` in one unit; after its commit the kitchen order it made or
  // changed is announced (when there is one), `recorded` runs and the web
  // order is announced with `notice`.
  store::WebOrder act(std::int64_t establishmentID, const std::function<store::WebOrder()>& write, kitchen k,
                      const Recorded& recorded,
                      const std::function<corvanel::weborders::Notice(const store::WebOrder&)>& notice) const;

  Core& core_;
  store::UnitOfWork& work_;
  store::WebOrderStore& webOrders_;
  store::WebOrderLinkStore& links_;
  store::EstablishmentStore& establishments_;
};

}  // namespace corvanel::web::weborders
