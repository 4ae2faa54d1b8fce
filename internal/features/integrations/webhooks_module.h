#pragma once
// The webhook engine inside the web server: one module per server holds the
// delivery worker, the sealed-secret cipher and the signing secrets waiting
// to be shown once. The worker starts on first need (the first minute tick,
// the first enqueue that creates a delivery, an admin action), runs on the
// server's lifetime in its worker group and stops with Close. Everything is
// switched by the configuration's Webhooks flag; the hourly purge is not.
//
// Feeds of orders, calls, bills and the waitlist call webhookEmit (or
// webhookEnqueue) and nothing else. Log texts begin with "Webhooks: ";
// destination addresses, secrets and payloads are never logged.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netutil/ip.h"
#include "netutil/own_listeners.h"
#include "store/records_store.h"
#include "store/webhooks_store.h"
#include "web/module.h"
#include "webhooks/cipher.h"
#include "webhooks/payload.h"
#include "webhooks/worker.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::integrations {

struct webhooksContext;  // integrations_internal.h

// A new signing secret waiting to be shown once to the administrator who
// made it.
struct webhookReveal {
  std::int64_t user = 0;      // the administrator
  std::int64_t est = 0;       // that administrator's establishment
  std::int64_t endpoint = 0;  // the destination
  std::string name;           // the destination's name when the secret was made
  std::string secret;         // the shown form ("whsec_" and Base64)
  store::Time expires{};      // made + 10 minutes
};

// Reveals held at once, and how long one waits.
inline constexpr std::size_t webhookRevealLimit = 64;
inline constexpr std::chrono::minutes webhookRevealTTL{10};

// The per-server state. Built with the server; lives as long as it.
struct webhookModuleState {
  // Guards worker, started, closing, cipher, reveals, watches and emitting;
  // never held over a store or network call.
  std::mutex mu;
  std::shared_ptr<webhooks::Worker> worker;  // the running worker, or null
  bool started = false;                      // a worker exists and its task has not ended
  bool closing = false;                      // the worker's task ended: no new worker
  std::optional<webhooks::Cipher> cipher;    // loaded on first success
  std::map<std::string, webhookReveal> reveals;  // by reveal key
  // The waitlist watches: each establishment with a destination listening to
  // waitlist.updated, mapped to the end of its open grouping window (none
  // while no window is open). Kept only while the worker runs.
  std::map<std::int64_t, std::optional<std::chrono::steady_clock::time_point>> watches;
  std::condition_variable_any watchCV;  // a window opened, one was emitted, or the watches were closed
  int emitting = 0;                     // windows being emitted now, outside the mutex

  // Set at creation, never changed afterwards.
  store::Clock clock;         // the module's time (store times, reveal expiry, the envelopes' timestamp)
  webhooks::Schedule schedule;            // empty: the worker's default schedule
  std::chrono::nanoseconds gateBase{0};   // zero: the worker's default
  std::chrono::nanoseconds idle{0};       // zero: the worker's default
  netutil::OwnListeners ownListeners;     // this server's listeners: never a destination (serverListeners)

  // The module's current time in UTC.
  store::Time now() const;
};

// The key file: the database's folder joined with "webhooks.key".
std::string webhookKeyPath(const Core& s);

// The server's cipher, loaded (with `create`, made when missing) on the
// first success and kept; a failure stores nothing, so the next call reads
// the file again. Throws webhooks::KeyMissing, KeyInvalid or the system's
// error.
webhooks::Cipher webhookCipher(const webhooksContext& h, bool create);

// Opens a sealed secret of the establishment with the cipher (never
// creating the key file). Throws when it cannot.
std::string webhookOpenSecret(const webhooksContext& h, std::int64_t est, const std::string& sealed);

// The establishment's active authorised networks as prefixes (unparsable
// ones skipped), in store order; throws when they cannot be read. Empty when
// the store has no networks.
std::vector<netutil::IPNet> webhookLAN(const webhooksContext& h, std::int64_t est);

// The running worker, started now when webhooks are on, the store has the
// webhook operations and the server is not closing; else null.
std::shared_ptr<webhooks::Worker> webhookWorker(const webhooksContext& h);

// Makes sure the worker runs and asks it for a pass.
void webhookWake(const webhooksContext& h);

// The per-minute task: starts and wakes the worker, then brings the
// waitlist watches in line with the destinations (webhooks on only).
void webhookTick(const webhooksContext& h, std::stop_token stop, std::chrono::system_clock::time_point now);

// The hourly task: deletes finished deliveries older than 30 days and those
// beyond each destination's 2000 newest, whatever the Webhooks flag says.
void webhookPurge(const webhooksContext& h, std::stop_token stop, std::chrono::system_clock::time_point now);

// The grouping window of the waitlist feed: the first change of a watched
// establishment opens it, later ones do not extend it, and its end emits one
// snapshot.
inline constexpr std::chrono::seconds webhookDebounce{2};

// Makes the watched establishments those with an active destination
// subscribed to waitlist.updated, only while the worker runs and the module
// is not closing. A watch removed here emits its open window first. A failed
// listing is logged ("Webhooks: falha ao consultar os destinos da fila de
// espera"), silently once `stop` fired, and leaves the watches as they are.
void webhookSyncWatches(const webhooksContext& h, std::stop_token stop);

// The dedupe key of a feed event: event ":" recordKey for the once-per-record
// events, event ":" recordKey ":" version for the others. recordKey is
// "order:<id>", "call:<id>", "bill:<id>" or "waitlist:<est>".
std::string webhookDedupe(std::string_view event, std::string_view recordKey, std::int64_t version);

// Thrown when a body stays above webhooks::BodyLimit: "corpo do webhook
// grande demais".
class webhookBodyTooLarge : public std::runtime_error {
 public:
  webhookBodyTooLarge() : std::runtime_error("corpo do webhook grande demais") {}
};

// Queues one message (id "msg_" + a new token) for every active destination
// of the establishment subscribed to `event`, or for `endpoint` alone
// whatever its state. A bill body above the limit is rebuilt without its
// items; any other is refused (webhookBodyTooLarge). Full destinations are
// logged and skipped; the worker is woken when something was queued. Returns
// the ids of the new deliveries. Throws what the token, the store or the size
// check throw.
std::vector<std::int64_t> webhookEnqueue(const webhooksContext& h, store::WebhookStore& st, std::int64_t est, std::string_view event,
                                         std::optional<std::int64_t> endpoint, const std::string& dedupe,
                                         webhooks::Data data);

// The one path of the feeds: when some active destination listens to
// `event`, builds the data and queues it. Never throws: failures are logged
// and the event is lost for the outbox. Does nothing with webhooks off or
// without the webhook store.
void webhookEmit(const webhooksContext& h, std::int64_t est, std::string_view event, const std::function<webhooks::Data()>& build,
                 const std::string& dedupe);

// ---- Signing secrets ----

// A new secret for a destination of the establishment: its shown form
// ("whsec_" and the padded Base64 of 32 random bytes, 50 characters) and its
// sealed form. Creates the key file when missing. Throws on failure.
std::pair<std::string, std::string> webhookNewSecret(const webhooksContext& h, std::int64_t est);

// Keeps `secret` for one showing to `user` and returns the reveal key (26
// characters). Drops expired reveals and any older one of the destination,
// and one arbitrary reveal when 64 are held. Throws when no key can be drawn.
std::string webhookAddReveal(const webhooksContext& h, const store::User& user, std::int64_t endpoint, const std::string& name,
                             const std::string& secret);

// Takes the reveal of `key` out when it belongs to `user` (id and
// establishment); an expired one is removed and not given. Nothing for an
// empty key, no user, an unknown key or someone else's (left in place).
std::optional<webhookReveal> webhookTakeReveal(const webhooksContext& h, std::string_view key, const store::User* user);

// Builds the webhook module's context and appends the webhook tick to the
// minute jobs at phase 50, ahead of the limiter sweep (webhooks_module.cpp);
// part of registerWebhooks, which goes on with the context returned.
const webhooksContext& registerWebhookTick(Registrar& r);

}  // namespace corvanel::web::integrations
