/*
 * Runs the iFood work as one scheduled task. Enabling sets up the runtime, binds its environment
 * and spawns a loop that takes polls and processing passes in turn, never both at once. A poll
 * brings events into the inbox; a pass takes the due ones out, applies them to tickets, revisions
 * or negotiations, then queues kitchen commands and sends what is due. A failing event or step is
 * collected and thrown at the end, so the others still run, and the loop logs it and goes on.
 */
#include "features/ifood/worker.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "features/ifood/commands.h"
#include "features/ifood/couriers.h"
#include "features/ifood/mirror_commands.h"
#include "features/ifood/negotiations.h"
#include "features/ifood/revisions.h"
#include "features/ifood/scoped_poll.h"
#include "features/ifood/sender.h"
#include "ifood/distributed.h"
#include "ifood/errors.h"
#include "ifood/negotiation.h"
#include "ifood/projection.h"
#include "ifood/revision.h"
#include "ifoodformats/text.h"
#include "store/ifood_commands_store.h"
#include "web/core.h"

namespace corvanel::web::ifood {

namespace {

using namespace std::chrono_literals;

// The context of one poll or pass: the server's lifetime and the budget.
corvanel::ifood::Context budgetContext(std::stop_token lifetime) {
  // The deadline is on the steady clock, so a change of the system time neither shortens nor
  // stretches the budget.
  return corvanel::ifood::Context{std::move(lifetime), std::chrono::steady_clock::now() + kIFoodBudget};
}

// The pause a failure's Retry-After asks for, at most 1,800 s; zero without one.
std::chrono::seconds retryAfterOf(const std::exception_ptr& failure) {
  const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(failure);
  if (api == nullptr) return 0s;
  return std::min(api->RetryAfter, kIFoodMaxRetryAfter);
}

// The wait before the next poll after one that left `pollState`.
std::chrono::seconds pollDelay(std::int32_t pollState, const std::exception_ptr& failure) {
  // The larger of the two wins: a Retry-After can lengthen the pause but never shorten it.
  const std::chrono::seconds base = pollState == ifoodPollRefused ? kIFoodPollRefusedEvery : kIFoodPollEvery;
  return std::max(base, retryAfterOf(failure));
}

// The wait before the next attempt at an event that failed after `attempts`
// earlier attempts: 10 s doubled per attempt up to 640 s.
std::chrono::seconds eventDelay(std::int64_t attempts, const std::exception_ptr& failure) {
  // The clamp keeps the shift within 0 to 6: no earlier attempts wait 10 s, three wait 80 s, six
  // or more 640 s. A longer Retry-After still takes precedence.
  const std::chrono::seconds base = 10s * (std::int64_t{1} << std::clamp<std::int64_t>(attempts, 0, 6));
  return std::max(base, retryAfterOf(failure));
}

// Null for no failures, so callers can test the result directly. A single failure is returned as
// it is and keeps its own type for the As<> checks.
std::exception_ptr joined(std::vector<std::exception_ptr> errors) {
  if (errors.empty()) return nullptr;
  if (errors.size() == 1) return errors.front();
  return std::make_exception_ptr(corvanel::ifood::JoinedError(std::move(errors)));
}

bool isOutside(const std::exception_ptr& failure) { return corvanel::ifood::As<corvanel::ifood::OutsideEnvironment>(failure) != nullptr; }

corvanel::ifood::Event eventOf(const store::IFoodInboxEvent& row) {
  corvanel::ifood::Event e;
  e.ID = row.ID;
  e.MerchantID = row.MerchantID;
  e.OrderID = row.OrderID;
  e.Code = row.Code;
  e.FullCode = row.FullCode;
  e.CreatedAt = row.CreatedAt;
  e.Metadata = row.Metadata;
  return e;
}

// Turns a missing runtime into NotFound before anything dereferences it.
ifoodRuntime& runtimeOf(ifoodContext& c) {
  if (!c.runtime) throw store::NotFound();
  return *c.runtime;
}

}  // namespace

corvanel::ifood::Instant ifoodInstantOf(store::Time t) {
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder. It is
  // moved into the previous second to keep nanos within 0 to 999,999,999: -1 ns becomes second -1
  // with 999,999,999 ns.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return corvanel::ifood::Instant{.seconds = seconds, .nanos = static_cast<std::int32_t>(nanos)};
}

// ---- Enabling ----

void EnableIFood(Core& core, std::int64_t establishment, std::int64_t station, std::string_view merchant,
                 std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox,
                 const corvanel::ifood::Environment& environment) {
  core.Service<ifoodControl>().enable(establishment, station, merchant, std::move(gateway), inbox, environment);
}

void EnableIFood(ifoodContext& c, ifoodWorker& w, std::int64_t establishment, std::int64_t station,
                 std::string_view merchant, std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox,
                 const corvanel::ifood::Environment& environment) {
  // Checked before the context is touched, so an invalid environment leaves the present state as
  // it was.
  if (!environment.Valid()) throw corvanel::ifood::Error(std::string(kIFoodEnvironmentInvalid));
  Core& core = c.core;
  configureIFood(c, establishment, station, merchant, std::move(gateway), inbox);
  ifoodRuntime& rt = *c.runtime;
  try {
    // The order matters: the binding must succeed before the runtime takes the environment, and
    // the loop starts last because it reads both. The task holds `c` and `w` by reference, so they
    // must outlive it.
    c.environment.BindIFoodEnvironment(establishment, rt.merchant, environment.Text());
    rt.environment = environment;
    core.Scheduler().Spawn("ifood", [&c, &w](std::stop_token stop) { runIFood(c, w, stop); });
  } catch (...) {
    // Leaves iFood off after a failed binding or spawn, rather than half enabled with no loop
    // behind it.
    c.runtime.reset();
    throw;
  }
}

// ---- The loop ----

void runIFood(ifoodContext& c, ifoodWorker& w, std::stop_token lifetime) {
  if (!c.runtime) return;
  const env::Clock now = c.core.Env().now;
  const sched::Time start = now();
  sched::Time nextPoll = start;  // the first poll at once
  sched::Time nextTick = start + kIFoodTick;
  while (!lifetime.stop_requested()) {
    const sched::Time t = now();
    if (t >= nextPoll) {
      std::exception_ptr failure;
      try {
        pollIFood(c, w, budgetContext(lifetime));
      } catch (...) {
        failure = std::current_exception();
      }
      // A missing link is a state of its own, kept in pollState, and a failure during shutdown is
      // expected; neither is worth a warning at each poll.
      if (failure && !lifetime.stop_requested() && corvanel::ifood::As<corvanel::ifood::ErrLinkRequired>(failure) == nullptr) {
        c.core.logAt(logging::Level::Warn, kIFoodPollFailed, {});
      }
      // Counted from the end of this poll.
      nextPoll = now() + pollDelay(c.runtime->pollState.load(), failure);
      // Back to the top to read the clock again, so a tick that fell due during the poll is taken
      // before any sleep.
      continue;
    }
    if (t >= nextTick) {
      try {
        processIFood(c, budgetContext(lifetime), t);
      } catch (...) {
        if (!lifetime.stop_requested()) c.core.logAt(logging::Level::Warn, kIFoodPassIncomplete, {});
      }
      // Ticks missed meanwhile are dropped; one that fell due during the
      // pass is taken next.
      while (nextTick <= t) nextTick += kIFoodTick;
      continue;
    }
    // Sleeps until whichever comes first, the poll or the tick; a false answer ends the loop.
    if (!w.sleepUntil(lifetime, std::min(nextPoll, nextTick))) break;
  }
}

// ---- One poll ----

void pollIFood(ifoodContext& c, ifoodWorker& w, const corvanel::ifood::Context& ctx) {
  ifoodRuntime& rt = runtimeOf(c);
  std::vector<std::exception_ptr> errors;
  // With a valid environment the events go through the filter; without one the gateway is polled
  // directly and no order is admitted or dropped here.
  if (rt.environment.Valid()) {
    ifoodScopedPoll filter(*rt.gateway, rt);
    try {
      corvanel::ifood::PollOnce(ctx, filter, rt.inbox, {rt.merchant}, w.refusals);
    } catch (...) {
      errors.push_back(std::current_exception());
    }
    // Asked even when PollOnce threw, since admissions may have failed before that; both failures
    // are then reported together.
    if (std::exception_ptr admission = filter.Err()) errors.push_back(admission);
  } else {
    try {
      corvanel::ifood::PollOnce(ctx, *rt.gateway, rt.inbox, {rt.merchant}, w.refusals);
    } catch (...) {
      errors.push_back(std::current_exception());
    }
  }
  const std::exception_ptr failure = joined(std::move(errors));
  std::int32_t state = ifoodPollOK;
  // The missing link is tested first, so it wins over a 401 or 403 found in the same failure.
  if (failure) {
    const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(failure);
    if (corvanel::ifood::As<corvanel::ifood::ErrLinkRequired>(failure) != nullptr) {
      state = ifoodPollLinkWait;
    } else if (api != nullptr && (api->Status == 401 || api->Status == 403)) {
      state = ifoodPollRefused;
    } else {
      state = ifoodPollFailed;
    }
  }
  // Stored before the rethrow because runIFood reads it to choose the next delay, also after a
  // failed poll: a 403 leaves ifoodPollRefused and so the wait kIFoodPollRefusedEvery.
  rt.pollState.store(state);
  if (failure) std::rethrow_exception(failure);
}

// ---- One pass ----

void processIFood(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now) {
  ifoodRuntime& rt = runtimeOf(c);
  const std::vector<store::IFoodPendingEvent> due = rt.inbox.DueEvents(rt.merchant, ifoodInstantOf(now));
  std::vector<std::exception_ptr> errors;
  for (const store::IFoodPendingEvent& pending : due) {
    ctx.Check();
    std::exception_ptr failure;
    try {
      applyIFoodEvent(c, ctx, now, eventOf(pending.Event));
    } catch (...) {
      failure = std::current_exception();
    }
    // A failure of the server's shutdown is not the event's: it stays due
    // as it was. (One that ran out of the pass's budget is counted, so a
    // slow event backs off instead of taking every pass.)
    if (failure && ctx.stop.stop_requested()) throw ctx.Error();
    if (failure) errors.push_back(failure);
    // Has its own try, so an outcome that cannot be recorded does not stop the remaining events.
    // The delay counts from the start of the pass, not from the moment the event failed.
    try {
      const store::Time next = failure ? now + eventDelay(pending.Attempts, failure) : now;
      rt.inbox.FinishEvent(pending.Event.ID, !failure, ifoodInstantOf(next));
    } catch (...) {
      errors.push_back(std::current_exception());
    }
  }
  const auto step = [&](auto&& fn) {
    try {
      fn();
    } catch (...) {
      errors.push_back(std::current_exception());
    }
  };
  // The kitchen goes first: the "start" and "ready" it queues are due at this same `now`, so the
  // sender can take them in this pass. Each step runs even if the one before it failed.
  step([&] { syncIFoodKitchen(c, ctx, now); });
  step([&] { sendIFoodCommands(c, ctx, now); });
  step([&] { sendIFoodNegotiationResponses(c, ctx, now); });
  if (std::exception_ptr failure = joined(std::move(errors))) std::rethrow_exception(failure);
}

// ---- One event ----

void applyIFoodEvent(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now, const corvanel::ifood::Event& e) {
  ifoodRuntime& rt = runtimeOf(c);
  // A plain return marks the event as done in processIFood; only an exception makes it due again.
  if (e.OrderID.empty()) return;
  // Checked here because applyIFoodNegotiationEvent is given no context to check the order with.
  if (!corvanel::ifood::NegotiationEventType(e).empty()) {
    try {
      rt.ensureOrderEnvironment(ctx, e.OrderID);
    } catch (...) {
      // An order of the other environment will not become ours by waiting, so the event ends as
      // done instead of being retried.
      if (isOutside(std::current_exception())) return;
      throw;
    }
  }
  // True means the event was a negotiation's and is dealt with; otherwise the next kinds are
  // tried.
  if (applyIFoodNegotiationEvent(c, ifoodInboxRow(e))) return;
  if (corvanel::ifood::IsOrderRevision(e)) {
    applyIFoodRevision(c, ctx, now, e);
    return;
  }
  // Either the full or the short code is enough, in upper or lower case.
  if (corvanel::ifood::EqualFold(e.FullCode, "CANCELLATION_REQUEST_FAILED") || corvanel::ifood::EqualFold(e.Code, "CARF")) {
    rt.commands.RejectIFoodCancellation(rt.establishment, rt.merchant, e.OrderID, e.CreatedAt);
    return;
  }
  // An event that maps to no ticket status ends here, before the cost of reading its order.
  if (corvanel::ifood::OrderEventStatus(e).empty()) return;
  try {
    const corvanel::ifood::Order order = rt.readOrder(ctx, e.OrderID);
    store::IFoodTicket ticket = corvanel::ifood::ProjectOrder(rt.establishment, order, e);
    // ProjectOrder is not given the station, so it is set before the ticket is stored.
    ticket.StationID = rt.station;
    projectIFoodTicket(c, ctx, now, ticket);
  } catch (...) {
    if (isOutside(std::current_exception())) return;
    throw;
  }
}

void projectIFoodTicket(ifoodContext& c, const corvanel::ifood::Context&, store::Time now, const store::IFoodTicket& ticket) {
  ifoodRuntime& rt = runtimeOf(c);
  // Storing comes first and the courier side gets the ticket the store returned, not the argument;
  // if storing throws, nothing is published.
  const store::IFoodUpsert stored = ifoodStoreTicket(c, rt.tickets, ticket, now);
  publishIFoodCourierTicket(c, stored.Ticket);
}

// ---- The kitchen ----

void syncIFoodKitchen(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now) {
  ifoodRuntime& rt = runtimeOf(c);
  const corvanel::ifood::Instant at = ifoodInstantOf(now);
  for (const store::IFoodTicket& t : rt.tickets.IFoodTickets(rt.establishment)) {
    // The establishment may also have tickets of another merchant, which this runtime must not act
    // on.
    if (t.MerchantID != rt.merchant) continue;
    // Picks scheduled tickets that have no order yet and whose time has come, the exact instant
    // included. Projecting them again with the current `now` takes them up without a new event
    // from iFood.
    if (!t.OrderID && t.ScheduledFor && *t.ScheduledFor <= at &&
        (t.Status == "CONFIRMED" || t.Status == "PREPARATION_STARTED")) {
      try {
        rt.ensureOrderEnvironment(ctx, t.ExternalID);
      } catch (...) {
        if (isOutside(std::current_exception())) continue;
        // Ends the whole kitchen step, not just this ticket; processIFood collects the failure and
        // still sends the due commands.
        throw;
      }
      projectIFoodTicket(c, ctx, now, t);
    }
    // Judged on `t` as it was read before the loop, so what the projection above changed in the
    // stored ticket is seen on the next pass.
    for (const std::string& action : ifoodCommands(&rt, t)) {
      if (action != store::IFoodActionStart && action != store::IFoodActionReady) continue;
      const std::map<std::string, std::string> states = rt.commands.IFoodCommandStates(rt.establishment, t.ID);
      const auto it = states.find(action);
      // This runs on every pass, so an action is queued only if it has no command yet or an
      // obsolete one. A queued, sent or failed command is left alone; otherwise each pass would
      // send "start" again.
      if (it == states.end() || it->second == store::IFoodCommandObsolete) {
        rt.commands.QueueIFoodCommand(rt.establishment, t.ID, action, "", now);
      }
    }
  }
}

}  // namespace corvanel::web::ifood
