// Web-order housekeeping: the pause switch, the minute's expiry and erasure,
// the purge of old closed orders, the pickup board and the report by channel.

#include <stdexcept>
#include <string>

#include "store/sqlite/weborders.h"

namespace corvanel::store::sqlite {

namespace {
[[noreturn]] void laterHousekeeping(const char* op) {
  throw std::logic_error(std::string("web orders: ") + op + " is not available yet");
}
}  // namespace

std::vector<std::int64_t> WebOrderArea::MaintainWebOrders(Time) { laterHousekeeping("MaintainWebOrders"); }

std::vector<OrderChannelRow> WebOrderArea::OrderReportByChannel(const ReportFilter&) { laterHousekeeping("OrderReportByChannel"); }

store::PickupBoard WebOrderArea::PickupBoard(std::int64_t) { laterHousekeeping("PickupBoard"); }

void WebOrderArea::PurgeWebOrders(Time) { laterHousekeeping("PurgeWebOrders"); }

void WebOrderArea::SetWebOrdersPause(std::int64_t, bool, std::string_view) { laterHousekeeping("SetWebOrdersPause"); }

}  // namespace corvanel::store::sqlite
