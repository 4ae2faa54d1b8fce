#pragma once
// Waiter calls: a guest's request from a table (call the waiter, ask for the
// bill, or a custom button) that staff follow until it is dealt with.
//
// A call is open while "pending" or "acknowledged"; at most one call is open
// per table, button and type. Every change of a call takes the next number of
// its establishment's change sequence (database triggers), so live pages can
// tell from a call's ChangeSeq whether a snapshot (SnapshotCalls, whose
// watermark is read in the same transaction) already contains that version.
//
// Failures throw (store/errors.h): NotFound and Conflict as stated per
// operation, other database failures with the failing step's words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// "waiter" or "bill". A custom button calls with type "waiter" and its own id.
using CallType = std::string;
inline constexpr std::string_view CallWaiter = "waiter";
inline constexpr std::string_view CallBill = "bill";

// "pending", "acknowledged" or "done".
using CallStatus = std::string;
inline constexpr std::string_view CallPending = "pending";
inline constexpr std::string_view CallAcknowledged = "acknowledged";
inline constexpr std::string_view CallDone = "done";

// Close reasons of a done call; absent for a completion by staff or by the
// table's bill being closed.
inline constexpr std::string_view CloseExpired = "expired";
inline constexpr std::string_view CloseReleased = "released";
inline constexpr std::string_view CloseTableDisabled = "table_disabled";
inline constexpr std::string_view CloseCancelled = "cancelled";

// One version of a call. Colour, kind and sector are read live at every
// query; ButtonLabel is frozen at creation.
struct Call {
  std::int64_t ChangeSeq = 0;              // change number of this version
  std::optional<std::string> CloseReason;  // one of the Close… texts, when closed with a reason
  std::optional<std::int64_t> ButtonID;    // the button pressed; absent when its row is gone
  std::string ButtonLabel;                 // the button's label at creation
  std::string ButtonColor;                 // the button's current colour, '' without one
  std::string Kind;                        // the button's current kind, else the call's type
  std::optional<std::int64_t> SectorID;    // the table's current sector
  std::string SectorName;                  // that sector's name, '' without one
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t TableID = 0;
  CallType Type;
  CallStatus Status;
  Time CreatedAt{};
  std::optional<Time> AcknowledgedAt;  // the last acknowledgement
  std::optional<std::int64_t> AcknowledgedBy;
  std::optional<Time> CompletedAt;
  std::optional<std::int64_t> CompletedBy;  // absent for automatic closes

  bool Open() const { return Status == CallPending || Status == CallAcknowledged; }
  bool operator==(const Call&) const = default;
};

// A call with what staff screens show beside it.
struct CallView : Call {
  std::string TableLabel;          // the table's current label
  std::string AcknowledgedByName;  // the acknowledging user's name, else the TV board's actor, else ''
  std::string ClientLang;          // the guest page's language ("pt-BR", "en", "es" or '')

  bool operator==(const CallView&) const = default;
};

// Who asks for a call from the guest's table page: the guest's client token
// and the page's language. Empty for calls not made by a guest; a language
// other than "pt-BR", "en" and "es" is stored as ''.
struct CallClient {
  std::string ClientID;
  std::string Lang;
};

// The call operations of staff and guests. "now" is always the caller's.
class CallStore {
 public:
  virtual ~CallStore() = default;

  // pending → acknowledged, stamping now and the user. NotFound when the
  // establishment has no call with this id; Conflict when it is not pending.
  virtual void AcknowledgeCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID,
                               Time now) = 0;

  // The view of one call of the establishment; NotFound otherwise.
  virtual CallView Call(std::int64_t establishmentID, std::int64_t callID) = 0;

  // pending or acknowledged → done by the user, without a close reason.
  // NotFound / Conflict as AcknowledgeCall.
  virtual void CompleteCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) = 0;

  // Closes (reason "expired") every open call, of any establishment with a
  // positive auto-close time, created more than that many minutes before now.
  // The closes are committed first; then returns the closed calls' views.
  virtual std::vector<CallView> ExpireCalls(Time now) = 0;

  // The establishment's open calls, only those of tables in `sectorID` when
  // given, oldest first (created_at, then id).
  virtual std::vector<CallView> OpenCalls(std::int64_t establishmentID, std::optional<std::int64_t> sectorID) = 0;

  // The open calls of one table, oldest first.
  virtual std::vector<store::Call> OpenCallsByTable(std::int64_t tableID) = 0;

  // Opens a call at an active table, or returns the open call with the same
  // table, type and button (created = false, nothing changed). Without a
  // button id the establishment's active built-in button of that type is
  // used, with its label. NotFound for a missing built-in button, a button
  // of another establishment, an inactive button, or an inactive or missing
  // table.
  virtual std::pair<store::Call, bool> OpenOrCreateCall(std::int64_t tableID, std::string_view type, Time now,
                                                        std::optional<std::int64_t> buttonID,
                                                        std::string_view buttonLabel,
                                                        const CallClient& client = {}) = 0;

  // pending or acknowledged → done by the user, reason "released".
  // NotFound / Conflict as AcknowledgeCall.
  virtual void ReleaseCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) = 0;

  // The establishment's open calls (only one table's, or only one sector's,
  // when given), oldest first, and the establishment's change-sequence value
  // read in the same read transaction (the watermark; 0 before any call).
  virtual std::pair<std::vector<CallView>, std::int64_t> SnapshotCalls(std::int64_t establishmentID,
                                                                       std::optional<std::int64_t> tableID,
                                                                       std::optional<std::int64_t> sectorID) = 0;
};

// Undoing a completion (ask the store value whether it provides it).
class CallReopener {
 public:
  virtual ~CallReopener() = default;

  // done → acknowledged, only for a plain completion by this same user of a
  // call acknowledged before, completed at most 60 seconds before now, at an
  // active table. The acknowledgement time becomes now, or the stored one
  // plus one millisecond when that is not earlier than now. NotFound when
  // the establishment has no such call; Conflict when it may not be reopened
  // or another open call of the same table, button and type exists.
  virtual void ReopenCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) = 0;
};

// The guest withdrawing a call (ask the store value whether it provides it).
class ClientCallCanceller {
 public:
  virtual ~ClientCallCanceller() = default;

  // pending → done with reason "cancelled", only for the call of this table
  // made by this (non-empty) client. Conflict in every other case.
  virtual void CancelClientCall(std::int64_t tableID, std::int64_t callID, std::string_view clientID,
                                Time now) = 0;
};

}  // namespace corvanel::store
