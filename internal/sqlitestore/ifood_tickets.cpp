/*
 * Stores iFood tickets in SQLite as key columns plus a JSON document, and opens or closes the
 * matching kitchen order. An update is normalised and validated first; then one write transaction
 * compares it with the stored row, merges or drops it, writes the result and runs the kitchen step
 * before committing. Reading goes the other way: the document is decoded, then the columns are
 * laid over it, so a column wins where both hold a value. Encoder and decoder agree only through
 * matching key strings, so a renamed key must change in both.
 */
#include "sqlitestore/ifood_tickets.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "ifoodformats/json.h"
#include "ifoodformats/text.h"
#include "jsonutil/compact_json.h"
#include "netutil/text.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_kitchen.h"
#include "sqlitestore/order_hooks.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// The largest amount a ticket may state, in cents (R$ 100,000,000.00).
constexpr std::int64_t kMaxTicketCents = 10'000'000'000;

// The words become the front of the error text: refusing with "invalid iFood amount" reads
// "invalid iFood amount: conflict".
[[noreturn]] void refuseTicket(std::string_view words) { store::Conflict().ThrowWithStep(words); }

// Text made only of whitespace counts as blank, so a name of three spaces is refused like an empty
// one.
bool ticketBlank(std::string_view s) { return netutil::TrimSpace(s).empty(); }

// ---- The stored document ----

void ticketInstantMember(jsonutil::Writer& w, const char* key, const ifood::Instant& t) {
  w.Key(key);
  w.Text(ifood::FormatRFC3339(t));
}

// Writes all four members even when they are empty, unlike the optional members of a line.
void ticketOptionDoc(jsonutil::Writer& w, const store::OrderItemOption& o) {
  w.Open();
  w.Key("groupName");
  w.Text(o.GroupName);
  w.Key("name");
  w.Text(o.Name);
  w.Key("priceDeltaCents");
  w.Int(o.PriceDeltaCents);
  w.Key("kind");
  w.Text(o.Kind);
  w.Close();
}

// Leaves out empty ids, notes and option lists, but writes name, quantity and both amounts for
// every line, zero or not.
void ticketItemDoc(jsonutil::Writer& w, const store::IFoodTicketItem& it) {
  w.Open();
  if (!it.ExternalID.empty()) {
    w.Key("externalId");
    w.Text(it.ExternalID);
  }
  if (!it.CatalogID.empty()) {
    w.Key("catalogId");
    w.Text(it.CatalogID);
  }
  w.Key("name");
  w.Text(it.Name);
  w.Key("quantity");
  w.Int(it.Quantity);
  w.Key("unitPriceCents");
  w.Int(it.UnitPriceCents);
  w.Key("totalCents");
  w.Int(it.TotalCents);
  if (!it.Note.empty()) {
    w.Key("note");
    w.Text(it.Note);
  }
  if (!it.Options.empty()) {
    w.Key("options");
    w.OpenList();
    for (const auto& o : it.Options) ticketOptionDoc(w, o);
    w.CloseList();
  }
  w.Close();
}

// An empty value drops the key as well as the text, so absent and empty are the same thing once
// stored.
void ticketTextMember(jsonutil::Writer& w, const char* key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.Text(value);
}

// Amounts are written even at zero, which keeps the money keys present in every document.
void ticketCentsMember(jsonutil::Writer& w, const char* key, std::int64_t value) {
  w.Key(key);
  w.Int(value);
}

// Readers of the document's members; a member of the wrong kind throws
// ifood::json::Invalid.
std::int64_t ticketCents(const ifood::json::Value& obj, std::string_view key) {
  // A missing amount reads as 0, which is how a payment stored without "changeForCents" gets its
  // zero back.
  return ifood::json::Integer(obj.Find(key)).value_or(0);
}

// Tells a missing instant from a broken one: empty text gives nothing, while text that does not
// parse throws with the key's name. A damaged time therefore never passes as "not set".
std::optional<ifood::Instant> ticketInstant(const ifood::json::Value& obj, std::string_view key) {
  const std::string text = ifood::json::Text(obj.Find(key));
  if (text.empty()) return std::nullopt;
  auto t = ifood::ParseRFC3339(text);
  if (!t) throw ifood::json::Invalid("json: instant " + std::string(key));
  return t;
}

// Returns its own argument, so the reference is good only while the caller's value lives.
const ifood::json::Value& ticketObject(const ifood::json::Value& v) {
  if (v.kind() != ifood::json::Kind::Object) throw ifood::json::Invalid("json: expected an object");
  return v;
}

// Fills the members the document holds and leaves the ticket's ids, station and kitchen fields
// alone, since those come from the row's columns. A throw midway leaves `t` partly filled.
void decodeTicketDocument(std::string_view doc, store::IFoodTicket& t) {
  namespace json = ifood::json;
  // The parsed tree needs a name of its own, because `d` and the values found through it refer
  // into it until the function ends.
  const json::Value root = json::Parse(doc);
  const json::Value& d = ticketObject(root);
  t.DisplayID = json::Text(d.Find("displayId"));
  t.Type = json::Text(d.Find("type"));
  t.Fleet = json::Text(d.Find("fleet"));
  t.Status = json::Text(d.Find("status"));
  // The lists are emptied first because the loops append; a reused ticket would otherwise keep its
  // earlier lines.
  t.Items.clear();
  for (const auto& iv : json::List(d.Find("items"))) {
    const json::Value& i = ticketObject(iv);
    store::IFoodTicketItem it;
    it.ExternalID = json::Text(i.Find("externalId"));
    it.CatalogID = json::Text(i.Find("catalogId"));
    it.Name = json::Text(i.Find("name"));
    // Validation limits a quantity to 1 to 20, so the narrowing to int loses nothing in a document
    // that passed it.
    it.Quantity = static_cast<int>(json::Integer(i.Find("quantity")).value_or(0));
    it.UnitPriceCents = ticketCents(i, "unitPriceCents");
    it.TotalCents = ticketCents(i, "totalCents");
    it.Note = json::Text(i.Find("note"));
    for (const auto& ov : json::List(i.Find("options"))) {
      const json::Value& o = ticketObject(ov);
      it.Options.push_back(store::OrderItemOption{.GroupName = json::Text(o.Find("groupName")),
                                                  .Name = json::Text(o.Find("name")),
                                                  .PriceDeltaCents = ticketCents(o, "priceDeltaCents"),
                                                  .Kind = json::Text(o.Find("kind"))});
    }
    t.Items.push_back(std::move(it));
  }
  t.SubtotalCents = ticketCents(d, "subtotalCents");
  t.DeliveryCents = ticketCents(d, "deliveryCents");
  t.DiscountCents = ticketCents(d, "discountCents");
  t.Sponsorships.clear();
  for (const auto& sv : json::List(d.Find("sponsorships"))) {
    const json::Value& s = ticketObject(sv);
    t.Sponsorships.push_back(
        store::IFoodSponsor{.Name = json::Text(s.Find("name")), .ValueCents = ticketCents(s, "valueCents")});
  }
  t.FeesCents = ticketCents(d, "feesCents");
  t.TotalCents = ticketCents(d, "totalCents");
  t.PrepaidCents = ticketCents(d, "prepaidCents");
  t.PendingCents = ticketCents(d, "pendingCents");
  t.Payments.clear();
  for (const auto& pv : json::List(d.Find("payments"))) {
    const json::Value& p = ticketObject(pv);
    t.Payments.push_back(store::IFoodPayment{.Method = json::Text(p.Find("method")),
                                             .Brand = json::Text(p.Find("brand")),
                                             .ValueCents = ticketCents(p, "valueCents"),
                                             .ChangeForCents = ticketCents(p, "changeForCents"),
                                             .Prepaid = json::Boolean(p.Find("prepaid"))});
  }
  t.Note = json::Text(d.Find("note"));
  t.Address = json::Text(d.Find("address"));
  t.Localizer = json::Text(d.Find("localizer"));
  t.PickupCode = json::Text(d.Find("pickupCode"));
  t.ScheduledFor = ticketInstant(d, "scheduledFor");
  // A missing creation or event time becomes the zero instant here; scanIFoodTicket then
  // overwrites both from their columns. The scheduled and revision times have no column and stay
  // optional.
  t.CreatedAt = ticketInstant(d, "createdAt").value_or(ifood::Instant{});
  t.ExternalAt = ticketInstant(d, "externalAt").value_or(ifood::Instant{});
  t.RevisedAt = ticketInstant(d, "revisedAt");
}

// The stored ticket of the establishment with these ids, read inside the
// transaction open on `conn`; nothing when there is none.
std::optional<store::IFoodTicket> findStoredTicket(db::Conn& conn, const store::IFoodTicket& key) {
  // The ids are matched exactly as given, so the caller must pass them already trimmed and
  // lower-cased, as UpsertIFoodTicket does.
  std::optional<store::IFoodTicket> out;
  withStep("find iFood ticket", [&] {
    db::Stmt st = conn.Prepare(std::string(kIFoodTicketSelect) +
                               "WHERE t.establishment_id = ? AND t.merchant_id = ? AND t.external_id = ?");
    st->bind(1, key.EstablishmentID);
    st->bind(2, key.MerchantID);
    st->bind(3, key.ExternalID);
    // This return leaves only the lambda; `out` is still empty and becomes the "no such ticket"
    // answer.
    if (!st->executeStep()) return;
    out.emplace();
    scanIFoodTicket(*st, *out);
  });
  return out;
}

std::string ticketTrimmed(std::string_view s) { return std::string(netutil::TrimSpace(s)); }

}  // namespace

// ---- Shared functions ----

std::string ifoodTicketTime(const ifood::Instant& t) { return ifood::FormatRFC3339(t); }

// Members go out in a fixed order, so equal tickets give identical text. The merchant, external
// id, station, kitchen order and kitchen status are not in it and live in columns or in the join.
std::string encodeIFoodTicket(const store::IFoodTicket& t) {
  jsonutil::Writer w;
  // A size estimate only: a ticket of three lines reserves 512 + 3 * 160 = 992 bytes.
  w.Reserve(512 + t.Items.size() * 160);
  w.Open();
  w.Key("id");
  // The row id does not exist until the insert has run, after this text is built. Readers take the
  // id from its column and ignore this member.
  w.Int(0);
  w.Key("displayId");
  w.Text(t.DisplayID);
  w.Key("type");
  w.Text(t.Type);
  ticketTextMember(w, "fleet", t.Fleet);
  w.Key("status");
  w.Text(t.Status);
  // Written even without lines, as [], whereas sponsorships and payments disappear when empty.
  w.Key("items");
  w.OpenList();
  for (const auto& it : t.Items) ticketItemDoc(w, it);
  w.CloseList();
  ticketCentsMember(w, "subtotalCents", t.SubtotalCents);
  ticketCentsMember(w, "deliveryCents", t.DeliveryCents);
  ticketCentsMember(w, "discountCents", t.DiscountCents);
  if (!t.Sponsorships.empty()) {
    w.Key("sponsorships");
    w.OpenList();
    for (const auto& s : t.Sponsorships) {
      w.Open();
      w.Key("name");
      w.Text(s.Name);
      w.Key("valueCents");
      w.Int(s.ValueCents);
      w.Close();
    }
    w.CloseList();
  }
  ticketCentsMember(w, "feesCents", t.FeesCents);
  ticketCentsMember(w, "totalCents", t.TotalCents);
  ticketCentsMember(w, "prepaidCents", t.PrepaidCents);
  ticketCentsMember(w, "pendingCents", t.PendingCents);
  if (!t.Payments.empty()) {
    w.Key("payments");
    w.OpenList();
    for (const auto& p : t.Payments) {
      w.Open();
      w.Key("method");
      w.Text(p.Method);
      ticketTextMember(w, "brand", p.Brand);
      w.Key("valueCents");
      w.Int(p.ValueCents);
      // Zero means no change was asked for and is left out; the decoder turns the missing member
      // back into 0.
      if (p.ChangeForCents != 0) {
        w.Key("changeForCents");
        w.Int(p.ChangeForCents);
      }
      w.Key("prepaid");
      w.Bool(p.Prepaid);
      w.Close();
    }
    w.CloseList();
  }
  ticketTextMember(w, "note", t.Note);
  ticketTextMember(w, "address", t.Address);
  ticketTextMember(w, "localizer", t.Localizer);
  ticketTextMember(w, "pickupCode", t.PickupCode);
  if (t.ScheduledFor) ticketInstantMember(w, "scheduledFor", *t.ScheduledFor);
  ticketInstantMember(w, "createdAt", t.CreatedAt);
  ticketInstantMember(w, "externalAt", t.ExternalAt);
  if (t.RevisedAt) ticketInstantMember(w, "revisedAt", *t.RevisedAt);
  w.Close();
  return w.Take();
}

// Column numbers follow kIFoodTicketSelect, so a change to that select list must be made here too.
void scanIFoodTicket(SQLite::Statement& row, store::IFoodTicket& t) {
  try {
    // The document has to be decoded before the columns are read, because it also sets the display
    // id, status and both times, and the columns must have the last word.
    decodeTicketDocument(row.getColumn(10).getString(), t);
  } catch (...) {
    RethrowWithStep("decode iFood ticket");
  }
  t.ID = row.getColumn(0).getInt64();
  t.EstablishmentID = row.getColumn(1).getInt64();
  t.MerchantID = row.getColumn(2).getString();
  t.ExternalID = row.getColumn(3).getString();
  t.DisplayID = row.getColumn(4).getString();
  t.Status = row.getColumn(5).getString();
  t.StationID = row.getColumn(6).getInt64();
  t.OrderID = optionalID(row.getColumn(7));
  const auto created = ifood::ParseRFC3339(row.getColumn(8).getString());
  // An unreadable time fails the read instead of leaving a zero instant, which would distort later
  // comparisons of event times.
  if (!created) throw std::runtime_error("decode iFood creation time: invalid RFC 3339 ticketInstant");
  t.CreatedAt = *created;
  const auto external = ifood::ParseRFC3339(row.getColumn(9).getString());
  if (!external) throw std::runtime_error("decode iFood event time: invalid RFC 3339 ticketInstant");
  t.ExternalAt = *external;
  t.KitchenStatus = row.getColumn(11).getString();
}

// The UTF-8 check comes before the count, so code points are counted only in well-formed text. The
// limit is in code points, not bytes: 80 letters "é" take 160 bytes and still fit a limit of 80.
bool ifoodSafeText(std::string_view text, std::size_t max) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (!netutil::ValidUTF8(text)) return false;
  return netutil::RuneCount(text) <= max;
}

// Checks run from identity to options and the first failure throws, so a ticket with several
// faults reports only the earliest. Nothing is trimmed or corrected here; the caller normalises
// the ids beforehand. Rank 0 stands for a status that is not known, and station 0 is accepted.
void validateIFoodTicket(const store::IFoodTicket& t) {
  if (t.EstablishmentID <= 0 || t.StationID < 0 || t.CreatedAt.IsZero() || t.ExternalAt.IsZero() ||
      store::ifoodRank(t.Status) == 0 || ticketBlank(t.MerchantID) || ticketBlank(t.ExternalID) ||
      ticketBlank(t.DisplayID) || !ifoodSafeText(t.MerchantID, 128) || !ifoodSafeText(t.ExternalID, 128) ||
      !ifoodSafeText(t.DisplayID, 80)) {
    refuseTicket("invalid iFood ticket identity");
  }
  // A takeout must name no fleet and a delivery must name one of the two known ones, so a TAKEOUT
  // with fleet IFOOD matches neither and is refused.
  const bool takeout = t.Type == "TAKEOUT" && t.Fleet.empty();
  const bool delivery = t.Type == "DELIVERY" && (t.Fleet == "IFOOD" || t.Fleet == "MERCHANT");
  if (!takeout && !delivery) refuseTicket("invalid iFood fulfillment");
  // Only a finished ticket may come without lines; UpsertIFoodTicket then keeps the lines it
  // already has.
  if ((t.Items.empty() && !store::ifoodTerminal(t.Status)) || t.Items.size() > 250 || t.Payments.size() > 50 ||
      !ifoodSafeText(t.Note, 2000) || !ifoodSafeText(t.Address, 2000) || !ifoodSafeText(t.Localizer, 100) ||
      !ifoodSafeText(t.PickupCode, 100)) {
    refuseTicket("invalid iFood ticket details");
  }
  // Both ends are allowed: 0 and 10,000,000,000 cents pass, one cent more is refused. The discount
  // is a non-negative amount too, not a negative one.
  for (std::int64_t v :
       {t.SubtotalCents, t.DeliveryCents, t.DiscountCents, t.FeesCents, t.TotalCents, t.PrepaidCents, t.PendingCents}) {
    if (v < 0 || v > kMaxTicketCents) refuseTicket("invalid iFood amount");
  }
  // The set holds views into the ticket's own strings, which stay put because `t` is const and
  // outlives the set.
  std::set<std::string_view> lines;
  for (const auto& it : t.Items) {
    if (it.Quantity < 1 || it.Quantity > 20 || it.UnitPriceCents < 0 || it.TotalCents < 0 || ticketBlank(it.Name) ||
        !ifoodSafeText(it.Name, 300) || !ifoodSafeText(it.Note, 1000) || !ifoodSafeText(it.ExternalID, 128) ||
        !ifoodSafeText(it.CatalogID, 128) || it.Options.size() > 150) {
      refuseTicket("invalid iFood item");
    }
    // Lines without an id are not compared with each other, so several of them may stand in one
    // ticket.
    if (!it.ExternalID.empty() && !lines.insert(it.ExternalID).second) refuseTicket("duplicate iFood line identity");
    for (const auto& o : it.Options) {
      if (ticketBlank(o.Name) || !ifoodSafeText(o.Name, 300) || !ifoodSafeText(o.GroupName, 300) ||
          (o.Kind != "addon" && o.Kind != "variation")) {
        refuseTicket("invalid iFood option");
      }
    }
  }
}

// Event time and status rank must both hold or advance. A repeat with the same time and status
// gives false, which makes sending an update twice harmless to the stored row.
bool shouldReplaceIFoodTicket(const store::IFoodTicket& stored, const store::IFoodTicket& incoming) {
  // Of the finished states only CONCLUDED can still change, and only to a CANCELLED that is
  // strictly later; one nanosecond is enough, an equal time is not.
  if (store::ifoodTerminal(stored.Status)) {
    return stored.Status == "CONCLUDED" && incoming.Status == "CANCELLED" && incoming.ExternalAt > stored.ExternalAt;
  }
  if (incoming.ExternalAt < stored.ExternalAt) return false;
  // A later time does not excuse a step back: CONFIRMED at 11:56 loses to a stored
  // PREPARATION_STARTED of 11:55.
  if (store::ifoodRank(incoming.Status) < store::ifoodRank(stored.Status)) return false;
  if (incoming.ExternalAt > stored.ExternalAt) return true;
  // Only equal times reach this line, with a rank at least as high, so a changed status is the one
  // piece of news left.
  return incoming.Status != stored.Status;
}

// The amounts travel together with the lines and payments they belong to, so the money always
// describes one version of the order. Status, times, display id, address and codes are not copied
// and keep following the updates.
void copyIFoodRevisionDetails(store::IFoodTicket& to, const store::IFoodTicket& from) {
  to.Items = from.Items;
  to.Note = from.Note;
  to.SubtotalCents = from.SubtotalCents;
  to.DeliveryCents = from.DeliveryCents;
  to.DiscountCents = from.DiscountCents;
  to.FeesCents = from.FeesCents;
  to.TotalCents = from.TotalCents;
  to.PrepaidCents = from.PrepaidCents;
  to.PendingCents = from.PendingCents;
  to.Payments = from.Payments;
  to.Sponsorships = from.Sponsorships;
}

// Changes `t` itself, both by the redaction and by setting the new id, so the caller goes on with
// exactly what was stored.
void writeIFoodTicket(db::Conn& conn, store::IFoodTicket& t, bool isNew) {
  if (store::ifoodTerminal(t.Status)) {
    // A finished ticket keeps no delivery address or codes, not even inside
    // its notes. The lines are a fresh copy: the caller's list may be shared
    // with the stored ticket.
    t.Note = ifoodKitchenNote(t.Note, t);
    std::vector<store::IFoodTicketItem> items = t.Items;
    for (auto& it : items) it.Note = ifoodKitchenNote(it.Note, t);
    t.Items = std::move(items);
    // Cleared only after the notes are redacted, because ifoodKitchenNote is given `t` and needs
    // these values to find them in the text.
    t.Address.clear();
    t.Localizer.clear();
    t.PickupCode.clear();
  }
  std::string doc;
  try {
    // Encoded after the redaction, so the document holds the cleaned notes and none of the cleared
    // members.
    doc = encodeIFoodTicket(t);
  } catch (...) {
    RethrowWithStep("encode iFood ticket");
  }
  withStep("write iFood ticket", [&] {
    if (isNew) {
      db::Stmt st = conn.Prepare(
          "INSERT INTO ifood_tickets (establishment_id, merchant_id, external_id, display_id, status, station_id, "
          "created_at, external_at, data_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      st->bind(1, t.EstablishmentID);
      st->bind(2, t.MerchantID);
      st->bind(3, t.ExternalID);
      st->bind(4, t.DisplayID);
      st->bind(5, t.Status);
      st->bind(6, t.StationID);
      st->bind(7, ifoodTicketTime(t.CreatedAt));
      st->bind(8, ifoodTicketTime(t.ExternalAt));
      st->bind(9, doc);
      st->exec();
      t.ID = conn->getLastInsertRowid();
      return;
    }
    // The kitchen order's column is left out on purpose of the statement: the row keeps its link
    // when only the ticket changes.
    db::Stmt st = conn.Prepare(
        "UPDATE ifood_tickets SET display_id = ?, status = ?, station_id = ?, external_at = ?, data_json = ? "
        "WHERE establishment_id = ? AND id = ?");
    st->bind(1, t.DisplayID);
    st->bind(2, t.Status);
    st->bind(3, t.StationID);
    st->bind(4, ifoodTicketTime(t.ExternalAt));
    st->bind(5, doc);
    st->bind(6, t.EstablishmentID);
    st->bind(7, t.ID);
    affected(*st);
  });
}

// ---- The area ----

bool IFoodTicketArea::HasIFoodTicket(std::int64_t establishmentID, std::string_view merchantID,
                                     std::string_view orderID) {
  // Asks only whether the row exists and never decodes its document. The ids are compared as
  // given, while stored ids are lower case, so an upper-case merchant id finds nothing.
  return withStep("find iFood ticket", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st =
        conn.Prepare("SELECT 1 FROM ifood_tickets WHERE establishment_id = ? AND merchant_id = ? AND external_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, std::string(merchantID));
    st->bind(3, std::string(orderID));
    return st->executeStep();
  });
}

store::IFoodTicket IFoodTicketArea::IFoodTicket(std::int64_t establishmentID, std::int64_t ticketID) {
  return withStep("find iFood ticket", [&] {
    StoreConn conn = ctx_.Read();
    // The establishment is part of the condition, so another establishment's ticket id ends in
    // NotFound just like an unknown one.
    db::Stmt st = conn.Prepare(std::string(kIFoodTicketSelect) + "WHERE t.establishment_id = ? AND t.id = ?");
    st->bind(1, establishmentID);
    st->bind(2, ticketID);
    if (!st->executeStep()) throw NotFound();
    store::IFoodTicket t;
    scanIFoodTicket(*st, t);
    return t;
  });
}

std::vector<store::IFoodTicket> IFoodTicketArea::IFoodTickets(std::int64_t establishmentID) {
  return withStep("list iFood tickets", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(std::string(kIFoodTicketSelect) + std::string(kIFoodTicketListWhere));
    // One bind serves both uses of ?1 in the clause, the outer filter and the subquery of finished
    // tickets.
    st->bind(1, establishmentID);
    std::vector<store::IFoodTicket> out;
    while (st->executeStep()) {
      store::IFoodTicket t;
      scanIFoodTicket(*st, t);
      out.push_back(std::move(t));
    }
    return out;
  });
}

// Returns the ticket as it stands after the merge, which may be the stored one if the update was
// dropped, and the kitchen order only when this call opened or closed it.
store::IFoodUpsert IFoodTicketArea::UpsertIFoodTicket(const store::IFoodTicket& ticket, Time now) {
  store::IFoodTicket in = ticket;
  // Stored ids are trimmed and lower case, so the same order sent with other casing or stray
  // spaces finds its row instead of creating a second one.
  in.MerchantID = ifood::Lower(netutil::TrimSpace(in.MerchantID));
  in.ExternalID = ifood::Lower(netutil::TrimSpace(in.ExternalID));
  in.DisplayID = ticketTrimmed(in.DisplayID);
  // Validated before the write connection is taken, so a refused ticket never starts a
  // transaction.
  validateIFoodTicket(in);

  StoreConn conn = ctx_.Write();
  // Held in an optional so that it can be built inside withStep yet live until the commit. Being
  // declared after `conn`, it is destroyed before it.
  std::optional<WriteTx> tx;
  withStep("begin iFood ticket", [&] { tx.emplace(conn); });
  db::Conn& c = conn;

  // Read inside the write transaction, so the comparison and the write that depends on it belong
  // together.
  const std::optional<store::IFoodTicket> stored = findStoredTicket(c, in);
  store::IFoodTicket r;
  bool write = true;
  if (!stored) {
    r = in;
    // A new ticket starts without an id, kitchen order or kitchen status, whatever the caller put
    // there.
    r.ID = 0;
    r.OrderID.reset();
    r.KitchenStatus.clear();
  } else if (!shouldReplaceIFoodTicket(*stored, in)) {
    // A dropped update still goes on to the kitchen step below, since a scheduled ticket may have
    // become due without any news about it.
    r = *stored;
    write = false;
  } else if (store::ifoodTerminal(in.Status) && in.Items.empty()) {
    // A closing update without lines carries no usable content, so only its status and time are
    // taken and the rest stays as stored.
    r = *stored;
    r.Status = in.Status;
    r.ExternalAt = in.ExternalAt;
  } else {
    r = in;
    // These belong to the stored row, not to the sender: its id, kitchen link, first creation time
    // and revision mark survive every update.
    r.ID = stored->ID;
    r.OrderID = stored->OrderID;
    r.KitchenStatus = stored->KitchenStatus;
    r.CreatedAt = stored->CreatedAt;
    r.RevisedAt = stored->RevisedAt;
    // Once the kitchen has the order (or a revision changed it), only
    // revisions change its lines and money.
    if (stored->OrderID || stored->RevisedAt) copyIFoodRevisionDetails(r, *stored);
  }
  if (write) writeIFoodTicket(c, r, !stored);

  std::optional<store::OrderView> view;
  if (store::ifoodTerminal(r.Status)) {
    // A ticket that finishes before reaching the kitchen has no order to close, and it does not
    // get one.
    if (r.OrderID) view = closeIFoodKitchen(c, ctx_.OrderHooks(), now, r);
  } else if (!r.OrderID && store::ifoodRank(r.Status) >= 2) {
    // Rounding down keeps the nanosecond part non-negative even before 1970: -0.25 s becomes
    // second -1 plus 750,000,000 ns.
    const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
    const ifood::Instant at{.seconds = nowSeconds.time_since_epoch().count(),
                            .nanos = static_cast<std::int32_t>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now - nowSeconds).count())};
    // Due includes the exact moment: a ticket scheduled for 12:30 waits at 12:00 and goes to the
    // kitchen at 12:30:00.
    if (!r.ScheduledFor || *r.ScheduledFor <= at) {
      // `r` may be the stored ticket here, so the station is taken from this call rather than from
      // the earlier one.
      r.StationID = in.StationID;
      view = createIFoodKitchen(c, now, r);
      r.OrderID = view->ID;
    }
  }
  // The order just opened or closed has a newer status than the one read with the row.
  if (view) r.KitchenStatus = view->Status;

  // One commit covers the ticket row and the kitchen step, so neither is kept without the other.
  withStep("commit iFood ticket", [&] { tx->Commit(); });
  return store::IFoodUpsert{.Ticket = std::move(r), .Kitchen = std::move(view)};
}

}  // namespace corvanel::store::sqlite
