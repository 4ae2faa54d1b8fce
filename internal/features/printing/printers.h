#pragma once
// The printing module: it owns the server's print spooler, started on first
// need, and offers startPrintSpooler and kickPrinting to the modules that
// queue print jobs.

#include <memory>
#include <mutex>

#include "features/printing/printers_spool.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::printing {

struct printingContext;  // printing_internal.h

class Printing {
 public:
  explicit Printing(const printingContext& c);

  // The server's spooler, started when there is none; nothing once the
  // server is stopping. Concurrent callers get the same spooler.
  std::shared_ptr<PrintSpooler> startPrintSpooler();

  // Wakes the spooler without waiting. Without one, queues an event-hook job
  // ("print", "kick") that starts it on the hook runner and wakes it.
  void kickPrinting();

  // What a new spooler is built with, and what the printers page checks and
  // prints its test page with; tests replace the clock, the resolver, the
  // own listeners and the time limits before the first start.
  PrintSpooler::Options options;

 private:
  // The module's later entry (registerPrinting) reaches the context the
  // print hooks' entry built (printing_internal.h).
  friend const printingContext& printingContextOf(const Printing& p);

  Core& core_;
  const printingContext& c_;
  std::mutex mu_;  // guards spooler_
  std::shared_ptr<PrintSpooler> spooler_;
};

// Registers the module: the printing state (Core::Service<Printing>()), the
// print hooks, the minute task and the hourly purge, then the printers page
// and the printing endpoints.
void registerPrinting(Registrar& r);

}  // namespace corvanel::web::printing
