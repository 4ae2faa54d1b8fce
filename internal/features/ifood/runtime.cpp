/*
 * Passes iFood operations on to the API client, keeps out orders of the other environment, and
 * builds the one runtime record the module works with. Configuration checks its arguments, then
 * the station, and sets the record last, so a failure leaves the context unchanged. An order read
 * judges the test flag of the detail it has just fetched, while the separate admission check works
 * from a stored flag and asks iFood only for an order it has not met. Both raise the same atomic
 * mark before they throw, and nothing here lowers it again.
 */
#include "features/ifood/runtime.h"

#include <chrono>
#include <utility>

#include "env/env.h"
#include "features/ifood/worker.h"
#include "ifood/errors.h"
#include "ifoodformats/text.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "web/core.h"

namespace corvanel::web::ifood {

using namespace std::chrono_literals;

// ---- The API client as the gateway ----

void ifoodClientGateway::Acknowledge(const corvanel::ifood::Context& ctx, const std::vector<std::string>& eventIDs) {
  // The gateway methods add no retry, filter or error handling, so the client's failures reach the
  // caller as they are. Environment checks belong to ifoodRuntime.
  client_->Acknowledge(ctx, eventIDs);
}
corvanel::ifood::PollResult ifoodClientGateway::Poll(const corvanel::ifood::Context& ctx, const std::vector<std::string>& merchantIDs) {
  return client_->Poll(ctx, merchantIDs);
}
std::vector<corvanel::ifood::CancellationReason> ifoodClientGateway::CancellationReasons(const corvanel::ifood::Context& ctx,
                                                                               const std::string& orderID) {
  return client_->CancellationReasons(ctx, orderID);
}
void ifoodClientGateway::Confirm(const corvanel::ifood::Context& ctx, const std::string& orderID) {
  client_->Confirm(ctx, orderID);
}
void ifoodClientGateway::DispatchMerchant(const corvanel::ifood::Context& ctx, const corvanel::ifood::Order& order) {
  client_->DispatchMerchant(ctx, order);
}
corvanel::ifood::Order ifoodClientGateway::Order(const corvanel::ifood::Context& ctx, const std::string& merchantID,
                                       const std::string& orderID) {
  return client_->Order(ctx, merchantID, orderID);
}
void ifoodClientGateway::ReadyToPickup(const corvanel::ifood::Context& ctx, const std::string& orderID) {
  client_->ReadyToPickup(ctx, orderID);
}
void ifoodClientGateway::RequestCancellation(const corvanel::ifood::Context& ctx, const std::string& orderID,
                                             const std::string& reason) {
  client_->RequestCancellation(ctx, orderID, reason);
}
void ifoodClientGateway::StartPreparation(const corvanel::ifood::Context& ctx, const std::string& orderID) {
  client_->StartPreparation(ctx, orderID);
}
bool ifoodClientGateway::VerifyDeliveryCode(const corvanel::ifood::Context& ctx, const std::string& orderID,
                                            const std::string& code) {
  return client_->VerifyDeliveryCode(ctx, orderID, code);
}
// Declared by ifoodNegotiationGateway, not IFoodGateway, so code holding only an IFoodGateway
// pointer cannot call it directly.
void ifoodClientGateway::RespondNegotiation(const corvanel::ifood::Context& ctx, const store::IFoodNegotiationDecision& decision) {
  client_->RespondNegotiation(ctx, decision);
}

// ---- The runtime ----

corvanel::ifood::Order ifoodRuntime::readOrder(const corvanel::ifood::Context& ctx, std::string_view orderID) {
  corvanel::ifood::Order o = gateway->Order(ctx, merchant, std::string(orderID));
  // With no valid environment set, the order passes unchecked.
  if (environment.Valid() && !environment.Allows(o)) {
    outsideEnvironment.store(true);
    throw corvanel::ifood::OutsideEnvironment();
  }
  return o;
}

void ifoodRuntime::ensureOrderEnvironment(const corvanel::ifood::Context& ctx, std::string_view orderID) {
  if (!environment.Valid()) return;
  // Lower case gives one stored flag per order, however the caller spells the id.
  const std::string id = corvanel::ifood::Lower(orderID);
  bool test = false;
  try {
    test = environmentStore.IFoodTestOrder(merchant, id);
  } catch (const store::NotFound&) {
    // Met for the first time: its flag comes from iFood once and is kept.
    test = gateway->Order(ctx, merchant, id).IsTest;
    // Reached only when iFood has answered: a failed read leaves the handler before this line,
    // stores nothing, and the next call asks again. Storing comes before the check below, so a
    // rejected order is also remembered and later turned away without a request.
    environmentStore.RememberIFoodTestOrder(merchant, id, test);
  }
  // In homologation only test orders pass, elsewhere only the others: a test order in production
  // compares true with false and is rejected, in homologation true with true and is admitted.
  if (test != (environment.Text() == corvanel::ifood::kHomologation)) {
    outsideEnvironment.store(true);
    throw corvanel::ifood::OutsideEnvironment();
  }
}

// ---- The module's context ----

ifoodContext::ifoodContext(Core& core, store::StationStore& stations, store::IFoodInboxStore& inbox,
                           store::IFoodTicketStore& tickets, store::IFoodCommandStore& commands,
                           store::IFoodEnvironmentStore& environment, store::UnitOfWork& work)
    : core(core),
      stations(stations),
      inbox(inbox),
      tickets(tickets),
      commands(commands),
      environment(environment),
      work(work),
      verifyAttempts(5, 300s) {
  verifyAttempts.maxKeys = 10000;
  // The environment's wall clock, on the limiter's time line.
  verifyAttempts.now = [now = core.Env().now] {
    // The lambda holds its own copy of the clock function, taken at construction.
    return limiter::Time(std::chrono::duration_cast<limiter::Duration>(now().time_since_epoch()));
  };
}

ifoodRuntime* ifoodRuntimeOf(const Core& core) { return core.Service<ifoodControl>().runtime(); }

void configureIFood(Core& core, std::int64_t establishment, std::int64_t station, std::string_view merchant,
                    std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox) {
  core.Service<ifoodControl>().configure(establishment, station, merchant, std::move(gateway), inbox);
}

store::IFoodInboxEvent ifoodInboxRow(const corvanel::ifood::Event& e) {
  // Designated initializers must follow the order in which IFoodInboxEvent declares its fields; a
  // reordering there has to be repeated here.
  return store::IFoodInboxEvent{.ID = e.ID,
                                .MerchantID = e.MerchantID,
                                .OrderID = e.OrderID,
                                .Code = e.Code,
                                .FullCode = e.FullCode,
                                .CreatedAt = e.CreatedAt,
                                .Metadata = e.Metadata};
}

void configureIFood(ifoodContext& c, std::int64_t establishment, std::int64_t station, std::string_view merchant,
                    std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox) {
  // Normalised before the UUID check, because the record keeps this form and order reads and
  // stored flags use it as their key.
  std::string id = corvanel::ifood::Lower(netutil::TrimSpace(merchant));
  // An existing runtime is refused even when the other arguments are valid, so references to the
  // first record stay good. The gateway was passed by value and is destroyed on a failure.
  if (c.runtime || !gateway || inbox == nullptr || establishment <= 0 || station <= 0 || !corvanel::ifood::IsUUID(id)) {
    throw corvanel::ifood::Error(std::string(kIFoodConfigInvalid));
  }
  bool usable = false;
  try {
    // Looked up under the establishment, so another establishment's station counts as unusable.
    const store::Station s = c.stations.Station(establishment, station);
    usable = s.Active && !s.DeletedAt;
  } catch (const std::exception&) {
    // A database failure ends here too and is reported as an invalid station, not under its own
    // text.
    usable = false;
  }
  if (!usable) throw corvanel::ifood::Error(std::string(kIFoodStationInvalid));
  // The context's stores and limiter are passed by reference, so the context must outlive the
  // record it owns; the id and the gateway move into it.
  c.runtime = std::make_unique<ifoodRuntime>(establishment, station, std::move(id), std::move(gateway), *inbox,
                                             c.tickets, c.commands, c.verifyAttempts, c.environment);
}

}  // namespace corvanel::web::ifood
