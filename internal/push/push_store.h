#pragma once
// What the push package needs of the store: the browsers' subscriptions and
// the outcome of each delivery. The SQLite store implements it.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "push/sender.h"

namespace corvanel::push {

class Store {
 public:
  virtual ~Store() = default;

  // Records one delivery at `at`: a success clears the failure count and
  // stamps the last success; a failure adds one. The subscription is deleted
  // at its fifth consecutive failure or on status 404 or 410. A subscription
  // that no longer exists is no error.
  virtual void PushResult(std::int64_t subscriptionID, int status, bool ok,
                          std::chrono::system_clock::time_point at) = 0;

  // Stores or refreshes the subscription of an active waiter or
  // administrator (at most 5 per user, the newest kept; no new endpoint once
  // the establishment holds 200 unless the user has 5). Throws the store's
  // Conflict when the user is not eligible, the endpoint belongs to another
  // user or establishment, or the establishment is full.
  virtual void Subscribe(const Subscription& sub, std::string_view userAgent) = 0;

  // The subscriptions of the establishment's active waiters and
  // administrators, in no particular order.
  virtual std::vector<Subscription> Subscriptions(std::int64_t establishmentID) = 0;

  // Deletes the user's subscription with this endpoint; none is no error.
  virtual void Unsubscribe(std::int64_t establishmentID, std::int64_t userID, std::string_view endpoint) = 0;
};

}  // namespace corvanel::push
