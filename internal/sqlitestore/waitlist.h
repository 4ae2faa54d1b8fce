#pragma once
// The SQLite area of the waitlist (waitlist.cpp): entries with their ticket
// numbers of the day, the establishment's queue state (join link, pause,
// limit), every change of an entry through the entry rules, the snapshot the
// pages read, and the minute's and hour's housekeeping. Writes run in one
// immediate transaction on the writer; single-entry and token reads use the
// reader pool; the snapshot reads in one read transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/areas.h"
#include "sqlitestore/context.h"
#include "store/waitlist.h"

namespace corvanel::store::sqlite {

class WaitlistArea : protected Area, public store::WaitlistStore {
 public:
  WaitlistArea(Context& ctx, EstablishmentArea& establishments) : Area(ctx), establishments_(establishments) {}

  store::WaitlistEntry ChangeWaitlistEntry(std::int64_t establishmentID, std::int64_t entryID,
                                           const store::WaitlistAction& action, Time now) override;
  store::WaitlistJoin CreateWaitlistEntry(std::int64_t establishmentID, store::WaitlistInput input, Time now) override;
  store::Establishment EstablishmentByWaitlistToken(std::string_view token) override;
  store::WaitlistMaintenance MaintainWaitlist(Time now) override;
  std::vector<store::WaitlistPurgeFailure> PurgeWaitlist(Time now) override;
  store::WaitlistEntry SetWaitlistContact(std::int64_t establishmentID, std::int64_t entryID, std::string_view name,
                                          std::string_view phone, bool consent, Time now) override;
  void SetWaitlistMaxSize(std::int64_t establishmentID, std::int64_t size) override;
  void SetWaitlistPaused(std::int64_t establishmentID, bool paused) override;
  void SetWaitlistToken(std::int64_t establishmentID, std::optional<std::string> token, Time now) override;
  store::WaitlistEntry UpdateWaitlistEntry(std::int64_t establishmentID, std::int64_t entryID,
                                           store::WaitlistInput input, Time now) override;
  store::WaitlistEntry WaitlistEntry(std::int64_t establishmentID, std::int64_t entryID) override;
  store::WaitlistEntry WaitlistEntryByToken(std::string_view token) override;
  store::WaitlistReport WaitlistReport(std::int64_t establishmentID, Time from, Time to,
                                       const std::optional<timezone::Zone>& zone) override;
  store::WaitlistSnapshot WaitlistSnapshot(std::int64_t establishmentID, Time now, bool withHistory) override;
  std::vector<store::WaitlistTable> WaitlistTables(std::int64_t establishmentID) override;

 private:
  EstablishmentArea& establishments_;
};

}  // namespace corvanel::store::sqlite
