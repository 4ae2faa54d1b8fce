// Automatic printing (see printers_auto.h).

#include "features/printing/printers_auto.h"

#include <exception>

#include "events/bus.h"
#include "features/bills/bills_web.h"
#include "features/guest/presence.h"
#include "features/printing/documents.h"
#include "features/printing/printers.h"
#include "features/printing/printing_internal.h"
#include "logging/logging.h"
#include "sched/scheduler.h"
#include "store/areas.h"
#include "store/calls_store.h"
#include "store/errors.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/module.h"

namespace corvanel::web::printing {

namespace {

// Callers log through here from inside their catch blocks and then carry on or return. Once the
// context has ended, by its limit or by a server stop, the failure is dropped without a log line.
// With an empty idKey only the error text is attached; otherwise the id goes under that key, such
// as order_id or bill_id.
void logFailure(const printingContext& c, const printContext& ctx, std::string_view msg, const std::exception& e,
                std::string_view idKey = {}, std::int64_t id = 0) {
  if (ctx.Ended()) return;
  std::vector<logging::Attr> attrs{{"error", e.what()}};
  if (!idKey.empty()) attrs.emplace_back(std::string(idKey), id);
  c.core.logAt(logging::Level::Error, msg, attrs);
}

// Starts the spooler on jobs already queued, so callers use it after the claim or enqueue has
// returned, and once per event even when both tickets and notices were queued.
void wake(const printingContext& c) { printingOf(c).kickPrinting(); }

// The automatic station tickets of a marked order; whether any was queued.
bool printAutoTickets(const printingContext& c, const printContext& ctx, const store::OrderView& order) {
  store::PrinterStore& ps = c.printers;
  // An order that was cancelled or already delivered needs no station ticket. Its mark is removed
  // instead, so the minute sweep does not keep coming back to it.
  if (order.Status == "cancelled" || order.Status == "delivered") {
    try {
      ps.DropOrderMark(order.EstablishmentID, order.ID);
    } catch (const std::exception& e) {
      logFailure(c, ctx, "Falha ao retirar a marca de impressão", e, "order_id", order.ID);
    }
    return false;
  }
  store::Settings settings;
  printRouting routing;
  // Settings and routing are read before anything is claimed. A failure or an unconfirmed order
  // returns with the mark untouched, which is what lets a later event or sweep print the order.
  try {
    settings = c.est.Settings(order.EstablishmentID);
    if (settings.OrdersRequireConfirmation && !order.ConfirmedAt) return false;  // the confirmation prints it
    routing = loadPrintRouting(c, order.EstablishmentID);
  } catch (const std::exception&) {
    return false;  // the mark stays for the next event or the minute task
  }
  // One instant serves both the time given to the documents and the claim.
  const store::Time now = c.core.Env().now();
  const std::string header = printEstablishmentName(c, order.EstablishmentID);
  // Only automatic routes count here, with no station filter. The null printed set means no ticket
  // is flagged as a reprint, and the empty requester records that no user asked for it.
  const auto tickets = stationTickets(header, routing, true, std::nullopt, nullptr, std::nullopt,
                                      printLocation(settings), order, now);
  try {
    // Claimed even without tickets, so that the mark is consumed.
    const store::PrintClaim claim = ps.ClaimOrderTickets(order.EstablishmentID, order.ID, tickets, now);
    // Claimed is false when another caller took the mark first, so its tickets are not counted
    // twice. A claim without tickets, such as an order of drinks whose bar has no route, used up
    // the mark but gives the spooler nothing to do.
    return claim.Claimed && !tickets.empty();
  } catch (const std::exception& e) {
    logFailure(c, ctx, "Falha ao enfileirar a comanda", e, "order_id", order.ID);
    return false;
  }
}

// The cancel notices of printed items cancelled since; whether any was queued.
bool printCancelTickets(const printingContext& c, const printContext& ctx,
                        const std::vector<store::PrintedItem>& printed, const store::OrderView& order) {
  // Items of an order that expired are still marked as noticed below, but no paper is made for
  // them.
  const bool expired = order.Status == "cancelled" && order.CloseReason && *order.CloseReason == "expired";
  std::vector<std::int64_t> collected;
  std::vector<printStationGroup> groups;
  // Matches each printed item to its present state in the order. Printed items that are not
  // cancelled are skipped and stay in the printed list, so a later cancellation can still be
  // announced.
  for (const store::PrintedItem& p : printed) {
    const store::OrderItemView* item = nullptr;
    for (const store::OrderItemView& it : order.Items) {
      if (it.ID == p.OrderItemID) item = &it;
    }
    if (!item || item->Status != "cancelled") continue;
    // Collected before the next check on purpose: an item that was ready, has no station or
    // belongs to an expired order gets no paper but must still be claimed, or it would come back
    // on each event and sweep. Two cancelled items, one ready and one not, give two collected ids
    // and one item on a notice.
    collected.push_back(item->ID);
    if (expired || item->ReadyAt || !item->StationID) continue;
    // The pointer is looked up again for each item because emplace_back may move the groups to new
    // memory.
    printStationGroup* group = nullptr;
    for (printStationGroup& g : groups) {
      if (g.stationID == *item->StationID) group = &g;
    }
    if (!group) group = &groups.emplace_back(printStationGroup{*item->StationID, {}});
    group->items.push_back(*item);
  }
  if (collected.empty()) return false;

  std::vector<store::PrintJobInput> notices;
  // Settings and routing are needed only for paper. When each collected item is to go unannounced,
  // the claim below runs straight away with no notices.
  if (!groups.empty()) {
    store::Settings settings;
    printRouting routing;
    try {
      settings = c.est.Settings(order.EstablishmentID);
      routing = loadPrintRouting(c, order.EstablishmentID);
    } catch (const std::exception&) {
      return false;  // nothing claimed: the minute task tries again
    }
    const std::string header = printEstablishmentName(c, order.EstablishmentID);
    const timezone::Zone zone = printLocation(settings);
    const store::Time now = c.core.Env().now();
    for (const printStationGroup& g : groups) {
      // A station without a usable route gets no notice, yet its items remain in collected and are
      // claimed with the rest, so they are not tried again once a printer is set up.
      const auto target = routing.route(g.stationID);
      if (!target) continue;  // the automatic flag does not matter for notices
      store::PrintJobInput in;
      in.PrinterID = target->printer->ID;
      in.Kind = std::string(store::PrintKindCancel);
      in.OrderID = order.ID;
      in.StationID = g.stationID;
      in.Title = printTitle({"Cancelado", printPlace(order), target->station->Name});
      in.Document = printDocument(cancelDocument(header, target->station->Name, g.items, zone, order, now));
      notices.push_back(std::move(in));
    }
  }
  try {
    const store::PrintClaim claim =
        c.printers.ClaimCancelTickets(order.EstablishmentID, order.ID, collected, notices, c.core.Env().now());
    // True only if this caller won the claim and there is paper to print. Items claimed silently
    // do not wake the spooler.
    return claim.Claimed && !notices.empty();
  } catch (const std::exception& e) {
    logFailure(c, ctx, "Falha ao enfileirar o aviso de cancelamento", e, "order_id", order.ID);
    return false;
  }
}

}  // namespace

printContext newPrintContext(const printingContext& c) {
  return printContext(c.core.Scheduler().Token());
}

// The pointers in the result refer to the entries of this object's maps, so the printRouting must
// outlive the target and must not be changed while it is in use.
std::optional<printRouting::target> printRouting::route(std::int64_t stationID) const {
  const auto st = stations.find(stationID);
  if (st == stations.end()) return std::nullopt;
  for (const store::PrinterRoute& r : routes) {
    if (r.StationID != stationID) continue;
    const auto p = printers.find(r.PrinterID);
    // The first route of the station decides. If its printer is missing or switched off the search
    // ends there, without falling through to another route.
    if (p == printers.end() || !p->second.Active) return std::nullopt;
    return target{&st->second, &p->second, r.Auto};
  }
  return std::nullopt;
}

// Printers are kept whether active or not, leaving that check to route(), while stations are
// filtered here, so route() treats an inactive or deleted station like an unknown one.
printRouting loadPrintRouting(const printingContext& c, std::int64_t establishmentID) {
  printRouting out;
  for (store::Printer& p : c.printers.Printers(establishmentID)) out.printers.emplace(p.ID, std::move(p));
  // Without printers no ticket can have a target, so the station and route reads are skipped. The
  // empty station map makes route() return nothing for each id.
  if (out.printers.empty()) return out;
  for (store::Station& st : c.stations.Stations(establishmentID)) {
    if (st.Active && !st.DeletedAt) out.stations.emplace(st.ID, std::move(st));
  }
  out.routes = c.printers.PrinterRoutes(establishmentID);
  return out;
}

timezone::Zone printLocation(const store::Settings& settings) {
  if (auto z = timezone::Zone::Load(settings.Timezone)) return *z;
  return timezone::Zone::UTC();
}

// A failed read is swallowed so that the paper is still queued, with an empty name in its header,
// instead of being lost.
std::string printEstablishmentName(const printingContext& c, std::int64_t establishmentID) {
  try {
    return c.est.Establishment(establishmentID).Name;
  } catch (const std::exception&) {
    return "";
  }
}

std::string_view printYesNo(bool v) { return v ? "sim" : "nao"; }

// Groups are found by a linear search and added at the end, which gives the order by first
// appearance. Items 1 (station 20), 2 (station 10), 3 (no station), 4 (station 10, cancelled) and
// 5 (station 10) become station 20 with item 1, then station 10 with items 2 and 5.
std::vector<printStationGroup> printStationItems(const store::OrderView& order) {
  std::vector<printStationGroup> groups;
  for (const store::OrderItemView& item : order.Items) {
    if (!item.StationID || item.Status == "cancelled") continue;
    printStationGroup* group = nullptr;
    for (printStationGroup& g : groups) {
      if (g.stationID == *item.StationID) group = &g;
    }
    if (!group) group = &groups.emplace_back(printStationGroup{*item.StationID, {}});
    group->items.push_back(item);
  }
  return groups;
}

// Builds the job inputs only; queueing them is left to the caller, which can therefore pair them
// with a claim.
std::vector<store::PrintJobInput> stationTickets(std::string_view header, const printRouting& routing,
                                                 bool automaticOnly, std::optional<std::int64_t> stationFilter,
                                                 const std::set<std::int64_t>* printed,
                                                 std::optional<std::int64_t> requestedBy, const timezone::Zone& zone,
                                                 const store::OrderView& order, store::Time now) {
  std::vector<store::PrintJobInput> out;
  for (const printStationGroup& g : printStationItems(order)) {
    if (stationFilter && *stationFilter != g.stationID) continue;
    const auto target = routing.route(g.stationID);
    // A route that is not automatic is skipped for automatic printing but still serves a request
    // made by hand.
    if (!target || (automaticOnly && !target->automatic)) continue;
    store::PrintJobInput in;
    in.PrinterID = target->printer->ID;
    in.Kind = std::string(store::PrintKindTicket);
    in.OrderID = order.ID;
    in.StationID = g.stationID;
    in.Title = printTitle({"Comanda", printPlace(order), target->station->Name});
    in.Document = printDocument(ticketDocument(header, target->station->Name, g.items, zone, order, now));
    in.RequestedBy = requestedBy;
    // One item found in the printed set flags the whole ticket: items 2 and 5 with printed {5}
    // give a reprint that lists both.
    for (const store::OrderItemView& item : g.items) {
      in.Items.push_back(item.ID);
      if (printed && printed->contains(item.ID)) in.Reprint = true;
    }
    out.push_back(std::move(in));
  }
  return out;
}

store::PrintJob enqueueBillPrint(const printingContext& c, std::int64_t establishmentID, std::int64_t printerID,
                                 const store::BillView& bill, std::optional<std::int64_t> requestedBy,
                                 std::string_view kind) {
  const store::Printer printer = c.printers.Printer(establishmentID, printerID);
  // A switched-off printer raises the same exception as a missing one, so callers need a single
  // NotFound branch for both.
  if (!printer.Active) throw store::NotFound();
  const store::Settings settings = c.est.Settings(establishmentID);
  const store::Time now = c.core.Env().now();
  store::PrintJobInput in;
  in.PrinterID = printer.ID;
  in.Kind = std::string(kind);
  in.BillID = bill.ID;
  in.Title = printTitle({kind == store::PrintKindClose ? "Conta fechada" : "Pré-conta", bill.TableLabel});
  in.Document = printDocument(
      billDocument(printEstablishmentName(c, establishmentID), bill, printLocation(settings), now, settings));
  in.RequestedBy = requestedBy;
  // One input goes in, so front() is the job just queued. Waking the spooler stays with the
  // caller.
  return c.printers.EnqueuePrintJobs(establishmentID, {in}, now).front();
}

void printOrderEvent(const printingContext& c, const store::OrderView& order) {
  const printContext ctx = newPrintContext(c);
  store::OrderPrintMarks marks;
  try {
    marks = c.printers.OrderPrintState(order.EstablishmentID, order.ID);
  } catch (const std::exception& e) {
    return logFailure(c, ctx, "Falha ao ler o estado de impressão do pedido", e, "order_id", order.ID);
  }
  // The order has neither a pending mark nor printed items, so there is nothing to print or to
  // announce, and the settings and routing are never loaded.
  if (!marks.Marked && marks.Printed.empty()) return;
  bool queued = false;
  if (marks.Marked) queued = printAutoTickets(c, ctx, order);
  // The call stands left of the || so that it runs even when tickets were queued already; the
  // other way round, short-circuiting would skip the cancel notices.
  if (!marks.Printed.empty()) queued = printCancelTickets(c, ctx, marks.Printed, order) || queued;
  if (queued) wake(c);
}

void printBillClosed(const printingContext& c, std::int64_t establishmentID, std::int64_t billID) {
  const printContext ctx = newPrintContext(c);
  std::int64_t printerID = 0;
  store::BillView bill;
  try {
    printerID = c.est.Settings(establishmentID).PrintClosePrinterID;
    // Zero means that no printer is chosen for closed bills, so the bill itself is not even read.
    if (printerID == 0) return;
    bill = c.bills.Bill(establishmentID, billID);
  } catch (const std::exception&) {
    return;
  }
  try {
    enqueueBillPrint(c, establishmentID, printerID, bill, std::nullopt, store::PrintKindClose);
  } catch (const store::NotFound&) {
    return;  // the printer is missing or switched off
  } catch (const std::exception& e) {
    return logFailure(c, ctx, "Falha ao enfileirar a conta fechada", e, "bill_id", billID);
  }
  // Reached only after the job was queued, since each failure above returns first.
  wake(c);
}

void printBillRequested(const printingContext& c, const store::CallView& call) {
  const printContext ctx = newPrintContext(c);
  std::int64_t printerID = 0;
  std::optional<store::BillView> bill;
  try {
    const store::Settings settings = c.est.Settings(call.EstablishmentID);
    // Both the switch and a chosen printer are required. Either one missing ends the run before
    // the table's bill is looked up.
    if (!settings.PrintBillOnRequest || settings.PrintBillPrinterID == 0) return;
    printerID = settings.PrintBillPrinterID;
    bill = c.bills.TableBill(call.EstablishmentID, call.TableID);
  } catch (const std::exception&) {
    return;
  }
  // The table may have no bill when the guest calls, and then there is nothing to print.
  if (!bill) return;
  try {
    enqueueBillPrint(c, call.EstablishmentID, printerID, *bill, std::nullopt, store::PrintKindBill);
  } catch (const store::NotFound&) {
    return;
  } catch (const std::exception& e) {
    return logFailure(c, ctx, "Falha ao enfileirar a pré-conta", e, "bill_id", bill->ID);
  }
  wake(c);
}

void printMinute(const printingContext& c, std::stop_token stop, store::Time tick) {
  // The 50 seconds bound the sweep as a whole and keep it shorter than the minute between ticks.
  // Each order handled below gets its own context of 10 seconds from printOrderEvent.
  const printContext ctx(stop, std::chrono::seconds(50));
  // Page after page until one comes back short, at most printSweepPages per
  // tick: a backlog of marks larger than one page is not starved behind the
  // first orders. The next tick starts again from the first page.
  std::optional<store::OrderRef> after;
  for (int page = 0; page < printSweepPages && !ctx.Ended(); ++page) {
    std::vector<store::OrderRef> refs;
    try {
      // The cutoff is counted back from the tick, so marks older than 12 hours are left alone. The
      // cursor `after` is empty for the first page and then holds the last order of the page
      // before.
      refs = c.printers.PrintSweep(tick - std::chrono::hours(12), printSweepPageSize, after);
    } catch (const std::exception& e) {
      logFailure(c, ctx, "Falha na conferência da impressão", e);
      return;
    }
    for (const store::OrderRef& ref : refs) {
      if (ctx.Ended()) return;
      store::OrderView order;
      try {
        order = c.orders.Order(ref.EstablishmentID, ref.OrderID);
      } catch (const std::exception&) {
        // One order that cannot be read must not hold up the others; its mark is not touched.
        continue;
      }
      // Uses the same path as the live events. An event handling the same order at the same time
      // is harmless, because only one of the two wins the claim.
      printOrderEvent(c, order);
    }
    // A short page is the last one. With 220 marked orders the first page returns 200 and the
    // second 20, so the loop stops after two of its five pages.
    if (static_cast<int>(refs.size()) < printSweepPageSize) break;
    after = refs.back();
  }
  try {
    const store::PrintWork work = c.printers.PrintQueue(c.core.Env().now());
    // With neither due jobs nor a Next there is no work for the spooler and it is left alone.
    if (work.Due.empty() && !work.Next) return;
  } catch (const std::exception&) {
    return;
  }
  wake(c);  // after a restart, the first tick starts the spooler for the jobs left
}

void printHourly(const printingContext& c, std::stop_token stop, store::Time tick) {
  // The purge is not interrupted by this context, which only decides whether a failure is logged.
  const printContext ctx(stop);
  try {
    c.printers.PurgePrintJobs(tick);
  } catch (const std::exception& e) {
    logFailure(c, ctx, "Falha ao limpar a fila de impressão", e);
  }
}

void registerPrintingHooks(Registrar& r) {
  // A new order gets its print mark inside its transaction (phases: the
  // module list).
  r.Stores().printers.JoinOrderEvents(30);
  Core& s = r.Core();
  // The registrar owns the context because the Printing service, the subscriptions and the jobs
  // below all keep a reference to it; it has to outlive them.
  auto& c = r.Own(std::make_unique<printingContext>(printingContext{
      .core = s,
      .printers = r.Stores().printers,
      .stations = r.Stores().stations,
      .est = r.Stores().establishments,
      .bills = r.Stores().bills,
      .orders = r.Stores().orders,
      .users = r.Stores().users,
      .log = r.Log()}));
  r.Provide<Printing>(r.Own(std::make_unique<Printing>(c)));
  // They run later, on the event-hook runner, after the change's realtime
  // event, and before the webhook feeds' (phases: the module list).
  events::Bus& bus = c.core.Bus();
  bus.Subscribe<events::Later<store::OrderView>>(10, "printing.orders", [&c](const events::Later<store::OrderView>& e) {
    // Other event names are ignored. Both names take the same path, since the mark and the printed
    // items in the store decide what is printed, not the name.
    if (e.name == "created" || e.name == "updated") printOrderEvent(c, e.event);
  });
  bus.Subscribe<events::Later<bills::BillChanged>>(10, "printing.bills", [&c](const events::Later<bills::BillChanged>& e) {
    if (e.name == "closed") printBillClosed(c, e.event.bill.EstablishmentID, e.event.bill.ID);
  });
  bus.Subscribe<events::Later<store::CallView>>(10, "printing.calls", [&c](const events::Later<store::CallView>& e) {
    // Only the creation of a bill call prints, so later changes to the same call do not queue a
    // second pre-bill.
    if (e.name == "created" && e.event.Type == store::CallBill) printBillRequested(c, e.event);
  });
  r.MinuteJob(40, [&c](std::stop_token stop, std::chrono::system_clock::time_point tick) { printMinute(c, stop, tick); });
  r.HourlyJob(30, [&c](std::stop_token stop, std::chrono::system_clock::time_point tick) { printHourly(c, stop, tick); });
}

}  // namespace corvanel::web::printing
