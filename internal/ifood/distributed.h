#pragma once
// The distributed authorisation mode of the client: the store owner links
// the store to the application on the partner portal with a user code, and
// from then on access tokens come from refreshing a refresh token that lives
// only in the sealed vault (store/ifood_oauth_store.h).
//
// Refreshing runs with the client's token slot held. A rotated refresh token
// is stored before its access token is used; when the vault refuses it, the
// grant waits in memory (errLocalAuthorization meanwhile) and is stored by
// the next token request. A refresh the marketplace refuses (400 or 401) is
// ErrLinkRequired joined with that APIError, and no refresh is tried again
// until a new link is completed.
//
// Secrets: the verifier goes only into the code exchange's form and the
// link record the caller keeps in memory; refresh tokens only into the
// token form and the vault. No error text carries either, and a vault
// failure is reported as errLocalAuthorization without its cause.

#include <chrono>
#include <string>
#include <string_view>

#include "ifood/errors.h"
#include "store/ifood_oauth_store.h"

namespace corvanel::ifood {

// Where the refresh token lives: the vault of one scope.
using RefreshTokenStore = store::RefreshTokenStore;

// The longest a link attempt is offered, whatever the marketplace's
// expiresIn says.
inline constexpr std::chrono::seconds kMaxLinkLifetime{600};
// Limits of printable token texts: user and authorisation codes, and
// verifiers and tokens.
inline constexpr std::size_t kMaxCode = 512;
inline constexpr std::size_t kMaxToken = 8000;

// What BeginAuthorization hands out. The verifier is secret: it is never
// shown, logged or serialised, and its bytes are wiped when the record ends.
struct AuthorizationLink {
  std::string UserCode;
  std::string VerificationURL;  // the partner portal's code page for UserCode, built by us
  std::string Verifier;
  std::chrono::system_clock::time_point ExpiresAt;

  AuthorizationLink() = default;
  AuthorizationLink(const AuthorizationLink&) = default;
  AuthorizationLink(AuthorizationLink&&) = default;
  AuthorizationLink& operator=(const AuthorizationLink&) = default;
  AuthorizationLink& operator=(AuthorizationLink&&) = default;
  ~AuthorizationLink();
};

// The store must be linked (again). Text: "iFood: vincule a loja ao Portal
// do Parceiro". After the marketplace rejected the refresh token it comes
// joined with that APIError (As<ErrLinkRequired> and As<APIError> both find
// theirs).
class ErrLinkRequired final : public store::ErrorOf<ErrLinkRequired> {
 public:
  ErrLinkRequired();
};

// The local vault could not be read or written, or a grant still waits to
// be stored. Text: "iFood: não foi possível acessar a autorização local da
// loja".
class errLocalAuthorization final : public store::ErrorOf<errLocalAuthorization> {
 public:
  errLocalAuthorization();
};

// Whether `s` is 1 to `max` bytes, each from 33 to 126 (printable ASCII
// without space).
bool IsPrintableToken(std::string_view s, std::size_t max);

// Whether `address` is the partner portal's code page on `portalHost`:
// scheme exactly "https", the host equal ignoring case (a port makes it
// differ), no user information, the path exactly "/apps/code" (no escaped
// form), no fragment and no empty trailing "?"; without a user code no query
// at all, with one a query of exactly the key "c" with exactly one value
// equal to `userCode` byte for byte.
bool validPortalURL(std::string_view address, std::string_view userCode, std::string_view portalHost);

// The portal's code page for `userCode`, built from the accepted parts:
// "https://<host>/apps/code?c=<code, form-encoded>".
std::string PortalCodeURL(std::string_view portalHost, std::string_view userCode);

}  // namespace corvanel::ifood
