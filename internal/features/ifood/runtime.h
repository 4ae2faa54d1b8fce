#pragma once
// The iFood runtime (runtime.cpp): the record that binds one establishment
// and one of its production stations to one iFood store, the operations it
// reaches iFood through, and the module's context that holds it.
//
// The record is built once by configureIFood, when the program enables
// iFood, before the listeners start and the worker runs; it is never
// replaced afterwards (the enabling clears it only when it fails itself,
// still before the listeners). Handlers and the worker therefore read its
// fixed fields without a lock; pollState and outsideEnvironment are atomics,
// and the link state has its own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "features/ifood/negotiation_gateway.h"
#include "ifood/client.h"
#include "ifood/environment.h"
#include "ifood/poll.h"
#include "store/ifood_commands_store.h"
#include "store/ifood_environment_store.h"
#include "store/ifood_inbox_store.h"
#include "store/ifood_revisions_store.h"
#include "store/ifood_tickets_store.h"
#include "store/stations.h"
#include "store/unit_of_work.h"
#include "web/limiter.h"

namespace corvanel::store {
class IFoodNegotiationStore;
}

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

struct ifoodCourierContext;  // couriers.h

// The iFood operations the runtime and the staff side use. As an event
// source (Acknowledge and Poll) it feeds the poll cycle. The API client
// implements it (ifoodClientGateway).
class IFoodGateway : public corvanel::ifood::EventSource {
 public:
  virtual std::vector<corvanel::ifood::CancellationReason> CancellationReasons(const corvanel::ifood::Context& ctx,
                                                                     const std::string& orderID) = 0;
  virtual void Confirm(const corvanel::ifood::Context& ctx, const std::string& orderID) = 0;
  // `order` carries the ID, the Type and a Delivery with DeliveredBy.
  virtual void DispatchMerchant(const corvanel::ifood::Context& ctx, const corvanel::ifood::Order& order) = 0;
  virtual corvanel::ifood::Order Order(const corvanel::ifood::Context& ctx, const std::string& merchantID, const std::string& orderID) = 0;
  virtual void ReadyToPickup(const corvanel::ifood::Context& ctx, const std::string& orderID) = 0;
  virtual void RequestCancellation(const corvanel::ifood::Context& ctx, const std::string& orderID,
                                   const std::string& reason) = 0;
  virtual void StartPreparation(const corvanel::ifood::Context& ctx, const std::string& orderID) = 0;
  virtual bool VerifyDeliveryCode(const corvanel::ifood::Context& ctx, const std::string& orderID, const std::string& code) = 0;
};

// The API client as the gateway, which also answers negotiations.
class ifoodClientGateway final : public IFoodGateway, public ifoodNegotiationGateway {
 public:
  explicit ifoodClientGateway(std::shared_ptr<corvanel::ifood::Client> client) : client_(std::move(client)) {}

  corvanel::ifood::Client& Client() const { return *client_; }

  void Acknowledge(const corvanel::ifood::Context& ctx, const std::vector<std::string>& eventIDs) override;
  corvanel::ifood::PollResult Poll(const corvanel::ifood::Context& ctx, const std::vector<std::string>& merchantIDs) override;
  std::vector<corvanel::ifood::CancellationReason> CancellationReasons(const corvanel::ifood::Context& ctx,
                                                             const std::string& orderID) override;
  void Confirm(const corvanel::ifood::Context& ctx, const std::string& orderID) override;
  void DispatchMerchant(const corvanel::ifood::Context& ctx, const corvanel::ifood::Order& order) override;
  corvanel::ifood::Order Order(const corvanel::ifood::Context& ctx, const std::string& merchantID, const std::string& orderID) override;
  void ReadyToPickup(const corvanel::ifood::Context& ctx, const std::string& orderID) override;
  void RequestCancellation(const corvanel::ifood::Context& ctx, const std::string& orderID, const std::string& reason) override;
  void StartPreparation(const corvanel::ifood::Context& ctx, const std::string& orderID) override;
  bool VerifyDeliveryCode(const corvanel::ifood::Context& ctx, const std::string& orderID, const std::string& code) override;
  void RespondNegotiation(const corvanel::ifood::Context& ctx, const store::IFoodNegotiationDecision& decision) override;

 private:
  std::shared_ptr<corvanel::ifood::Client> client_;
};

// The store-link page's attempt and its expiry timer, defined with the link
// page's operations.
struct ifoodLinkAttempt;
struct ifoodLinkTimer;

// The state of the store-link page.
struct ifoodLinkState {
  std::mutex mu;                              // guards the three fields below
  std::shared_ptr<ifoodLinkAttempt> pending;  // the code shown to one login session, or none
  std::shared_ptr<ifoodLinkTimer> timer;      // fires at the pending attempt's expiry, or none
  bool busy = false;                          // a generate or confirm call to iFood is in flight
};

// The outcome of the last poll (ifoodRuntime::pollState).
enum ifoodPollState : std::int32_t {
  ifoodPollNone = 0,      // no poll yet
  ifoodPollOK = 1,        // succeeded
  ifoodPollFailed = 2,    // failed
  ifoodPollLinkWait = 3,  // waiting for the store to be linked
  ifoodPollRefused = 4,   // credentials or store access refused
};

// The runtime record. Every field but the two atomics, `environment` and
// `link` is set by configureIFood; `environment` by the enabling right after
// the environment binding, before the worker starts.
struct ifoodRuntime {
  ifoodRuntime(std::int64_t establishment, std::int64_t station, std::string merchant,
               std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore& inbox, store::IFoodTicketStore& tickets,
               store::IFoodCommandStore& commands, limiter& verifyAttempts,
               store::IFoodEnvironmentStore& environmentStore)
      : establishment(establishment),
        station(station),
        merchant(std::move(merchant)),
        gateway(std::move(gateway)),
        inbox(inbox),
        tickets(tickets),
        commands(commands),
        verifyAttempts(verifyAttempts),
        environmentStore(environmentStore) {}
  ifoodRuntime(const ifoodRuntime&) = delete;
  ifoodRuntime& operator=(const ifoodRuntime&) = delete;

  const std::int64_t establishment;  // the local establishment bound to the iFood store
  const std::int64_t station;        // the production station whose kitchen receives iFood orders
  const std::string merchant;        // the iFood store's UUID, lower case
  const std::unique_ptr<IFoodGateway> gateway;
  store::IFoodInboxStore& inbox;
  store::IFoodTicketStore& tickets;
  store::IFoodCommandStore& commands;
  // The delivery-code attempts: 5 per key in 300 s, at most 10,000 keys, on
  // the environment's clock; owned by the module and swept every minute.
  limiter& verifyAttempts;
  std::atomic<std::int32_t> pollState{ifoodPollNone};  // written by the worker only
  std::atomic<bool> outsideEnvironment{false};         // set once an order of the other environment is met
  corvanel::ifood::Environment environment;
  store::IFoodEnvironmentStore& environmentStore;
  ifoodLinkState link;

  // The order's detail for this environment: the gateway's Order for the
  // runtime's merchant (its failure unchanged); an order of the other
  // environment sets outsideEnvironment and throws ifood::OutsideEnvironment.
  // The order's test flag is not remembered here.
  corvanel::ifood::Order readOrder(const corvanel::ifood::Context& ctx, std::string_view orderID);

  // Admits the order when its test flag belongs to the environment (always
  // when the environment is not valid). The flag is asked from iFood once per
  // database and remembered; afterwards the check is one database read. An
  // order of the other environment sets outsideEnvironment and throws
  // ifood::OutsideEnvironment; a failure to read or remember the flag is
  // thrown as it came.
  void ensureOrderEnvironment(const corvanel::ifood::Context& ctx, std::string_view orderID);
};

// The iFood module's context: what its handlers, jobs and the runtime use,
// built while the module registers and kept for the server's life.
struct ifoodContext {
  ifoodContext(Core& core, store::StationStore& stations, store::IFoodInboxStore& inbox,
               store::IFoodTicketStore& tickets, store::IFoodCommandStore& commands,
               store::IFoodEnvironmentStore& environment, store::UnitOfWork& work);
  ifoodContext(const ifoodContext&) = delete;
  ifoodContext& operator=(const ifoodContext&) = delete;

  Core& core;
  store::StationStore& stations;
  store::IFoodInboxStore& inbox;
  store::IFoodTicketStore& tickets;
  store::IFoodCommandStore& commands;
  store::IFoodEnvironmentStore& environment;
  store::UnitOfWork& work;  // commits a command's write before it announces it (mirror_commands.h)
  mutable limiter verifyAttempts;  // the runtime's delivery-code limiter
  // Empty while iFood is off; set once by configureIFood (see the top).
  std::unique_ptr<ifoodRuntime> runtime;
  // The order revisions (revisions.h); set by registerIFood, null when the
  // store offers none.
  store::IFoodRevisionStore* revisions = nullptr;
  // The negotiations (negotiations.h) and the own-fleet couriers
  // (couriers.h); set while the module registers them.
  store::IFoodNegotiationStore* negotiations = nullptr;
  const ifoodCourierContext* couriers = nullptr;
  // The stalled revision events already logged (revisions.cpp), once each.
  std::mutex stalledMu;
  std::set<std::string> stalledLogged;  // guarded by stalledMu
};

// The "configuração iFood inválida" failure and the station's.
inline constexpr std::string_view kIFoodConfigInvalid = "configuração iFood inválida";
inline constexpr std::string_view kIFoodStationInvalid = "estação iFood inválida ou inativa";

// Builds the runtime record and sets it as the module's runtime. Throws
// ifood::Error kIFoodConfigInvalid when a runtime is already set, the gateway
// or the inbox is missing, an id is not above zero or the merchant id
// (trimmed, lower-cased) is not a UUID; kIFoodStationInvalid when the
// station cannot be read, is missing, inactive or deleted. Nothing is set on
// a failure. Called only by the enabling, before the listeners start.
void configureIFood(ifoodContext& c, std::int64_t establishment, std::int64_t station, std::string_view merchant,
                    std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox);
// The same for the module the server's provided ifoodControl (worker.h)
// stands for (tests).
void configureIFood(Core& core, std::int64_t establishment, std::int64_t station, std::string_view merchant,
                    std::unique_ptr<IFoodGateway> gateway, store::IFoodInboxStore* inbox);

// The runtime of the module the server's provided ifoodControl stands for,
// or null while iFood is off (tests; the module's own code reads its
// context's runtime).
ifoodRuntime* ifoodRuntimeOf(const Core& core);

// The event as the inbox stores it, metadata included.
store::IFoodInboxEvent ifoodInboxRow(const corvanel::ifood::Event& e);

}  // namespace corvanel::web::ifood
