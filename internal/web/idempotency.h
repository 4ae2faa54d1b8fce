#pragma once
// Idempotency keys. A page sends the header Idempotency-Key with a random
// text per intention of submitting, reused for its retries. The route
// wrapper `idempotent` keeps, per establishment, scope and key (bound, where
// the scope says so, to the customer's account or to the visitor), the answer
// of the first successful submission for 24 hours and replays it to a
// repetition (with Idempotent-Replayed: true) instead of running the handler
// again; the same key with other content is refused, and a repetition that
// arrives while the first is still running waits for it (up to 30 seconds).
// Only the SHA-256 of the key is stored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web {

class Server;

// One kind of keyed submission.
struct idempotencyScope {
  std::string name;  // 1 to 40 characters: "bill_payment", "table_order", "staff_order", "web_order"
  // The request's establishment, or nothing (the handler then runs without
  // idempotency and reports the problem itself).
  std::function<std::optional<std::int64_t>(httpd::Request&)> establishment;
  // A server error of the route may have written before failing: it is kept
  // as "unknown", and repetitions are refused until the record expires.
  bool ambiguous5xx = false;
  // The bytes that identify the submission in the body; unset: the whole
  // body.
  std::function<std::string(std::string_view body)> content;
  // Guest submissions (table and web orders): when the establishment's
  // settings require customer accounts, the signed-in customer's account
  // binds the key (idempotencyCustomer).
  bool customerBound = false;
  // Anonymous submissions whose answer is the submitter's own (a web
  // order's tracking link, a guest's table order with its notes): the
  // visitor of the request as text (idempotencyVisitor), which binds
  // the key when no customer account does, so that another visitor sending
  // the same key and body never gets this visitor's answer. Unset, or an
  // empty text: nothing is bound.
  std::function<std::string(httpd::Request&)> visitor;
};

// The extension point (declared by the core) of the check for
// customerBound scopes when the settings require customer accounts: the
// account id that binds the key, or nothing after it has answered the
// request itself (no customer login, no check-in at the table). None:
// nothing is bound.
struct idempotencyCustomer {
  using Value = std::function<std::optional<std::int64_t>(httpd::ResponseWriter&, httpd::Request&,
                                                          std::string_view scope, std::int64_t establishmentID)>;
};

// The route wrapper: withIdempotency with the scope around `handler`, for
// the server `s` (a module passes Registrar::Core while it registers).
RouteHandler idempotent(Core& core, idempotencyScope scope, RouteHandler handler);
// The same as a handler given the server, for routes built before it.
serverRouteHandler idempotent(idempotencyScope scope, RouteHandler handler);

// Runs `handler` for the request under the scope's idempotency (see the
// header comment). Refusals answer JSON {"code", "error"} with Cache-Control
// "no-store": 400 "invalid_idempotency_key" for a repeated or malformed key
// (checked first), 400 "invalid" for an unreadable body, 409
// "idempotency_mismatch" for other content under a used key, 409
// "idempotency_in_progress" after 30 seconds of waiting, 409
// "idempotency_unknown" for a kept "unknown" outcome. A body above 65536
// bytes, or no establishment, runs the handler without idempotency. An
// answer of 200–299 is kept before it is sent.
void withIdempotency(Server& s, httpd::ResponseWriter& w, httpd::Request& r, const idempotencyScope& scope,
                     const RouteHandler& handler);

// The signed-in staff user's establishment.
std::optional<std::int64_t> idempotencySession(httpd::Request& r);

// The visitor of a guest's request, for idempotencyScope::visitor: "cookie:"
// and the guest's visitor cookie when it holds a token, else "address:" and
// the client address.
std::string idempotencyVisitor(const Core& core, const httpd::Request& r);

// The content of a guest's table order: the members "items" and "note" of
// the JSON object (null when absent), encoded again compactly in that
// order, so that other members (presence data) do not count. A body that is
// not a JSON object or null counts whole.
std::string idempotencyOrderContent(std::string_view body);

// SHA-256 over each part followed by one zero byte, as 64 lower-case hex
// digits.
std::string idempotencyDigest(const std::vector<std::string_view>& parts);

// The hourly job: deletes the expired records at the tick time; a failure
// is logged ("Falha ao apagar as chaves de envio vencidas") unless the
// server is stopping.
void idempotencyPurge(Server& s, std::stop_token stop, std::chrono::system_clock::time_point tick);

// Appends the purge of expired idempotency records to the hourly jobs
// (idempotency.cpp).
void registerIdempotencyJobs(Registrar& r);

}  // namespace corvanel::web
