// Payments on a web order's bill: the bill opened on the technical table at
// the first payment with the web order's totals frozen, and voids.

#include <stdexcept>
#include <string>

#include "store/sqlite/weborders.h"

namespace corvanel::store::sqlite {

namespace {
[[noreturn]] void laterPayments(const char* op) {
  throw std::logic_error(std::string("web orders: ") + op + " is not available yet");
}
}  // namespace

std::pair<store::WebOrder, BillPayment> WebOrderArea::AddWebOrderPayment(std::int64_t, std::int64_t,
                                                                         const BillPaymentInput&, std::int64_t, Time) {
  laterPayments("AddWebOrderPayment");
}

store::WebOrder WebOrderArea::VoidWebOrderPayment(std::int64_t, std::int64_t, std::int64_t, std::string_view,
                                                  std::int64_t, Time) {
  laterPayments("VoidWebOrderPayment");
}

}  // namespace corvanel::store::sqlite
