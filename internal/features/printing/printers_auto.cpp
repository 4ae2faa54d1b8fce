// Automatic printing (see printers_auto.h).

#include "features/printing/printers_auto.h"

#include <exception>

#include "events/bus.h"
#include "features/bills/bills.h"
#include "features/guest/presence.h"
#include "features/printing/documents.h"
#include "features/printing/printers.h"
#include "logging/logging.h"
#include "sched/scheduler.h"
#include "store/calls.h"
#include "store/errors.h"
#include "web/module.h"
#include "web/server.h"

namespace corvanel::web {

namespace {

void logFailure(Server& s, const printContext& ctx, std::string_view msg, const std::exception& e,
                std::string_view idKey = {}, std::int64_t id = 0) {
  if (ctx.Ended()) return;
  std::vector<logging::Attr> attrs{{"error", e.what()}};
  if (!idKey.empty()) attrs.emplace_back(std::string(idKey), id);
  s.logAt(logging::Level::Error, msg, attrs);
}

void wake(Server& s) { s.Service<Printing>().kickPrinting(); }

// The automatic station tickets of a marked order; whether any was queued.
bool printAutoTickets(Server& s, const printContext& ctx, const store::OrderView& order) {
  store::PrinterStore& ps = s.stores.printers;
  if (order.Status == "cancelled" || order.Status == "delivered") {
    try {
      ps.DropOrderMark(order.EstablishmentID, order.ID);
    } catch (const std::exception& e) {
      logFailure(s, ctx, "Falha ao retirar a marca de impressão", e, "order_id", order.ID);
    }
    return false;
  }
  store::Settings settings;
  printRouting routing;
  try {
    settings = s.est->Settings(order.EstablishmentID);
    if (settings.OrdersRequireConfirmation && !order.ConfirmedAt) return false;  // the confirmation prints it
    routing = loadPrintRouting(s, order.EstablishmentID);
  } catch (const std::exception&) {
    return false;  // the mark stays for the next event or the minute task
  }
  const store::Time now = s.env.now();
  const std::string header = printEstablishmentName(s, order.EstablishmentID);
  const auto tickets = stationTickets(header, routing, true, std::nullopt, nullptr, std::nullopt,
                                      printLocation(settings), order, now);
  try {
    // Claimed even without tickets, so that the mark is consumed.
    const store::PrintClaim claim = ps.ClaimOrderTickets(order.EstablishmentID, order.ID, tickets, now);
    return claim.Claimed && !tickets.empty();
  } catch (const std::exception& e) {
    logFailure(s, ctx, "Falha ao enfileirar a comanda", e, "order_id", order.ID);
    return false;
  }
}

// The cancel notices of printed items cancelled since; whether any was queued.
bool printCancelTickets(Server& s, const printContext& ctx, const std::vector<store::PrintedItem>& printed,
                        const store::OrderView& order) {
  const bool expired = order.Status == "cancelled" && order.CloseReason && *order.CloseReason == "expired";
  std::vector<std::int64_t> collected;
  std::vector<printStationGroup> groups;
  for (const store::PrintedItem& p : printed) {
    const store::OrderItemView* item = nullptr;
    for (const store::OrderItemView& it : order.Items) {
      if (it.ID == p.OrderItemID) item = &it;
    }
    if (!item || item->Status != "cancelled") continue;
    collected.push_back(item->ID);
    if (expired || item->ReadyAt || !item->StationID) continue;
    printStationGroup* group = nullptr;
    for (printStationGroup& g : groups) {
      if (g.stationID == *item->StationID) group = &g;
    }
    if (!group) group = &groups.emplace_back(printStationGroup{*item->StationID, {}});
    group->items.push_back(*item);
  }
  if (collected.empty()) return false;

  std::vector<store::PrintJobInput> notices;
  if (!groups.empty()) {
    store::Settings settings;
    printRouting routing;
    try {
      settings = s.est->Settings(order.EstablishmentID);
      routing = loadPrintRouting(s, order.EstablishmentID);
    } catch (const std::exception&) {
      return false;  // nothing claimed: the minute task tries again
    }
    const std::string header = printEstablishmentName(s, order.EstablishmentID);
    const timezone::Zone zone = printLocation(settings);
    const store::Time now = s.env.now();
    for (const printStationGroup& g : groups) {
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
        s.stores.printers.ClaimCancelTickets(order.EstablishmentID, order.ID, collected, notices, s.env.now());
    return claim.Claimed && !notices.empty();
  } catch (const std::exception& e) {
    logFailure(s, ctx, "Falha ao enfileirar o aviso de cancelamento", e, "order_id", order.ID);
    return false;
  }
}

}  // namespace

printContext newPrintContext(Server& s) {
  return printContext(s.scheduler ? s.scheduler->Token() : std::stop_token{});
}

std::optional<printRouting::target> printRouting::route(std::int64_t stationID) const {
  const auto st = stations.find(stationID);
  if (st == stations.end()) return std::nullopt;
  for (const store::PrinterRoute& r : routes) {
    if (r.StationID != stationID) continue;
    const auto p = printers.find(r.PrinterID);
    if (p == printers.end() || !p->second.Active) return std::nullopt;
    return target{&st->second, &p->second, r.Auto};
  }
  return std::nullopt;
}

printRouting loadPrintRouting(Server& s, std::int64_t establishmentID) {
  printRouting out;
  for (store::Printer& p : s.stores.printers.Printers(establishmentID)) out.printers.emplace(p.ID, std::move(p));
  if (out.printers.empty()) return out;
  for (store::Station& st : s.stores.stations.Stations(establishmentID)) {
    if (st.Active && !st.DeletedAt) out.stations.emplace(st.ID, std::move(st));
  }
  out.routes = s.stores.printers.PrinterRoutes(establishmentID);
  return out;
}

timezone::Zone printLocation(const store::Settings& settings) {
  if (auto z = timezone::Zone::Load(settings.Timezone)) return *z;
  return timezone::Zone::UTC();
}

std::string printEstablishmentName(Server& s, std::int64_t establishmentID) {
  try {
    return s.est->Establishment(establishmentID).Name;
  } catch (const std::exception&) {
    return "";
  }
}

std::string_view printYesNo(bool v) { return v ? "sim" : "nao"; }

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

std::vector<store::PrintJobInput> stationTickets(std::string_view header, const printRouting& routing,
                                                 bool automaticOnly, std::optional<std::int64_t> stationFilter,
                                                 const std::set<std::int64_t>* printed,
                                                 std::optional<std::int64_t> requestedBy, const timezone::Zone& zone,
                                                 const store::OrderView& order, store::Time now) {
  std::vector<store::PrintJobInput> out;
  for (const printStationGroup& g : printStationItems(order)) {
    if (stationFilter && *stationFilter != g.stationID) continue;
    const auto target = routing.route(g.stationID);
    if (!target || (automaticOnly && !target->automatic)) continue;
    store::PrintJobInput in;
    in.PrinterID = target->printer->ID;
    in.Kind = std::string(store::PrintKindTicket);
    in.OrderID = order.ID;
    in.StationID = g.stationID;
    in.Title = printTitle({"Comanda", printPlace(order), target->station->Name});
    in.Document = printDocument(ticketDocument(header, target->station->Name, g.items, zone, order, now));
    in.RequestedBy = requestedBy;
    for (const store::OrderItemView& item : g.items) {
      in.Items.push_back(item.ID);
      if (printed && printed->contains(item.ID)) in.Reprint = true;
    }
    out.push_back(std::move(in));
  }
  return out;
}

store::PrintJob enqueueBillPrint(Server& s, std::int64_t establishmentID, std::int64_t printerID,
                                 const store::BillView& bill, std::optional<std::int64_t> requestedBy,
                                 std::string_view kind) {
  const store::Printer printer = s.stores.printers.Printer(establishmentID, printerID);
  if (!printer.Active) throw store::NotFound();
  const store::Settings settings = s.est->Settings(establishmentID);
  const store::Time now = s.env.now();
  store::PrintJobInput in;
  in.PrinterID = printer.ID;
  in.Kind = std::string(kind);
  in.BillID = bill.ID;
  in.Title = printTitle({kind == store::PrintKindClose ? "Conta fechada" : "Pré-conta", bill.TableLabel});
  in.Document = printDocument(
      billDocument(printEstablishmentName(s, establishmentID), bill, printLocation(settings), now, settings));
  in.RequestedBy = requestedBy;
  return s.stores.printers.EnqueuePrintJobs(establishmentID, {in}, now).front();
}

void printOrderEvent(Server& s, const store::OrderView& order) {
  const printContext ctx = newPrintContext(s);
  store::OrderPrintMarks marks;
  try {
    marks = s.stores.printers.OrderPrintState(order.EstablishmentID, order.ID);
  } catch (const std::exception& e) {
    return logFailure(s, ctx, "Falha ao ler o estado de impressão do pedido", e, "order_id", order.ID);
  }
  if (!marks.Marked && marks.Printed.empty()) return;
  bool queued = false;
  if (marks.Marked) queued = printAutoTickets(s, ctx, order);
  if (!marks.Printed.empty()) queued = printCancelTickets(s, ctx, marks.Printed, order) || queued;
  if (queued) wake(s);
}

void printBillClosed(Server& s, std::int64_t establishmentID, std::int64_t billID) {
  const printContext ctx = newPrintContext(s);
  std::int64_t printerID = 0;
  store::BillView bill;
  try {
    printerID = s.est->Settings(establishmentID).PrintClosePrinterID;
    if (printerID == 0) return;
    bill = s.stores.bills.Bill(establishmentID, billID);
  } catch (const std::exception&) {
    return;
  }
  try {
    enqueueBillPrint(s, establishmentID, printerID, bill, std::nullopt, store::PrintKindClose);
  } catch (const store::NotFound&) {
    return;  // the printer is missing or switched off
  } catch (const std::exception& e) {
    return logFailure(s, ctx, "Falha ao enfileirar a conta fechada", e, "bill_id", billID);
  }
  wake(s);
}

void printBillRequested(Server& s, const store::CallView& call) {
  const printContext ctx = newPrintContext(s);
  std::int64_t printerID = 0;
  std::optional<store::BillView> bill;
  try {
    const store::Settings settings = s.est->Settings(call.EstablishmentID);
    if (!settings.PrintBillOnRequest || settings.PrintBillPrinterID == 0) return;
    printerID = settings.PrintBillPrinterID;
    bill = s.stores.bills.TableBill(call.EstablishmentID, call.TableID);
  } catch (const std::exception&) {
    return;
  }
  if (!bill) return;
  try {
    enqueueBillPrint(s, call.EstablishmentID, printerID, *bill, std::nullopt, store::PrintKindBill);
  } catch (const store::NotFound&) {
    return;
  } catch (const std::exception& e) {
    return logFailure(s, ctx, "Falha ao enfileirar a pré-conta", e, "bill_id", bill->ID);
  }
  wake(s);
}

void printMinute(Server& s, std::stop_token stop, store::Time tick) {
  const printContext ctx(stop, std::chrono::seconds(50));
  // Page after page until one comes back short, at most printSweepPages per
  // tick: a backlog of marks larger than one page is not starved behind the
  // first orders. The next tick starts again from the first page.
  std::optional<store::OrderRef> after;
  for (int page = 0; page < printSweepPages && !ctx.Ended(); ++page) {
    std::vector<store::OrderRef> refs;
    try {
      refs = s.stores.printers.PrintSweep(tick - std::chrono::hours(12), printSweepPageSize, after);
    } catch (const std::exception& e) {
      logFailure(s, ctx, "Falha na conferência da impressão", e);
      return;
    }
    for (const store::OrderRef& ref : refs) {
      if (ctx.Ended()) return;
      store::OrderView order;
      try {
        order = s.stores.orders.Order(ref.EstablishmentID, ref.OrderID);
      } catch (const std::exception&) {
        continue;
      }
      printOrderEvent(s, order);
    }
    if (static_cast<int>(refs.size()) < printSweepPageSize) break;
    after = refs.back();
  }
  try {
    const store::PrintWork work = s.stores.printers.PrintQueue(s.env.now());
    if (work.Due.empty() && !work.Next) return;
  } catch (const std::exception&) {
    return;
  }
  wake(s);  // after a restart, the first tick starts the spooler for the jobs left
}

void printHourly(Server& s, std::stop_token stop, store::Time tick) {
  const printContext ctx(stop);
  try {
    s.stores.printers.PurgePrintJobs(tick);
  } catch (const std::exception& e) {
    logFailure(s, ctx, "Falha ao limpar a fila de impressão", e);
  }
}

void registerPrintingHooks(Registrar& r) {
  // They run later, on the event-hook runner, after the change's realtime
  // event.
  Server& core = r.Core();
  core.bus->Subscribe<events::Later<store::OrderView>>("printing.orders",
                                                       [&core](const events::Later<store::OrderView>& e) {
                                                         if (e.name == "created" || e.name == "updated") {
                                                           printOrderEvent(core, e.event);
                                                         }
                                                       });
  core.bus->Subscribe<events::Later<BillChanged>>("printing.bills", [&core](const events::Later<BillChanged>& e) {
    if (e.name == "closed") printBillClosed(core, e.event.bill.EstablishmentID, e.event.bill.ID);
  });
  core.bus->Subscribe<events::Later<store::CallView>>("printing.calls",
                                                      [&core](const events::Later<store::CallView>& e) {
                                                        if (e.name == "created" && e.event.Type == store::CallBill) {
                                                          printBillRequested(core, e.event);
                                                        }
                                                      });
  r.MinuteJob([](Server& s, std::stop_token stop, std::chrono::system_clock::time_point tick) {
    printMinute(s, stop, tick);
  });
}

void registerPrintingPurge(Registrar& r) {
  r.HourlyJob([](Server& s, std::stop_token stop, std::chrono::system_clock::time_point tick) {
    printHourly(s, stop, tick);
  });
}

}  // namespace corvanel::web
