#pragma once
// Own-fleet iFood deliveries carried by the establishment's couriers
// (couriers.cpp): staff choose the courier when they dispatch from the iFood
// panel, may hand a delivery in transit to another courier once the assigned
// one is no longer active, the courier board lists each courier's dispatched
// iFood deliveries beside the web orders, and the customer's delivery code is
// confirmed with iFood (at most 5 attempts per order in 300 s, one check per
// ticket at a time). The code itself is never logged, audited or kept.
//
// Every operation but addIFoodCourierOrders throws store::NotFound while
// iFood is off or for an establishment other than the runtime's.

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "ifood/client.h"
#include "store/errors.h"
#include "store/ifood_couriers_store.h"
#include "store/ifood_tickets_store.h"

namespace corvanel::web {
class ErrorTable;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

struct ifoodContext;

// ---- The delivery-code check's failures ----

class IFoodCodeFormat final : public store::ErrorOf<IFoodCodeFormat> {
 public:
  IFoodCodeFormat() : ErrorOf("formato inválido do código de entrega iFood") {}
};
class IFoodCodeInFlight final : public store::ErrorOf<IFoodCodeInFlight> {
 public:
  IFoodCodeInFlight() : ErrorOf("validação de entrega iFood já em andamento") {}
};
class IFoodCodeLimited final : public store::ErrorOf<IFoodCodeLimited> {
 public:
  IFoodCodeLimited() : ErrorOf("limite local de tentativas do código iFood") {}
};
class IFoodCodeRefused final : public store::ErrorOf<IFoodCodeRefused> {
 public:
  IFoodCodeRefused() : ErrorOf("código de entrega recusado pelo iFood") {}
};

// ---- The in-flight guard ----

// The tickets with a delivery-code check or an in-transit assignment under
// way in this server; safe for concurrent use.
class ifoodInFlight {
 public:
  // Takes the ticket's key; false when someone holds it already.
  bool take(std::int64_t ticketID);
  void release(std::int64_t ticketID);

 private:
  std::mutex mu_;
  std::unordered_set<std::int64_t> held_;  // guarded by mu_
};

// Holds a ticket's key for its lifetime when it got it (held()).
class ifoodInFlightGuard {
 public:
  ifoodInFlightGuard(ifoodInFlight& set, std::int64_t ticketID) : set_(set), ticket_(ticketID) {
    held_ = set_.take(ticketID);
  }
  ~ifoodInFlightGuard() {
    if (held_) set_.release(ticket_);
  }
  ifoodInFlightGuard(const ifoodInFlightGuard&) = delete;
  ifoodInFlightGuard& operator=(const ifoodInFlightGuard&) = delete;

  bool held() const { return held_; }

 private:
  ifoodInFlight& set_;
  std::int64_t ticket_;
  bool held_ = false;
};

// The courier part of the iFood module: its store and its in-flight guard,
// kept with the module's state (Registrar::Own) and found by the operations
// below through the module's context.
struct ifoodCourierContext {
  ifoodContext& ifood;
  store::IFoodCourierStore& couriers;
  mutable ifoodInFlight inFlight;
  const ErrorTable* codeAnswers = nullptr;  // the courier route's answers to a failed code check
};

// ---- Web operations ----

// The ticket's assignment with the runtime's merchant id; none without one.
std::optional<store::IFoodCourierAssignment> ifoodCourierAssignment(const ifoodContext& c, std::int64_t establishmentID,
                                                                    std::int64_t ticketID);

// Assigns the courier before dispatch and queues the dispatch command (the
// panel's dispatch action), at the environment's now. See
// store::IFoodCourierStore::AssignIFoodCourier for the rules and failures.
void queueIFoodCourierDispatch(const ifoodContext& c, std::int64_t establishmentID, std::int64_t ticketID,
                               std::int64_t userID, std::int64_t courierID);

// Succeeds only when the ticket may be dispatched now: an own-fleet delivery
// ready for pickup with an active courier assigned; NotFound otherwise. The
// command sender calls it before sending a dispatch.
void checkIFoodCourierDispatch(const ifoodContext& c, const store::IFoodTicket& ticket);

// After a ticket was stored or revised: for an own-fleet delivery
// "DISPATCHED", "CANCELLED" or "CONCLUDED" with an assignment, records the
// dispatch time once (from the ticket's external time) and tells the
// assigned courier's board stream (a `web_order` notice). Throws the
// store's failure.
void publishIFoodCourierTicket(const ifoodContext& c, const store::IFoodTicket& ticket);

// The courier board's rows: appends one row per dispatched own-fleet
// delivery of the establishment (of `courierID` only, when given) to `rows`
// and returns true; returns false, `rows` untouched, while iFood is off or
// for another establishment. Throws the store's failure.
bool addIFoodCourierOrders(const ifoodContext& c, std::int64_t establishmentID, std::optional<std::int64_t> courierID,
                           nlohmann::ordered_json& rows);

// Confirms the customer's delivery `code` with iFood and records it.
// A courier (courierID > 0) passes an empty orderID: the delivery must be
// his (NotFound otherwise). Staff (courierID 0) pass the ticket's iFood
// order id: the ticket must be that order, "DISPATCHED" and own-fleet
// (IFoodUnavailable otherwise). A delivery already confirmed succeeds at
// once without asking iFood. Failures: IFoodCodeFormat (after trimming, not
// 4 to 8 ASCII digits), IFoodCodeInFlight, IFoodCodeLimited (the sixth
// attempt for the order within 300 s), IFoodCodeRefused, the environment
// check's and iFood's failures as they came. A confirmation that cannot be
// recorded is logged, not thrown.
void verifyIFoodDeliveryCode(const ifoodContext& c, const corvanel::ifood::Context& ctx, std::int64_t establishmentID,
                             std::int64_t ticketID, std::int64_t courierID, std::string_view orderID,
                             std::string_view code);

// Registers the courier part: its context, the two routes (POST
// /painel/ifood/{id}/atribuir-entregador for staff, POST
// /api/pedidos-web/entregas/ifood/{id}/entregue for couriers) and the
// courier board's iFood rows.
void registerIFoodCouriers(Registrar& r, ifoodContext& c);

}  // namespace corvanel::web::ifood
