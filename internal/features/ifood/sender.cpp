#include "features/ifood/sender.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "env/env.h"
#include "features/ifood/commands.h"
#include "features/ifood/couriers.h"
#include "features/ifood/revisions.h"
#include "features/ifood/runtime.h"
#include "ifood/errors.h"
#include "ifood/records.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "web/core.h"

namespace corvanel::web::ifood {

namespace {

using namespace std::chrono_literals;

// The longest wait a Retry-After from iFood may impose.
constexpr std::chrono::seconds kSenderMaxRetryAfter = 1800s;
// How long a command not sent for now (a "ready" waiting for the kitchen,
// one left untouched) waits before it is due again.
constexpr std::chrono::seconds kSenderHoldWait = 10s;
// The last attempt count after which a failure may still be retried.
constexpr int kSenderLastRetriedAttempt = 4;

bool senderAllows(const ifoodRuntime& rt, const store::IFoodTicket& t, std::string_view action) {
  const std::vector<std::string> allowed = ifoodCommands(&rt, t);
  return std::find(allowed.begin(), allowed.end(), action) != allowed.end();
}

// The wait before the next attempt of a command that failed after
// `attempts` earlier ones: 10 s doubled per attempt, or the longer
// Retry-After iFood asked for, capped before it is added to a time point.
std::chrono::seconds senderRetryWait(const std::exception_ptr& failure, int attempts) {
  std::chrono::seconds wait = 10s * (1 << attempts);
  if (const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(failure); api != nullptr && api->RetryAfter > wait) {
    wait = std::min(api->RetryAfter, kSenderMaxRetryAfter);
  }
  return wait;
}

[[noreturn]] void senderThrowAll(std::vector<std::exception_ptr> errors) {
  if (errors.size() == 1) std::rethrow_exception(errors.front());
  throw corvanel::ifood::JoinedError(std::move(errors));
}

}  // namespace

void queueIFoodAction(ifoodContext& c, const corvanel::ifood::Context& ctx, std::int64_t establishmentID, std::int64_t ticketID,
                      std::string_view action, std::string_view value) {
  ifoodRuntime* rt = c.runtime.get();
  if (rt == nullptr || establishmentID != rt->establishment) throw store::NotFound();
  const store::IFoodTicket t = rt->tickets.IFoodTicket(establishmentID, ticketID);
  // A dispatch leaves only with a courier: the courier assignment queues it.
  if (action == store::IFoodActionDispatch || !senderAllows(*rt, t, action)) throw IFoodUnavailable();
  std::string v(netutil::TrimSpace(value));
  if (action == store::IFoodActionCancel) {
    if (v.empty() || v.size() > 128) throw IFoodUnavailable();
    const std::vector<corvanel::ifood::CancellationReason> reasons = ifoodCancellationReasons(*rt, ctx, t);
    const bool offered =
        std::any_of(reasons.begin(), reasons.end(), [&](const corvanel::ifood::CancellationReason& r) { return r.Code == v; });
    if (!offered) throw IFoodUnavailable();
  } else if (action == store::IFoodActionVerify) {
    verifyIFoodDeliveryCode(c, ctx, establishmentID, ticketID, 0, t.ExternalID, v);
    return;
  } else {
    v.clear();
  }
  rt->commands.QueueIFoodCommand(establishmentID, ticketID, action, v, c.core.Env().now());
}

void send(ifoodRuntime& rt, const corvanel::ifood::Context& ctx, const store::IFoodTicket& ticket,
          const store::IFoodCommand& command) {
  // An order of the other environment is never commanded.
  rt.ensureOrderEnvironment(ctx, ticket.ExternalID);
  const std::string& order = ticket.ExternalID;
  const std::string_view action = command.Action;
  if (action == store::IFoodActionConfirm) {
    rt.gateway->Confirm(ctx, order);
  } else if (action == store::IFoodActionStart) {
    rt.gateway->StartPreparation(ctx, order);
  } else if (action == store::IFoodActionReady) {
    rt.gateway->ReadyToPickup(ctx, order);
  } else if (action == store::IFoodActionCancel) {
    rt.gateway->RequestCancellation(ctx, order, command.Value);
  } else if (action == store::IFoodActionDispatch) {
    corvanel::ifood::Order o;
    o.ID = order;
    o.Type = ticket.Type;
    o.Delivery.emplace();
    o.Delivery->DeliveredBy = ticket.Fleet;
    rt.gateway->DispatchMerchant(ctx, o);
  } else {
    throw corvanel::ifood::Error(std::string(kIFoodUnknownCommand));
  }
}

void sendIFoodCommands(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now) {
  ifoodRuntime* rt = c.runtime.get();
  if (rt == nullptr) return;
  const std::int64_t est = rt->establishment;
  const std::vector<store::IFoodCommand> due = rt->commands.DueIFoodCommands(est, now);
  std::vector<std::exception_ptr> errors;
  auto collect = [&] { errors.push_back(std::current_exception()); };
  // A command not decided on this pass goes back behind the others, its
  // attempts unchanged; left as it was it would stay first among the due
  // and, fifty of them, starve every other command.
  auto putBack = [&](const store::IFoodCommand& cmd) {
    try {
      rt->commands.DeferIFoodCommand(est, cmd.ID, now + kSenderHoldWait);
    } catch (...) {
      collect();
    }
  };

  for (const store::IFoodCommand& cmd : due) {
    if (ctx.Ended()) throw ctx.Error();
    store::IFoodTicket t;
    try {
      t = rt->tickets.IFoodTicket(est, cmd.TicketID);
    } catch (...) {
      collect();
      putBack(cmd);
      continue;
    }

    std::string_view state;
    store::Time next = now;
    if (senderAllows(*rt, t, cmd.Action)) {
      if (cmd.Action == store::IFoodActionDispatch) {
        store::IFoodRevisionPending pending = store::IFoodRevisionPending::None;
        try {
          pending = ifoodHasPendingRevision(c, t);
        } catch (...) {
          collect();
          putBack(cmd);
          continue;
        }
        // Sent once the revision is applied; a stalled one no longer holds it.
        if (pending == store::IFoodRevisionPending::Pending) {
          putBack(cmd);
          continue;
        }
      }
      std::exception_ptr failure;
      try {
        // A dispatch never reaches iFood without an active courier.
        if (cmd.Action == store::IFoodActionDispatch) checkIFoodCourierDispatch(c, t);
        send(*rt, ctx, t, cmd);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        state = store::IFoodCommandSent;
      } else {
        errors.push_back(failure);
        if (ifoodRetryable(failure) && cmd.Attempts <= kSenderLastRetriedAttempt) {
          state = store::IFoodCommandQueued;
          next = now + senderRetryWait(failure, cmd.Attempts);
        } else {
          state = store::IFoodCommandFailed;
        }
      }
    } else if (cmd.Action == store::IFoodActionReady &&
               (t.Status == "CONFIRMED" || t.Status == "PREPARATION_STARTED")) {
      // The kitchen order is not ready yet.
      state = store::IFoodCommandQueued;
      next = now + kSenderHoldWait;
    } else {
      state = store::IFoodCommandObsolete;
    }
    try {
      rt->commands.FinishIFoodCommand(est, cmd.ID, state, next);
    } catch (...) {
      collect();
    }
  }
  if (!errors.empty()) senderThrowAll(std::move(errors));
}

}  // namespace corvanel::web::ifood
