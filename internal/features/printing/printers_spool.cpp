// The print spooler (see printers_spool.h).

#include "features/printing/printers_spool.h"

#include <algorithm>

#include "escpos/escpos.h"
#include "features/printing/documents.h"
#include "logging/logging.h"
#include "sched/scheduler.h"
#include "store/errors.h"

namespace corvanel::web::printing {

namespace {

// Runs the print queue as one loop plus short-lived senders that share state under mu_. run()
// alternates a dispatch() pass with a wait on cv_; a pass claims each due printer in sending_ and
// submits a send() for it. A sender works until its printer has nothing more to do, fails or is
// stopped, then senderDone() frees the claim and may wake the loop. Store calls and deliveries
// happen without mu_ held, so a slow printer blocks neither Kick() nor the other senders.
constexpr auto kIdle = std::chrono::seconds(60);
constexpr auto kMinSleep = std::chrono::milliseconds(50);
constexpr int kMaxAttempts = 10;

// A time already past gives the 50 ms floor instead of a negative wait, and one ten minutes away
// gives 60 seconds.
std::chrono::steady_clock::duration clampSleep(store::Time now, store::Time until) {
  auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(until - now);
  return std::clamp<std::chrono::steady_clock::duration>(d, kMinSleep, kIdle);
}

}  // namespace

std::chrono::seconds printBackoff(int failuresBefore) {
  int n = failuresBefore + 1;
  if (n < 1) n = 1;
  // Returning here also keeps the shift below small: 0 earlier failures give 5 << 0 = 5 s, 3 give
  // 5 << 3 = 40 s, and 4 end here.
  if (n >= 5) return std::chrono::seconds(60);
  return std::chrono::seconds(5 << (n - 1));
}

PrintSpooler::PrintSpooler(Options options) : o_(std::move(options)) {}

std::shared_ptr<PrintSpooler> PrintSpooler::Start(Options options) {
  if (options.scheduler->Stopping()) return nullptr;
  std::shared_ptr<PrintSpooler> sp(new PrintSpooler(std::move(options)));
  try {
    // The captured pointer keeps the spooler alive while its loop runs, even if the caller drops
    // its own.
    sp->o_.scheduler->Spawn("print spooler", [sp](std::stop_token stop) { sp->run(stop); });
  } catch (const std::logic_error&) {
    return nullptr;  // the scheduler began stopping meanwhile
  }
  return sp;
}

store::Time PrintSpooler::now() const { return o_.now(); }

void PrintSpooler::Kick() {
  {
    // Setting the flag under the lock means a kick that lands during a pass is still seen by the
    // wait that follows it.
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

bool PrintSpooler::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void PrintSpooler::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto sleep = dispatch(stop);
    std::unique_lock lock(mu_);
    // Ends on a kick, a stop or the timeout. Several kicks during one pass leave one flag, so they
    // cost a single further pass.
    cv_.wait_for(lock, stop, sleep, [this] { return kicked_; });
    kicked_ = false;
  }
  // Every sender ends before the spooler does.
  std::unique_lock lock(mu_);
  // Waits without the stop token, which has already fired and would end the wait at once with
  // senders still running.
  cv_.wait(lock, [this] { return sending_.empty(); });
  stopped_ = true;
}

std::chrono::steady_clock::duration PrintSpooler::dispatch(std::stop_token stop) {
  if (stop.stop_requested()) return kIdle;
  const store::Time t = now();
  store::PrintWork work;
  try {
    work = o_.store->PrintQueue(t);
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      o_.log->Log(logging::Level::Error, "Falha ao ler a fila de impressão", {{"error", e.what()}});
    }
    return std::chrono::seconds(30);
  }
  std::optional<store::Time> next = work.Next;
  for (const store::PrinterRef& ref : work.Due) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      auto held = holds_.find(ref.PrinterID);
      if (held != holds_.end() && held->second > t) {
        // Keeps the earliest wake-up: with the store's next time 40 s away and a hold ending in 12
        // s, the loop sleeps 12 s.
        if (!next || held->second < *next) next = held->second;
        continue;
      }
      if (held != holds_.end()) holds_.erase(held);
      // The insert is the claim: it fails while an earlier sender for this printer still runs, so
      // two never print to it at once.
      start = sending_.insert(ref.PrinterID).second;
    }
    if (!start) continue;
    auto self = shared_from_this();
    const bool queued = o_.scheduler->Submit([self, ref](std::stop_token s) {
      // Stays true if send() throws, so the hold set in the handler is not followed by an
      // immediate wake-up.
      bool held = true;
      try {
        held = self->send(s, ref);
      } catch (const std::exception& e) {
        self->o_.log->Log(logging::Level::Error, "Falha ao ler a fila de impressão",
                          {{"error", e.what()}, {"printer_id", ref.PrinterID}});
        self->hold(ref.PrinterID, self->now() + self->o_.storeHold);
      }
      self->senderDone(ref.PrinterID, held);
    });
    if (!queued) {
      // The pool is full or stopping: the next pass tries again.
      std::lock_guard lock(mu_);
      // Gives the claim back; left in place, it would block this printer for good and keep run()
      // from ever finishing.
      sending_.erase(ref.PrinterID);
      cv_.notify_all();
    }
  }
  if (!next) return kIdle;
  return clampSleep(t, *next);
}

void PrintSpooler::hold(std::int64_t printerID, store::Time until) {
  std::lock_guard lock(mu_);
  holds_[printerID] = until;
}

void PrintSpooler::senderDone(std::int64_t printerID, bool held) {
  {
    std::lock_guard lock(mu_);
    sending_.erase(printerID);
    // A job queued after the sender's last look may have been skipped because the claim was still
    // held; this pass picks it up.
    if (!held) kicked_ = true;  // read the queue again at once
  }
  cv_.notify_all();
}

bool PrintSpooler::send(std::stop_token stop, store::PrinterRef ref) {
  // Returns true so that callers can pass it on as "held". While stopping, it skips the log line
  // but still sets the hold.
  auto storeFailed = [&](std::string_view msg, const std::exception& e, std::string_view key, std::int64_t value,
                         store::Time until) {
    if (!stop.stop_requested()) o_.log->Log(logging::Level::Error, msg, {{"error", e.what()}, {std::string(key), value}});
    hold(ref.PrinterID, until);
    return true;
  };
  for (;;) {
    if (stop.stop_requested()) return false;
    store::Printer printer;
    try {
      // Read again for every job, so an edit, deactivation or deletion takes effect between two
      // jobs.
      printer = o_.store->Printer(ref.EstablishmentID, ref.PrinterID);
    } catch (const store::NotFound&) {
      return false;  // deleted meanwhile
    } catch (const std::exception& e) {
      return storeFailed("Falha ao ler a fila de impressão", e, "printer_id", ref.PrinterID, now() + o_.storeHold);
    }
    if (!printer.Active) return false;
    const store::Time t = now();
    if (printer.RetryAt && *printer.RetryAt > t) return false;

    // A delivery that went out but was not recorded is recorded first.
    std::optional<std::int64_t> unrecorded;
    {
      std::lock_guard lock(mu_);
      if (auto it = unrecorded_.find(ref.PrinterID); it != unrecorded_.end()) unrecorded = it->second;
    }
    if (unrecorded) {
      try {
        o_.store->PrintJobDone(ref.EstablishmentID, ref.PrinterID, *unrecorded, t);
      } catch (const std::exception& e) {
        return storeFailed("Falha ao registrar a impressão", e, "job_id", *unrecorded, t + o_.storeHold);
      }
      std::lock_guard lock(mu_);
      // Forgotten only once the store has accepted the record; after a failure the entry stays for
      // the next sender.
      unrecorded_.erase(ref.PrinterID);
      if (printer.Failing()) {
        o_.log->Log(logging::Level::Info, "Impressora voltou a responder", {{"printer_id", ref.PrinterID}});
      }
      continue;
    }

    std::optional<store::PrintJob> job;
    try {
      job = o_.store->NextPrintJob(ref.EstablishmentID, ref.PrinterID);
    } catch (const std::exception& e) {
      return storeFailed("Falha ao ler a fila de impressão", e, "printer_id", ref.PrinterID, t + o_.storeHold);
    }
    if (!job) return false;

    std::string bytes;
    try {
      bytes = renderPrintJob(*job, printer);
    } catch (const escpos::DocumentError& e) {
      o_.log->Log(logging::Level::Error, "Trabalho de impressão danificado", {{"error", e.what()}, {"job_id", job->ID}});
      try {
        // Marking the job failed lets the loop move on to the next one; if that cannot be stored,
        // the hold prevents picking the same job again at once.
        o_.store->FailPrintJob(ref.EstablishmentID, job->ID, printcode::Document, t);
      } catch (const std::exception& fe) {
        return storeFailed("Falha ao registrar a tentativa de impressão", fe, "printer_id", ref.PrinterID,
                           t + o_.storeHold);
      }
      continue;
    }

    const DeliveryResult r = deliverPrint(o_.resolve, o_.ownListeners, stop, printer.Host,
                                          static_cast<std::uint16_t>(printer.Port), bytes, printer.ConfirmClose,
                                          o_.timeouts);
    if (r.ok()) {
      try {
        // Recorded even while the server stops: the paper has gone out.
        o_.store->PrintJobDone(ref.EstablishmentID, ref.PrinterID, job->ID, now());
      } catch (const std::exception& e) {
        {
          std::lock_guard lock(mu_);
          // Stored before this sender's claim is freed, so the printer's next sender is sure to
          // find it.
          unrecorded_[ref.PrinterID] = job->ID;
        }
        return storeFailed("Falha ao registrar a impressão", e, "job_id", job->ID, now() + o_.storeHold);
      }
      if (printer.Failing()) {
        o_.log->Log(logging::Level::Info, "Impressora voltou a responder", {{"printer_id", ref.PrinterID}});
      }
      continue;
    }
    // Tested before any failure is recorded, because the stop itself can cut a delivery short.
    if (stop.stop_requested()) {
      // Stopping: no attempt is charged; a started paper gets the banner.
      if (r.partial) {
        try {
          o_.store->MarkPrintJobReprint(ref.EstablishmentID, job->ID);
        } catch (const std::exception&) {
          // The job stays pending either way; the banner is only a courtesy.
        }
      }
      return false;
    }
    // Read afresh since the delivery took time: a first failure 3 s after t is retried 8 s after
    // t, not 5.
    const store::Time failedAt = now();
    const auto wait = printBackoff(printer.Failures);
    try {
      o_.store->PrintAttemptFailed(
          ref.EstablishmentID, ref.PrinterID, job->ID,
          store::PrintFailure{.Code = r.code, .Partial = r.partial, .MaxAttempts = kMaxAttempts, .RetryAt = failedAt + wait},
          failedAt);
    } catch (const std::exception& e) {
      // Held back for the wait it could not store, so the printer is not
      // dialled again at once.
      storeFailed("Falha ao registrar a tentativa de impressão", e, "printer_id", ref.PrinterID, failedAt + wait);
      if (!printer.Failing()) {
        o_.log->Log(logging::Level::Warn, "Impressora sem responder", {{"printer_id", ref.PrinterID}, {"code", r.code}});
      }
      return true;
    }
    // The printer was loaded before this failure, so only the first of a streak is logged.
    if (!printer.Failing()) {
      o_.log->Log(logging::Level::Warn, "Impressora sem responder", {{"printer_id", ref.PrinterID}, {"code", r.code}});
    }
    return false;
  }
}

}  // namespace corvanel::web::printing
