// The printing module's state: the spooler's start and wake-up.
//
// registerPrinting registers the hooks first (printers_auto.cpp: the
// module's context and the spooler's owner, the later followers of orders,
// bills and calls, whose phase runs them before the webhook feeds', the
// minute task and the hourly purge), then the pages (/admin/impressoras,
// the printing API, reaching the context through the spooler's owner). The
// papers are
// documents.h (golden copies in testdata/, rewritten with
// CORVANEL_UPDATE_GOLDEN=1), one send is delivery.h, the queue is
// store::PrinterStore, whose order-created hook marks orders for printing.
// Tests print to internal/testing/fake_printer.h.

#include "features/printing/printers.h"

#include "features/printing/printers_admin.h"
#include "features/printing/printing_internal.h"
#include "features/shared/own_listeners.h"

#include "sched/scheduler.h"
#include "web/core.h"
#include "web/hooks.h"
#include "web/module.h"

namespace corvanel::web::printing {

Printing::Printing(const printingContext& c) : core_(c.core), c_(c) {
  options.store = &c.printers;
  options.log = c.log;
  options.resolve = c.core.Env().resolve;
  options.ownListeners = shared::serverListeners(c.core);
  options.now = c.core.Env().now;
}

Printing& printingOf(const printingContext& c) { return c.core.Service<Printing>(); }

const printingContext& printingContextOf(const Printing& p) { return p.c_; }

std::shared_ptr<PrintSpooler> Printing::startPrintSpooler() {
  std::lock_guard lock(mu_);
  if (spooler_ && !spooler_->Stopped()) return spooler_;
  if (core_.Scheduler().Stopping()) return nullptr;
  PrintSpooler::Options o = options;
  o.scheduler = &core_.Scheduler();
  spooler_ = PrintSpooler::Start(std::move(o));
  return spooler_;
}

void Printing::kickPrinting() {
  std::shared_ptr<PrintSpooler> sp;
  {
    std::lock_guard lock(mu_);
    sp = spooler_;
  }
  if (sp && !sp->Stopped()) {
    sp->Kick();
    return;
  }
  emitEventHooks(core_, "print", "kick", {[this] {
                   if (auto started = startPrintSpooler()) started->Kick();
                 }});
}

void registerPrinting(Registrar& r) {
  registerPrintingHooks(r);
  registerPrintingPages(r);
}

}  // namespace corvanel::web::printing
