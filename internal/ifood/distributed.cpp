// The distributed authorisation mode of Client: the user-code link, the
// code exchange, and the refresh that replaces the client-credentials
// exchange when an access token is needed.

#include <openssl/crypto.h>

#include <algorithm>
#include <map>

#include "ifood/client.h"
#include "ifoodformats/json.h"
#include "ifoodformats/text.h"
#include "netutil/text.h"

namespace corvanel::ifood {

namespace {

const char* const kLabelUserCode = "código de vínculo";
const char* const kCentralised = "iFood: vínculo disponível apenas no modelo distribuído";
const char* const kBadUserCodeAnswer = "iFood: resposta do código de vínculo inválida";
const char* const kBadPortal = "iFood: endereço do Portal do Parceiro inválido";
const char* const kBadAuthorizationCode = "iFood: código de autorização inválido";
const char* const kNoRefreshToken = "iFood: token de renovação ausente ou inválido";
const char* const kBadRotatedToken = "iFood: token de renovação inválido";

// Wipes a secret copy on every way out.
struct Wipe {
  // Held by reference, so the string has to be declared before its guard and outlive it.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

// The form decoding of one query key or value; nullopt for a bad escape.
std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be present: "%41" decodes to 'A' (4 * 16 + 1 = 65), while "%4" is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = digit(s[i + 1]);
      const int lo = digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then steps past the last one.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// ---- Records and checks ----

AuthorizationLink::~AuthorizationLink() { OPENSSL_cleanse(Verifier.data(), Verifier.size()); }

ErrLinkRequired::ErrLinkRequired() : ErrorOf("iFood: vincule a loja ao Portal do Parceiro") {}

errLocalAuthorization::errLocalAuthorization()
    : ErrorOf("iFood: não foi possível acessar a autorização local da loja") {}

Client::distributedGrant::~distributedGrant() { OPENSSL_cleanse(refresh.data(), refresh.size()); }

bool IsPrintableToken(std::string_view s, std::size_t max) {
  // The range leaves out space (32) and DEL (127). Bytes above 127 fail too, whether char is
  // signed or not.
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= 33 && c <= 126; });
}

// Cuts the address into scheme, host, path and query and checks each in turn. BeginAuthorization
// calls it with an empty user code for the plain link and with the real one for the complete link.
bool validPortalURL(std::string_view address, std::string_view userCode, std::string_view portalHost) {
  constexpr std::string_view scheme = "https://";
  if (portalHost.empty() || !address.starts_with(scheme)) return false;
  // Nothing a URL carries unescaped outside printable ASCII.
  if (std::any_of(address.begin(), address.end(), [](char c) { return c <= 32 || c >= 127; })) return false;
  if (address.find('#') != std::string_view::npos) return false;
  std::string_view rest = address.substr(scheme.size());
  const std::size_t hostEnd = rest.find_first_of("/?");
  const std::string_view host = rest.substr(0, hostEnd);
  // An '@' would mean user information in front of the real host. A port stays part of this piece,
  // so it has to match portalHost as well.
  if (host.find('@') != std::string_view::npos || !EqualFold(host, portalHost)) return false;
  // An address with no path or query stops here; remove_prefix below must not be given npos.
  if (hostEnd == std::string_view::npos) return false;
  rest.remove_prefix(hostEnd);
  const std::size_t q = rest.find('?');
  if (rest.substr(0, q) != "/apps/code") return false;
  // Without a query the address passes only as the plain link; a caller that expects a user code
  // gets false.
  if (q == std::string_view::npos) return userCode.empty();
  const std::string_view query = rest.substr(q + 1);
  if (query.empty() || userCode.empty()) return false;
  // Exactly one pair, c=<the user code>.
  if (query.find('&') != std::string_view::npos || query.find(';') != std::string_view::npos) return false;
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return false;
  // The pair is compared after decoding, so "c=AB%2D1" matches the code "AB-1". The split is at
  // the first '=', and a later one stays in the value.
  const auto key = FormUnescape(query.substr(0, eq));
  const auto value = FormUnescape(query.substr(eq + 1));
  return key && value && *key == "c" && *value == userCode;
}

std::string PortalCodeURL(std::string_view portalHost, std::string_view userCode) {
  std::string out = "https://" + std::string(portalHost) + "/apps/code?c=";
  FormEscape(out, userCode);
  return out;
}

// ---- Construction ----

std::unique_ptr<Client> newDistributedClient(std::string origin, std::string clientID, std::string clientSecret,
                                             std::shared_ptr<RefreshTokenStore> tokens, std::string portalHost,
                                             std::optional<TransportOptions> transport, env::Clock now) {
  // Checked before anything is built, so the token steps can use the store without a null test.
  if (!tokens) throw errLocalAuthorization();
  auto c = std::make_unique<Client>(std::move(origin), std::move(clientID), std::move(clientSecret),
                                    std::move(transport), std::move(now));
  auto d = std::make_unique<Client::distributedAuthorization>();
  d->tokens = std::move(tokens);
  d->portalHost = std::move(portalHost);
  // A non-null distributed_ is what marks this mode: PortalHost, Linked and the link operations
  // test it.
  c->distributed_ = std::move(d);
  return c;
}

std::string Client::PortalHost() const { return distributed_ ? distributed_->portalHost : std::string(); }

// ---- Token steps (token slot held) ----

std::string Client::loadRefreshToken(const Context& ctx) {
  std::string token;
  try {
    token = distributed_->tokens->LoadRefreshToken();
  } catch (const std::exception&) {
    // The vault's own failure is not passed on: its cause stays local.
    if (ctx.Ended()) throw ctx.Error();
    throw errLocalAuthorization();
  }
  if (token.empty() || IsPrintableToken(token, kMaxToken)) return token;
  // The caller's Wipe never receives a rejected token, so it is cleared here before the throw.
  OPENSSL_cleanse(token.data(), token.size());
  if (ctx.Ended()) throw ctx.Error();
  throw errLocalAuthorization();
}

// Needs d.pending set. The save comes first: if it throws, the grant stays pending and the next
// refreshAccess tries the save again without a new exchange. Only after a successful save is the
// access token published in token_.
Client::TokenRef Client::persistPendingGrant(const Context& ctx) {
  auto& d = *distributed_;
  try {
    d.tokens->SaveRefreshToken(d.pending->refresh);
  } catch (const std::exception&) {
    if (ctx.Ended()) throw ctx.Error();
    throw errLocalAuthorization();
  }
  // Taken out before the reset, which destroys the grant and wipes its refresh token.
  TokenRef access = std::move(d.pending->access);
  d.pending.reset();
  d.needsLink = false;
  token_ = access;
  return access;
}

Client::TokenRef Client::refreshAccess(const Context& ctx) {
  auto& d = *distributed_;
  // A grant whose save failed earlier is finished first, since its refresh token exists only in
  // memory until then.
  if (d.pending) {
    TokenRef access = persistPendingGrant(ctx);
    if (now_() < access->expiresAt) return access;
    token_.reset();  // stored but expired: refresh with the token just stored
  }
  // Comes after the pending step because persistPendingGrant clears needsLink; tested earlier, it
  // would block a new link that only lacked its save.
  if (d.needsLink) throw ErrLinkRequired();
  std::string stored = loadRefreshToken(ctx);
  Wipe wipeStored{stored};
  if (stored.empty()) throw ErrLinkRequired();

  std::pair<TokenRef, std::string> grant;
  try {
    grant = exchangeToken(ctx, {{"grantType", "refresh_token"}, {"refreshToken", stored}});
  } catch (const APIError& e) {
    // Other statuses pass through without setting needsLink, so a later call can try the same
    // stored token again.
    if (e.Status != 400 && e.Status != 401) throw;
    // The marketplace no longer accepts the stored token: no more refreshes
    // until a new link is completed.
    d.needsLink = true;
    // Carries both errors: the need for a new link and the APIError that caused it.
    throw JoinedError({std::make_exception_ptr(ErrLinkRequired()), std::current_exception()});
  }
  Wipe wipeRotated{grant.second};
  // When the answer brings no refresh token, or the same one, the stored token stays in use and
  // nothing is saved.
  if (!grant.second.empty() && grant.second != stored) {
    if (!IsPrintableToken(grant.second, kMaxToken)) throw Error(kBadRotatedToken);
    // A rotated token replaces the stored one before its access token is used.
    d.pending = std::make_unique<distributedGrant>(distributedGrant{grant.first, grant.second});
    return persistPendingGrant(ctx);
  }
  token_ = grant.first;
  return token_;
}

// ---- Link operations ----

bool Client::Linked(const Context& ctx) {
  // Without the distributed mode the answer is false, and the token slot is not taken.
  if (!distributed_) return false;
  // Taken before the guard exists, so a throw from here does not release a slot that was never
  // held.
  lockTokens(ctx);
  struct Release {
    Client* c;
    ~Release() { c->unlockTokens(); }
  } release{this};
  // A pending grant means the exchange worked but the save did not, so this is reported as a local
  // failure and not as a missing link.
  if (distributed_->pending) throw errLocalAuthorization();
  // The refused token may still be in the store, so the flag has to be read before the store is. A
  // true result means only that a well-formed token is stored; the marketplace is not asked.
  if (distributed_->needsLink) return false;
  std::string stored = loadRefreshToken(ctx);
  Wipe wipe{stored};
  return !stored.empty();
}

// Asks for a user code and returns it with the portal link. The verifier is handed to the caller
// in the result and has to come back to CompleteAuthorization together with the authorization
// code.
AuthorizationLink Client::BeginAuthorization(const Context& ctx) {
  if (!distributed_) throw Error(kCentralised);
  Request req;
  req.label = kLabelUserCode;
  req.method = "POST";
  req.path = "/authentication/v1.0/oauth/userCode";
  req.contentType = "application/x-www-form-urlencoded";
  std::string form = "clientId=";
  FormEscape(form, clientID_);
  req.body = std::move(form);
  req.readStatuses = {200};
  const Response r = request(ctx, req);
  if (r.status != 200) throw statusError(kLabelUserCode, r);

  struct Answer {
    std::string userCode, verifier, url, urlComplete;
    std::optional<std::int64_t> expiresIn;
  };
  Answer a;
  try {
    const json::Value v = readJSON(kLabelUserCode, r);
    // An answer that is not an object leaves the fields empty and is refused by the token checks
    // below.
    if (const json::Value* o = json::Object(&v)) {
      a.userCode = json::Text(o->Find("userCode"));
      a.verifier = json::Text(o->Find("authorizationCodeVerifier"));
      a.url = json::Text(o->Find("verificationUrl"));
      a.urlComplete = json::Text(o->Find("verificationUrlComplete"));
      a.expiresIn = json::Integer(o->Find("expiresIn"));
    }
  } catch (const json::Invalid&) {
    throw Error(std::string("iFood ") + kLabelUserCode + ": resposta JSON inválida");
  }
  Wipe wipeVerifier{a.verifier};
  // A missing lifetime counts as 0 and is refused with the non-positive ones.
  const std::int64_t expiresIn = a.expiresIn.value_or(0);
  if (!IsPrintableToken(a.userCode, kMaxCode) || !IsPrintableToken(a.verifier, kMaxToken) || expiresIn <= 0) {
    throw Error(kBadUserCodeAnswer);
  }
  const std::string& host = distributed_->portalHost;
  // One of the two addresses is enough, but each one that is present has to pass.
  if ((a.url.empty() && a.urlComplete.empty()) || (!a.url.empty() && !validPortalURL(a.url, "", host)) ||
      (!a.urlComplete.empty() && !validPortalURL(a.urlComplete, a.userCode, host))) {
    throw Error(kBadPortal);
  }
  AuthorizationLink link;
  link.UserCode = a.userCode;
  // Built from the configured host, so the link carries the user code even when only the plain
  // address was answered.
  link.VerificationURL = PortalCodeURL(host, a.userCode);
  // Copied, because the local verifier is wiped on return; the link wipes its own copy when
  // destroyed.
  link.Verifier = a.verifier;
  // The lifetime is capped before it is added, so a huge expiresIn never
  // overflows the clock.
  link.ExpiresAt = now_() + std::min<std::chrono::seconds>(std::chrono::seconds(expiresIn), kMaxLinkLifetime);
  return link;
}

void Client::CompleteAuthorization(const Context& ctx, std::string_view authorizationCode,
                                   const std::string& verifier) {
  if (!distributed_) throw Error(kCentralised);
  const std::string_view code = netutil::TrimSpace(authorizationCode);
  // Both values are checked before the slot is taken and before any exchange. Only the code is
  // trimmed, so a verifier with surrounding spaces is refused.
  if (!IsPrintableToken(code, kMaxCode) || !IsPrintableToken(verifier, kMaxToken)) throw Error(kBadAuthorizationCode);
  lockTokens(ctx);
  struct Release {
    Client* c;
    ~Release() { c->unlockTokens(); }
  } release{this};
  auto grant = exchangeToken(ctx, {{"grantType", "authorization_code"},
                                   {"authorizationCode", std::string(code)},
                                   {"authorizationCodeVerifier", verifier}});
  Wipe wipeRefresh{grant.second};
  // A refresh token is required here, unlike in refreshAccess, because there may be no stored one
  // to fall back on.
  if (!IsPrintableToken(grant.second, kMaxToken)) throw Error(kNoRefreshToken);
  // Reached only after a good exchange, so a failed one leaves the current token and any pending
  // grant as they were. Dropping the old access token first keeps it from being used if the save
  // below fails.
  token_.reset();
  distributed_->pending = std::make_unique<distributedGrant>(distributedGrant{grant.first, grant.second});
  // If the save throws, the caller sees the error but the grant stays pending, and the next
  // refreshAccess can complete the link without a new code.
  persistPendingGrant(ctx);
}

}  // namespace corvanel::ifood
