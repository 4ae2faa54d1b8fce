// The order hook registry and its one registration.

#include "sqlitestore/order_hooks.h"

#include <stdexcept>

#include "sqlitestore/printers.h"
#include "sqlitestore/translations.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

void OrderHookRegistry::checkOpen() const {
  if (sealed_) throw std::logic_error("order hooks: registration has ended");
}

void OrderHookRegistry::checkSealed() const {
  if (!sealed_) throw std::logic_error("order hooks: registerOrderHooks was not called");
}

void OrderHookRegistry::AddCheckItem(OrderCheckItemHook hook) {
  checkOpen();
  checkItem_.push_back(std::move(hook));
}

void OrderHookRegistry::AddItemCreated(OrderItemCreatedHook hook) {
  checkOpen();
  itemCreated_.push_back(std::move(hook));
}

void OrderHookRegistry::AddOrderCreated(OrderCreatedHook hook) {
  checkOpen();
  orderCreated_.push_back(std::move(hook));
}

void OrderHookRegistry::AddOrderClosed(OrderClosedHook hook) {
  checkOpen();
  orderClosed_.push_back(std::move(hook));
}

void OrderHookRegistry::AddItemKitchen(OrderItemKitchenHook hook) {
  checkOpen();
  itemKitchen_.push_back(std::move(hook));
}

bool OrderHookRegistry::runCheckItem(db::Conn& conn, OrderDraft& draft, const store::MenuItem& item,
                                     const store::OrderInputItem& line) const {
  checkSealed();
  for (const auto& hook : checkItem_) {
    if (!hook(conn, draft, item, line)) return false;
  }
  return true;
}

void OrderHookRegistry::runItemCreated(db::Conn& conn, OrderDraft& draft, std::int64_t lineID,
                                       const store::MenuItem& item, const store::OrderInputItem& line) const {
  checkSealed();
  for (const auto& hook : itemCreated_) hook(conn, draft, lineID, item, line);
}

void OrderHookRegistry::runOrderCreated(db::Conn& conn, OrderDraft& draft) const {
  checkSealed();
  for (const auto& hook : orderCreated_) hook(conn, draft);
}

void OrderHookRegistry::runOrderClosed(db::Conn& conn, const store::OrderContext& ctx, std::int64_t establishmentID,
                                       std::int64_t orderID, std::string_view status, std::string_view reason,
                                       Time at) const {
  checkSealed();
  for (const auto& hook : orderClosed_) hook(conn, ctx, establishmentID, orderID, status, reason, at);
}

void OrderHookRegistry::runItemKitchen(db::Conn& conn, const store::OrderContext& ctx, std::int64_t establishmentID,
                                       std::int64_t orderID, std::string_view action,
                                       const store::OrderItemView& before, Time at) const {
  checkSealed();
  for (const auto& hook : itemKitchen_) hook(conn, ctx, establishmentID, orderID, action, before, at);
}

void OrderHookRegistry::SetCourierRule(CourierOrderRule rule) {
  checkOpen();
  courier_ = std::move(rule);
}

void OrderHookRegistry::runCourierRule(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID,
                                       std::int64_t userID, std::string_view action) const {
  checkSealed();
  // Until the web orders fill the rule, a courier may act on no order.
  if (!courier_) throw NotFound();
  courier_(conn, establishmentID, orderID, userID, action);
}

void registerOrderHooks(OrderHookRegistry& hooks) {
  if (hooks.Sealed()) throw std::logic_error("order hooks: registerOrderHooks called twice");
  // Fixed order: bills (the bill link), menu data, printing (print marks),
  // translations (the guest's language), web orders (daily number and link).
  registerBillOrderHooks(hooks);
  registerMenuDataOrderHooks(hooks);
  registerPrintOrderHooks(hooks);
  registerTranslationOrderHooks(hooks);
  registerWebOrderHooks(hooks);
  hooks.Seal();
}

}  // namespace corvanel::store::sqlite
