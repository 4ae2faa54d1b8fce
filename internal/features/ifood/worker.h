#pragma once
// The iFood runtime worker (worker.cpp): the one background task that talks
// to iFood. EnableIFood switches the runtime on once at start-up and spawns
// the worker on the server's scheduler; from then on it polls iFood's events
// into the inbox (acknowledging what was stored), applies the stored events
// that are due, keeps the tickets and their kitchen orders current and sends
// the queued commands and negotiation answers, until the server's lifetime
// ends.
//
// Timing: the poll timer and the 2-second processing ticker are due times on
// the environment's clock (Core::Env().now), waited for through
// ifoodWorker::sleepUntil, so tests move the clock and drive every poll and
// pass without sleeping. Polls and passes run one after the other on the
// worker's thread; each gets an ifood::Context with a 25-second deadline
// under the server's lifetime stop token, so Server::Close ends a poll or
// pass at once, and what fails because of it is not logged.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "features/ifood/runtime.h"
#include "ifood/client.h"
#include "ifood/environment.h"
#include "ifood/poll.h"
#include "ifood/records.h"
#include "sched/scheduler.h"
#include "store/ifood_inbox_store.h"
#include "store/ifood_tickets_store.h"
#include "store/records_store.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

// The poll timer's delays, the processing ticker's period, the bound of one
// poll or pass, and the longest wait a Retry-After may ask for.
inline constexpr std::chrono::seconds kIFoodPollEvery{30};
inline constexpr std::chrono::seconds kIFoodPollRefusedEvery{300};
inline constexpr std::chrono::seconds kIFoodTick{2};
inline constexpr std::chrono::seconds kIFoodBudget{25};
inline constexpr std::chrono::seconds kIFoodMaxRetryAfter{1800};

// The enabling's refusal of an environment that is not "homologacao" or
// "producao".
inline constexpr std::string_view kIFoodEnvironmentInvalid = "ambiente iFood inválido ou indisponível";
// The worker's warnings (no further fields).
inline constexpr std::string_view kIFoodPollFailed = "iFood: consulta de eventos falhou";
inline constexpr std::string_view kIFoodPassIncomplete = "iFood: processamento local incompleto";

// What the worker keeps beside the runtime; one per server, kept by the
// module (registerIFood) and reached through its ifoodControl.
struct ifoodWorker {
  // Waits until `until` on the environment's clock or until `stop` fires;
  // true when the time came. sched::SleepUntil (the system clock, the
  // environment's in production); a test replaces it before EnableIFood.
  std::function<bool(std::stop_token stop, sched::Time until)> sleepUntil = sched::SleepUntil;
  // The refused event ids already logged, kept between polls; used by the
  // worker's thread only.
  corvanel::ifood::RefusalLog refusals;
};

// Switches iFood on: refuses an environment other than "homologacao" or
// "producao" (ifood::Error kIFoodEnvironmentInvalid); builds the runtime
// record with configureIFood (its failures as they come: a second call fails
// with "configuração iFood inválida" and leaves the running runtime
// untouched); binds the database to the establishment, the merchant and the
// environment (on a failure the runtime is cleared again and the failure
// thrown, with no worker started); sets the runtime's environment and spawns
// the worker (runIFood) on the server's scheduler, which ends with the
// scheduler's stop. Called once at start-up, before the listeners.
void EnableIFood(ifoodContext& c, ifoodWorker& w, std::int64_t establishment, std::int64_t station,
                 std::string_view merchant, std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox,
                 const corvanel::ifood::Environment& environment);

// What the iFood module offers the program (switching iFood on at
// start-up) and the tests (the runtime record, the worker's wait):
// registerIFood provides it.
class ifoodControl {
 public:
  ifoodControl(ifoodContext& c, ifoodWorker& w) : c_(c), w_(w) {}

  // EnableIFood for the module.
  void enable(std::int64_t establishment, std::int64_t station, std::string_view merchant,
              std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox,
              const corvanel::ifood::Environment& environment) const {
    EnableIFood(c_, w_, establishment, station, merchant, std::move(gateway), inbox, environment);
  }
  // configureIFood for the module.
  void configure(std::int64_t establishment, std::int64_t station, std::string_view merchant,
                 std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox) const {
    configureIFood(c_, establishment, station, merchant, std::move(gateway), inbox);
  }
  // The module's runtime, or null while iFood is off.
  ifoodRuntime* runtime() const { return c_.runtime.get(); }
  // The worker's wait and refusal log (a test replaces the wait before
  // enabling).
  ifoodWorker& worker() const { return w_; }

 private:
  ifoodContext& c_;
  ifoodWorker& w_;
};

// The provided ifoodControl's enable: how the program switches iFood on.
void EnableIFood(Core& core, std::int64_t establishment, std::int64_t station, std::string_view merchant,
                 std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox,
                 const corvanel::ifood::Environment& environment);

// The worker loop: polls at once and then 30 s after each poll ends (300 s
// after iFood refused the credentials, longer when a Retry-After asks, never
// beyond 1,800 s), and runs a processing pass every 2 s (ticks missed while
// busy are not made up), until `lifetime` fires. Logs kIFoodPollFailed or
// kIFoodPassIncomplete at warning level for a failure, except for a poll
// waiting for the store's link (ifood::ErrLinkRequired) and anything that
// fails while the lifetime is ending. Returns at once while iFood is off.
void runIFood(ifoodContext& c, ifoodWorker& w, std::stop_token lifetime);

// One poll: PollOnce over the runtime's gateway (through the environment
// filter when the environment is valid) into the inbox, for the runtime's
// merchant. Sets pollState: 1 without failure, else 3 when the failure holds
// ErrLinkRequired, else 4 when it holds an APIError 401 or 403, else 2 (also
// when events were refused while the good ones were stored). Throws the
// poll's failure joined with the filter's.
void pollIFood(ifoodContext& c, ifoodWorker& w, const corvanel::ifood::Context& ctx);

// One processing pass at `now`: applies the merchant's due events (at most
// 50, oldest first) one by one and records each attempt (done, or due again
// after 10 s × 2^min(attempts, 6), or a longer Retry-After capped at
// 1,800 s); then the kitchen synchronisation, the command sender and the
// negotiation answers. Throws every failure of the pass joined. When `ctx`
// ends the pass ends at once with the context's error; an event whose
// application the server's shutdown cut short is not counted as an attempt,
// so it and the rest stay due.
void processIFood(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now);

// Applies one event (returns when it is done): without an order id nothing;
// a negotiation event of an order of the other environment nothing; an event
// the negotiations take (applyIFoodNegotiationEvent); a revision
// (applyIFoodRevision); a failed cancellation request (code "CARF" or full
// code "CANCELLATION_REQUEST_FAILED", case ignored) marks the sent cancel
// failed; an order status reads the order, projects it at the runtime's
// station and stores it (projectIFoodTicket), an order of the other
// environment being done without effect; anything else nothing.
void applyIFoodEvent(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now, const corvanel::ifood::Event& e);

// Stores a projected ticket at `now`; a kitchen order the store created is
// announced as created, one it closed as changed, through the order service;
// then the stored ticket goes to the own-fleet courier's follow-up.
void projectIFoodTicket(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now, const store::IFoodTicket& ticket);

// The kitchen synchronisation of each pass at `now`: a confirmed scheduled
// ticket whose time has come gets its kitchen order; a kitchen order that
// turned "preparing" or "ready" queues "start" or "ready" once (again only
// after the command became obsolete). Stops at its first failure and throws
// it.
void syncIFoodKitchen(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now);

// The instant of a time point of the clock.
corvanel::ifood::Instant ifoodInstantOf(store::Time t);

}  // namespace corvanel::web::ifood
