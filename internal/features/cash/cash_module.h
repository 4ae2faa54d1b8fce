#pragma once
// The cash register's web side: the view model of one shift (cashView), which
// the cash register page, the shift report page and, later, the printable
// cash report and the cash exports are drawn from; the loaders those pages
// share (CashShifts); and the module with the cash
// register's pages and forms under /admin/caixa.
//
// All sums shown about a shift are made here or in the store, with the bill
// arithmetic's checked sum; templates only place the texts. Every function may run on any request thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/cash.h"
#include "store/settings.h"
#include "timezone/timezone.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::cash {

// The verdict of a counted-minus-expected difference: Kind "over" (1 cent or
// more), "short" (below 0, AbsCents its magnitude) or "ok" (0); an empty Kind
// when nothing was counted.
struct cashDifference {
  std::string Kind;
  std::int64_t AbsCents = 0;

  bool operator==(const cashDifference&) const = default;
};
cashDifference cashVerdict(std::int64_t differenceCents);

// One payment method of a shift, with its label and, when counted, its
// difference.
struct cashMethodView {
  std::string Method;
  std::string Label;
  std::int64_t Payments = 0;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  std::int64_t ExpectedCents = 0;
  std::optional<std::int64_t> CountedCents;
  std::optional<std::int64_t> DifferenceCents;  // present exactly when CountedCents is
  cashDifference Difference;
};

struct cashMovementView : store::CashMovement {
  std::string Label;  // "Sangria" or "Suprimento"
};
struct cashVoidView : store::CashVoid {
  std::string Label;  // the method's label
};
struct cashDriftView : store::CashDrift {
  std::string Label;
};

// A shift as people are shown it.
struct cashView {
  store::CashReport Report;
  bool Open = false;    // the shift is open
  bool Hidden = false;  // open with blind count: no receipts or expected figures may show
  std::vector<cashMethodView> Methods;  // in the report's order
  cashMethodView Cash;                  // the "cash" line (zero when the report has none)
  std::int64_t CashTipCents = 0;         // cash tips in the drawer (0 when tips stay outside)
  std::int64_t CashTipOutsideCents = 0;  // cash tips handed out at once
  std::int64_t ReceivedAmountCents = 0;
  std::int64_t ReceivedTipCents = 0;
  std::int64_t ReceivedCents = 0;
  bool Checked = false;  // some method was counted
  std::int64_t ExpectedCents = 0;    // over the counted methods
  std::int64_t CountedCents = 0;
  std::int64_t DifferenceCents = 0;
  cashDifference Difference;         // set only when Checked
  std::string Unchecked;             // closed shift: labels of the uncounted methods, ", "-joined
  std::vector<cashMovementView> Movements;
  std::vector<cashVoidView> Voids;
  std::int64_t VoidCents = 0;        // amount plus tip over every void
  int PriorCashVoids = 0;            // voided cash payments received before the opening
  std::int64_t PriorCashVoidCents = 0;
  std::vector<cashDriftView> Drift;
  timezone::Zone Location = timezone::Zone::UTC();
  std::string OpenedAt;  // "dd/mm/aaaa hh:mm" in Location
  std::string ClosedAt;  // the same, empty while there is no closing
  std::string Heading;   // "Relatório parcial do caixa" or "Fechamento de caixa"
  std::string Situation;  // "Aberto" or "Fechado"
  // Some figure or sum of the shift lies past the money limit (payments
  // recorded with absurd amounts or tips): such figures are
  // ±bills::OverLimitCents, the pages write them as past the limit and show
  // an error line; the forms, closing included, work as usual.
  bool OverLimit = false;
};

// The view of a report in a zone. Pure.
cashView newCashView(const store::CashReport& report, const timezone::Zone& zone);

// The label of a payment method ("Dinheiro", …); an unknown code as it is.
std::string cashMethodLabel(std::string_view method);

// Cents for audit details: billMoney under the cash register's name ("-0,05",
// "1234,56").
std::string cashMoney(std::int64_t cents);

// "dd/mm/aaaa hh:mm" of an instant in a zone.
std::string cashMinute(store::Time t, const timezone::Zone& zone);

struct cashContext;

// What other modules use of the cash register (the cash exports and the
// printable shift report read one shift), offered as
// Core::Service<CashShifts>().
class CashShifts {
 public:
  explicit CashShifts(const cashContext& c) : c_(c) {}

  // The view of the shift named by the path value "id" in the signed-in
  // user's establishment. Its failures are the store's, for the route's
  // error table (a shift of another establishment, none, or an id that is
  // not a number: NotFound).
  cashView cashLoad(const httpd::Request& r) const;

 private:
  const cashContext& c_;
};

// Registers the cash register pages and forms, their flash texts and pages.
void registerCash(Registrar& r);

}  // namespace corvanel::web::cash
