#pragma once
// The own-fleet iFood deliveries and their couriers over the store's context
// (ifood_couriers.cpp). The ticket's kind of delivery is read from its stored
// document with json_extract on the fixed keys "type", "fleet", "address"
// and "pendingCents" (ifood_tickets.h), never with outside text.
//
// Times: assigned_at and verified_at are the store's millisecond stamps;
// dispatched_at is either such a stamp or a copy of the ticket's external_at
// text (up to nine fraction digits), so the two shapes are never compared as
// text: the deliveries are ordered by their parsed instants.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/ifood_couriers_store.h"

namespace corvanel::store::sqlite {

class IFoodCourierArea : protected Area, public store::IFoodCourierStore {
 public:
  explicit IFoodCourierArea(Context& ctx) : Area(ctx) {}

  void AssignIFoodCourier(std::int64_t establishmentID, std::int64_t ticketID, std::int64_t assignedBy,
                          std::int64_t courierID, std::string_view merchantID, bool beforeDispatch, Time now) override;
  void CheckIFoodCourierDispatch(std::int64_t establishmentID, std::int64_t ticketID,
                                 std::string_view merchantID) override;
  std::optional<store::IFoodCourierAssignment> IFoodCourierAssignment(std::int64_t establishmentID,
                                                                      std::int64_t ticketID,
                                                                      std::string_view merchantID) override;
  std::vector<IFoodCourierDelivery> IFoodCourierDeliveries(std::int64_t establishmentID, std::string_view merchantID,
                                                           std::optional<std::int64_t> courierID) override;
  IFoodDeliveryToVerify IFoodCourierVerification(std::int64_t establishmentID, std::int64_t ticketID,
                                                 std::int64_t courierID, std::string_view merchantID) override;
  void MarkIFoodCourierVerified(std::int64_t establishmentID, std::int64_t ticketID, std::int64_t courierID,
                                std::string_view merchantID, Time now,
                                std::chrono::steady_clock::time_point deadline) override;
  void NoteIFoodCourierDispatch(std::int64_t establishmentID, std::int64_t ticketID, std::string_view merchantID,
                                const ifood::Instant& at) override;
};

// The statement of IFoodCourierDeliveries (parameters: establishment,
// merchant id, courier id or null), unordered: the rows are sorted by their
// parsed dispatch instant after reading (then by ticket id). Its columns:
// ticket id, display id, address, pending cents, dispatch time text,
// validation time text or null. bench/ifood_couriers runs it raw beside the
// store.
extern const char* const kIFoodCourierDeliveriesSQL;

}  // namespace corvanel::store::sqlite
