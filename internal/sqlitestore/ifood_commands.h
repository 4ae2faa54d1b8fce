#pragma once
// The iFood command queue over the store's context (ifood_commands.cpp). A
// ticket belongs to an establishment through ifood_tickets.establishment_id;
// every operation is scoped by it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/ifood_commands_store.h"

namespace corvanel::store::sqlite {

class IFoodCommandArea : protected Area, public store::IFoodCommandStore {
 public:
  explicit IFoodCommandArea(Context& ctx) : Area(ctx) {}

  std::vector<store::IFoodCommand> DueIFoodCommands(std::int64_t establishmentID, Time now) override;
  void FinishIFoodCommand(std::int64_t establishmentID, std::int64_t commandID, std::string_view state,
                          Time next) override;
  void DeferIFoodCommand(std::int64_t establishmentID, std::int64_t commandID, Time next) override;
  std::map<std::string, std::string> IFoodCommandStates(std::int64_t establishmentID, std::int64_t ticketID) override;
  void QueueIFoodCommand(std::int64_t establishmentID, std::int64_t ticketID, std::string_view action,
                         std::string_view value, Time at) override;
  void RejectIFoodCancellation(std::int64_t establishmentID, std::string_view merchantID, std::string_view orderID,
                               const ifood::Instant& failedAt) override;
};

// The store's millisecond stamp of a marketplace instant (UTC, three
// fraction digits, finer parts cut), so that it compares as text with the
// stamps of next_at.
std::string ifoodStamp(const ifood::Instant& t);

// A stored marketplace instant (RFC 3339, of any year from 1 to 9999) as a
// time point: one outside the clock's range is its first or last time point
// (ifood::ToTime). Throws when the text is not an instant.
Time ifoodTime(const std::string& text);

}  // namespace corvanel::store::sqlite
