#pragma once
// The delivery worker: drains the webhook outbox. Each pass ends deliveries
// that are too old, asks the store for what is due (at most one delivery per
// endpoint), hands a send task for each one that may go now to the task pool
// (Submit) and sleeps until the next delivery or failure gate is due, or until
// it is woken. The worker starts no thread of its own. A send task
// opens the endpoint's signing secret, loads the establishment's authorised
// networks, makes one attempt with the delivery client, decides whether the
// delivery is done, failed for good or retried (and when), records the
// attempt and updates the endpoint's in-memory failure gate.
//
// At most Concurrency attempts run at once and never two for one endpoint,
// so an endpoint's messages leave one at a time. Logs name deliveries and
// endpoints by id only: never a destination address, a secret or a body.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "netutil/ip.h"
#include "store/webhooks_store.h"
#include "webhooks/client.h"

namespace corvanel::logging {
class Logger;
}

namespace corvanel::webhooks {

// When a failed delivery is tried again.
struct Schedule {
  // The wait after the 1st, 2nd, … failed attempt; empty: 10 s, 1 min,
  // 5 min, 30 min, 1 h, 2 h, 4 h, 8 h, 8 h (ten attempts in about a day).
  std::vector<std::chrono::nanoseconds> Delays;
  // A failure at this age or older is final, and pending deliveries older
  // than this expire; 27 hours when zero or negative.
  std::chrono::nanoseconds MaxAge{0};
  // A random fraction in [0, 1); a uniform source when empty.
  std::function<double()> Jitter;

  struct NextAttempt {
    store::Time At{};    // when to try again (unset when Final)
    bool Final = false;  // no further attempt
  };

  // The attempts a delivery gets: the number of delays plus one.
  int Attempts() const;

  // After failed attempt number `attempt` (1 for the first) of a delivery
  // created at `created`, at `now`, with the pause the destination asked for:
  // final when `attempt` is below 1 or beyond the delays, or the delivery is
  // MaxAge old; otherwise the attempt-th delay (made up to 10 % longer at
  // random when it is a minute or more), or the requested pause (at most one
  // hour) when that is longer.
  NextAttempt Next(int attempt, store::Time created, store::Time now, std::chrono::nanoseconds requested) const;

  std::chrono::nanoseconds maxAge() const;
};

// Opens an endpoint's sealed secret for its establishment into the 32 key
// bytes; throws when it cannot.
using SecretFunc = std::function<std::string(std::int64_t establishmentID, const std::string& sealed)>;
// The establishment's authorised networks; throws when they cannot be read.
using LANFunc = std::function<std::vector<netutil::IPNet>(std::stop_token stop, std::int64_t establishmentID)>;
// A task as the pool runs it, with the pool's stop token.
using TaskFunc = std::function<void(std::stop_token stop)>;
// Hands a task to a pool that runs it later on a thread of its own; false
// when the pool refuses it (queue full, pool stopping). A task accepted must
// be run exactly once, also when the pool stops (with its stop requested).
using SubmitFunc = std::function<bool(TaskFunc task)>;

class Worker {
 public:
  // Settings: fill them in before the first call, and leave them alone after.
  store::WebhookStore* Store = nullptr;  // must outlive the worker
  webhooks::Client Client;
  webhooks::Schedule Schedule;
  SecretFunc Secret;
  LANFunc LAN;
  std::shared_ptr<logging::Logger> Log;  // the process's default logger when empty
  store::Clock Now;                      // required
  int Concurrency = 0;                   // attempts in flight at once; 4 when zero or negative
  std::chrono::nanoseconds GateBase{0};  // first pause of the failure gate; 5 s when zero or negative
  std::chrono::nanoseconds GateMax{0};   // longest pause of the failure gate; 5 min when zero or negative
  std::chrono::nanoseconds Idle{0};      // longest sleep between passes; 30 s when zero or negative
  // Required: where the passes hand their send tasks (the server's scheduler
  // pool). Called by the passing thread (Run, or Pass), one call per attempt
  // about to start. False (or an exception) means the task will never run:
  // the worker logs "Webhooks: falha ao iniciar o envio", gives the delivery
  // and its place back, and a later pass tries it again. The pool must keep
  // running what it accepted until the worker is gone (Run on stop and the
  // destructor wait for those tasks), and Run must not itself occupy one of
  // the pool's threads.
  SubmitFunc Submit;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Waits until every send task handed to Submit has ended (there are none
  // after Run returned).
  ~Worker();

  // The loop: a first pass at once, then a pass whenever the sleep that the
  // last pass asked for ends or Wake is called. Returns when `stop` is
  // requested, after every send task handed to Submit has ended (also one
  // still queued in the pool); an attempt cut short by the stop (this one or
  // the pool's) records nothing, so its delivery goes out again after the
  // next start with the same message id. Call it once, on a thread of its own
  // (not one of the pool's). Throws std::logic_error when Submit is empty.
  void Run(std::stop_token stop);

  // Asks for a pass now; never waits. Wakes that arrive while one is pending
  // cost nothing more.
  void Wake();

  // Clears the endpoint's failure gate and wakes the worker (after an
  // endpoint is resumed, gets a new secret, or before a test message).
  void Kick(std::int64_t endpointID);

  // Ready when the attempt of the delivery now in flight, or else its next
  // attempt, ends (recorded or abandoned at shutdown), or when the worker
  // stops; ready at once when the worker has stopped already.
  std::shared_future<void> Await(std::int64_t deliveryID);

  // One pass, as Run makes it: expires old deliveries (at most once a
  // minute), starts send tasks for what may go now, and returns how long to
  // sleep (at least 1 ms). Send tasks take `stop` as their context. For
  // callers that drive the worker themselves (tests); never while Run runs.
  // Throws std::logic_error when Submit is empty.
  std::chrono::nanoseconds Pass(std::stop_token stop);

 private:
  // An endpoint's run of consecutive failures.
  struct Gate {
    int failures = 0;
    store::Time until{};  // the endpoint waits until then
  };

  void send(std::stop_token stop, std::stop_token poolStop, const store::WebhookDue& due);
  void attempt(std::stop_token stop, const store::WebhookDue& due);
  void requireSubmit() const;
  store::Time now() const;
  std::chrono::nanoseconds idle() const;
  std::chrono::nanoseconds gatePause(int failures) const;
  logging::Logger& logger() const;

  std::mutex mu_;  // guards what follows, up to stopped_
  std::condition_variable_any wakeCV_;
  std::condition_variable drainedCV_;  // notified when running_ falls
  bool wake_ = false;                 // a pass is asked for
  std::set<std::int64_t> inFlight_;   // deliveries with a send task
  std::set<std::int64_t> busy_;       // their endpoints
  int running_ = 0;                   // send tasks handed to Submit and not yet ended
  std::map<std::int64_t, Gate> gates_;                                 // by endpoint
  std::map<std::int64_t, std::vector<std::promise<void>>> waiters_;    // by delivery
  bool stopped_ = false;              // Run has ended

  std::optional<store::Time> lastExpiry_;  // only the passing thread touches it
};

}  // namespace corvanel::webhooks
