#pragma once
// The store-link page of the distributed authorisation mode
// (link_page.cpp): an administrator asks iFood for a user code, enters it on
// the partner portal and types back the authorisation code the portal
// shows. The attempt lives only in memory (the runtime's `link` state),
// bound to the login session that started it, one at a time across all
// administrators, and never beyond its expiry: every operation drops a due
// attempt first, and the module's minute job drops one nobody touched, so
// the verifier lingers in memory at most a minute past its expiry.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "env/clock.h"
#include "ifood/client.h"
#include "ifood/distributed.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

struct ifoodContext;
struct ifoodRuntime;
struct ifoodLinkState;

// The link operations of a gateway (the API client in distributed mode).
class ifoodLinkGateway {
 public:
  virtual ~ifoodLinkGateway() = default;
  virtual corvanel::ifood::AuthorizationLink BeginAuthorization(const corvanel::ifood::Context& ctx) = 0;
  virtual void CompleteAuthorization(const corvanel::ifood::Context& ctx, std::string_view authorizationCode,
                                     const std::string& verifier) = 0;
  virtual bool IsDistributed() const = 0;
  virtual bool Linked(const corvanel::ifood::Context& ctx) = 0;
  // The partner portal's host the link must point at.
  virtual std::string PortalHost() const = 0;
};

// The runtime's link gateway: the gateway itself when it offers the link
// operations, else the API client's; null when it runs in the
// client-credentials mode. The result lives as long as the runtime.
std::shared_ptr<ifoodLinkGateway> ifoodLinkGatewayOf(ifoodRuntime& rt);

// One link attempt: the code shown to one login session.
struct ifoodLinkAttempt {
  std::string owner;  // the login session's token hash
  corvanel::ifood::AuthorizationLink link;
};

// The scheduled expiry of the pending attempt, checked by the module's
// minute job: it drops `attempt` once `due` has come, and only while it is
// still the pending one, so a late check never removes a newer attempt.
struct ifoodLinkTimer {
  std::weak_ptr<ifoodLinkAttempt> attempt;
  env::Time due;
};

// What the page shows of the link state to one session.
struct ifoodLinkView {
  std::string userCode;   // empty unless the session owns the pending attempt
  std::string portalURL;  // the portal address of that attempt
  env::Time expiresAt{};
  bool busy = false;  // another session's attempt is pending, or a call to iFood runs
};

// The operations of the runtime's link state. Each public one takes the
// state's lock for its whole run; the calls to iFood run outside it, with
// `busy` set between begin (or consume) and finish.
class ifoodLinkOps {
 public:
  explicit ifoodLinkOps(ifoodLinkState& state) : s_(state) {}

  // The attempt of `owner`, or busy when someone else's is pending or a call
  // runs.
  ifoodLinkView current(std::string_view owner, env::Time now);
  // Claims the state for a generation; false when busy or an attempt is
  // pending.
  bool begin(env::Time now);
  // Takes the pending attempt of `owner` for its confirmation (the state is
  // then busy); none when there is no such attempt or a call runs.
  std::optional<corvanel::ifood::AuthorizationLink> consume(std::string_view owner, env::Time now);
  // Ends a generation or a confirmation; with an attempt, makes it the
  // pending one and schedules its expiry.
  void finish(std::shared_ptr<ifoodLinkAttempt> attempt, env::Time now);
  // The minute job's check: drops the pending attempt when it is the one its
  // expiry was scheduled for and that expiry has come. True when it did.
  bool expireScheduled(env::Time now);

 private:
  void clear();                // the lock held
  void expire(env::Time now);  // the lock held

  ifoodLinkState& s_;
};

// Whether `link` can be offered at `now`: a user code and a verifier, an
// expiry after now, and a portal address on `portalHost` that is the code
// page for that user code.
bool validIFoodLink(const corvanel::ifood::AuthorizationLink& link, env::Time now, std::string_view portalHost);

// Registers the page's two routes (GET and POST /painel/ifood/vinculo,
// administrators only), its template and the expiry check as a minute job.
void registerIFoodLink(Registrar& r, ifoodContext& c);

}  // namespace corvanel::web::ifood
