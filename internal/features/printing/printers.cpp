// The printing module's state: the spooler's start and wake-up.

#include "features/printing/printers.h"

#include "features/printing/printers_admin.h"

#include "sched/scheduler.h"
#include "web/hooks.h"
#include "web/module.h"
#include "web/server.h"

namespace corvanel::web {

Printing::Printing(Server& s) : s_(s) {
  options.store = &s.stores.printers;
  options.log = s.log;
  options.resolve = s.env.resolve;
  // The addresses this program listens on, as configured: the HTTP listener
  // and the staff HTTPS one.
  options.ownListeners = OwnListeners::Of({s.config.Addr, s.config.LocalTLSAddr}, interfaceAddresses);
  options.now = s.env.now;
}

std::shared_ptr<PrintSpooler> Printing::startPrintSpooler() {
  std::lock_guard lock(mu_);
  if (spooler_ && !spooler_->Stopped()) return spooler_;
  if (!s_.scheduler || s_.scheduler->Stopping()) return nullptr;
  PrintSpooler::Options o = options;
  o.scheduler = s_.scheduler.get();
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
  emitEventHooks(s_, "print", "kick", {[this] {
                   if (auto started = startPrintSpooler()) started->Kick();
                 }});
}

void registerPrinting(Registrar& r) {
  r.Own(std::make_unique<Printing>(r.Core()));
  registerPrintingPages(r);
}

}  // namespace corvanel::web
