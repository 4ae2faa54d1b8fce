// Web orders after their acceptance: reject, dispatch with a courier, the
// courier swap with its history and notices, delivery and cancellation
// through the kitchen order, and the courier rule of the order state machine.

#include <stdexcept>
#include <string>

#include "store/sqlite/weborders.h"

namespace corvanel::store::sqlite {

namespace {
[[noreturn]] void laterLifecycle(const char* op) {
  throw std::logic_error(std::string("web orders: ") + op + " is not available yet");
}
}  // namespace

store::WebOrder WebOrderArea::CancelWebOrder(std::int64_t, std::int64_t, std::int64_t, std::string_view, Time) {
  laterLifecycle("CancelWebOrder");
}

store::WebOrder WebOrderArea::DeliverCourierWebOrder(std::int64_t, std::int64_t, std::int64_t, Time) {
  laterLifecycle("DeliverCourierWebOrder");
}

store::WebOrder WebOrderArea::DeliverWebOrder(std::int64_t, std::int64_t, std::int64_t, Time) {
  laterLifecycle("DeliverWebOrder");
}

bool WebOrderArea::DismissWebOrderCourierNotice(std::int64_t, std::int64_t, std::int64_t) {
  laterLifecycle("DismissWebOrderCourierNotice");
}

bool WebOrderArea::DismissWebOrderCourierNoticesThrough(std::int64_t, std::int64_t, std::int64_t) {
  laterLifecycle("DismissWebOrderCourierNoticesThrough");
}

store::WebOrder WebOrderArea::DispatchWebOrder(std::int64_t, std::int64_t, std::int64_t, std::int64_t, Time) {
  laterLifecycle("DispatchWebOrder");
}

store::WebOrder WebOrderArea::ReassignWebOrderCourier(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                                      std::optional<std::int64_t>, std::string_view, Time) {
  laterLifecycle("ReassignWebOrderCourier");
}

store::WebOrder WebOrderArea::RejectWebOrder(std::int64_t, std::int64_t, std::int64_t, std::string_view, Time) {
  laterLifecycle("RejectWebOrder");
}

std::vector<WebOrderCourierChange> WebOrderArea::WebOrderCourierHistory(std::int64_t, std::int64_t) {
  laterLifecycle("WebOrderCourierHistory");
}

std::vector<WebOrderCourierNotice> WebOrderArea::WebOrderCourierNotices(std::int64_t, std::int64_t) {
  laterLifecycle("WebOrderCourierNotices");
}

}  // namespace corvanel::store::sqlite
