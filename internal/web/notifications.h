#pragma once
// The queue of web push deliveries between the server's notices and its
// push senders (notifications.cpp).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "push/sender.h"

namespace corvanel::web {

// One delivery: a subscription and the notice as JSON text.
struct pushJob {
  push::Subscription sub;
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

}  // namespace corvanel::web
