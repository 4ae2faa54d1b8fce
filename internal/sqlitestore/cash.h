#pragma once
// The SQLite area of the cash register (cash.cpp): shifts, supplies and
// withdrawals, closings with their frozen figures, reopenings, and the
// reports built from them and from the bill payments of each shift's period.
// Writes run in one immediate transaction on the writer; CurrentCash and
// CashSessions read on the reader pool; CashReport and CashLoose read in one
// read transaction each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlitestore/context.h"
#include "store/cash.h"

namespace corvanel::store::sqlite {

// The text with surrounding white space trimmed, and whether it may be
// stored: at most `max` code points and no control character (C0, DEL or
// C1).
std::pair<std::string, bool> cashText(std::string_view text, std::size_t max);

// A stored instant; a text that is not one fails with "parse cash time".
Time cashParse(const std::string& text);

// The instant truncated to the millisecond, the precision of stored instants.
Time cashClock(Time t);

// `t` itself when it is not before `floor`; `floor` when `t` lags it by at
// most CashClockTolerance (the server clock stepped back a little); otherwise
// throws CashError "clock" with At = floor.
Time cashNotBefore(Time t, Time floor);

// What a new bill payment joins in the cash register, read once inside the
// payment's write transaction: the open shift's report when a shift is open
// and its period holds the payment, else, while no shift is open, the cash
// received since the latest closing (cash payments only). A shift or loose
// sum already past the money limit is left out: it is shown with its error
// line and can be closed, and further payments into it change nothing.
struct CashPaymentJoin {
  std::optional<store::CashReport> open;
  std::optional<store::CashLoose> loose;

  // Whether a payment of `method` with these amounts keeps every total it
  // joins within the money limit: the method's amount, tip and expected
  // amount, and every sum the register shows of them (CashReport::OverLimit);
  // for loose cash, its amount, tips and both together.
  bool Fits(std::string_view method, std::int64_t amountCents, std::int64_t tipCents) const;
};
CashPaymentJoin cashPaymentJoin(db::Conn& conn, std::int64_t establishmentID, Time at);

class CashArea : protected Area, public store::CashStore {
 public:
  explicit CashArea(Context& ctx) : Area(ctx) {}

  // CashStore
  store::CashMovement AddCashMovement(std::int64_t establishmentID, std::int64_t sessionID, std::string_view kind,
                                      std::int64_t amountCents, std::string_view reason, std::int64_t actingUserID,
                                      Time now) override;
  std::optional<store::CashLoose> CashLoose(std::int64_t establishmentID) override;
  store::CashReport CashReport(std::int64_t establishmentID, std::int64_t sessionID) override;
  std::vector<store::CashSessionSummary> CashSessions(std::int64_t establishmentID, int limit) override;
  store::CashReport CloseCash(std::int64_t establishmentID, std::int64_t sessionID, const CashCloseInput& input,
                              std::int64_t actingUserID, Time now) override;
  std::optional<store::CashSession> CurrentCash(std::int64_t establishmentID) override;
  store::CashSession OpenCash(std::int64_t establishmentID, std::int64_t openingFloatCents,
                              std::int64_t actingUserID, Time now) override;
  store::CashSession ReopenCash(std::int64_t establishmentID, std::int64_t sessionID, std::string_view reason,
                                std::int64_t actingUserID, Time now) override;
};

}  // namespace corvanel::store::sqlite
