#pragma once
// Posting one encrypted message to one browser's push subscription.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "push/client.h"
#include "push/error.h"
#include "push/keys.h"

namespace corvanel::push {

// One browser's push subscription, as stored.
struct Subscription {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t UserID = 0;
  std::string Endpoint;  // the push service URL
  std::string P256DH;    // the browser's P-256 public key, unpadded base64url of 65 bytes
  std::string Auth;      // the browser's authentication secret, unpadded base64url of 16 bytes
};

// Shared read-only by every push worker; safe to use from several threads.
struct Sender {
  push::Keys Keys;                              // the server's VAPID key pair
  std::string Subject;                          // the VAPID subject (see SubjectFor)
  std::shared_ptr<const push::Client> Client;   // the push client; a default one when empty
  std::function<std::chrono::system_clock::time_point()> Now;  // the token's clock (required)

  // Checks the endpoint, encrypts `payload` for the subscription's keys,
  // signs a VAPID token and POSTs the message (Content-Encoding aes128gcm,
  // TTL 60, Urgency high) within 10 seconds or the context's earlier
  // deadline. Returns the status (200–299). Throws StatusError ("push HTTP
  // %d") for any other status, redirects included; every failure before an
  // answer (endpoint, keys, encryption, dial guard, transport) is thrown as
  // is and counts as status 0.
  int Send(const Context& ctx, std::string_view payload, const Subscription& sub) const;
};

}  // namespace corvanel::push
