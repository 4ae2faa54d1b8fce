/*
 * Derives from a ticket's status, kitchen status and delivery type the actions it allows, and
 * guards the calls around them. Reading the cancellation reasons passes through that same rule
 * before anything is asked of the gateway, while the command states need only the right
 * establishment. A separate rule sorts failed sends by the type of their exception.
 */
#include "features/ifood/commands.h"

#include <algorithm>

#include "ifood/environment.h"
#include "ifood/errors.h"
#include "store/ifood_commands_store.h"

namespace corvanel::web::ifood {

std::vector<std::string> ifoodCommands(const ifoodRuntime* runtime, const store::IFoodTicket& t) {
  if (runtime == nullptr || t.EstablishmentID != runtime->establishment || t.MerchantID != runtime->merchant) {
    return {};
  }
  // Dispatch and verify need both conditions: a DELIVERY with fleet "IFOOD" offers only cancel at
  // READY_TO_PICKUP and nothing once DISPATCHED.
  const bool ownFleet = t.Type == "DELIVERY" && t.Fleet == "MERCHANT";
  std::vector<std::string> out;
  auto add = [&](std::string_view action) { out.emplace_back(action); };
  if (t.Status == "PLACED") {
    add(store::IFoodActionConfirm);
    add(store::IFoodActionCancel);
  } else if (t.Status == "CONFIRMED") {
    // The kitchen status holds one value, so at most one of the two is added; a kitchen already
    // "ready" gets the ready action without start.
    if (t.KitchenStatus == "preparing") add(store::IFoodActionStart);
    if (t.KitchenStatus == "ready") add(store::IFoodActionReady);
    add(store::IFoodActionCancel);
  } else if (t.Status == "PREPARATION_STARTED") {
    if (t.KitchenStatus == "ready") add(store::IFoodActionReady);
    add(store::IFoodActionCancel);
  } else if (t.Status == "READY_TO_PICKUP") {
    if (ownFleet && t.KitchenStatus == "ready") add(store::IFoodActionDispatch);
    add(store::IFoodActionCancel);
  } else if (t.Status == "DISPATCHED") {
    if (ownFleet) add(store::IFoodActionVerify);
  }
  return out;
}

std::map<std::string, std::string> ifoodCommandStates(const ifoodRuntime* runtime, std::int64_t establishmentID,
                                                      std::int64_t ticketID) {
  if (runtime == nullptr || establishmentID != runtime->establishment) throw store::NotFound();
  return runtime->commands.IFoodCommandStates(establishmentID, ticketID);
}

std::vector<corvanel::ifood::CancellationReason> ifoodCancellationReasons(ifoodRuntime& runtime, const corvanel::ifood::Context& ctx,
                                                                const store::IFoodTicket& ticket) {
  const std::vector<std::string> allowed = ifoodCommands(&runtime, ticket);
  if (std::find(allowed.begin(), allowed.end(), store::IFoodActionCancel) == allowed.end()) {
    throw IFoodUnavailable();
  }
  // Must come before the read: an order of the other environment throws here and its reasons are
  // never requested.
  runtime.ensureOrderEnvironment(ctx, ticket.ExternalID);
  return runtime.gateway->CancellationReasons(ctx, ticket.ExternalID);
}

bool ifoodRetryable(const std::exception_ptr& failure) {
  if (!failure) return false;
  // The final failures are ruled out first, since whatever reaches the end counts as retryable.
  if (corvanel::ifood::As<store::NotFound>(failure) != nullptr) return false;
  if (corvanel::ifood::As<IFoodUnavailable>(failure) != nullptr) return false;
  if (corvanel::ifood::As<corvanel::ifood::OutsideEnvironment>(failure) != nullptr) return false;
  if (const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(failure)) return api->Status == 429 || api->Status >= 500;
  return true;
}

}  // namespace corvanel::web::ifood
