// The printing status and on-demand printing endpoints (see printers_admin.h).

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <set>

#include "auth/middleware.h"
#include "features/guest/presence.h"
#include "features/kitchen/kds.h"
#include "features/printing/printers.h"
#include "features/printing/printers_admin.h"
#include "features/printing/printers_auto.h"
#include "features/printing/printing_internal.h"
#include "features/tv/tv.h"
#include "store/errors.h"
#include "store/instant.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"

namespace corvanel::web::printing {

namespace {

using nlohmann::ordered_json;

std::string serverTime(const printingContext& c) { return store::FormatTime(c.core.Env().now()); }

// The single 409 answer behind each printer-missing case: no bill printer chosen, a bill printer
// that vanished while queueing, or a display order that yields no tickets. The code stays the same
// and only the message differs.
void noPrinter(httpd::ResponseWriter& w, std::string_view message) {
  jsonResponse(w, 409, ordered_json{{"code", "no_printer"}, {"error", std::string(message)}});
}

// The job shape that both printing endpoints return. ordered_json keeps the keys in the order they
// are assigned here.
ordered_json printJobJSON(const store::PrintJob& j) {
  ordered_json o;
  o["id"] = j.ID;
  o["status"] = j.Status;
  o["kind"] = j.Kind;
  o["printerId"] = j.PrinterID;
  o["printer"] = j.PrinterName;
  o["title"] = j.Title;
  o["reprint"] = j.Reprint;
  return o;
}

void printingStatus(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  std::vector<store::Printer> printers;
  store::Settings settings;
  printers = c.printers.Printers(user->EstablishmentID);
  settings = c.est.Settings(user->EstablishmentID);
  ordered_json list = ordered_json::array();
  // Stays null unless the loop meets an active printer with the id from the settings. With the
  // setting at 4 and printer 4 inactive, the list still shows printer 4 but bill is null.
  ordered_json bill = nullptr;
  int failing = 0;
  for (const store::Printer& p : printers) {
    const printerStateJSON st = printerState(p);
    // Counts over the whole list, so an inactive printer whose state is "failing" adds to the
    // number too.
    if (st.State == "failing") ++failing;
    if (p.Active && p.ID == settings.PrintBillPrinterID) {
      bill = ordered_json{{"printerId", p.ID}, {"name", p.Name}, {"state", st.State}};
    }
    list.push_back(printerStateObject(st));
  }
  ordered_json out;
  out["printers"] = std::move(list);
  out["failing"] = failing;
  out["bill"] = std::move(bill);
  out["canManage"] = user->Role == store::RoleAdmin || user->Role == store::RoleManager;
  out["serverTime"] = serverTime(c);
  // Printer state changes between calls, so a cached copy would show an old one.
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200, out);
}

// The bill's printer was switched off or deleted after the settings named
// it (the store's NotFound while queueing, which the route's table would
// otherwise answer as a missing bill).
class billPrinterGone : public std::runtime_error {
 public:
  billPrinterGone() : std::runtime_error("bill printer gone") {}
};

// Queues the bill and answers 202, since the job is only waiting at that point. The bill is loaded
// before the printer setting is tested, so a not-found from that load reaches the route's error
// table as a missing bill even when no printer is chosen.
void printingBill(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  const store::Settings settings = c.est.Settings(est);
  const store::BillView bill = c.bills.Bill(est, pathID(r));
  if (settings.PrintBillPrinterID == 0) {
    return noPrinter(w, "Nenhuma impressora escolhida para a pré-conta. Um administrador escolhe em Impressoras.");
  }
  store::PrintJob job;
  // Only the queueing sits inside the try. A not-found raised by the loads above must keep its own
  // type, or a missing bill would be reported as a missing printer.
  try {
    job = enqueueBillPrint(c, est, settings.PrintBillPrinterID, bill, requestUserID(r), store::PrintKindBill);
  } catch (const std::exception& e) {
    if (store::IsNotFound(e)) throw billPrinterGone();
    // A bare throw keeps the original exception type, which the error table selects on.
    throw;
  }
  c.core.audit(r, "print.bill", std::to_string(bill.ID),
          fmt::format("conta={} impressora={} trabalho={}", bill.ID, job.PrinterID, job.ID));
  // Comes after the job is stored and audited, so the kick has a job to find.
  printingOf(c).kickPrinting();
  jsonResponse(w, 202, ordered_json{{"job", printJobJSON(job)}});
}

// Lists the stations that have a usable route, each with its printer's state, and the failing
// printers apart from them. It covers the whole establishment, whichever station the display is
// admitted for.
void kdsPrinting(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r, const kitchen::kdsAdmitted& a) {
  const printRouting routing = loadPrintRouting(c, a.establishment.ID);
  ordered_json stations = ordered_json::array();
  ordered_json failing = ordered_json::array();
  // Ids of printers already in the failing list, as several stations can share one printer.
  std::set<std::int64_t> listed;
  for (const store::PrinterRoute& rt : routing.routes) {
    const auto target = routing.route(rt.StationID);
    // A route that does not resolve to a target is left out of the answer.
    if (!target) continue;
    const printerStateJSON st = printerState(*target->printer);
    ordered_json entry;
    entry["id"] = target->station->ID;
    entry["name"] = target->station->Name;
    entry["printerId"] = target->printer->ID;
    entry["printerName"] = target->printer->Name;
    entry["state"] = st.State;
    entry["auto"] = target->automatic;
    stations.push_back(std::move(entry));
    // The insert runs only for a failing printer, and its second is true only the first time. If
    // stations 1 and 2 both use failing printer 7, stations gets two entries and failing gets one.
    if (st.State == "failing" && listed.insert(st.ID).second) failing.push_back(printerStateObject(st));
  }
  ordered_json out;
  out["stations"] = std::move(stations);
  out["failing"] = std::move(failing);
  out["serverTime"] = serverTime(c);
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200, out);
}

// Prints one order's tickets for the display's station, or for all stations when the display has
// none set. The checks run in order: confirmation, items to prepare, then printers. Nothing is
// queued until all of them pass.
void kdsPrintOrder(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r, const kitchen::kdsAdmitted& a) {
  const std::int64_t est = a.establishment.ID;
  // The staff user admitted on the display, else the display itself.
  store::User subject;
  subject.EstablishmentID = est;
  subject.Name = "KDS";
  const auto identity = c.core.Service<tv::TVGate>().Identity(r);
  // Two levels to test: the lookup result, then the user id inside it. A match replaces the whole
  // subject, including the "KDS" name set above.
  if (identity && *identity) subject = c.users.User(est, **identity);
  const store::OrderView order = c.orders.Order(est, pathID(r));
  const store::Settings settings = c.est.Settings(est);
  // Where the settings demand confirmation, an unconfirmed order is answered as unavailable and
  // never reaches the queue.
  if (settings.OrdersRequireConfirmation && !order.ConfirmedAt) {
    return jsonError(w, 404, "Pedido indisponível.");
  }
  // Settled before any printer is looked at, so an order with nothing for this station gets
  // nothing_to_print rather than no_printer.
  bool something = false;
  for (const printStationGroup& g : printStationItems(order)) {
    // Without a station, any group counts. With station 3 and groups for 1 and 2 only, something
    // stays false.
    if (!a.station || *a.station == g.stationID) something = true;
  }
  if (!something) {
    return jsonResponse(w, 409, ordered_json{{"code", "nothing_to_print"},
                                             {"error", "Este pedido não tem itens a preparar nesta estação."}});
  }
  const printRouting routing = loadPrintRouting(c, est);
  // Ids of the order items already recorded as printed, passed to stationTickets along with the
  // order.
  std::set<std::int64_t> printed;
  for (const store::PrintedItem& p : c.printers.OrderPrintState(est, order.ID).Printed) {
    printed.insert(p.OrderItemID);
  }
  std::optional<std::int64_t> requester;
  // Stays empty unless the subject has an id of at least 1, so a job requested by the display
  // itself names no user.
  if (subject.ID >= 1) requester = subject.ID;
  const auto tickets = stationTickets(printEstablishmentName(c, est), routing, false, a.station, &printed, requester,
                                      printLocation(settings), order, c.core.Env().now());
  // The order is known to have items for this station by now, so an empty result is put down to
  // the printer.
  if (tickets.empty()) return noPrinter(w, "Esta estação não tem impressora. Um administrador escolhe em Impressoras.");
  const std::vector<store::PrintJob> jobs = c.printers.EnqueuePrintJobs(est, tickets, c.core.Env().now());
  ordered_json list = ordered_json::array();
  // Runs before the audit calls below, which read the same request.
  loginAuditRequest(r, subject);
  for (const store::PrintJob& j : jobs) {
    // One audit entry per job, so an order split into three jobs leaves three. A job without a
    // station is logged as estacao=0.
    c.core.audit(r, "print.ticket", std::to_string(order.ID),
            fmt::format("pedido={} estacao={} impressora={} trabalho={} reimpressao={}", order.ID,
                        j.StationID.value_or(0), j.PrinterID, j.ID, printYesNo(j.Reprint)));
    list.push_back(printJobJSON(j));
  }
  // One kick after the loop serves all the jobs queued above.
  printingOf(c).kickPrinting();
  jsonResponse(w, 202, ordered_json{{"jobs", std::move(list)}});
}

}  // namespace

// The kitchen display's calls are kitchen routes: their failures answer as
// the order API's (kitchenRoute).
void registerPrintingAPI(Registrar& r) {
  // The display handlers below capture this context by reference and run after this function has
  // returned, so it must outlive the routes.
  const printingContext& c = printingContextOf(r.Core().Service<Printing>());
  r.Route("GET", "/api/printing/status", AccessUser, handlerOf(c, printingStatus, r.Core().StoreErrors()));
  // Keeps the two failures of the bill route apart: a vanished printer answers 409, while any
  // other not-found means the bill and answers 404.
  const ErrorTable& billErrors = r.Errors({
      ErrorTable::On<billPrinterGone>([](httpd::ResponseWriter& w, httpd::Request&, const billPrinterGone&) {
        noPrinter(w,
                  "A impressora da pré-conta foi desligada ou excluída. Um administrador escolhe outra em "
                  "Impressoras.");
      }),
      ErrorTable::OnNotFound([](httpd::ResponseWriter& w, httpd::Request&) {
        jsonResponse(w, 404, ordered_json{{"code", "not_found"}, {"error", "Conta não encontrada."}});
      }),
  });
  r.Route("POST", "/api/printing/bills/{id}", AccessUser, handlerOf(c, printingBill, billErrors));
  // The display's own admission (link, device gate, device CSRF) runs first.
  kitchen::kitchenRoute(
      r, "GET", "/api/kds/{token}/printing",
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const kitchen::kdsAdmitted& a) { kdsPrinting(c, w, req, a); },
      false);
  kitchen::kitchenRoute(
      r, "POST", "/api/kds/{token}/printing/orders/{id}",
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const kitchen::kdsAdmitted& a) { kdsPrintOrder(c, w, req, a); },
      true);
}

}  // namespace corvanel::web::printing
