#pragma once
// Printing without a print button: the station tickets of an order once it
// reaches the kitchen, the cancel notices of printed items cancelled before
// they were ready, the closed bill and the pre-bill a guest asks for; the
// minute task that replays what an event missed and the hourly purge. The
// routing of stations to printers, the building of station tickets and the
// queueing of a bill paper are shared with the on-demand endpoints.
//
// Nothing here locks: each order's tickets print once because the store's
// claims remove the mark (or mark cancelled items as noticed) in the same
// transaction that queues the papers, and report false to a second caller.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/bills.h"
#include "store/orders.h"
#include "store/printers_store.h"
#include "store/settings.h"
#include "store/stations.h"
#include "timezone/timezone.h"

namespace corvanel::store {
struct CallView;
}

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::printing {

struct printingContext;  // printing_internal.h

// The bound of one hook run or one request's printing work: it ends after
// its limit or when the server stops. Store calls are not interrupted; what
// it decides is whether to go on and whether a failure is worth a log line.
class printContext {
 public:
  printContext(std::stop_token stop, std::chrono::steady_clock::duration limit = std::chrono::seconds(10))
      : stop_(std::move(stop)), deadline_(std::chrono::steady_clock::now() + limit) {}
  bool Ended() const { return stop_.stop_requested() || std::chrono::steady_clock::now() >= deadline_; }

 private:
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
};

// A context of 10 seconds under the server's background stop signal (none
// when the server has no scheduler).
printContext newPrintContext(const printingContext& c);

// An establishment's printing at one moment, read fresh for each use.
struct printRouting {
  std::map<std::int64_t, store::Printer> printers;  // every printer, active or not
  std::map<std::int64_t, store::Station> stations;  // the active stations
  std::vector<store::PrinterRoute> routes;          // at most one per station, in the store's order

  struct target {
    const store::Station* station;
    const store::Printer* printer;
    bool automatic;
  };
  // The station's active printer, or nothing (inactive or unknown station,
  // no route, a missing or inactive printer).
  std::optional<target> route(std::int64_t stationID) const;
};

// The printers; with at least one, the active stations and the routes.
printRouting loadPrintRouting(const printingContext& c, std::int64_t establishmentID);

// The zone named by the settings; UTC when it does not load.
timezone::Zone printLocation(const store::Settings& settings);

// The establishment's name, or "" when it cannot be read.
std::string printEstablishmentName(const printingContext& c, std::int64_t establishmentID);

// "sim" or "nao", for audit details.
std::string_view printYesNo(bool v);

// The order's items grouped by station: items without a station and
// cancelled items left out; stations by their first item in the order's
// list, items in that list's order.
struct printStationGroup {
  std::int64_t stationID = 0;
  std::vector<store::OrderItemView> items;
};
std::vector<printStationGroup> printStationItems(const store::OrderView& order);

// The station ticket inputs of `order`: one per station that has a routed
// active printer (only automatic routes when `automaticOnly`, only
// `stationFilter` when given), marked as a reprint when one of its items is
// in `printed`.
std::vector<store::PrintJobInput> stationTickets(std::string_view header, const printRouting& routing,
                                                 bool automaticOnly, std::optional<std::int64_t> stationFilter,
                                                 const std::set<std::int64_t>* printed,
                                                 std::optional<std::int64_t> requestedBy, const timezone::Zone& zone,
                                                 const store::OrderView& order, store::Time now);

// Queues one bill paper ("bill" for the pre-bill, "close" for the closed
// bill) on the printer; store::NotFound when the printer is missing or
// inactive. It does not wake the spooler.
store::PrintJob enqueueBillPrint(const printingContext& c, std::int64_t establishmentID, std::int64_t printerID,
                                 const store::BillView& bill, std::optional<std::int64_t> requestedBy,
                                 std::string_view kind);

// The hook handlers and tasks; each handles and logs its own failures.
void printOrderEvent(const printingContext& c, const store::OrderView& order);
void printBillClosed(const printingContext& c, std::int64_t establishmentID, std::int64_t billID);
void printBillRequested(const printingContext& c, const store::CallView& call);
void printMinute(const printingContext& c, std::stop_token stop, store::Time tick);
void printHourly(const printingContext& c, std::stop_token stop, store::Time tick);

// How many pages of the sweep one minute task walks at most.
inline constexpr int printSweepPages = 5;
inline constexpr int printSweepPageSize = 200;

}  // namespace corvanel::web::printing
