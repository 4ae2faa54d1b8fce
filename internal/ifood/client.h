#pragma once
// The one connection of the system to the iFood merchant API. Every call
// takes the caller's Context and goes through one request path: an access
// token is obtained and cached (one exchange at a time), the request is sent
// over HTTPS with fixed headers, and any status but the one the operation
// expects becomes an APIError with the operation's Portuguese label, from
// which callers decide retries and pauses.
//
// Safety: the client secret goes only into the token form, the access token
// only into the Authorization header; nothing here logs, and error texts
// carry the label and the status only. Only https origins are accepted,
// certificates and host names are always verified, redirects are never
// followed, so the bearer token never reaches another host. Ids are checked
// before any path is built.
//
// Threading: one client is shared by every caller; requests run
// concurrently on the callers' threads (the client starts none), token
// acquisition is serialised.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env/clock.h"
#include "ifood/distributed.h"
#include "ifood/errors.h"
#include "ifood/records.h"
#include "store/ifood_negotiation.h"

namespace corvanel::ifood {

// The merchant API's origin and the partner portal's host. They are build
// constants, not settings, so the credentials only ever go there.
inline constexpr const char* kAPIOrigin = "https://merchant-api.ifood.com.br";
inline constexpr const char* kPortalHost = "portal.ifood.com.br";

// The most one transfer may take.
inline constexpr std::chrono::seconds kRequestLimit{15};
// JSON answers are read up to this many bytes; one more makes them invalid.
inline constexpr std::size_t kMaxAnswer = 8 << 20;
// The longest a cached access token is used, whatever its expiresIn says.
inline constexpr std::chrono::hours kMaxTokenLifetime{24};

// The caller's bounds on one operation: a stop request and a deadline, both
// "never" by default. An operation whose context ends returns ContextEnded.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // Throws ContextEnded when the context has ended.
  void Check() const;
  // Whether it has ended, and the error it ends with.
  bool Ended() const;
  ContextEnded Error() const;
};

// Transport settings; only tests set them.
struct TransportOptions {
  std::string caFile;  // PEM roots used instead of the system's
};

// Whether `s` is 36 characters in the UUID layout (8-4-4-4-12 hexadecimal
// digits of either case).
bool IsUUID(std::string_view s);

// The lower-cased ids when there are 1 to `max` of them, each a UUID and no
// two equal after lower-casing; nullopt otherwise.
std::optional<std::vector<std::string>> uniqueIDs(const std::vector<std::string>& ids, std::size_t max);

// The pause a Retry-After value asks for at `now`: a base-10 number of
// seconds from 1 to 9223372036, else the time until an HTTP date (0 when it
// has passed), else 0.
std::chrono::seconds ParseRetryAfter(std::string_view value, const Instant& now);

// Why Poll refused one event.
struct RefusedEvent {
  enum class Reason { InvalidID, OutOfScope };
  Event event;
  Reason why;
  // "iFood polling: evento inválido ou fora do escopo das lojas solicitadas"
  static const char* Message();
};

// The events of one poll: those that passed, in the order received, and
// beside them the ones refused, which are neither stored nor acknowledged.
struct PollResult {
  std::vector<Event> events;
  std::vector<RefusedEvent> refused;
};

class Client;

// A client in distributed authorisation mode (distributed.cpp): as the
// constructor below, with the refresh-token vault `tokens` and the partner
// portal's host (kPortalHost; tests give their own). Throws
// errLocalAuthorization when `tokens` is null, and the constructor's errors.
std::unique_ptr<Client> newDistributedClient(std::string origin, std::string clientID, std::string clientSecret,
                                             std::shared_ptr<RefreshTokenStore> tokens,
                                             std::string portalHost, std::optional<TransportOptions> transport,
                                             env::Clock now);

class Client {
 public:
  using Clock = env::Clock;

  // A client in client-credentials mode for `origin` (kAPIOrigin; tests give
  // their fake's). Throws Error "iFood: credenciais da aplicação ausentes"
  // when the id or the secret is blank, and Error "iFood: origem da API
  // inválida" for an origin that is not "https://" with a host. `now` is the
  // environment's clock.
  Client(std::string origin, std::string clientID, std::string clientSecret,
         std::optional<TransportOptions> transport, Clock now);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Events ----

  // Polls the events of the stores `merchantIDs` (1 to 100 distinct UUIDs,
  // else Error "iFood polling: informe de 1 a 100 lojas distintas com IDs
  // válidos" and no request). 204 and an empty list give no events; `null`
  // gives Error "iFood polling: lista de eventos inválida"; another status
  // than 200 or 204 an APIError. An event of a store not polled, or whose id
  // is not a UUID, is refused alone (PollResult::refused).
  PollResult Poll(const Context& ctx, const std::vector<std::string>& merchantIDs);

  // Acknowledges 1 to 2,000 distinct event ids (else Error "iFood
  // acknowledgment: informe de 1 a 2.000 IDs únicos e válidos" and no
  // request), sent as supplied. 202 is success, another status an APIError.
  void Acknowledge(const Context& ctx, const std::vector<std::string>& eventIDs);

  // ---- Orders ----

  // The order `orderID` of `merchantID`, sent unchanged. Error "iFood
  // detalhe: identificação de loja ou pedido inválida" for an id that is not
  // a UUID, Error "iFood detalhe: resposta não corresponde ao pedido e à loja
  // solicitados" when the answer is another order or store (case ignored).
  ifood::Order Order(const Context& ctx, const std::string& merchantID, const std::string& orderID);

  // The reasons the store may give to cancel `orderID`; Error "iFood motivos
  // de cancelamento: lista de motivos inválida" when the answer has no list.
  std::vector<CancellationReason> CancellationReasons(const Context& ctx, const std::string& orderID);

  // Whether iFood accepts the courier's delivery `code` (4 to 8 digits) for
  // `orderID`; a false answer is not an error. Error "iFood entrega: código
  // ou pedido inválido" for a bad code or id.
  bool VerifyDeliveryCode(const Context& ctx, const std::string& orderID, const std::string& code);

  // The order commands: 202 is success. ReadyToPickup and DispatchMerchant
  // are resent once as PUT when a 405 allows PUT. Error "iFood comando:
  // identificação de pedido inválida" for an id that is not a UUID.
  void Confirm(const Context& ctx, const std::string& orderID);
  void StartPreparation(const Context& ctx, const std::string& orderID);
  void ReadyToPickup(const Context& ctx, const std::string& orderID);
  // `reason` is sent exactly as given; Error "iFood cancelamento: informe o
  // código de um motivo disponível" when it is blank.
  void RequestCancellation(const Context& ctx, const std::string& orderID, const std::string& reason);
  // Only for a delivery by the store's own couriers (Order::UsesMerchantFleet),
  // else Error "iFood dispatch: permitido somente para entregas da própria
  // loja"; sends {"deliveredBy":"MERCHANT"}.
  void DispatchMerchant(const Context& ctx, const ifood::Order& order);

  // ---- Disputes ----

  // Sends the staff's decision on a dispute. A decision of the wrong shape
  // is Error kNegotiationInvalid with no request; 200, 201, 202, 204 and a
  // 422 whose code is "DISPUTE_ALREADY_ANSWERED" are success, anything else
  // an APIError "responder negociação".
  void RespondNegotiation(const Context& ctx, const store::IFoodNegotiationDecision& d);

  // The origin requests go to.
  const std::string& Origin() const { return origin_; }

  // ---- Distributed authorisation (distributed.cpp) ----

  // Whether the client runs in the distributed mode.
  bool IsDistributed() const { return distributed_ != nullptr; }
  // The partner portal's host of the distributed mode; empty otherwise.
  std::string PortalHost() const;

  // Whether a usable refresh token is stored: false without error in the
  // client-credentials mode and after the marketplace rejected the stored
  // token; throws errLocalAuthorization while a grant waits to be stored or
  // when the vault cannot be read, and the context's error when it ends
  // before the token slot is free.
  bool Linked(const Context& ctx);

  // Asks the marketplace for a user code (no bearer, no shared state). Error
  // "iFood: vínculo disponível apenas no modelo distribuído" in the other
  // mode; an APIError "código de vínculo" for a status but 200; Error "iFood:
  // resposta do código de vínculo inválida" or "iFood: endereço do Portal do
  // Parceiro inválido" for an answer out of shape. The link expires
  // expiresIn seconds from now, at most kMaxLinkLifetime.
  AuthorizationLink BeginAuthorization(const Context& ctx);

  // Exchanges the authorisation code (white space around it trimmed) and the
  // verifier for a grant and stores its refresh token. Error "iFood: código
  // de autorização inválido" before any request for a malformed code or
  // verifier; the exchange's failure unchanged; Error "iFood: token de
  // renovação ausente ou inválido" for an answer without a usable refresh
  // token; errLocalAuthorization when the vault refuses the grant, which
  // then waits in memory and is stored by the next token request.
  void CompleteAuthorization(const Context& ctx, std::string_view authorizationCode, const std::string& verifier);

 private:
  struct AccessToken {
    std::string value;
    std::chrono::system_clock::time_point expiresAt;
  };
  using TokenRef = std::shared_ptr<const AccessToken>;

 public:
  // What one request sends and which answers' bodies it reads.
  struct Request {
    std::string label;
    std::string method;
    std::string path;
    std::string contentType;  // none when empty
    std::optional<std::string> body;
    std::string bearer;                  // no Authorization when empty
    std::string pollingMerchants;        // no x-polling-merchants when empty
    std::vector<int> readStatuses;       // answers whose body is read; others stop at their headers
    std::size_t readLimit = kMaxAnswer;  // bytes read; one more marks the body cut
  };
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;      // for the statuses asked for
    bool bodyCut = false;  // the body went past the read limit
    // Every value of the header `name` (case ignored), in order.
    std::vector<std::string> Values(std::string_view name) const;
  };

 private:
  // Takes the token slot, or throws the context's error when it ends first.
  void lockTokens(const Context& ctx);
  void unlockTokens();
  // A usable access token; `stale` is one the caller has just seen rejected.
  TokenRef access(const Context& ctx, const TokenRef& stale);
  // One call to the token endpoint with `form` plus the credentials.
  std::pair<TokenRef, std::string> exchangeToken(const Context& ctx, std::map<std::string, std::string> form);
  // An authenticated request with one renewal on 401.
  Response authorized(const Context& ctx, Request req);
  // The raw request.
  Response request(const Context& ctx, const Request& req);
  APIError statusError(const std::string& label, const Response& r) const;
  // Parses a body read through kMaxAnswer; Error "iFood <label>: resposta
  // JSON inválida" when it is cut or not JSON.
  static json::Value readJSON(const std::string& label, const Response& r);
  void orderCommand(const Context& ctx, const std::string& orderID, const std::string& action,
                    std::optional<std::string> body);

  // The distributed mode's token steps, all run with the token slot held.
  // A new access token from the pending grant or the stored refresh token.
  TokenRef refreshAccess(const Context& ctx);
  // The stored refresh token ("" when none); errLocalAuthorization (or the
  // context's error) when the vault fails or holds no printable token.
  std::string loadRefreshToken(const Context& ctx);
  // Stores the pending grant's refresh token, then drops the grant, clears
  // needsLink and caches and returns its access token.
  TokenRef persistPendingGrant(const Context& ctx);

  // A grant whose refresh token is not stored yet; the token is wiped when
  // the grant ends.
  struct distributedGrant {
    TokenRef access;
    std::string refresh;
    ~distributedGrant();
  };
  // The distributed mode's state, guarded by the token slot.
  struct distributedAuthorization {
    std::shared_ptr<RefreshTokenStore> tokens;
    std::string portalHost;
    std::unique_ptr<distributedGrant> pending;
    bool needsLink = false;  // the marketplace rejected the stored token: no refresh until a new link
  };
  friend std::unique_ptr<Client> newDistributedClient(std::string, std::string, std::string,
                                                      std::shared_ptr<RefreshTokenStore>, std::string,
                                                      std::optional<TransportOptions>, env::Clock);

  std::string origin_;
  std::string clientID_;
  std::string clientSecret_;  // only ever in the token form
  TransportOptions transport_;
  Clock now_;

  std::mutex mu_;  // guards busy_ and token_
  std::condition_variable free_;
  bool busy_ = false;  // the token slot is taken
  TokenRef token_;
  std::unique_ptr<distributedAuthorization> distributed_;  // null in the client-credentials mode
};

}  // namespace corvanel::ifood
