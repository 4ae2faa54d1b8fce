#pragma once
// What the payload builders read of orders, waiter calls, table bills and
// waitlist entries: the store's own records of orders, calls and bills, as
// their services hand them to the event hooks, and the builders' own record
// of a waitlist entry. Times are UTC instants; an absent optional is a null
// column.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "store/bills.h"
#include "store/calls_store.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::webhooks::source {

using Time = store::Time;

using store::BillItem;
using store::BillPayment;
using store::BillTotals;
using store::BillView;
using store::CallView;
using store::OrderItemOption;
using store::OrderItemView;
using store::OrderView;

struct WaitlistEntry {
  int Number = 0;  // the ticket number
  std::string Status;
  int PartySize = 0;
  std::optional<std::int64_t> SectorID;
  std::string SectorName;
  Time CreatedAt{};
  std::optional<Time> CalledAt;
  int CallCount = 0;
  std::optional<std::int64_t> TableID;  // the table suggested at the call
  std::string TableLabel;
};

}  // namespace corvanel::webhooks::source
