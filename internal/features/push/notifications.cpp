// Staff notices by web push: new and late waiter calls, new and ready
// orders, queued per subscription and delivered by four senders in the
// background, so that no request or maintenance step waits on a push
// service.

#include "features/push/notifications.h"

#include "push/notice.h"
#include "push/push_store.h"
#include "store/push_store.h"
#include "config/paths.h"
#include "push/keys.h"
#include "sched/scheduler.h"
#include "config/config.h"
#include "env/env.h"
#include "web/core.h"

namespace corvanel::web::push {
namespace {

// Senders working the one queue: at most this many deliveries at once.
constexpr int kPushSenders = 4;

}  // namespace

// ---- pushQueue ----

bool pushQueue::tryPush(pushJob job) {
  {
    // The lock covers only the size check and the insert, so the sender woken below does not find
    // the mutex still held by this thread. A full queue refuses the job at once instead of making
    // the caller wait.
    std::lock_guard lock(mu_);
    if (jobs_.size() >= Capacity) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

// Blocks until a job arrives or stop is requested. The predicate decides the result: with jobs
// still queued after a stop, one is returned, and nullopt comes only when the queue is empty.
std::optional<pushJob> pushQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!ready_.wait(lock, stop, [this] { return !jobs_.empty(); })) return std::nullopt;
  pushJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

// ---- pushService ----

pushService::pushService(Core& core, corvanel::push::Store& store, store::LatePushCallStore& lateCalls)
    : core_(core), store_(store), lateCalls_(lateCalls) {
  try {
    // The key file sits in the directory of the configured database. A load failure is rethrown
    // with context and aborts construction.
    sender.Keys = corvanel::push::LoadKeys(config::JoinPath({config::DirPath(core.Config().DB), "vapid.json"}));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("load VAPID: ") + e.what());
  }
  sender.Subject = corvanel::push::SubjectFor(core.Config().CurrentURLs().Public);
  sender.Client = std::make_shared<corvanel::push::Client>();
  sender.Now = core.Env().now;
}

void pushService::start() {
  for (int i = 0; i < kPushSenders; ++i) {
    core_.Scheduler().Spawn("push sender", [this](std::stop_token stop) {
      while (auto job = jobs_.pop(stop)) {
        // The deadline is set after the pop, so time spent waiting in the queue does not use up
        // the request limit.
        corvanel::push::Context ctx{.stop = stop, .deadline = std::chrono::steady_clock::now() + corvanel::push::kRequestLimit};
        int status = 0;
        bool ok = false;
        try {
          status = sender.Send(ctx, job->payload, job->sub);
          ok = true;
        } catch (const corvanel::push::StatusError& e) {
          status = e.Status();
        } catch (const std::exception&) {
          // No answer came: counted as status 0.
        }
        // A delivery cut short by the shutdown is not recorded.
        if (stop.stop_requested()) return;
        // A failed write is logged and the loop goes on, so one store error does not cost the pool
        // a sender.
        try {
          store_.PushResult(job->sub.ID, status, ok, core_.Env().now());
        } catch (const std::exception& e) {
          core_.logAt(logging::Level::Warn, "Falha ao registrar envio push", {{"error", e.what()}});
        }
      }
    });
  }
}

// Taking the mutex that sendNotification holds throughout means a fan-out in progress finishes
// first; once this returns, no further job is queued.
void pushService::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

void pushService::sendPush(bool late, const store::PushCall& call) {
  sendNotification(call.EstablishmentID, corvanel::push::CallNotice(late, call.ID, call.TableLabel, call.ButtonLabel));
}

void pushService::sendOrderPush(bool ready, const store::PushOrder& order) {
  sendNotification(order.EstablishmentID, corvanel::push::OrderNotice(ready, order.ID, order.Status, order.TableLabel));
}

void pushService::sendNotification(std::int64_t establishmentID, const std::string& payload) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  std::vector<corvanel::push::Subscription> subs;
  try {
    subs = store_.Subscriptions(establishmentID);
  } catch (const std::exception& e) {
    core_.logAt(logging::Level::Warn, "Falha ao consultar notificações", {{"error", e.what()}});
    return;
  }
  for (corvanel::push::Subscription& sub : subs) {
    // The ID is copied before the subscription is moved into the job, because the warning below
    // still needs it. A refused job is dropped for that subscription alone, and the loop still
    // tries the rest.
    const std::int64_t id = sub.ID;
    if (!jobs_.tryPush({std::move(sub), payload})) {
      core_.logAt(logging::Level::Warn, "Fila de notificações push cheia; envio descartado", {{"subscription_id", id}});
    }
  }
}

void pushService::notifyLate(std::stop_token, std::chrono::system_clock::time_point now) {
  std::vector<store::PushCall> calls;
  try {
    calls = lateCalls_.LatePushCalls(now);
  } catch (const std::exception& e) {
    core_.logAt(logging::Level::Warn, "Falha ao consultar chamados atrasados", {{"error", e.what()}});
    // Leaves latePushed_ untouched, so calls already announced are not sent again after a failed
    // query.
    return;
  }
  std::set<std::int64_t> seen;
  for (const store::PushCall& c : calls) {
    seen.insert(c.ID);
    if (!latePushed_.contains(c.ID)) sendPush(true, c);
  }
  // Replacing the set, not merging, keeps it to calls still late. With {4, 5} before and 5, 6 late
  // now, only 6 is sent and the set becomes {5, 6}; should 4 turn up late again, it is announced
  // anew.
  latePushed_ = std::move(seen);
}

}  // namespace corvanel::web::push
