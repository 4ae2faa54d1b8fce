#pragma once
// The order hooks: how the menu, bills, printing, translations and web orders
// take part in an order's write transaction without the order code knowing
// them. Five lists, each run in the order of its hooks' phases inside the
// transaction of the order operation, on its connection; the first hook that throws stops
// its list and fails the whole operation, which rolls back.
//
// The store areas join these before-commit order events through their
// JoinOrderEvents(phase): the feature module owning each area subscribes it
// while it registers, and every hook takes its place in its list by its
// area's phase, never by the order of the subscriptions. The server seals the
// registry once every module has registered; adding a hook afterwards, or a
// second subscription of one area, throws std::logic_error. Running a list of
// a registry that was never sealed throws std::logic_error too: an order
// written without its hooks (no stock taken, no bill) would be wrong, so a
// program that forgot them fails loudly at its first order.

#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "store/menu_store.h"
#include "store/orders.h"
#include "store/records_store.h"
#include "store/settings.h"

namespace corvanel::store::sqlite {

// The state of one order being created, handed to its hooks.
struct OrderDraft {
  std::int64_t Establishment = 0;
  std::int64_t Table = 0;
  // The new order's id; 0 while the check-item hooks run (the order row and
  // its lines are written once every line has passed them).
  std::int64_t Order = 0;
  std::string Channel;
  store::OrderInput Input;  // as kept: the allergy dropped for non-staff orders
  // The settings as creation read them, the two order limits already
  // replaced by their defaults when below 1.
  store::Settings Settings;
  Time Now{};                       // the instant of creation
  std::int64_t TotalCents = 0;      // set just before the order-created hooks run
  const store::OrderContext* Context = nullptr;  // the operation's context; never null while hooks run
  // Per-order state of the hooks, each under a key of its own ("menu_data").
  std::map<std::string, std::any, std::less<>> Scratch;
};

// Once per cart line after it was priced, before it is written: false marks
// the line unavailable and stops the list for that line.
using OrderCheckItemHook = std::function<bool(db::Conn&, OrderDraft&, const store::MenuItem&,
                                              const store::OrderInputItem&)>;
// After each line and its options were written, with the new line's id.
using OrderItemCreatedHook = std::function<void(db::Conn&, OrderDraft&, std::int64_t lineID,
                                                const store::MenuItem&, const store::OrderInputItem&)>;
// Once, after the order's total was written and before it is read back.
using OrderCreatedHook = std::function<void(db::Conn&, OrderDraft&)>;
// After an order's status was set to its final status ("delivered" or
// "cancelled"): run by orderrows::closeOrder (order_rows.h), the one function
// every path closing an order goes through.
using OrderClosedHook = std::function<void(db::Conn&, const store::OrderContext&, std::int64_t establishmentID,
                                           std::int64_t orderID, std::string_view status, std::string_view reason,
                                           Time at)>;
// After each line changed by a kitchen action was written, with the action
// ("start", "ready", "recall", "undo", "assembly", "oven"; the last pizza
// step is "ready") and the line as it was before.
using OrderItemKitchenHook = std::function<void(db::Conn&, const store::OrderContext&, std::int64_t establishmentID,
                                                std::int64_t orderID, std::string_view action,
                                                const store::OrderItemView& before, Time at)>;

// The web orders' courier rule: returns when the user may take the action
// on the order, throws NotFound otherwise.
using CourierOrderRule = std::function<void(db::Conn&, std::int64_t establishmentID, std::int64_t orderID,
                                            std::int64_t userID, std::string_view action)>;

class OrderHookRegistry;

// One store area's subscription to the order events: the hooks it adds run,
// in each list, after those of lower phases.
class OrderHookSubscription {
 public:
  // Adds a hook at the subscription's phase; std::logic_error once sealed.
  void AddCheckItem(OrderCheckItemHook hook);
  void AddItemCreated(OrderItemCreatedHook hook);
  void AddOrderCreated(OrderCreatedHook hook);
  void AddOrderClosed(OrderClosedHook hook);
  void AddItemKitchen(OrderItemKitchenHook hook);
  // Sets the courier rule (std::logic_error once sealed or when another
  // subscription set it).
  void SetCourierRule(CourierOrderRule rule);

 private:
  friend class OrderHookRegistry;
  OrderHookSubscription(OrderHookRegistry& hooks, int phase) : hooks_(hooks), phase_(phase) {}

  OrderHookRegistry& hooks_;
  int phase_;
};

class OrderHookRegistry {
 public:
  // Subscribes the store area `area` at `phase`. std::logic_error once
  // sealed, when `area` subscribed already or when another area holds
  // `phase`.
  OrderHookSubscription Subscribe(std::string_view area, int phase);

  // Appends a hook of no area's (a test's probe): it runs before every
  // subscribed area's hook of its list. std::logic_error once sealed.
  void AddCheckItem(OrderCheckItemHook hook);
  void AddItemCreated(OrderItemCreatedHook hook);
  void AddOrderCreated(OrderCreatedHook hook);
  void AddOrderClosed(OrderClosedHook hook);
  void AddItemKitchen(OrderItemKitchenHook hook);

  // Ends registration; idempotent. Without a courier rule, every order
  // action of a courier is refused with NotFound.
  void Seal() { sealed_ = true; }
  bool Sealed() const { return sealed_; }
  // Ends every area's subscription and reopens registration (the hooks of no
  // area stay): a server built again over the same store subscribes its
  // modules afresh, and until it seals, orders fail as above.
  void EndSubscriptions();

  // Run a list in order (std::logic_error when the registry is not sealed).
  // runCheckItem answers false at the first hook that answers false.
  bool runCheckItem(db::Conn& conn, OrderDraft& draft, const store::MenuItem& item,
                    const store::OrderInputItem& line) const;
  void runItemCreated(db::Conn& conn, OrderDraft& draft, std::int64_t lineID, const store::MenuItem& item,
                      const store::OrderInputItem& line) const;
  void runOrderCreated(db::Conn& conn, OrderDraft& draft) const;
  // In the store only orderrows::closeOrder calls it, so every path closing
  // an order runs the list, once.
  void runOrderClosed(db::Conn& conn, const store::OrderContext& ctx, std::int64_t establishmentID,
                      std::int64_t orderID, std::string_view status, std::string_view reason, Time at) const;
  void runItemKitchen(db::Conn& conn, const store::OrderContext& ctx, std::int64_t establishmentID,
                      std::int64_t orderID, std::string_view action, const store::OrderItemView& before,
                      Time at) const;
  // Runs the courier rule for a courier's action: NotFound without one.
  void runCourierRule(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                      std::string_view action) const;

 private:
  friend class OrderHookSubscription;

  // A hook with the phase of its area; kProbe for a hook of no area.
  template <class H>
  struct phased {
    int phase;
    H hook;
  };
  template <class H>
  using list = std::vector<phased<H>>;
  static constexpr int kProbe = std::numeric_limits<int>::min();

  void checkOpen() const;
  void checkSealed() const;
  // Inserts after every hook of the same or a lower phase.
  template <class H>
  void insert(list<H>& hooks, int phase, H hook) {
    checkOpen();
    auto at = std::upper_bound(hooks.begin(), hooks.end(), phase,
                               [](int p, const phased<H>& h) { return p < h.phase; });
    hooks.insert(at, phased<H>{phase, std::move(hook)});
  }

  bool sealed_ = false;
  std::set<std::string, std::less<>> areas_;
  std::set<int> phases_;
  list<OrderCheckItemHook> checkItem_;
  list<OrderItemCreatedHook> itemCreated_;
  list<OrderCreatedHook> orderCreated_;
  list<OrderClosedHook> orderClosed_;
  list<OrderItemKitchenHook> itemKitchen_;
  CourierOrderRule courier_;
};

// The bills' hook (bills.cpp): the order-created bill link, which opens the
// table's bill or adds the order to it.
void registerBillOrderHooks(OrderHookSubscription& hooks);

// The menu data's hooks (menu_data.cpp): category hours and the stock
// pre-check per line, the stock take per written line, the consumption marks
// of kitchen steps and the stock return at close.
void registerMenuDataOrderHooks(OrderHookSubscription& hooks);

}  // namespace corvanel::store::sqlite
