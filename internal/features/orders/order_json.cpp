// The JSON shapes of an order, the order snapshot, the order error answer and
// the order body decoder.

#include "features/orders/order_json.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "env/env.h"
#include "features/guest/presence.h"
#include "features/orders/orders_internal.h"
#include "jsonutil/json_read.h"
#include "store/errors.h"
#include "store/instant.h"
#include "web/core.h"
#include "web/json_body.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::orders {

namespace {

using ojson = nlohmann::ordered_json;

// Turns stored orders into JSON and order request bodies into records. On the way out,
// orderSnapshot calls orderJSON for each order it keeps, and that calls itemJSON for each item. On
// the way in, a decodeOrderBody overload gives decodeWith a callback that walks the body's members
// and fills the record. A wrong type found there leaves as orderBodyInvalid, which orderErrorRules
// answers, so a route that decodes a body needs those rules in its error table.
constexpr std::int64_t kOrderBodyLimit = 16384;
constexpr std::string_view kInvalidJSON = "JSON inválido.";

// An absent time is written as null and its key stays, so readers find the same time keys in every
// order.
ojson timeOrNull(const std::optional<store::Time>& t) { return t ? ojson(store::FormatTime(*t)) : ojson(nullptr); }

template <class T>
ojson orNull(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Only the offered interface languages other than Portuguese are written.
std::optional<std::string> shownLang(const std::string& lang) {
  if (lang == "en" || lang == "es") return lang;
  return std::nullopt;
}

// The two keys at the end are all that "full" adds; orderJSON passes false for the guest's shape.
ojson itemJSON(const store::OrderItemView& it, bool full) {
  ojson j;
  j["id"] = it.ID;
  j["menuItemId"] = orNull(it.MenuItemID);
  j["stationId"] = orNull(it.StationID);
  j["name"] = it.Name;
  j["unitPriceCents"] = it.UnitPriceCents;
  j["quantity"] = it.Quantity;
  j["note"] = it.Note;
  j["status"] = it.Status;
  j["startedAt"] = timeOrNull(it.StartedAt);
  j["readyAt"] = timeOrNull(it.ReadyAt);
  j["stationName"] = it.StationName;
  if (it.Options.empty()) {
    j["options"] = nullptr;
  } else {
    ojson options = ojson::array();
    for (const store::OrderItemOption& o : it.Options) {
      // nlohmann makes an object of a braced list when every entry is a pair that starts with a
      // string, as here.
      options.push_back(
          ojson{{"groupName", o.GroupName}, {"name", o.Name}, {"priceDeltaCents", o.PriceDeltaCents}, {"kind", o.Kind}});
    }
    j["options"] = std::move(options);
  }
  if (full) {
    if (it.PrepMinutes != 0) j["prepMinutes"] = it.PrepMinutes;
    if (!it.ProductionStep.empty()) j["productionStep"] = it.ProductionStep;
  }
  return j;
}

// ---- Decoding ----

// A member of the wrong type.
struct mismatch {};

void readString(const nlohmann::json& v, std::string& out) {
  // Null returns before the type check, so it counts as "not sent" and the caller's default stays.
  if (v.is_null()) return;
  if (!v.is_string()) throw mismatch{};
  out = v.get<std::string>();
}

// An integer member read strictly (jsonutil::StrictInt: 1.5 and 1e30 are of
// the wrong type, not converted).
void readInt(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_null()) return;
  out = jsonutil::StrictInt(v);
}

void readNumber(const nlohmann::json& v, std::optional<double>& out) {
  if (v.is_null()) return;
  // Integers pass too: a latitude sent as 12 is read as 12.0.
  if (!v.is_number()) throw mismatch{};
  out = v.get<double>();
}

template <class F>
void readObject(const nlohmann::json& v, F&& member) {
  // A body that is just null therefore decodes like {}: the record keeps its defaults and the call
  // succeeds.
  if (v.is_null()) return;
  if (!v.is_object()) throw mismatch{};
  for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
}

template <class F>
void readArray(const nlohmann::json& v, F&& element) {
  if (v.is_null()) return;
  if (!v.is_array()) throw mismatch{};
  for (const nlohmann::json& e : v) element(e);
}

store::OrderInputItem readItem(const nlohmann::json& v) {
  // A null element in "items" comes back as this default item, so it still takes a place in the
  // cart.
  store::OrderInputItem item;
  readObject(v, [&](const std::string& key, const nlohmann::json& m) {
    if (key == "itemId") {
      readInt(m, item.ItemID);
    } else if (key == "quantity") {
      // Starts from the default so that a null quantity keeps it. The wide type lets the clamp
      // below work: 3000000000 becomes 2147483647, where a bare cast would wrap it to a negative
      // number.
      std::int64_t q = item.Quantity;
      readInt(m, q);
      // Out of the int range is out of the cart's 1 to 20 all the same.
      item.Quantity = q > INT_MAX ? INT_MAX : (q < INT_MIN ? INT_MIN : static_cast<int>(q));
    } else if (key == "optionIds") {
      // Cleared before reading, so a null "optionIds" leaves an empty list.
      item.OptionIDs.clear();
      readArray(m, [&](const nlohmann::json& e) {
        // A null id stays 0 and is still appended: [5, null] gives 5 and 0.
        std::int64_t id = 0;
        readInt(e, id);
        item.OptionIDs.push_back(id);
      });
    } else if (key == "note") {
      readString(m, item.Note);
    }
  });
  return item;
}

// The cart members shared by the guest's and the staff's bodies; false when
// the key is not one of them.
bool readCartMember(const std::string& key, const nlohmann::json& m, store::OrderInput& in) {
  if (key == "items") {
    // As with the option ids, null here means an empty cart.
    in.Items.clear();
    readArray(m, [&](const nlohmann::json& e) { in.Items.push_back(readItem(e)); });
  } else if (key == "note") {
    readString(m, in.Note);
  } else if (key == "allergy") {
    readString(m, in.Allergy);
  } else {
    return false;
  }
  return true;
}

// The order routes' body: application/json with well-formed parameters, at
// most 16384 bytes, one JSON value.
constexpr JSONBodyRules kOrderBody{.limit = kOrderBodyLimit,
                                   .media = JSONMedia::Parameters,
                                   .wrongMedia = "Envie o pedido como application/json.",
                                   .unreadable = kInvalidJSON,
                                   .invalidJSON = kInvalidJSON};

// A body that is JSON but not of the call's shape; the order routes' tables
// answer it 400 (orderErrorRules).
class orderBodyInvalid : public std::runtime_error {
 public:
  orderBodyInvalid() : std::runtime_error(std::string(kInvalidJSON)) {}
};

// False when the body could not be read (readJSONBody has answered); a body
// of the wrong shape throws orderBodyInvalid.
template <class F>
bool decodeWith(httpd::ResponseWriter& w, httpd::Request& r, F&& fill) {
  const std::optional<nlohmann::json> v = readJSONBody(w, r, kOrderBody);
  if (!v) return false;
  try {
    // The callback writes straight into the caller's record, so after a throw it may be half
    // filled and must not be used.
    fill(*v);
  } catch (const mismatch&) {
    // Thrown and not answered here, so that the response is written in one place, the route's
    // error table.
    throw orderBodyInvalid();
  } catch (const nlohmann::json::exception&) {
    throw orderBodyInvalid();
  }
  return true;
}

}  // namespace

ojson orderJSON(std::string_view shape, const store::OrderView& o) {
  const bool pub = shape == "public";
  const bool kds = shape == "kds";
  ojson j;
  j["id"] = o.ID;
  j["status"] = o.Status;
  j["confirmedAt"] = timeOrNull(o.ConfirmedAt);
  j["note"] = o.Note;
  j["totalCents"] = o.TotalCents;
  j["createdAt"] = store::FormatTime(o.CreatedAt);
  j["updatedAt"] = store::FormatTime(o.UpdatedAt);
  j["closedAt"] = timeOrNull(o.ClosedAt);
  j["closeReason"] = orNull(o.CloseReason);
  j["changeSeq"] = o.ChangeSeq;
  j["source"] = o.Source;
  j["channel"] = o.Channel;
  if (o.DailyNumber != 0) j["dailyNumber"] = o.DailyNumber;
  ojson items = ojson::array();
  for (const store::OrderItemView& it : o.Items) items.push_back(itemJSON(it, !pub));
  j["items"] = std::move(items);
  // Everything set above this line reaches guests. Priority, allergy, table and staff names are
  // added below it, so a new key that guests must not see belongs after this return.
  if (pub) return j;
  // The kitchen gets the table's label and the sector's name, without their ids or the names of
  // who created and confirmed the order.
  if (!kds) {
    j["tableId"] = o.TableID;
    j["tableLabel"] = o.TableLabel;
    j["sectorId"] = orNull(o.SectorID);
    j["sectorName"] = o.SectorName;
    j["confirmedByName"] = o.ConfirmedByName;
    j["createdByName"] = o.CreatedByName;
  } else {
    j["tableLabel"] = o.TableLabel;
    j["sectorName"] = o.SectorName;
  }
  j["priority"] = o.Priority;
  j["allergy"] = o.Allergy;
  if (auto lang = shownLang(o.ClientLang)) j["lang"] = *lang;
  return j;
}

ojson orderSnapshot(const ordersContext& c, std::int64_t establishmentID, const store::OrderFilter& filter,
                    std::string_view shape) {
  // The orders and the watermark come from one call because the snapshot is taken to hold orders
  // up to that mark; a mark read later could cover a change the list lacks.
  auto [orders, watermark] = c.orders.SnapshotOrders(establishmentID, filter);
  bool confirmedOnly = false;
  // Only the kitchen shape depends on this setting, so the other shapes do not read it.
  if (shape == "kds") confirmedOnly = c.establishments.Settings(establishmentID).OrdersRequireConfirmation;
  ojson list = ojson::array();
  for (const store::OrderView& o : orders) {
    // The order is left out of the list only; the watermark is passed on unchanged.
    if (confirmedOnly && !o.ConfirmedAt) continue;
    list.push_back(orderJSON(shape, o));
  }
  return ojson{{"orders", std::move(list)}, {"ordersWatermark", watermark}, {"serverTime", secondsUTC(c.core.Env().now())}};
}

ErrorTable::Rules orderErrorRules() {
  return {
      ErrorTable::On<orderBodyInvalid>(
          [](httpd::ResponseWriter& w, httpd::Request&, const orderBodyInvalid&) { jsonError(w, 400, kInvalidJSON); }),
      ErrorTable::On<store::OrderError>([](httpd::ResponseWriter& w, httpd::Request&, const store::OrderError& e) {
        struct answer {
          std::string_view code;
          int status;
          std::string_view message;
          bool items;
        };
        static constexpr answer answers[] = {
            {"out_of_stock", 409, "Alguns itens esgotaram ou não têm a quantidade pedida.", true},
            {"too_many_open", 409, "Esta mesa atingiu o limite de pedidos abertos.", false},
            {"too_many_items", 409, "O pedido ultrapassou o limite de itens.", false},
            {"orders_disabled", 403, "Os pedidos pela mesa estão desativados.", false},
            {"item_unavailable", 409, "Alguns itens não estão disponíveis.", true},
        };
        // The answer for a code not in the table: 400 with a general message and no items, while
        // the code itself still goes out as it came. "out_of_stock" is in the table, so it becomes
        // 409 with items.
        answer a{e.Code, 400, "Pedido inválido. Confira os itens e opções.", false};
        for (const answer& known : answers) {
          if (known.code == e.Code) a = known;
        }
        ojson body{{"code", e.Code}, {"error", a.message}};
        // For the two codes that list items, the key is present even when there are none, as null;
        // for other codes it is absent.
        if (a.items) body["items"] = e.Items.empty() ? ojson(nullptr) : ojson(e.Items);
        jsonResponse(w, a.status, body);
      }),
      ErrorTable::On<store::Conflict>([](httpd::ResponseWriter& w, httpd::Request&, const store::Conflict&) {
        jsonError(w, 409, "Pedido indisponível para esta ação.");
      }),
      // The guest's account erased while the order was on its way: signed
      // out, as the customer gate answers.
      ErrorTable::On<store::CustomerAccountGone>(
          [](httpd::ResponseWriter& w, httpd::Request&, const store::CustomerAccountGone&) {
            // Keeps this 401 out of caches, so it is not shown again after the guest signs in.
            w.Headers().Set("Cache-Control", "no-store");
            jsonResponse(w, 401, ojson{{"code", "customer_login_required"},
                                       {"error", "Entre na sua conta de cliente para pedir."}});
          }),
      ErrorTable::OnNotFound(
          [](httpd::ResponseWriter& w, httpd::Request&) { jsonError(w, 404, "Mesa ou prato indisponível."); }),
  };
}

bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, publicOrderBody& out) {
  return decodeWith(w, r, [&](const nlohmann::json& v) {
    readObject(v, [&](const std::string& key, const nlohmann::json& m) {
      // Cart keys are tried first; a key that is neither one of them nor a position key falls
      // through and is ignored.
      if (readCartMember(key, m, out.input)) return;
      if (key == "lat") readNumber(m, out.lat);
      if (key == "lng") readNumber(m, out.lng);
      if (key == "accuracy") readNumber(m, out.accuracy);
    });
  });
}

bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, staffOrderBody& out) {
  return decodeWith(w, r, [&](const nlohmann::json& v) {
    readObject(v, [&](const std::string& key, const nlohmann::json& m) {
      if (readCartMember(key, m, out.input)) return;
      // A missing or null tableId leaves 0 and decoding still succeeds, so the caller cannot tell
      // it from a 0 that was sent.
      if (key == "tableId") readInt(m, out.tableID);
    });
  });
}

bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, reasonBody& out) {
  return decodeWith(w, r, [&](const nlohmann::json& v) {
    readObject(v, [&](const std::string& key, const nlohmann::json& m) {
      if (key == "reason") readString(m, out.reason);
    });
  });
}

bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, priorityBody& out) {
  return decodeWith(w, r, [&](const nlohmann::json& v) {
    readObject(v, [&](const std::string& key, const nlohmann::json& m) {
      if (key != "priority") return;
      // Must come before the boolean check, which would refuse null as a wrong type. Here null is
      // recorded as a state of its own, unlike in the other bodies' members.
      if (m.is_null()) {
        out.priority.state = bodyField<bool>::State::Null;
        return;
      }
      if (!m.is_boolean()) throw mismatch{};
      out.priority.state = bodyField<bool>::State::Set;
      out.priority.value = m.get<bool>();
    });
  });
}

bool decodeOrderBody(httpd::ResponseWriter& w, httpd::Request& r, availabilityBody& out) {
  return decodeWith(w, r, [&](const nlohmann::json& v) {
    readObject(v, [&](const std::string& key, const nlohmann::json& m) {
      if (key != "available") return;
      if (m.is_null()) {
        out.available.state = bodyField<bool>::State::Null;
        return;
      }
      if (!m.is_boolean()) throw mismatch{};
      // A sent false is also Set, with value false: {} stays Missing, {"available": null} is Null,
      // and {"available": false} makes set() true. Callers must check the state before they read
      // the value.
      out.available.state = bodyField<bool>::State::Set;
      out.available.value = m.get<bool>();
    });
  });
}

}  // namespace corvanel::web::orders
