// Staff notices by web push: new and late waiter calls, new and ready
// orders, queued per subscription and delivered by four senders in the
// background, so that no request or maintenance step waits on a push
// service.

#include "web/notifications.h"

#include "push/notice.h"
#include "push/store.h"
#include "store/push.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

// Senders working the one queue: at most this many deliveries at once.
constexpr int kPushSenders = 4;

}  // namespace

// ---- pushQueue ----

bool pushQueue::tryPush(pushJob job) {
  {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= Capacity) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::optional<pushJob> pushQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!ready_.wait(lock, stop, [this] { return !jobs_.empty(); })) return std::nullopt;
  pushJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

// ---- Server ----

void Server::startPushWorkers() {
  pushJobs = std::make_unique<pushQueue>();
  const std::stop_token stop = lifetime.get_token();
  for (int i = 0; i < kPushSenders; ++i) {
    pushWG.go([this, stop] {
      while (auto job = pushJobs->pop(stop)) {
        push::Context ctx{.stop = stop, .deadline = std::chrono::steady_clock::now() + push::kRequestLimit};
        int status = 0;
        bool ok = false;
        try {
          status = pushSender.Send(ctx, job->payload, job->sub);
          ok = true;
        } catch (const push::StatusError& e) {
          status = e.Status();
        } catch (const std::exception&) {
          // No answer came: counted as status 0.
        }
        // A delivery cut short by the shutdown is not recorded.
        if (stop.stop_requested()) return;
        try {
          pushStore->PushResult(job->sub.ID, status, ok, std::chrono::system_clock::now());
        } catch (const std::exception& e) {
          logAt(logging::Level::Warn, "Falha ao registrar envio push", {{"error", e.what()}});
        }
      }
    });
  }
}

void Server::sendPush(bool late, const store::PushCall& call) {
  sendNotification(call.EstablishmentID, push::CallNotice(late, call.ID, call.TableLabel, call.ButtonLabel));
}

void Server::sendOrderPush(bool ready, const store::PushOrder& order) {
  sendNotification(order.EstablishmentID, push::OrderNotice(ready, order.ID, order.Status, order.TableLabel));
}

void Server::sendNotification(std::int64_t establishmentID, const std::string& payload) {
  std::lock_guard lock(pushMu);
  if (pushClosing || !pushJobs || !pushStore) return;
  std::vector<push::Subscription> subs;
  try {
    subs = pushStore->Subscriptions(establishmentID);
  } catch (const std::exception& e) {
    logAt(logging::Level::Warn, "Falha ao consultar notificações", {{"error", e.what()}});
    return;
  }
  for (push::Subscription& sub : subs) {
    const std::int64_t id = sub.ID;
    if (!pushJobs->tryPush({std::move(sub), payload})) {
      logAt(logging::Level::Warn, "Fila de notificações push cheia; envio descartado", {{"subscription_id", id}});
    }
  }
}

void Server::notifyLate(std::stop_token, std::chrono::system_clock::time_point now) {
  if (!lateCalls) return;
  std::vector<store::PushCall> calls;
  try {
    calls = lateCalls->LatePushCalls(now);
  } catch (const std::exception& e) {
    logAt(logging::Level::Warn, "Falha ao consultar chamados atrasados", {{"error", e.what()}});
    return;
  }
  std::set<std::int64_t> seen;
  for (const store::PushCall& c : calls) {
    seen.insert(c.ID);
    if (!latePushed.contains(c.ID)) sendPush(true, c);
  }
  latePushed = std::move(seen);
}

}  // namespace corvanel::web
