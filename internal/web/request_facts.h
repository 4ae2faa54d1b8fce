#pragma once
// What the web core reads off a request for the modules: the signed-in user,
// the audit actor of a login, the transport facts (Cloudflare's scheme, a
// request from this computer), the cookies of older builds, the guest's
// client cookie and the manager access wrapper. Defined beside the core code
// that uses them (audit_trail.cpp, cookies.cpp, transport.cpp,
// manager_access.cpp); a module includes this header, never web/server.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cookies.h"
#include "env/clock.h"
#include "httpd/http.h"
#include "store/records_store.h"
#include "web/module.h"

namespace corvanel::auth {
class Service;
}

namespace corvanel::web {

// The user with that e-mail among the accounts, or nothing (any error counts
// as nothing): whom a failed login is recorded against.
std::optional<store::User> loginSubject(auth::Service& accounts, std::string_view email);
// The request's user id, or 0.
std::int64_t requestUserID(const httpd::Request& r);
// Marks the request so that audit records `user` (or nobody) as the actor,
// in place of the signed-in user; returns the request.
httpd::Request& loginAuditRequest(httpd::Request& r, std::optional<store::User> user);
// Cf-Visitor, on one header line, says the scheme is "https".
bool cloudflareHTTPS(const httpd::Request& r);
// A request from this computer: no proxy header, a loopback peer and a
// loopback or "localhost" Host.
bool localSetupRequest(const httpd::Request& r);

// Whether the request carries a header that a proxy sets (Forwarded,
// X-Forwarded-*, Cloudflare's): then it did not come straight from its peer.
bool proxyHeaderPresent(const httpd::Request& r);
// The request's cookie `name`, or, without one, the same name with its first
// "corvanel_" replaced by "zev_".
std::optional<auth::Cookie> legacyCookie(const httpd::Request& r, std::string_view name);
// The guest's client identifier cookie "corvanel_client" (or "zev_client"),
// issuing a new one for 12 hours from `now` when missing or malformed. Throws
// when no token can be drawn.
std::string publicClient(httpd::ResponseWriter& w, const httpd::Request& r, env::Time now);
// The route handler for manager records: RequireAnyRole admin, manager.
RouteHandler managerHandler(RouteHandler h);

}  // namespace corvanel::web
