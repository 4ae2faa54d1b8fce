#pragma once
// Single-use account links: staff invitations, mailed within the
// administrator's request (the link is shown when mail is off or fails), and
// password resets, requested on a public page and mailed by one background
// worker from a small queue, so that the answer never tells whether an
// address exists. Link tokens are 43-character URL-safe texts; only their
// SHA-256 is stored.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "httpd/http.h"
#include "store/records_store.h"
#include "web/module.h"

namespace corvanel::mail {
class Sender;
}

namespace corvanel::web::invitations {

// One reset request for the worker: the address as typed, the base URL of
// the link and the sender that delivers it (the server's, which outlives the
// worker).
struct resetJob {
  std::string email;
  std::string base;
  mail::Sender* sender = nullptr;
};

// The queue between the reset page and the worker; never blocks a request.
class resetQueue {
 public:
  static constexpr std::size_t Capacity = 32;

  // Adds the job; false when the queue is full (the job is dropped).
  bool tryPush(resetJob job);
  // The next job, or nothing once `stop` is requested (what waits is dropped).
  std::optional<resetJob> pop(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<resetJob> jobs_;  // at most Capacity
};

// Appends the invitation and password-reset routes and their pages
// (invitations.cpp).
void registerInvitations(Registrar& r);

}  // namespace corvanel::web::invitations
