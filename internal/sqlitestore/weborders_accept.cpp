// Web orders into the kitchen: acceptance creates the kitchen order on the
// establishment's technical table through the ordinary order creation, as of
// the checkout; the order-created hook settles the acceptance in that very
// transaction and numbers every order of a channel other than the table; the
// order-closed hook closes the web order whichever way its kitchen order
// ends. Also the write transaction the later web-order operations run in.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"
#include "store/menu_rules.h"
#include "token/token.h"
#include "waitlist/policy.h"

namespace corvanel::store::sqlite {

namespace {

// Hours after its close until a web order's personal data may be erased.
constexpr std::int64_t defaultEraseHours = 24;
constexpr std::int64_t maxEraseHours = 720;

// The order-created hook: the daily number, then the acceptance.
void webOrderCreated(db::Conn& conn, OrderDraft& draft) {
  if (draft.Channel != ChannelTable) numberOrder(conn, draft);
  if (!draft.Context || !draft.Context->WebAccept) return;
  const store::WebAccept& accept = *draft.Context->WebAccept;
  // The kitchen order is priced as of the checkout; another total means a
  // menu price changed since.
  if (draft.TotalCents != accept.Subtotal) throw WebOrderError(std::string(webordercode::PriceChanged));
  const std::string at = stamp(accept.At);
  const bool accepted = withStep("accept web order", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE web_orders SET status = 'accepted', order_id = ?1, accepted_at = ?2, updated_at = ?2, "
        "accepted_by = ?3 WHERE establishment_id = ?4 AND id = ?5 AND status = 'received'");
    st->bind(1, draft.Order);
    st->bind(2, at);
    bindOptional(*st, 3, accept.User);
    st->bind(4, draft.Establishment);
    st->bind(5, accept.WebOrderID);
    return st->exec() == 1;
  });
  // Another acceptance, a rejection or the expiry came first.
  if (!accepted) throw WebOrderError(std::string(webordercode::State));
  withStep("confirm web order", [&] {
    orderrows::confirmAccepted(conn, draft.Establishment, draft.Order, accept.WebOrderID, accept.User, accept.At);
  });
}

// The order-closed hook: closes the web order of the kitchen order once.
void webOrderClosed(db::Conn& conn, const OrderContext& ctx, std::int64_t establishmentID, std::int64_t orderID,
                    std::string_view status, std::string_view /*reason*/, Time at) {
  std::optional<std::int64_t> webOrderID;
  std::optional<std::int64_t> billID;
  withStep("find web order", [&] {
    db::Stmt st = conn.Prepare("SELECT id, bill_id FROM web_orders WHERE establishment_id = ? AND order_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, orderID);
    if (st->executeStep()) {
      webOrderID = st->getColumn(0).getInt64();
      billID = optionalID(st->getColumn(1));
    }
  });
  if (!webOrderID) return;
  // A staff cancellation stops at a live payment, checked here inside the
  // closing transaction, where no payment can slip in after the check.
  if (status == "cancelled" && ctx.WebClose && ctx.WebClose->RefuseLivePayments && billID) {
    const bool paid = withStep("check web order payments", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT EXISTS (SELECT 1 FROM bill_payments p JOIN bills b ON b.id = p.bill_id "
          "WHERE b.establishment_id = ? AND b.id = ? AND p.voided_at IS NULL AND p.amount_cents > 0)");
      st->bind(1, establishmentID);
      st->bind(2, *billID);
      st->executeStep();
      return st->getColumn(0).getInt() != 0;
    });
    if (paid) throw WebOrderError(std::string(webordercode::HasPayments));
  }
  const std::string erase = webEraseAfter(conn, establishmentID, at);
  std::string note;
  std::optional<std::int64_t> user;
  if (ctx.WebClose) {
    note = ctx.WebClose->Note;
    if (ctx.WebClose->User > 0) user = ctx.WebClose->User;
  }
  withStep("close web order", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE web_orders SET closed_at = ?1, updated_at = ?1, closed_by = ?2, close_note = ?3, erase_after = ?4 "
        "WHERE establishment_id = ?5 AND id = ?6 AND closed_at IS NULL");
    st->bind(1, stamp(at));
    bindOptional(*st, 2, user);
    st->bind(3, note);
    st->bind(4, erase);
    st->bind(5, establishmentID);
    st->bind(6, *webOrderID);
    st->exec();
  });
  if (status == "cancelled" && billID) webCancelBill(conn, establishmentID, *billID, note, at);
}

}  // namespace

std::string webTableLabel(std::string_view token) {
  return "Pedidos pela web · mesa técnica #" + std::string(token.substr(0, 8));
}

std::string webEraseAfter(db::Conn& conn, std::int64_t establishmentID, Time at) {
  std::int64_t hours = defaultEraseHours;
  withStep("web order erase hours", [&] {
    db::Stmt st = conn.Prepare("SELECT settings_json FROM establishments WHERE id = ? AND json_valid(settings_json)");
    st->bind(1, establishmentID);
    if (!st->executeStep()) return;
    const nlohmann::json doc = nlohmann::json::parse(st->getColumn(0).getString(), nullptr, false);
    if (!doc.is_object()) return;
    const auto it = doc.find("web_orders_erase_hours");
    if (it == doc.end() || !it->is_number()) return;
    const double value = it->get<double>();
    hours = value <= 0                                    ? 0
            : value >= static_cast<double>(maxEraseHours) ? maxEraseHours
                                                          : static_cast<std::int64_t>(value);
  });
  return stamp(at + std::chrono::hours(hours));
}

void webCancelBill(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID, std::string_view note, Time at) {
  withStep("cancel web bill", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE bills SET status = 'cancelled', close_reason = ?1, updated_at = ?2 "
        "WHERE establishment_id = ?3 AND id = ?4 AND status = 'closed' "
        "AND NOT EXISTS (SELECT 1 FROM bill_payments p WHERE p.bill_id = bills.id AND p.voided_at IS NULL)");
    st->bind(1, note.empty() ? std::string("Pedido pela web cancelado.") : std::string(note));
    st->bind(2, stamp(at));
    st->bind(3, establishmentID);
    st->bind(4, billID);
    st->exec();
  });
}

void numberOrder(db::Conn& conn, const OrderDraft& draft) {
  const std::int64_t dayStart = withStep("order day start", [&] {
    db::Stmt st = conn.Prepare("SELECT day_start_hour FROM establishments WHERE id = ?");
    st->bind(1, draft.Establishment);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt64();
  });
  const std::string date = waitlist::ServiceDate(draft.Now, store::ScheduleLocation(draft.Settings.Timezone), dayStart);
  const std::int64_t number = withStep("order daily number", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO order_daily_numbers (establishment_id, service_date, value) VALUES (?, ?, 1) "
        "ON CONFLICT (establishment_id, service_date) DO UPDATE SET value = value + 1 RETURNING value");
    st->bind(1, draft.Establishment);
    st->bind(2, date);
    st->executeStep();
    return st->getColumn(0).getInt64();
  });
  withStep("set order daily number",
           [&] { orderrows::setDailyNumber(conn, draft.Establishment, draft.Order, date, number); });
}

void registerWebOrderHooks(OrderHookSubscription& hooks) {
  hooks.AddOrderCreated(webOrderCreated);
  hooks.AddOrderClosed(webOrderClosed);
  registerWebOrderCourierRule(hooks);
}

void WebOrderArea::JoinOrderEvents(int phase) {
  OrderHookSubscription hooks = ctx_.OrderHooks().Subscribe("web orders", phase);
  registerWebOrderHooks(hooks);
}

namespace {

std::optional<std::int64_t> findWebTable(db::Conn& c, std::int64_t establishmentID) {
  return withStep("find web table", [&]() -> std::optional<std::int64_t> {
    db::Stmt st = c.Prepare("SELECT MIN(id) FROM tables WHERE establishment_id = ? AND kind = 'web'");
    st->bind(1, establishmentID);
    st->executeStep();
    return optionalID(st->getColumn(0));
  });
}

}  // namespace

std::int64_t webTechnicalTable(db::Conn& c, std::int64_t establishmentID, Time now) {
  if (auto id = findWebTable(c, establishmentID)) return *id;
  for (int attempt = 1;; ++attempt) {
    const std::string tok = token::New();
    try {
      return withStep("create web table", [&] {
        db::Stmt st = c.Prepare(
            "INSERT INTO tables (establishment_id, label, public_token, active, deleted_at, kind, created_at) "
            "VALUES (?1, ?2, ?3, 0, ?4, 'web', ?4)");
        st->bind(1, establishmentID);
        st->bind(2, webTableLabel(tok));
        st->bind(3, tok);
        st->bind(4, stamp(now));
        st->exec();
        return c->getLastInsertRowid();
      });
    } catch (const Duplicate&) {
      if (attempt == 3) throw;
    }
  }
}

std::int64_t WebOrderArea::ensureWebTable(std::int64_t establishmentID, Time now) {
  {
    StoreConn conn = ctx_.Read();
    if (auto id = findWebTable(conn, establishmentID)) return *id;
  }
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("begin web table", [&] { tx.emplace(conn); });
  // A concurrent acceptance may have created it meanwhile: looked up again
  // inside the transaction.
  const std::int64_t id = webTechnicalTable(conn, establishmentID, now);
  withStep("commit web table", [&] { tx->Commit(); });
  return id;
}

store::WebOrder WebOrderArea::AcceptWebOrder(const OrderContext& ctx, std::int64_t establishmentID,
                                             std::int64_t webOrderID, std::optional<std::int64_t> userID, Time now) {
  const store::WebOrder w = WebOrder(establishmentID, webOrderID);
  if (w.Status != WebOrderReceived) throw WebOrderError(std::string(webordercode::State));
  const std::int64_t table = ensureWebTable(establishmentID, now);

  store::OrderInput input;
  input.Note = w.Note;
  for (const store::WebOrderLine& l : w.Lines) {
    input.Items.push_back(
        store::OrderInputItem{.ItemID = l.ItemID, .Quantity = l.Quantity, .OptionIDs = l.OptionIDs, .Note = l.Note});
  }
  // The kitchen order is the web order's: no staff author, guest client or
  // account of the request; the hook copies the web order's account.
  store::OrderContext octx;
  octx.ClientLang = ctx.ClientLang;
  octx.Channel = w.Mode;
  octx.WebAccept = store::WebAccept{.WebOrderID = w.ID, .User = userID, .Subtotal = w.SubtotalCents, .At = now};
  // Prices, promotions, schedules and the creation instant are those of the
  // checkout.
  orders_.CreateOrder(octx, establishmentID, table, input, w.CheckoutAt);
  return WebOrder(establishmentID, webOrderID);
}

store::WebOrder WebOrderArea::webWrite(std::int64_t establishmentID, std::int64_t webOrderID,
                                       const std::function<void(db::Conn&, const store::WebOrder&)>& body) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("begin web order", [&] { tx.emplace(conn); });
  db::Conn& c = conn;
  const store::WebOrder before = webOrderLoad(c, establishmentID, webOrderID);
  body(c, before);
  store::WebOrder after = webOrderLoad(c, establishmentID, webOrderID);
  withStep("commit web order", [&] { tx->Commit(); });
  return after;
}

}  // namespace corvanel::store::sqlite
