// The order hook registry: the areas' subscriptions, by phase.

#include "sqlitestore/order_hooks.h"

#include <stdexcept>

#include "store/errors.h"

namespace corvanel::store::sqlite {

// Every change to the registration passes here: Subscribe, SetCourierRule and, through insert,
// each Add method. An OrderHookSubscription kept after sealing still refers to this registry, so
// its later adds throw as well.
void OrderHookRegistry::checkOpen() const {
  if (sealed_) throw std::logic_error("order hooks: registration has ended");
}

// Each run method calls this before it looks at its list, so an unsealed registry throws even when
// the list is empty.
void OrderHookRegistry::checkSealed() const {
  if (!sealed_) throw std::logic_error("order hooks: the order events were not sealed");
}

OrderHookSubscription OrderHookRegistry::Subscribe(std::string_view area, int phase) {
  checkOpen();
  // The lowest int marks the hooks of no area. An area let in at that phase would count as a
  // probe, and EndSubscriptions would leave its hooks in place.
  if (phase == kProbe) throw std::logic_error("order hooks: phase out of range");
  if (areas_.contains(area)) throw std::logic_error("order hooks: " + std::string(area) + " subscribed twice");
  // The insert both tests and claims the phase. It comes after the other checks, so a refused call
  // leaves areas_ and phases_ as they were.
  if (!phases_.insert(phase).second) {
    throw std::logic_error("order hooks: two areas at phase " + std::to_string(phase));
  }
  areas_.emplace(area);
  return OrderHookSubscription(*this, phase);
}

void OrderHookRegistry::EndSubscriptions() {
  // Probe hooks stay in their lists, in their order; only hooks added through a subscription go.
  const auto subscribed = [](const auto& h) { return h.phase != kProbe; };
  std::erase_if(checkItem_, subscribed);
  std::erase_if(itemCreated_, subscribed);
  std::erase_if(orderCreated_, subscribed);
  std::erase_if(orderClosed_, subscribed);
  std::erase_if(itemKitchen_, subscribed);
  // The courier rule can only come from a subscription, so it is dropped without a phase test.
  courier_ = nullptr;
  areas_.clear();
  phases_.clear();
  // With the names and phases cleared as well, the same areas can subscribe again at the same
  // phases; until the next Seal, checkSealed refuses every run.
  sealed_ = false;
}

void OrderHookRegistry::AddCheckItem(OrderCheckItemHook hook) { insert(checkItem_, kProbe, std::move(hook)); }
void OrderHookRegistry::AddItemCreated(OrderItemCreatedHook hook) { insert(itemCreated_, kProbe, std::move(hook)); }
void OrderHookRegistry::AddOrderCreated(OrderCreatedHook hook) { insert(orderCreated_, kProbe, std::move(hook)); }
void OrderHookRegistry::AddOrderClosed(OrderClosedHook hook) { insert(orderClosed_, kProbe, std::move(hook)); }
void OrderHookRegistry::AddItemKitchen(OrderItemKitchenHook hook) { insert(itemKitchen_, kProbe, std::move(hook)); }

// The hook's place comes from the phase, not from the time of the call: with hooks at 10 and 30,
// one added at 20 lands between them, and a second at 20 lands right after the first.
void OrderHookSubscription::AddCheckItem(OrderCheckItemHook hook) {
  hooks_.insert(hooks_.checkItem_, phase_, std::move(hook));
}
void OrderHookSubscription::AddItemCreated(OrderItemCreatedHook hook) {
  hooks_.insert(hooks_.itemCreated_, phase_, std::move(hook));
}
void OrderHookSubscription::AddOrderCreated(OrderCreatedHook hook) {
  hooks_.insert(hooks_.orderCreated_, phase_, std::move(hook));
}
void OrderHookSubscription::AddOrderClosed(OrderClosedHook hook) {
  hooks_.insert(hooks_.orderClosed_, phase_, std::move(hook));
}
void OrderHookSubscription::AddItemKitchen(OrderItemKitchenHook hook) {
  hooks_.insert(hooks_.itemKitchen_, phase_, std::move(hook));
}

void OrderHookSubscription::SetCourierRule(CourierOrderRule rule) {
  // The rule is a single function outside the phased lists, so it does not pass through insert and
  // needs its own check.
  hooks_.checkOpen();
  if (hooks_.courier_) throw std::logic_error("order hooks: the courier rule is set already");
  hooks_.courier_ = std::move(rule);
}

bool OrderHookRegistry::runCheckItem(db::Conn& conn, OrderDraft& draft, const store::MenuItem& item,
                                     const store::OrderInputItem& line) const {
  checkSealed();
  for (const auto& h : checkItem_) {
    // With hooks at 10, 20 and 30, a false from 20 skips 30; what 10 already changed in the draft
    // stays.
    if (!h.hook(conn, draft, item, line)) return false;
  }
  return true;
}

void OrderHookRegistry::runItemCreated(db::Conn& conn, OrderDraft& draft, std::int64_t lineID,
                                       const store::MenuItem& item, const store::OrderInputItem& line) const {
  checkSealed();
  // All hooks get the same draft by reference, so what one phase leaves in Scratch is there for
  // the later phases.
  for (const auto& h : itemCreated_) h.hook(conn, draft, lineID, item, line);
}

void OrderHookRegistry::runOrderCreated(db::Conn& conn, OrderDraft& draft) const {
  checkSealed();
  for (const auto& h : orderCreated_) h.hook(conn, draft);
}

void OrderHookRegistry::runOrderClosed(db::Conn& conn, const store::OrderContext& ctx, std::int64_t establishmentID,
                                       std::int64_t orderID, std::string_view status, std::string_view reason,
                                       Time at) const {
  checkSealed();
  for (const auto& h : orderClosed_) h.hook(conn, ctx, establishmentID, orderID, status, reason, at);
}

void OrderHookRegistry::runItemKitchen(db::Conn& conn, const store::OrderContext& ctx, std::int64_t establishmentID,
                                       std::int64_t orderID, std::string_view action,
                                       const store::OrderItemView& before, Time at) const {
  checkSealed();
  for (const auto& h : itemKitchen_) h.hook(conn, ctx, establishmentID, orderID, action, before, at);
}

void OrderHookRegistry::runCourierRule(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID,
                                       std::int64_t userID, std::string_view action) const {
  // Checked before the rule, so that a forgotten Seal shows as a logic_error and not as an
  // ordinary NotFound refusal.
  checkSealed();
  // Until the web orders fill the rule, a courier may act on no order.
  if (!courier_) throw NotFound();
  courier_(conn, establishmentID, orderID, userID, action);
}

}  // namespace corvanel::store::sqlite
