// The staff order rules: the origin of a new order, the author check and
// whether staff may order.

#include <SQLiteCpp/SQLiteCpp.h>

#include "sqlitestore/foundation.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

// StaffAuthor decides alone: a context that also has a ClientID still gives a staff order, stamped
// as confirmed at `now` and with an empty ClientID.
OrderOrigin orderOriginFor(const store::OrderContext& ctx, Time now) {
  if (ctx.StaffAuthor) {
    return OrderOrigin{.Source = std::string(store::OrderSourceStaff),
                       .ClientID = {},
                       .CreatedBy = *ctx.StaffAuthor,
                       .ConfirmedAt = stamp(now)};
  }
  // A web acceptance without a staff author ends here too, so its row starts with the table source
  // and no confirmation stamp.
  return OrderOrigin{.Source = std::string(store::OrderSourceTable), .ClientID = ctx.ClientID};
}

// A user who is inactive, deleted or of another establishment gives the same NotFound as an
// unknown id.
void activeOrderUser(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID) {
  withStep("order author", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT 1 FROM users WHERE establishment_id = ? AND id = ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, userID);
    if (!st->executeStep()) throw NotFound();
  });
}

void staffOrderAllowed(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID,
                       const store::Settings& settings) {
  // The author comes first: an inactive user gets NotFound even where staff orders are switched
  // off.
  activeOrderUser(conn, establishmentID, userID);
  if (!settings.StaffOrdersEnabled) throw OrderError(std::string(store::ordercode::StaffOrdersDisabled));
}

// CreateOrder calls this for guest orders only, in the transaction that then inserts the row with
// the returned id.
std::optional<std::int64_t> orderCustomerAccount(db::Conn& conn, const store::OrderContext& ctx,
                                                 std::int64_t establishmentID) {
  // An id of 0 counts as no account and runs no query.
  if (!ctx.CustomerAccount || *ctx.CustomerAccount == 0) return std::nullopt;
  // Carried out of the step, so that CustomerAccountGone is thrown without the step's words.
  bool found = false;
  withStep("find order customer account", [&] {
    db::Stmt st = conn.Prepare("SELECT 1 FROM customer_accounts WHERE id = ? AND establishment_id = ?");
    st->bind(1, *ctx.CustomerAccount);
    st->bind(2, establishmentID);
    found = st->executeStep();
  });
  // Checked by the request's session, then erased before this transaction.
  if (!found) throw CustomerAccountGone();
  return ctx.CustomerAccount;
}

}  // namespace corvanel::store::sqlite
