#pragma once
// The waitlist: walk-in groups waiting for a table. Each group is one entry
// that joins by the establishment's QR link (source "qr") or at the reception
// (source "staff"), gets a ticket number of its service day, is called to a
// table with a deadline and ends seated, cancelled, absent or expired.
//
// Personal data: an entry's Name, Phone, Note, ClientID and ConsentAt are the
// guest's. They live only in waitlist_entries, never in a log line, an error
// text or an audit detail, and are erased when the entry closes (at once or
// at EraseAfter).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "timezone/timezone.h"

namespace corvanel::store {

// An entry is open while it waits or is called; the other four are closed.
enum class WaitlistStatus { Waiting, Called, Seated, Cancelled, NoShow, Expired };

// True for Waiting and Called.
bool Open(WaitlistStatus status);

// The stored text: "waiting", "called", "seated", "cancelled", "no_show", "expired".
std::string_view StatusText(WaitlistStatus status);

// The status of a stored text; nothing for any other text.
std::optional<WaitlistStatus> ParseWaitlistStatus(std::string_view text);

// One group of the queue; each field is the column of waitlist_entries named
// beside it. SectorName and TableLabel are read from the sector and the table.
struct WaitlistEntry {
  std::int64_t ID = 0;                              // id
  std::int64_t EstablishmentID = 0;                 // establishment_id
  std::string ServiceDate;                          // service_date: "YYYY-MM-DD", the business day of the join
  std::int64_t Number = 0;                          // number: from 1 within establishment and service date
  std::string PublicToken;                          // public_token: the ticket link; empty while revoked
  WaitlistStatus Status = WaitlistStatus::Waiting;  // status
  std::string Source;                               // source: "qr" or "staff"
  int PartySize = 0;                                // party_size: 1 to 99
  std::optional<std::int64_t> SectorID;             // sector_id: the preferred area
  std::string SectorName;                           // (read) empty when none
  int Priority = 0;                                 // priority: 0 none, 1 legal, 2 aged 80 or more
  bool PriorityRequested = false;                   // priority_requested: asked by the guest, not yet decided
  std::string Name;                                 // customer_name: at most 60 code points
  std::string Phone;                                // customer_phone: 11 digits
  std::optional<Time> ConsentAt;                    // consent_at: last consent to keep name or phone
  std::string Note;                                 // note: staff's, at most 140 code points
  std::string ClientID;                             // client_id: the guest browser's anonymous id (QR joins)
  std::int64_t AheadAtJoin = 0;                     // ahead_at_join: waiting groups ranked ahead at the join
  Time CreatedAt{};                                 // created_at
  std::optional<std::int64_t> CreatedBy;            // created_by
  std::optional<Time> CalledAt;                     // called_at: the latest call
  std::optional<std::int64_t> CalledBy;             // called_by
  std::int64_t CallCount = 0;                       // call_count: calls and recalls
  std::optional<Time> DeadlineAt;                   // deadline_at: while called
  std::optional<Time> ExtendedAt;                   // extended_at: extra time taken in the current call
  std::optional<Time> ComingAt;                     // coming_at: "on our way" in the current call
  std::optional<std::int64_t> TableID;              // table_id
  std::string TableLabel;                           // (read) empty when none
  std::optional<Time> SeatedAt;                     // seated_at
  std::optional<Time> ClosedAt;                     // closed_at
  std::optional<std::int64_t> ClosedBy;             // closed_by
  std::string CloseReason;         // close_reason: "", "staff", "client", "manual", "timeout", "day_end"
  std::optional<Time> EraseAfter;  // erase_after: personal data due for erasure
  std::optional<Time> ErasedAt;    // erased_at
  std::int64_t ChangeSeq = 0;      // change_seq: the establishment's sequence at the last change

  // True when Name or Phone is not empty.
  bool HasContact() const { return !Name.empty() || !Phone.empty(); }
};

// A join (and, for staff, an edit).
struct WaitlistInput {
  std::string Source;  // "qr" or "staff"
  int PartySize = 0;
  std::optional<std::int64_t> SectorID;
  int Priority = 0;
  bool PriorityRequested = false;
  std::string Name;
  std::string Phone;
  std::string Note;
  bool Consent = false;  // the guest agreed that name and phone be stored
  std::string ClientID;
  std::optional<std::int64_t> CreatedBy;
  bool Another = false;  // a browser with an open entry asks for a further one
};

// One state change. Kinds: "call", "recall", "seat", "cancel",
// "client_cancel", "no_show", "timeout", "expire", "coming", "more_time",
// "priority", "restore".
struct WaitlistAction {
  std::string Kind;
  std::optional<std::int64_t> UserID;  // staff user; absent for the guest and the system
  std::optional<std::int64_t> TableID;
  int Priority = 0;  // read by "priority" only
};

// The establishment's queue state.
struct WaitlistQueue {
  std::optional<std::string> Token;  // the join link's token; absent while the link is off
  Time TokenRotatedAt{};             // zero when never set
  bool Paused = false;               // QR joins paused
  std::int64_t Watermark = 0;        // the establishment's waitlist change sequence
};

// What the estimate of the wait is computed from: seated entries whose wait
// lay between 60 and 14,400 seconds.
struct WaitlistPaceInput {
  std::int64_t RecentSeated = 0;      // seated within the 2 hours before now
  Time RecentFirst{};                 // the earliest of those seatings; zero when none
  std::int64_t HistorySeated = 0;     // seated within the 30 days before now
  double HistoryWaitSeconds = 0;      // the sum of their waits
  std::int64_t HistoryPositions = 0;  // the sum of their ahead_at_join + 1
};

// Everything a waitlist page shows, read in one transaction.
struct WaitlistSnapshot {
  WaitlistQueue Queue;
  store::Settings Settings;
  std::string ServiceDate;             // the current service date
  std::vector<WaitlistEntry> Open;     // waiting and called, by join instant, then id
  std::vector<WaitlistEntry> History;  // closed entries of the service date, latest closed first, at most 200
  WaitlistPaceInput Pace;
};

// A table staff can seat a group at.
struct WaitlistTable {
  std::int64_t ID = 0;
  std::string Label;
  std::optional<std::int64_t> SectorID;
  std::string SectorName;  // empty without a sector
  bool Busy = false;       // an open call or a pending, preparing or ready order
};

// The figures of one establishment's waitlist over a period.
struct WaitlistReport {
  std::int64_t Total = 0;
  std::int64_t Seated = 0;
  std::int64_t ClientGaveUp = 0;
  std::int64_t StaffCancelled = 0;
  std::int64_t NoShow = 0;
  std::int64_t Expired = 0;
  std::int64_t Open = 0;
  std::int64_t FromQR = 0;
  std::int64_t FromStaff = 0;
  std::int64_t People = 0;
  std::optional<double> AvgWaitSeconds;  // absent when no wait was measured
  std::optional<double> P90WaitSeconds;
  std::optional<double> MaxWaitSeconds;
  std::array<std::int64_t, 24> ByHour{};        // joins by local hour of day
  std::array<std::int64_t, 24> SeatedByHour{};  // seatings by local hour of day
};

// What a join gave: the entry, and whether it was created (false when the
// guest's open entry came back instead).
struct WaitlistJoin {
  WaitlistEntry Entry;
  bool Created = false;
};

// A target of the minute's housekeeping that failed and was rolled back
// alone: an entry's change (EntryID set) or a whole step (EntryID 0).
struct WaitlistMaintenanceFailure {
  std::int64_t EstablishmentID = 0;  // 0 for a step over every establishment
  std::int64_t EntryID = 0;
  std::string Step;  // "timeout", "expire", "erase", "revoke links", "counters"
  std::string Error;
};

// What one housekeeping run did.
struct WaitlistMaintenance {
  std::vector<std::int64_t> Changed;  // establishments whose queue changed, each once, ascending
  std::vector<WaitlistMaintenanceFailure> Failures;
};

// An establishment whose purge failed; the run went on with the next.
struct WaitlistPurgeFailure {
  std::int64_t EstablishmentID = 0;
  std::string Error;
};

// The waitlist's store. Refusals are WaitlistError ("Fila de espera: <code>")
// or Conflict for a change the entry's state forbids; NotFound for a missing
// establishment, entry or acting user. Every write is one immediate
// transaction: a refused or failed operation leaves nothing behind.
class WaitlistStore {
 public:
  virtual ~WaitlistStore() = default;

  // Runs one action on one entry of the establishment and gives it back.
  virtual store::WaitlistEntry ChangeWaitlistEntry(std::int64_t establishmentID, std::int64_t entryID,
                                                   const WaitlistAction& action, Time now) = 0;

  // A join: the new entry with its ticket number, or the guest's open entry.
  virtual WaitlistJoin CreateWaitlistEntry(std::int64_t establishmentID, WaitlistInput input, Time now) = 0;

  // The establishment whose join link has this token.
  virtual store::Establishment EstablishmentByWaitlistToken(std::string_view token) = 0;

  // The per-minute housekeeping of every establishment: timeouts, day-end
  // expiry, erasure of personal data, link revocation, old counters.
  virtual WaitlistMaintenance MaintainWaitlist(Time now) = 0;

  // Deletes closed entries older than each establishment's history months.
  // Returns the establishments whose deletion failed.
  virtual std::vector<WaitlistPurgeFailure> PurgeWaitlist(Time now) = 0;

  // The guest's own contact form; both empty erases them.
  virtual store::WaitlistEntry SetWaitlistContact(std::int64_t establishmentID, std::int64_t entryID,
                                                  std::string_view name, std::string_view phone, bool consent,
                                                  Time now) = 0;

  // The queue limit of QR joins, bounded to 0..500 (0 is none).
  virtual void SetWaitlistMaxSize(std::int64_t establishmentID, std::int64_t size) = 0;

  // Pauses or resumes QR joins.
  virtual void SetWaitlistPaused(std::int64_t establishmentID, bool paused) = 0;

  // Sets the join link's token; absent switches the link off.
  virtual void SetWaitlistToken(std::int64_t establishmentID, std::optional<std::string> token, Time now) = 0;

  // Staff's edit of an open entry: party size, sector, note, name and phone.
  virtual store::WaitlistEntry UpdateWaitlistEntry(std::int64_t establishmentID, std::int64_t entryID,
                                                   WaitlistInput input, Time now) = 0;

  // One entry of the establishment.
  virtual store::WaitlistEntry WaitlistEntry(std::int64_t establishmentID, std::int64_t entryID) = 0;

  // The entry whose ticket link has this token, of any establishment; the
  // empty text finds nothing.
  virtual store::WaitlistEntry WaitlistEntryByToken(std::string_view token) = 0;

  // The figures of entries created in [from, to); hours in `zone` (UTC when absent).
  virtual store::WaitlistReport WaitlistReport(std::int64_t establishmentID, Time from, Time to,
                                               const std::optional<timezone::Zone>& zone) = 0;

  // Queue, settings, service date, open entries, the day's closed ones (when
  // asked) and the pace input, from one read transaction.
  virtual store::WaitlistSnapshot WaitlistSnapshot(std::int64_t establishmentID, Time now, bool withHistory) = 0;

  // The establishment's active tables, shortest label first, then by label.
  virtual std::vector<WaitlistTable> WaitlistTables(std::int64_t establishmentID) = 0;
};

}  // namespace corvanel::store
