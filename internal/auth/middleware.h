#pragma once
// The HTTP side of staff login: the cookie namespace, loading the session
// from its cookie into the request, the wrappers that demand a signed-in
// user, a role or the session's CSRF token, the session cookie itself, and
// the post-login target and remembered PIN page.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/cookies.h"
#include "httpd/http.h"
#include "store/records_store.h"

namespace corvanel::auth {

// The signed-in user and session that LoadSession puts into a request; both
// are set together or the request carries none.
struct Identity {
  store::User user;
  store::Session session;
};

// The signed-in user or session of the request, or nullptr.
const store::User* User(const httpd::Request& r);
const store::Session* Session(const httpd::Request& r);
// Puts the identity into the request (what LoadSession does on success).
void SetIdentity(httpd::Request& r, store::User user, store::Session session);

// Puts a non-empty cookie namespace into the request for the cookie names
// below; an empty one leaves the request unchanged. Always calls `next`.
httpd::Handler WithCookieNamespace(std::string ns, httpd::Handler next);

// `base`, "_" and the request's namespace when it carries one; else `base`.
std::string requestCookieName(const httpd::Request& r, std::string_view base);

// The first session cookie under the request's namespace ("corvanel_session"
// or "corvanel_session_<ns>"), or nothing.
std::optional<Cookie> SessionCookie(const httpd::Request& r);

// The session cookie the logins set: path "/", HttpOnly, SameSite Lax, the
// token as value, Max-Age the whole seconds from `now` to `expires`, and
// Expires. `secure` is true outside development mode and the cookie-secure
// setting inside it.
Cookie NewSessionCookie(const httpd::Request& r, std::string token, store::Time expires, store::Time now,
                        bool secure);

// The path and query of the request as received ("/admin?x=1").
std::string RequestURI(const httpd::Request& r);

// Lets only requests with a signed-in user reach `next`. Otherwise a path
// under "/api/" gets 401 JSON {"error":"Autenticação necessária."}; a path
// under "/painel" is sent (303) to the remembered PIN page when there is
// one; anything else to "/login?next=" and the escaped safe request URI.
httpd::Handler RequireUser(httpd::Handler next);

// A wrapper that applies RequireUser and then lets pass only users whose
// role is exactly one of `roles`; others get 403 "Acesso negado.".
std::function<httpd::Handler(httpd::Handler)> RequireAnyRole(std::vector<std::string> roles);

// Demands the session's CSRF token on methods other than GET, HEAD and
// OPTIONS: the X-CSRF-Token header, or when that is empty the form value
// "csrf_token" (body limited to 1 MiB). No session, or a token that differs
// (compared in constant time), gets 403 "Requisição inválida.".
httpd::Handler CSRF(httpd::Handler next);

// `target` when it is a safe local path: not empty, begins with "/" but not
// "//", holds no backslash, CR or LF, and parses as a URL without scheme or
// host. Otherwise "".
std::string SafeNext(std::string_view target);

// "/login/pin/" and the remembered PIN slug cookie's value ("corvanel-pin"
// under the request's namespace) when it is a valid slug; else "".
std::string PinLoginPath(const httpd::Request& r);

// Equality of two secrets in time that depends only on their lengths;
// different lengths never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvanel::auth
