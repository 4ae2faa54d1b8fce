#pragma once
// The answer operation of an iFood gateway: sending a staff decision on a
// dispute. The API client offers it (ifoodClientGateway); the runtime's
// gateway is asked for it at the moment of use (ifoodNegotiationGatewayOf,
// negotiations.h), and where it is missing no answer can be offered or sent.

#include "ifood/client.h"
#include "store/ifood_negotiation.h"

namespace corvanel::web::ifood {

class ifoodNegotiationGateway {
 public:
  virtual ~ifoodNegotiationGateway() = default;
  // Sends the decision to iFood; returns when iFood took it or reports it as
  // already answered. Throws the client's failures (ifood::Error for a
  // decision of the wrong shape, ifood::APIError for another status).
  virtual void RespondNegotiation(const corvanel::ifood::Context& ctx, const store::IFoodNegotiationDecision& decision) = 0;
};

}  // namespace corvanel::web::ifood
