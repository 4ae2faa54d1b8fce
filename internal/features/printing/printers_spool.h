#pragma once
// The print spooler: moves queued jobs onto paper. One loop reads the queue
// (PrinterStore::PrintQueue) at every wake-up and at least once a minute, and
// starts one sender per due printer on the scheduler's pool; a sender prints
// its printer's pending jobs one by one in id order, rendering each with the
// printer's settings of that moment, and stops at the first failed send,
// which holds the printer back with a growing wait (5, 10, 20, 40, then 60
// seconds). There is no queue in memory: the print_jobs table is the queue.
//
// After a failure of the store itself, a sender also holds its printer back
// in memory (30 seconds, or the computed wait when recording a failed send
// failed) and the loop skips it until then, so that a refusing database never
// makes it dial or print in a loop. A delivery that went out but could not be
// recorded is remembered: the printer's next sender records it before it
// sends anything, instead of printing it again. A restart forgets both.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "env/env.h"
#include "features/printing/delivery.h"
#include "store/printers_store.h"

namespace corvanel::logging {
class Logger;
}
namespace corvanel::sched {
class Scheduler;
}

namespace corvanel::web::printing {

// The wait before a printer's next send after its n-th consecutive failure.
std::chrono::seconds printBackoff(int failuresBefore);

class PrintSpooler : public std::enable_shared_from_this<PrintSpooler> {
 public:
  struct Options {
    store::PrinterStore* store = nullptr;  // required
    sched::Scheduler* scheduler = nullptr;  // required: runs the loop and the senders
    std::shared_ptr<logging::Logger> log;  // required
    env::Resolver resolve;                 // the printers' host names
    netutil::OwnListeners ownListeners;    // the program's own listeners, never a printer
    env::Clock now;                        // required: the server's clock
    PrintTimeouts timeouts = spoolTimeouts;
    // The hold after a failure of the store.
    std::chrono::steady_clock::duration storeHold = std::chrono::seconds(30);
  };

  // Builds a spooler and starts its loop on the scheduler; nothing (a null
  // pointer) when the scheduler is stopping.
  static std::shared_ptr<PrintSpooler> Start(Options options);

  // Wakes the loop without waiting; a wake-up already pending absorbs it.
  void Kick();

  // Whether the loop has ended (the scheduler stopped and every sender ended).
  bool Stopped();

 private:
  explicit PrintSpooler(Options options);

  void run(std::stop_token stop);
  // One pass over the queue; how long the loop may sleep.
  std::chrono::steady_clock::duration dispatch(std::stop_token stop);
  // One printer's sender; true when it ended after a store failure (no
  // wake-up then: the hold decides when the loop tries again).
  bool send(std::stop_token stop, store::PrinterRef ref);
  void senderDone(std::int64_t printerID, bool held);
  void hold(std::int64_t printerID, store::Time until);
  store::Time now() const;

  Options o_;
  std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  bool kicked_ = false;                          // one pending wake-up
  std::set<std::int64_t> sending_;               // printers whose sender runs
  std::map<std::int64_t, store::Time> holds_;    // printers held back in memory, until
  std::map<std::int64_t, std::int64_t> unrecorded_;  // printer → job delivered but not recorded
  bool stopped_ = false;
};

}  // namespace corvanel::web::printing
