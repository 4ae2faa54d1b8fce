#pragma once
// What the printing module's hooks, jobs, pages and endpoints use, shared by
// the files of the module.

#include <memory>

#include "logging/logging.h"
#include "store/bills.h"
#include "store/orders.h"
#include "store/printers_store.h"
#include "store/stations.h"
#include "web/core.h"

namespace corvanel::store {
class EstablishmentStore;
class UserStore;
}  // namespace corvanel::store

namespace corvanel::web::printing {

class Printing;

// Built by the print hooks' registration, the first of the module's entries
// in the module list; the later ones find it as a service.
struct printingContext {
  Core& core;                                   // answers, audit, time, scheduler, configuration
  store::PrinterStore& printers;                // printers, routes, the queue and the order marks
  store::StationStore& stations;
  store::EstablishmentStore& est;               // names and settings
  store::BillStore& bills;
  store::OrderStore& orders;
  store::UserStore& users;                      // who asked a kitchen display for a ticket
  const std::shared_ptr<logging::Logger>& log;  // the server's logger, for the spooler
};

// The module's spooler owner (kept by the print hooks' registration).
Printing& printingOf(const printingContext& c);

// The context a Printing was built from, for the pages' registration.
const printingContext& printingContextOf(const Printing& p);

// The printing state, the print hooks (the order events and the later
// followers of orders, bills and calls), the minute task and the hourly
// purge (printers_auto.cpp); registerPrinting's first step.
void registerPrintingHooks(Registrar& r);

}  // namespace corvanel::web::printing
