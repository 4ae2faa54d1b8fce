#pragma once
// The cash register (caixa). It works in shifts: a shift opens with an opening
// float (the change fund in the drawer); during it staff record supplies
// (cash put in that is not a payment) and withdrawals (cash taken out); it is
// closed by counting the drawer and, optionally, the other payment methods,
// which freezes the shift's figures per method. The newest shift, once closed,
// may be reopened with a reason. The register records no payment itself: it
// sums the bill payments received during the shift's period, by method. It
// is a management control, not a fiscal document.
//
// A shift's period runs from its opening (included) to its closing
// (excluded). Money is int64 cents; instants are stored as UTC text with
// milliseconds, so comparing the stored texts compares the instants. Every
// sum is the bill arithmetic's checked bills::Sum: a figure that passes the
// money limit (bills::MaxMoneyCents) is kept and shown as one cent past it
// (±bills::OverLimitCents), which no real figure can be, and the report says
// so (CashReport::OverLimit) instead of failing.
//
// This header holds the records, the report rules on them (all without side
// effects) and the cash store interface. Refusals are CashError
// (store/errors.h): "Caixa: <code>" or "Caixa: <code> (<field>)".

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records_store.h"

namespace corvanel::store {

// The payment methods, in the order in which the register always lists them.
inline constexpr std::array<std::string_view, 6> CashMethods{"cash", "pix", "debit", "credit", "voucher", "other"};

// Movement kinds.
inline constexpr std::string_view CashSupply = "supply";
inline constexpr std::string_view CashWithdrawal = "withdrawal";

// Limits: an opening float, a movement amount and a counted amount are at
// most this many cents (R$ 10.000.000,00); reasons and notes hold at most
// CashTextMax code points; a recorded instant may lag the one it must not
// precede by at most CashClockTolerance; a shift list holds at most
// CashSessionsMax rows.
inline constexpr std::int64_t CashMaxCents = 1000000000;
inline constexpr std::size_t CashTextMax = 200;
inline constexpr std::chrono::seconds CashClockTolerance{120};
inline constexpr int CashSessionsMax = 200;

// One shift.
struct CashSession {
  std::int64_t ID = 0;  // a newer shift has a higher number
  std::int64_t EstablishmentID = 0;
  std::string Status;                    // "open" or "closed"
  std::int64_t OpeningFloatCents = 0;
  Time OpenedAt{};                       // start of the period
  std::optional<std::int64_t> OpenedBy;  // empty once that user is deleted
  std::string OpenedByName;              // copied at opening
  std::optional<Time> ClosedAt;          // end of the period; empty while open
  std::optional<std::int64_t> ClosedBy;
  std::string ClosedByName;              // copied at closing
  std::string CloseNote;
  // While the shift is open and this is set, the pages show neither receipts
  // nor expected amounts nor differences, only the float and the movements,
  // so that the drawer is counted without knowing what it should hold.
  bool BlindCount = false;
  bool TipsInDrawer = true;  // cash tips count as cash in the drawer
  int ReopenCount = 0;
  // In a report of an open shift the two flags are the establishment's
  // current settings; for a closed shift, the values frozen at its closing.

  bool operator==(const CashSession&) const = default;
};

// One row of the shift list: the shift and the expected and counted cash
// frozen at its closing (both empty while it is open).
struct CashSessionSummary : CashSession {
  std::optional<std::int64_t> CashExpectedCents;
  std::optional<std::int64_t> CashCountedCents;

  bool operator==(const CashSessionSummary&) const = default;
};

// One supply or withdrawal; never changed once written (a wrong one is
// corrected by the opposite movement).
struct CashMovement {
  std::int64_t ID = 0;
  std::int64_t SessionID = 0;
  std::string Kind;             // "supply" or "withdrawal"
  std::int64_t AmountCents = 0;  // above 0
  std::string Reason;
  Time CreatedAt{};
  std::optional<std::int64_t> CreatedBy;
  std::string CreatedByName;  // copied

  bool operator==(const CashMovement&) const = default;
};

// One payment method of a shift.
struct CashMethodTotal {
  std::string Method;
  std::int64_t Payments = 0;     // number of payments
  std::int64_t AmountCents = 0;  // sum applied to bills (change already excluded)
  std::int64_t TipCents = 0;
  std::int64_t ExpectedCents = 0;           // what the method should add up to (CashExpectedCents)
  std::optional<std::int64_t> CountedCents;  // empty when not counted (cash always is, at closing)

  // Counted minus expected: positive is cash over, negative cash short;
  // empty when the method was not counted; ±OverLimitCents past the limit.
  std::optional<std::int64_t> DifferenceCents() const;

  bool operator==(const CashMethodTotal&) const = default;
};

// How a closed shift's figures of one method changed since its closing: each
// figure recomputed now minus the one frozen at closing.
struct CashDrift {
  std::string Method;
  std::int64_t Payments = 0;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;

  bool operator==(const CashDrift&) const = default;
};

// A payment voided during a shift's period.
struct CashVoid {
  std::int64_t PaymentID = 0;
  std::int64_t BillID = 0;
  std::string TableLabel;  // the bill's table, or for a web-order bill its order's label
  std::string Method;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  Time ReceivedAt{};
  Time VoidedAt{};
  std::string ReceivedByName;  // "—" when no user is linked
  std::string VoidedByName;    // "—" when no user is linked
  std::string Reason;
  bool ReceivedBefore = false;  // received before the shift opened

  bool operator==(const CashVoid&) const = default;
};

// One undone closing, as that closing had recorded it.
struct CashReopen {
  std::int64_t ID = 0;
  std::string Reason;
  Time ReopenedAt{};
  std::string ReopenedByName;
  Time ClosedAt{};  // the undone closing
  std::string ClosedByName;
  std::string CloseNote;
  std::int64_t CashExpectedCents = 0;
  std::int64_t CashCountedCents = 0;
  std::int64_t DifferenceCents = 0;  // counted minus expected over the methods counted then

  bool operator==(const CashReopen&) const = default;
};

// The two sums of a report's receipts.
struct CashReceived {
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;

  bool operator==(const CashReceived&) const = default;
};

// The difference of a report over the counted methods.
struct CashDifference {
  std::int64_t ExpectedCents = 0;    // sum of the counted methods' expected amounts
  std::int64_t CountedCents = 0;     // sum of their counts
  std::int64_t DifferenceCents = 0;  // counted minus expected
  bool Counted = false;              // at least one method was counted

  bool operator==(const CashDifference&) const = default;
};

// The report of one shift.
struct CashReport {
  CashSession Session;
  std::vector<CashMovement> Movements;  // by creation time, then id
  std::int64_t SupplyCents = 0;
  std::int64_t WithdrawalCents = 0;
  std::vector<CashMethodTotal> Methods;  // the six methods, in CashMethods order
  std::vector<CashVoid> Voids;           // by void time, then payment id
  std::vector<CashReopen> Reopens;       // by id
  std::vector<CashDrift> Drift;          // methods whose figures changed since the closing; empty while open

  // The first entry of Methods with that name; when there is none, an entry
  // with only the name and zero figures, not counted.
  CashMethodTotal Method(std::string_view method) const;
  // The cash tips that belong in the drawer: the "cash" entry's tips when
  // tips count in the drawer, else 0.
  std::int64_t CashTipCents() const;
  // The sums of every method's amounts and tips.
  CashReceived ReceivedCents() const;
  // Sums over the methods that were counted.
  CashDifference Difference() const;
  // Some figure of the report, or a sum the register shows of it, lies past
  // the money limit: a method's amount, tip, expected amount or difference,
  // the supplies, the withdrawals, the received sums (amounts, tips, both
  // together), the sums over the counted methods or a drift line. Such a
  // shift can still be shown (the figures read as past the limit) and
  // closed.
  bool OverLimit() const;

  bool operator==(const CashReport&) const = default;
};

// Cash received while no shift is open.
struct CashLoose {
  Time Since{};  // the latest closing
  std::int64_t Payments = 0;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;

  bool operator==(const CashLoose&) const = default;
};

// The closing form: counted cents by method (cash is required) and a note.
struct CashCloseInput {
  std::map<std::string, std::int64_t> Counted;
  std::string Note;
};

// What a method should add up to in a shift, the same rule for an open
// shift's report and for the figures frozen at closing: for "cash" the
// received amount plus the opening float, plus supplies, minus withdrawals,
// plus the cash tips when tips count in the drawer; for every other method
// its amount plus its tips. Nothing keeps the result from going negative (a
// withdrawal larger than the drawer); past the money limit it is
// ±bills::OverLimitCents.
std::int64_t CashExpectedCents(std::string_view method, std::int64_t amountCents, std::int64_t tipCents,
                               std::int64_t openingFloatCents, std::int64_t supplyCents,
                               std::int64_t withdrawalCents, bool tipsInDrawer);

// The cash register's store. Operations that record instants take the
// current time from the caller. Refusals: CashError (codes "invalid" with a
// field, "already_open", "not_open", "not_closed", "not_latest", "clock" with
// At); a shift of another establishment, or an acting user who is not an
// active, not deleted user of the establishment, is NotFound. Every writing
// operation runs in one transaction: after any failure nothing is stored.
class CashStore {
 public:
  virtual ~CashStore() = default;

  // Records a supply or withdrawal on the open shift. "invalid" with "kind",
  // "amount" (outside 1..CashMaxCents) or "reason" (empty after trimming,
  // too long, or holding a control character) before the database is
  // touched; "not_open" when the shift is closed. The reason is stored
  // trimmed.
  virtual store::CashMovement AddCashMovement(std::int64_t establishmentID, std::int64_t sessionID,
                                              std::string_view kind, std::int64_t amountCents,
                                              std::string_view reason, std::int64_t actingUserID, Time now) = 0;

  // The cash payments received since the latest closing while no shift is
  // open; nothing while a shift is open or when no shift was ever closed.
  virtual std::optional<store::CashLoose> CashLoose(std::int64_t establishmentID) = 0;

  // The report of a shift, from one consistent view of the database.
  virtual store::CashReport CashReport(std::int64_t establishmentID, std::int64_t sessionID) = 0;

  // The establishment's shifts, newest first; a limit outside
  // 1..CashSessionsMax means CashSessionsMax.
  virtual std::vector<store::CashSessionSummary> CashSessions(std::int64_t establishmentID, int limit) = 0;

  // Closes the open shift: freezes the six methods' figures with the counts
  // given (a method without a count stores none) and answers the closed
  // shift's report. "invalid" with "counted_cash" (no cash count), "method"
  // (a key that is not a method), "counted_<method>" (outside
  // 0..CashMaxCents) or "note" before the database is touched; "not_open".
  virtual store::CashReport CloseCash(std::int64_t establishmentID, std::int64_t sessionID,
                                      const CashCloseInput& input, std::int64_t actingUserID, Time now) = 0;

  // The open shift, or nothing when none is open.
  virtual std::optional<store::CashSession> CurrentCash(std::int64_t establishmentID) = 0;

  // Opens a shift with the float. "invalid" with "float" (outside
  // 0..CashMaxCents); "already_open".
  virtual store::CashSession OpenCash(std::int64_t establishmentID, std::int64_t openingFloatCents,
                                      std::int64_t actingUserID, Time now) = 0;

  // Undoes the closing of the establishment's newest shift, keeping what the
  // closing said about cash in a reopening row. "invalid" with "reason";
  // "not_closed"; "not_latest" for any shift but the newest.
  virtual store::CashSession ReopenCash(std::int64_t establishmentID, std::int64_t sessionID,
                                        std::string_view reason, std::int64_t actingUserID, Time now) = 0;
};

}  // namespace corvanel::store
