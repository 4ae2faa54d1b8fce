#pragma once
// Staff authentication: password hashing and checking with bcrypt, the
// password policy, and server-side sessions whose cookie token is stored only
// as its SHA-256. The request middleware and wrappers that read the session
// cookie are in auth/middleware.h.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "httpd/http.h"
#include "store/records_store.h"
#include "store/staff_users_store.h"
#include "store/store_store.h"

namespace corvanel::auth {

class Service;
using Option = std::function<void(Service&)>;

// Lowers the bcrypt cost; tests use it to stay fast through the same code.
Option WithCost(int cost);

// The clock of session lifetimes (required: the environment's).
Option WithClock(store::Clock now);

// The store through which UpdatePassword changes a person's credentials
// (and ends their other sessions); without it UpdatePassword refuses.
Option WithCredentials(store::StaffUserStore& staff);

// A password the policy refuses; its text is the policy's message.
class PasswordRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The password policy: 8 to 72 bytes, and not the e-mail itself (letter case
// ignored). Throws PasswordRefused with the policy's message.
void ValidatePassword(std::string_view email, std::string_view password);

// The 64-digit lower-case hexadecimal SHA-256 of a token's text.
std::string TokenHash(std::string_view token);

// A new 43-character URL-safe token from 32 random bytes.
std::string RandomToken();

// The authentication service. Immutable after construction and shared by all
// request handlers; `users` and `sessions` must outlive it.
class Service {
 public:
  // Makes the service with cost 12 (unless an option says otherwise) and the
  // dummy hash that failed lookups are compared against.
  Service(store::UserStore& users, store::SessionStore& sessions, std::initializer_list<Option> options = {});

  // bcrypt hash of the password at the service cost; throws "hash password: …".
  std::string Hash(std::string_view password) const;

  // Compares the password with the dummy hash, so a refusal costs the same
  // time as a real check.
  void Dummy(std::string_view password) const;

  // The active user whose e-mail and password match, or nothing. Always makes
  // exactly one bcrypt comparison; store failures count as a failed login.
  std::optional<store::User> Authenticate(std::string_view email, std::string_view password) const;

  // Makes a session for the user: 7 days, 1 day for waiters, 30 days for a
  // device session. Returns the cookie token and the stored record.
  std::pair<std::string, store::Session> Create(const store::User& user, bool device = false) const;

  // The live session and its user for a cookie token (store errors propagate).
  std::pair<store::Session, store::User> Lookup(std::string_view token) const;

  // Deletes the session of a cookie token.
  void Delete(std::string_view token) const;

  // A person's own credential change (auth/credentials.cpp). `user` is the
  // signed-in one, `sessionHash` the TokenHash of the asking session, `pin`
  // given only when the form's PIN field is not empty. Checks, in order: the
  // account read afresh, the current password, the new password with its
  // confirmation and the policy (both empty keep the password when a PIN is
  // given, else "Informe a nova senha."), the PIN (waiters only, 4 to 6 ASCII
  // digits), then stores through WithCredentials' UpdateCredentials, which
  // ends the person's other sessions. Throws the first failing check's
  // message, the store's error as is, or Conflict when the stored password
  // or the asking session changed meanwhile.
  void UpdatePassword(const store::User& user, std::string_view currentPassword, std::string_view newPassword,
                      const std::optional<std::string>& pin, std::string_view confirmation,
                      std::string_view sessionHash) const;

  // Middleware that puts the session of the request's session cookie and its
  // user into the request (auth/middleware.h: User, Session). Without a
  // cookie, or when the lookup fails for any reason, the request goes on
  // anonymous and nothing is logged. A session last seen 5 minutes ago or
  // more is touched; a failed touch is logged at debug level and ignored.
  httpd::Handler LoadSession(httpd::Handler next) const;

  // The stores the service was built on (the web core purges and re-reads
  // sessions through them).
  store::UserStore& Users() const { return users_; }
  store::SessionStore& Sessions() const { return sessions_; }

  int cost() const { return cost_; }
  store::Time Now() const;

 private:
  friend Option WithCost(int);
  friend Option WithClock(store::Clock);
  friend Option WithCredentials(store::StaffUserStore&);

  store::UserStore& users_;
  store::SessionStore& sessions_;
  int cost_ = 12;
  store::Clock now_;   // required
  store::StaffUserStore* credentials_ = nullptr;  // optional: WithCredentials
  std::string dummy_;  // bcrypt hash of a text that is never a real password
};

// True when `password` matches the bcrypt `hash` (compared in constant time).
bool CheckPassword(std::string_view hash, std::string_view password);

// bcrypt hash of the password at `cost`; throws "hash password: …".
std::string HashAtCost(std::string_view password, int cost);

}  // namespace corvanel::auth
