#pragma once
// Staff notices by web push: the queue of deliveries between the server's
// notices and the push senders, and the push service that owns them
// (notifications.cpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "push/sender.h"
#include "push/push_store.h"
#include "store/push_store.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::push {

// One delivery: a subscription and the notice as JSON text.
struct pushJob {
  corvanel::push::Subscription sub;
  std::string payload;
};

// A bounded queue that never blocks the producer.
class pushQueue {
 public:
  static constexpr std::size_t Capacity = 256;

  // Adds the job; false when the queue is full (the job is dropped).
  bool tryPush(pushJob job);
  // The next job, or nothing once `stop` is requested.
  std::optional<pushJob> pop(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<pushJob> jobs_;  // at most Capacity
};


// The push module's state: the sender with its VAPID keys, the queue and
// the calls already announced as late. The module provides it to the others
// (Core::Service<pushService>()), which queue their notices through it.
class pushService {
 public:
  // Loads the VAPID keys beside the database (vapid.json, made when
  // missing); throws "load VAPID: …" when they cannot be read.
  explicit pushService(Core& core, corvanel::push::Store& store, store::LatePushCallStore& lateCalls);

  // Queues the new-call (late false) or late-call notice for every eligible
  // subscription of the call's establishment.
  void sendPush(bool late, const store::PushCall& call);
  // Queues the new-order (ready false) or ready-order notice.
  void sendOrderPush(bool ready, const store::PushOrder& order);
  // Queues one job per eligible subscription of the establishment without
  // waiting; a full queue drops the job with a warning. Nothing once the
  // server is closing.
  void sendNotification(std::int64_t establishmentID, const std::string& payload);
  // The late-call sweep of the minute tick: one notice per call that has
  // newly become late.
  void notifyLate(std::stop_token stop, std::chrono::system_clock::time_point now);

  // Starts the four senders on the server's scheduler.
  void start();
  // Queues nothing more.
  void close();

  corvanel::push::Sender sender;

 private:
  Core& core_;
  corvanel::push::Store& store_;
  store::LatePushCallStore& lateCalls_;
  std::mutex mu_;         // guards closing_ and the queueing of jobs
  bool closing_ = false;  // set by close
  pushQueue jobs_;        // deliveries waiting for a sender (256 at most)
  std::set<std::int64_t> latePushed_;  // calls already announced as late; only notifyLate uses it
};

}  // namespace corvanel::web::push
