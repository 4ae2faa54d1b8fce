// Web orders: the row reader with its kitchen order and payments, the reads
// of the staff and courier boards, the submission check and the creation of a
// web order with its cart-line receipts.

#include "sqlitestore/weborders.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "netutil/text.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "store/errors.h"
#include "store/settings_sections_guest.h"
#include "store/settings_text.h"
#include "token/token.h"
#include "weborders/rules.h"

namespace corvanel::store::sqlite {

namespace {

// Without surrounding white space (netutil's rule), and over `max` code points.
std::string trimText(std::string_view s) { return std::string(netutil::TrimSpace(s)); }
// Exactly `max` code points still pass. Counting code points rather than bytes keeps accented text
// from reaching the limit early.
bool overRunes(std::string_view s, std::size_t max) { return netutil::RuneCount(s) > max; }

using nlohmann::json;

// The most web orders the staff board lists.
constexpr int boardLimit = 300;

// The guest languages a web order keeps for its kitchen order.
bool keptLang(std::string_view lang) { return lang == "pt-BR" || lang == "en" || lang == "es"; }

// Raises the "invalid" code together with the input field at fault. It never returns, so callers
// may rely on the checked condition afterwards.
[[noreturn]] void invalidWebOrder(std::string_view field) {
  throw WebOrderError(std::string(webordercode::Invalid), std::string(field));
}

// No visible character once white space is dropped.
bool blank(std::string_view s) { return settings_text::JoinWords(s).empty(); }

// The received web orders of the establishment and the open ones of the
// phone, counted on `conn` (inside the creating transaction when it is the
// writer's).
store::WebOrderLoad countWebOrderLoad(db::Conn& conn, std::int64_t establishmentID, std::string_view phone) {
  return withStep("count web orders", [&] {
    // SUM over no rows gives NULL, hence the COALESCE. An accepted order counts as open only while
    // its kitchen order is active: a phone with one received order, one accepted and "ready", and
    // one accepted whose kitchen order is finished has 2 open.
    db::Stmt st = conn.Prepare(
        "SELECT COALESCE(SUM(w.status = 'received'), 0), "
        "COALESCE(SUM(w.customer_phone = ?2 AND (w.status = 'received' OR EXISTS (SELECT 1 FROM orders o "
        "WHERE o.id = w.order_id AND o.status IN ('pending', 'preparing', 'ready')))), 0) "
        "FROM web_orders w WHERE w.establishment_id = ?1 "
        "AND (w.status = 'received' OR (w.status = 'accepted' AND w.closed_at IS NULL))");
    st->bind(1, establishmentID);
    st->bind(2, std::string(phone));
    // An aggregate without GROUP BY yields exactly one row, so the result needs no check.
    st->executeStep();
    return store::WebOrderLoad{.Received = st->getColumn(0).getInt64(), .Open = st->getColumn(1).getInt64()};
  });
}

// The web orders of one statement with its details, bound by `bind`.
template <class Bind>
std::vector<store::WebOrder> listWebOrders(db::Conn& conn, std::int64_t establishmentID, std::string_view step,
                                           const char* sql, Bind&& bind) {
  // Runs the statement to its end first and then loads the details for all rows together; the
  // statement is gone by the time the detail queries start.
  std::vector<store::WebOrder> out;
  withStep(step, [&] {
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    while (st->executeStep()) out.push_back(scanWebOrder(*st));
  });
  webOrderDetails(conn, establishmentID, out);
  return out;
}

}  // namespace

// ---- Lines ----

std::string webLinesJSON(const std::vector<store::WebOrderLine>& lines) {
  // The key names must match those in webLinesFromJSON, and rows already stored depend on them, so
  // renaming one breaks reading older orders. dump() throws on text that is not valid UTF-8.
  json out = json::array();
  for (const store::WebOrderLine& l : lines) {
    json options = json::array();
    for (const OrderItemOption& o : l.Options) {
      options.push_back(
          {{"groupName", o.GroupName}, {"name", o.Name}, {"priceDeltaCents", o.PriceDeltaCents}, {"kind", o.Kind}});
    }
    out.push_back({{"itemId", l.ItemID},
                   {"quantity", l.Quantity},
                   {"optionIds", l.OptionIDs},
                   {"note", l.Note},
                   {"name", l.Name},
                   {"unitPriceCents", l.UnitPriceCents},
                   {"options", std::move(options)}});
  }
  return out.dump();
}

// Item id, quantity and unit price are required and throw when missing. The other keys are
// optional.
std::vector<store::WebOrderLine> webLinesFromJSON(std::string_view text) {
  const json doc = json::parse(text);
  // Iterating over a JSON object would visit its values, so anything but an array is refused
  // first.
  if (!doc.is_array()) throw std::runtime_error("web order items are not a list");
  std::vector<store::WebOrderLine> lines;
  lines.reserve(doc.size());
  for (const json& l : doc) {
    store::WebOrderLine line;
    line.ItemID = l.at("itemId").get<std::int64_t>();
    line.Quantity = l.at("quantity").get<int>();
    // A missing key and an explicit null both mean no options.
    if (const auto it = l.find("optionIds"); it != l.end() && !it->is_null()) {
      line.OptionIDs = it->get<std::vector<std::int64_t>>();
    }
    // The default covers a missing key only; a null here throws.
    line.Note = l.value("note", "");
    line.Name = l.value("name", "");
    line.UnitPriceCents = l.at("unitPriceCents").get<std::int64_t>();
    if (const auto it = l.find("options"); it != l.end() && !it->is_null()) {
      for (const json& o : *it) {
        line.Options.push_back(OrderItemOption{.GroupName = o.value("groupName", ""),
                                               .Name = o.value("name", ""),
                                               .PriceDeltaCents = o.value("priceDeltaCents", std::int64_t{0}),
                                               .Kind = o.value("kind", "")});
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---- Reading ----

store::WebOrder scanWebOrder(SQLite::Statement& st) {
  // Reads columns by position, so the numbers must follow the column list of WEB_ORDER_SELECT.
  // Inserting a column in the middle of that list shifts everything after it.
  store::WebOrder w;
  w.ID = st.getColumn(0).getInt64();
  w.EstablishmentID = st.getColumn(1).getInt64();
  w.PublicToken = st.getColumn(2).getString();
  w.Mode = st.getColumn(3).getString();
  w.Status = st.getColumn(4).getString();
  w.OrderID = optionalID(st.getColumn(5));
  w.BillID = optionalID(st.getColumn(6));
  // The step names the part that failed, so broken item text can be told apart from a broken time.
  withStep("parse web order items", [&] { w.Lines = webLinesFromJSON(st.getColumn(7).getString()); });
  w.Note = st.getColumn(8).getString();
  w.SubtotalCents = st.getColumn(9).getInt64();
  w.DeliveryFeeCents = st.getColumn(10).getInt64();
  w.TotalCents = st.getColumn(11).getInt64();
  w.PaymentMethod = st.getColumn(12).getString();
  // An amount, not an id; the helper is used because the column may be NULL.
  w.ChangeForCents = optionalID(st.getColumn(13));
  w.PrepMinutes = st.getColumn(14).getInt();
  w.DeliveryMinutes = st.getColumn(15).getInt();
  w.District = st.getColumn(16).getString();
  w.Name = st.getColumn(17).getString();
  w.Phone = st.getColumn(18).getString();
  w.Street = st.getColumn(19).getString();
  w.HouseNumber = st.getColumn(20).getString();
  w.Complement = st.getColumn(21).getString();
  w.Reference = st.getColumn(22).getString();
  // The gaps in the numbering are the user ids that sit between the times, read just below.
  withStep("parse web order time", [&] {
    w.ConsentAt = optionalTime(st.getColumn(23));
    w.CheckoutAt = parseTime(st.getColumn(24).getString());
    w.CreatedAt = parseTime(st.getColumn(25).getString());
    w.UpdatedAt = parseTime(st.getColumn(26).getString());
    w.AcceptedAt = optionalTime(st.getColumn(27));
    w.DispatchedAt = optionalTime(st.getColumn(29));
    w.ClosedAt = optionalTime(st.getColumn(31));
    w.EraseAfter = optionalTime(st.getColumn(34));
    w.ErasedAt = optionalTime(st.getColumn(35));
  });
  w.AcceptedBy = optionalID(st.getColumn(28));
  w.DispatchedBy = optionalID(st.getColumn(30));
  w.ClosedBy = optionalID(st.getColumn(32));
  w.CloseNote = st.getColumn(33).getString();
  // 36 and 37 (the guest's language and the customer account) are read by
  // acceptance from the row itself.
  w.CourierID = optionalID(st.getColumn(38));
  w.AcceptedByName = st.getColumn(39).getString();
  w.CourierName = st.getColumn(40).getString();
  return w;
}

// Fills in the kitchen order and payments of all given web orders with at most two batch loads,
// instead of a pair for every order. The vector is changed in place and keeps its order.
void webOrderDetails(db::Conn& conn, std::int64_t establishmentID, std::vector<store::WebOrder>& orders) {
  std::vector<std::int64_t> orderIDs;
  std::vector<std::int64_t> billIDs;
  for (const store::WebOrder& w : orders) {
    if (w.OrderID) orderIDs.push_back(*w.OrderID);
    if (w.BillID) billIDs.push_back(*w.BillID);
  }
  // With no ids there is nothing to load, as on a board where no order has been accepted yet.
  if (!orderIDs.empty()) {
    std::unordered_map<std::int64_t, store::OrderView> byID;
    for (store::OrderView& o : loadOrders(conn, establishmentID, orderIDs)) byID.emplace(o.ID, std::move(o));
    for (store::WebOrder& w : orders) {
      if (!w.OrderID) continue;
      auto it = byID.find(*w.OrderID);
      if (it != byID.end()) w.Order = std::move(it->second);  // one web order per kitchen order
    }
  }
  if (!billIDs.empty()) {
    auto payments = billPayments(conn, establishmentID, billIDs);
    for (store::WebOrder& w : orders) {
      if (!w.BillID) continue;
      auto it = payments.find(*w.BillID);
      // Copied rather than moved, so web orders with the same bill would each get the payments.
      // Without an entry the list stays as it was.
      if (it != payments.end()) w.Payments = it->second;
    }
  }
}

// The establishment is part of the condition, so an id that belongs to another one is not found.
// CreateWebOrder also calls this on its own write connection.
store::WebOrder webOrderLoad(db::Conn& conn, std::int64_t establishmentID, std::int64_t webOrderID) {
  std::vector<store::WebOrder> found =
      listWebOrders(conn, establishmentID, "find web order",
                    WEB_ORDER_SELECT "WHERE w.establishment_id = ? AND w.id = ?", [&](SQLite::Statement& st) {
                      st.bind(1, establishmentID);
                      st.bind(2, webOrderID);
                    });
  if (found.empty()) NotFound().ThrowWithStep("find web order");
  return std::move(found.front());
}

void WebOrderArea::withReadStep(std::string_view step, const std::function<void()>& fn) { withStep(step, fn); }

store::WebOrder WebOrderArea::WebOrder(std::int64_t establishmentID, std::int64_t webOrderID) {
  return webRead([&](db::Conn& c) { return webOrderLoad(c, establishmentID, webOrderID); });
}

store::WebOrder WebOrderArea::WebOrderByToken(std::string_view token) {
  // Only a token's shape reaches the database.
  if (!token::Valid(token)) throw NotFound();
  // The token is the only key the caller has, so the establishment comes from the row found and is
  // then used to load the details.
  return webRead([&](db::Conn& c) {
    std::int64_t establishmentID = 0;
    std::vector<store::WebOrder> found;
    withStep("find web order", [&] {
      db::Stmt st = c.Prepare(WEB_ORDER_SELECT "WHERE w.public_token = ?");
      st->bind(1, std::string(token));
      // One row is enough. The statement ends with this block, before the details are queried.
      if (st->executeStep()) found.push_back(scanWebOrder(*st));
    });
    if (found.empty()) NotFound().ThrowWithStep("find web order");
    establishmentID = found.front().EstablishmentID;
    webOrderDetails(c, establishmentID, found);
    return std::move(found.front());
  });
}

std::vector<store::WebOrder> WebOrderArea::WebOrders(std::int64_t establishmentID, Time since) {
  // Received orders, and accepted ones with an active kitchen order, are listed whatever their
  // age. The rest appear only if created or closed since the given time. The list is newest first,
  // so past the board limit the oldest drop off, even those still waiting.
  return webRead([&](db::Conn& c) {
    return listWebOrders(c, establishmentID, "list web orders",
                         WEB_ORDER_SELECT
                         "WHERE w.establishment_id = ?1 AND (w.status = 'received' "
                         "OR (w.status = 'accepted' AND EXISTS (SELECT 1 FROM orders o WHERE o.id = w.order_id "
                         "AND o.status IN ('pending', 'preparing', 'ready'))) "
                         "OR w.created_at >= ?2 OR w.closed_at >= ?2) "
                         "ORDER BY w.created_at DESC, w.id DESC LIMIT ?3",
                         [&](SQLite::Statement& st) {
                           st.bind(1, establishmentID);
                           // Compared with the stored stamps as text, which gives time order only
                           // while both sides use the format of stamp(). A NULL closed_at matches
                           // nothing.
                           st.bind(2, stamp(since));
                           st.bind(3, boardLimit);
                         });
  });
}

std::vector<store::WebOrder> WebOrderArea::DispatchedWebOrders(std::int64_t establishmentID,
                                                               std::optional<std::int64_t> courierID) {
  // Lists deliveries that are on their way, longest on the road first. An order leaves the list
  // once its kitchen order is no longer active, even if dispatched_at stays set.
  return webRead([&](db::Conn& c) {
    return listWebOrders(c, establishmentID, "list dispatched web orders",
                         WEB_ORDER_SELECT
                         "WHERE w.establishment_id = ?1 AND w.mode = 'delivery' AND w.status = 'accepted' "
                         "AND w.dispatched_at IS NOT NULL AND (?2 IS NULL OR w.courier_id = ?2) "
                         "AND EXISTS (SELECT 1 FROM orders o WHERE o.id = w.order_id "
                         "AND o.status IN ('pending', 'preparing', 'ready')) "
                         "ORDER BY w.dispatched_at, w.id",
                         [&](SQLite::Statement& st) {
                           st.bind(1, establishmentID);
                           // Without a courier this binds NULL, and the `?2 IS NULL` test then
                           // lets every courier's orders through.
                           bindOptional(st, 2, courierID);
                         });
  });
}

store::WebOrderLoad WebOrderArea::WebOrderLoad(std::int64_t establishmentID, std::string_view phone) {
  // Counted outside any write transaction, so the answer may be out of date by the time an order
  // is sent. CreateWebOrder counts again for itself.
  StoreConn conn = ctx_.Read();
  return countWebOrderLoad(conn, establishmentID, phone);
}

store::WebOrderLink WebOrderArea::WebOrderLinkForOrder(std::int64_t establishmentID, std::int64_t orderID) {
  StoreConn conn = ctx_.Read();
  return withStep("find web order by order", [&] {
    db::Stmt st = conn.Prepare("SELECT id, courier_id FROM web_orders WHERE establishment_id = ? AND order_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, orderID);
    // A kitchen order that did not come from a web order ends here. A web order without a courier
    // is found, with an empty CourierID.
    if (!st->executeStep()) throw NotFound();
    return store::WebOrderLink{.WebOrderID = st->getColumn(0).getInt64(), .CourierID = optionalID(st->getColumn(1))};
  });
}

std::vector<std::string> WebOrderArea::ConfirmedWebCartLines(std::int64_t establishmentID,
                                                             const std::vector<std::string>& cartLineIDs) {
  // Returns those of the given cart lines that already belong to a web order. An id given twice
  // comes back once, and the result need not follow the input order.
  std::vector<std::string> out;
  if (cartLineIDs.empty()) return out;
  StoreConn conn = ctx_.Read();
  // The customer's ids travel as one JSON array, never as statement text.
  db::Stmt st = withStep("read web cart receipts", [&] {
    db::Stmt q = conn.Prepare(
        "SELECT line_id FROM web_cart_receipts WHERE establishment_id = ?1 "
        "AND line_id IN (SELECT value FROM json_each(?2))");
    q->bind(1, establishmentID);
    q->bind(2, json(cartLineIDs).dump());
    return q;
  });
  try {
    while (st->executeStep()) out.push_back(st->getColumn(0).getString());
  } catch (...) {
    passError();
  }
  return out;
}

// ---- Creation ----

void webOrderCheck(store::WebOrderInput& in) {
  // Checks and normalises `in` in place and throws at the first problem, so with several faults
  // only the earliest is named. After a throw the input may be partly rewritten, which is why
  // CreateWebOrder passes a copy.
  if (in.Mode != "pickup" && in.Mode != "delivery") invalidWebOrder("mode");
  const bool pickup = in.Mode == "pickup";

  if (in.Lines.empty() || in.Lines.size() > 200) invalidWebOrder("items");
  std::int64_t subtotal = 0;
  for (const store::WebOrderLine& l : in.Lines) {
    // A price of zero is allowed and a negative one is not. One line holds 1 to 20 units.
    if (l.ItemID <= 0 || l.Quantity < 1 || l.Quantity > 20 || l.UnitPriceCents < 0 || overRunes(l.Note, 500) ||
        blank(l.Name)) {
      invalidWebOrder("items");
    }
    // Checked arithmetic: a cart past the money limit is refused, never wrapped.
    std::int64_t line = 0;
    // For 3 × 1500 and 2 × 800 the lines are 4500 and 1600, and the subtotal runs 4500, 6100. The
    // limit is tested after every line, so the running sum stays bounded.
    if (__builtin_mul_overflow(l.UnitPriceCents, static_cast<std::int64_t>(l.Quantity), &line) ||
        __builtin_add_overflow(subtotal, line, &subtotal) || subtotal > MaxMoneyCents) {
      invalidWebOrder("items");
    }
  }
  // The subtotal sent along must equal the one computed from the lines. With the 6100 above, a
  // claimed 6000 is refused.
  if (subtotal != in.SubtotalCents) invalidWebOrder("items");

  // The fee lies between 0 and 100000 cents, and a pickup order must have none.
  if (in.DeliveryFeeCents < 0 || in.DeliveryFeeCents > 100000 || (pickup && in.DeliveryFeeCents != 0)) {
    invalidWebOrder("district");
  }
  // Both are bounded now, so the sum cannot wrap.
  const std::int64_t total = in.SubtotalCents + in.DeliveryFeeCents;
  // Two amounts that are each within their bounds can still add up to more than the limit.
  if (total > MaxMoneyCents) invalidWebOrder("items");

  // Change makes sense for cash only. For the other methods a given amount is dropped, not
  // refused.
  if (in.PaymentMethod == "pix" || in.PaymentMethod == "card") {
    in.ChangeForCents.reset();
  } else if (in.PaymentMethod == "cash") {
    // The amount is optional but must cover the total: with 6100 plus a fee of 500, 6500 is
    // refused and 10000 passes. The separate test for at least 1 matters when the total is 0,
    // where 0 would otherwise pass.
    if (in.ChangeForCents &&
        (*in.ChangeForCents < total || *in.ChangeForCents < 1 || *in.ChangeForCents > MaxMoneyCents)) {
      invalidWebOrder("changeFor");
    }
  } else {
    invalidWebOrder("payment");
  }

  if (!in.Consent) invalidWebOrder("consent");

  // The result replaces the input, so the emptiness test sees the text that will be stored.
  in.Name = WebOrderText(in.Name, 80);
  if (in.Name.empty()) invalidWebOrder("name");

  // The normalised number is stored and also used for counting the phone's open orders, so the
  // same number must end up in the same form.
  std::optional<std::string> phone = weborders::NormalizePhone(in.Phone);
  if (!phone) invalidWebOrder("phone");
  in.Phone = std::move(*phone);

  // Trimmed before it is counted, so surrounding white space does not use up the 500 code points.
  // A longer note is refused, not shortened.
  in.Note = trimText(in.Note);
  if (overRunes(in.Note, 500)) invalidWebOrder("note");

  // Address fields sent with a pickup order are emptied, so no address is stored that the order
  // does not need.
  if (pickup) {
    in.District.clear();
    in.Street.clear();
    in.HouseNumber.clear();
    in.Complement.clear();
    in.Reference.clear();
    return;
  }
  in.Street = WebOrderText(in.Street, 120);
  in.HouseNumber = WebOrderText(in.HouseNumber, 20);
  in.Complement = WebOrderText(in.Complement, 60);
  in.Reference = WebOrderText(in.Reference, 120);
  // Street and number are required for a delivery; complement and reference may stay empty. The
  // district must show something but is kept as it was given.
  if (in.Street.empty()) invalidWebOrder("street");
  if (in.HouseNumber.empty()) invalidWebOrder("number");
  if (blank(in.District)) invalidWebOrder("district");
}

store::WebOrder WebOrderArea::CreateWebOrder(const OrderContext& ctx, std::int64_t establishmentID,
                                             const store::WebOrderInput& input, Time now) {
  // Validation, the items text and the defaults are all settled before the write connection is
  // taken, so a bad order never opens a transaction. From there on, any throw leaves the
  // transaction uncommitted.
  store::WebOrderInput in = input;
  webOrderCheck(in);
  const std::string items = webLinesJSON(in.Lines);
  // An unknown language is stored as an empty string and does not refuse the order.
  const std::string lang = keptLang(ctx.ClientLang) ? ctx.ClientLang : std::string();
  // A zero checkout time means the caller gave none.
  const Time checkout = in.CheckoutAt == Time{} ? now : in.CheckoutAt;

  StoreConn conn = ctx_.Write();
  // Held in an optional so that it can be started inside the named step and still live until the
  // end of the function.
  std::optional<WriteTx> tx;
  withStep("begin web order", [&] { tx.emplace(conn); });
  db::Conn& c = conn;

  const std::optional<std::int64_t> account = orderCustomerAccount(c, ctx, establishmentID);

  // The load limits, counted in this transaction: concurrent submissions
  // are counted one after the other and cannot pass them together.
  if (in.MaxReceived > 0 || in.MaxOpenPerPhone > 0) {
    // A limit of 0 or less is switched off. The new order is not in the count yet, hence the >=
    // below: with MaxReceived 30, the order arriving at 29 is taken and the one arriving at 30 is
    // refused.
    const store::WebOrderLoad load = countWebOrderLoad(c, establishmentID, in.Phone);
    if (in.MaxReceived > 0 && load.Received >= in.MaxReceived) throw WebOrderError(std::string(webordercode::Full));
    if (in.MaxOpenPerPhone > 0 && load.Open >= in.MaxOpenPerPhone) {
      throw WebOrderError(std::string(webordercode::TooMany));
    }
  }

  std::int64_t id = 0;
  for (int attempt = 1;; ++attempt) {
    // Drawn inside the loop, since retrying with the same token would collide again.
    const std::string tok = token::New();
    try {
      withStep("create web order", [&] {
        // Parameter 20 appears three times, so consent, creation and update carry the same stamp.
        // Numbered parameters allow this, and the binds below must keep to the numbers.
        db::Stmt st = c.Prepare(
            "INSERT INTO web_orders (establishment_id, public_token, mode, status, items_json, note, subtotal_cents, "
            "delivery_fee_cents, total_cents, payment_method, change_for_cents, prep_minutes, delivery_minutes, "
            "district, customer_name, customer_phone, address_street, address_number, address_complement, "
            "address_reference, consent_at, checkout_at, created_at, updated_at, client_lang, customer_account_id) "
            "VALUES (?1, ?2, ?3, 'received', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
            "?19, ?20, ?21, ?20, ?20, ?22, ?23)");
        st->bind(1, establishmentID);
        st->bind(2, tok);
        st->bind(3, in.Mode);
        st->bind(4, items);
        st->bind(5, in.Note);
        st->bind(6, in.SubtotalCents);
        st->bind(7, in.DeliveryFeeCents);
        // Cannot overflow, as webOrderCheck has bounded both parts and their sum.
        st->bind(8, in.SubtotalCents + in.DeliveryFeeCents);
        st->bind(9, in.PaymentMethod);
        bindOptional(*st, 10, in.ChangeForCents);
        // A negative time estimate is stored as 0.
        st->bind(11, std::max(in.PrepMinutes, 0));
        st->bind(12, std::max(in.DeliveryMinutes, 0));
        st->bind(13, in.District);
        st->bind(14, in.Name);
        st->bind(15, in.Phone);
        st->bind(16, in.Street);
        st->bind(17, in.HouseNumber);
        st->bind(18, in.Complement);
        st->bind(19, in.Reference);
        st->bind(20, stamp(now));
        st->bind(21, stamp(checkout));
        st->bind(22, lang);
        bindOptional(*st, 23, account);
        st->exec();
        // Must be read before the receipts are inserted, because each insert replaces the last row
        // id.
        id = c->getLastInsertRowid();
      });
      break;
    } catch (const Duplicate&) {
      // A token drawn twice; a fresh one is drawn up to three times.
      if (attempt == 3) throw;
    }
  }

  // Each cart line can be ordered once per establishment, so sending the same cart again fails
  // here instead of creating a second order.
  for (const std::string& line : in.CartLineIDs) {
    const bool recorded = withStep("record web cart line", [&] {
      db::Stmt st = c.Prepare(
          "INSERT INTO web_cart_receipts (establishment_id, line_id, web_order_id) VALUES (?, ?, ?) "
          "ON CONFLICT (establishment_id, line_id) DO NOTHING");
      st->bind(1, establishmentID);
      st->bind(2, line);
      st->bind(3, id);
      // The conflict clause skips an existing receipt without an error, and the number of changed
      // rows tells the cases apart: 1 when recorded, 0 when already there.
      return st->exec() == 1;
    });
    // One known line is enough to give up the whole order, including the row inserted above. The
    // same id twice in one request ends here too.
    if (!recorded) throw WebOrderError(std::string(webordercode::CartAlreadyOrdered));
  }

  // Read on the writing connection, which sees its own uncommitted rows. If the read fails,
  // nothing has been committed and the caller gets an error without an order left behind.
  store::WebOrder out = webOrderLoad(c, establishmentID, id);
  withStep("commit web order", [&] { tx->Commit(); });
  return out;
}

}  // namespace corvanel::store::sqlite
