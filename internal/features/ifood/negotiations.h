#pragma once
// iFood negotiations (negotiations.cpp): the disputes a customer opens on
// iFood ("handshakes") and how they end, kept one row per dispute in the
// negotiation store (store/ifood_negotiations_store.h); the staff page that lists
// them with their deadlines and answer forms; the queueing of a staff
// answer; and the sending of queued answers to iFood with retries, never
// after the offer's deadline.
//
// The runtime worker calls applyIFoodNegotiationEvent for each stored event
// it processes and sendIFoodNegotiationResponses on each processing tick;
// both run on the worker only, one at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "features/ifood/negotiation_gateway.h"
#include "ifood/client.h"
#include "store/errors.h"
#include "store/ifood_inbox_store.h"
#include "store/ifood_negotiation.h"
#include "store/records_store.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

struct ifoodContext;
struct ifoodRuntime;

// The runtime's answer operation: the gateway itself when it offers it,
// else null. The result lives as long as the runtime.
ifoodNegotiationGateway* ifoodNegotiationGatewayOf(const ifoodRuntime& rt);

// Applies one processed inbox event. False, doing nothing, when it is not a
// dispute or settlement event; true otherwise. Throws ifood::Error "iFood
// inbox: evento fora do escopo das lojas solicitadas" for an event of
// another merchant than the runtime's or without an order id, a decode
// failure of its canonical metadata, and the store's failure; an event
// without metadata is handled and stores nothing. Needs the runtime (the
// event is out of scope while iFood is off).
bool applyIFoodNegotiationEvent(const ifoodContext& c, const store::IFoodInboxEvent& event);

// Sends the due answers of the runtime's establishment and merchant at
// `tick`, one after another, each under `ctx` bounded also by the offer's
// deadline (the server clock tells the time left; an answer whose deadline
// has passed is skipped and stays queued). Each answer first passes the
// order's environment check. A success is recorded "sent"; a retryable
// failure below 5 attempts is queued again after 10 s × 2^attempts (a longer
// Retry-After replaces it, at most 1,800 s); any other failure is "failed".
// Every failure, the record steps' included, is collected: throws them as
// one ifood::JoinedError at the end. An ended `ctx` stops at once with its
// ifood::ContextEnded. Does nothing while iFood is off or the gateway cannot
// answer.
void sendIFoodNegotiationResponses(const ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time tick);

// The status line of a negotiation's card at `now`: iFood's outcome when it
// has one, else the deadline's end, else the state of the staff's answer.
std::string negotiationStatus(store::Time now, const store::IFoodNegotiation& n);

// A typed amount is not a valid number of cents.
class IFoodInvalidValue final : public store::ErrorOf<IFoodInvalidValue> {
 public:
  IFoodInvalidValue() : ErrorOf("valor informado inválido") {}
};

// The cents of an amount staff typed in reais: trimmed, commas read as full
// stops, split at the first full stop into at most 11 whole digits and at
// most 2 decimals ("10,5" is 1050, "7.25" is 725, "12" is 1200); the value
// must be above 0. Throws IFoodInvalidValue otherwise.
std::int64_t negotiationAmountCents(std::string_view typed);

// One negotiation as its card on the page shows it.
struct ifoodNegotiationCard {
  store::IFoodNegotiation Negotiation;
  std::string OrderLabel;   // "#" and the display number, else the order's UUID
  std::string TypeLabel;    // the kind of dispute in Portuguese
  std::string StatusLabel;  // negotiationStatus
  std::string Deadline;     // "dd/mm às hh:mm:ss" in the establishment's zone
  bool CanRespond = false;  // the answer forms are offered

  // A reason code in Portuguese; an unknown code with its underscores as
  // spaces.
  static std::string ReasonLabel(std::string_view code);
};

// Registers the negotiations page and the answer form (GET
// /painel/ifood/negociacoes, POST /painel/ifood/negociacoes/{id}/responder,
// staff but couriers, of the establishment bound to iFood) with the page
// template "waiter/ifood_negotiations", and the context the functions above
// find through `core`.
void registerIFoodNegotiations(Registrar& r, ifoodContext& c);

}  // namespace corvanel::web::ifood
