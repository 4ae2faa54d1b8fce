/*
 * Reduces the metadata of an order revision to a small, bounded form and checks whether an order
 * detail really shows the announced revision. parseRevisionMetadata serves both paths:
 * sanitizeRevisionMetadata writes its result back as JSON, and ValidateRevisionDetail compares it
 * with the order, the stored ticket and the new projection. An empty field means "nothing
 * expected" throughout, so a value that breaks the value rule is dropped and not compared. Broken
 * structure, exceeded limits and contradictions are thrown as Error.
 */
#include "ifood/revision.h"

#include "ifood/decimal.h"
#include "ifood/errors.h"
#include "ifoodformats/json.h"
#include "ifoodformats/text.h"
#include "jsonutil/compact_json.h"

namespace corvanel::ifood {

namespace {

// The counts apply per list, and the last two limits are lengths in bytes. Too many entries fail
// the whole metadata, whereas a value or key that is too long just becomes empty.
constexpr std::size_t kMaxChanges = 64;
constexpr std::size_t kMaxPaymentMethods = 50;
constexpr std::size_t kMaxItems = 250;
constexpr std::size_t kMaxOptionChanges = 64;
constexpr std::size_t kMaxOptions = 250;
constexpr std::size_t kMaxValue = 36;
constexpr std::size_t kMaxKey = 128;

// The noreturn mark is needed: parseRevisionMetadata ends in this call without returning a value.
[[noreturn]] void FailRevision(std::string_view text) { throw Error(std::string(text)); }

// Spaces, commas, quotes, braces and "+" are left out, so "1,5" or "1e+2" is dropped as a value.
bool ValueChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

// True for an empty text as well, which is why both callers test for emptiness themselves.
bool AllValueChars(std::string_view s) {
  for (char c : s) {
    if (!ValueChar(c)) return false;
  }
  return true;
}

std::string_view TrimRevision(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  // Without this exit a blank text would pass npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A member that must hold text: a string or null; any other kind makes the
// whole metadata invalid (json::Text throws).
std::string TextMember(const json::Value& obj, std::string_view key) { return json::Text(obj.Find(key)); }

// A revision value from any JSON value: one level of {"To": v} unwrapped,
// a string's decoded text or another value's text as written, kept when it
// passes the value rule.
revisionValue ReadValue(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return "";
  if (v->kind() == json::Kind::Object) {
    // A change written as {"To": 2.50} gives "2.50".
    v = v->Find("To");
    if (v == nullptr || v->IsNull()) return "";
  }
  // Numbers keep their digits as written. A list, or a second object inside To, yields raw text
  // with brackets or braces and so fails the character rule below.
  const std::string text = v->kind() == json::Kind::String ? v->Str() : std::string(v->Raw());
  if (text.empty() || text.size() > kMaxValue || !AllValueChars(text)) return "";
  return text;
}

revisionValue ValueMember(const json::Value& obj, std::string_view key) { return ReadValue(obj.Find(key)); }

// An object member, or nullptr when absent or null; another kind is invalid.
const json::Value* ObjectMember(const json::Value& obj, std::string_view key) { return json::Object(obj.Find(key)); }

revisionItemChanges ReadItemChanges(const json::Value& c) {
  revisionItemChanges out;
  out.Quantity = ValueMember(c, "quantity");
  out.Unit = ValueMember(c, "unit");
  const auto& list = json::List(c.Find("optionsChanges"));
  // Counted before unknown types are skipped, so those use up the limit too.
  if (list.size() > kMaxOptionChanges) FailRevision(kRevisionTooManyOptionChanges);
  for (const auto& oc : list) {
    if (oc.kind() != json::Kind::Object) throw json::Invalid("option change");
    const std::string type = Upper(TrimRevision(TextMember(oc, "changeType")));
    // Read ahead of the type test, so that options of the wrong kind make the metadata invalid
    // even under a type that is then skipped.
    const auto& options = json::List(oc.Find("options"));
    if (type != "ADD_OPTIONS" && type != "EDIT_OPTIONS" && type != "DELETE_OPTIONS") continue;
    if (options.size() > kMaxOptions) FailRevision(kRevisionTooManyOptions);
    revisionOptionChange change{type, {}};
    for (const auto& o : options) {
      if (o.kind() != json::Kind::Object) throw json::Invalid("option");
      revisionOptionHint hint{revisionKey(TextMember(o, "id")), ValueMember(o, "quantity"),
                              ValueMember(o, "unitPrice")};
      // Options are looked up by id later, so a hint without a usable id could not be checked.
      if (!hint.ID.empty()) change.Options.push_back(std::move(hint));
    }
    if (!change.Options.empty()) out.Options.push_back(std::move(change));
  }
  return out;
}

// A raw change as read: its type and items, the items not looked at yet.
struct RawChange {
  std::string type;
  // Points at a list obtained from the parsed document, so a RawChange must not outlive it.
  const std::vector<json::Value>* items;
};

// Works in a fixed order: collect the raw changes, read totals and payments, apply the limits on
// their number, then look into the items. Too many changes are thus refused before an item is
// read.
revisionMetadata Parse(const json::Value& root) {
  if (root.kind() != json::Kind::Object) throw json::Invalid("metadata");
  std::vector<RawChange> raw;
  for (const auto& c : json::List(root.Find("changes"))) {
    if (c.kind() != json::Kind::Object) throw json::Invalid("change");
    // Type and items are read for each change here, so a wrong kind is caught even where the type
    // is later ignored.
    raw.push_back(RawChange{TextMember(c, "changeType"), &json::List(c.Find("items"))});
  }
  const std::string topType = TextMember(root, "changeType");
  const auto& topItems = json::List(root.Find("items"));
  // A change type at the top level makes one more change, placed after the listed ones. Without
  // that type the top-level items are ignored, though they must still be a list.
  if (!topType.empty()) raw.push_back(RawChange{topType, &topItems});

  revisionMetadata out;
  if (const json::Value* total = ObjectMember(root, "total")) {
    out.Total = revisionTotals{ValueMember(*total, "subtotal"), ValueMember(*total, "orderAmount"),
                               ValueMember(*total, "deliveryFee"), ValueMember(*total, "benefits"),
                               ValueMember(*total, "additionalFees")};
  }
  std::size_t methods = 0;
  if (const json::Value* payments = ObjectMember(root, "payments")) {
    out.Payments.Prepaid = ValueMember(*payments, "prepaid");
    out.Payments.Pending = ValueMember(*payments, "pending");
    const auto& list = json::List(payments->Find("methods"));
    methods = list.size();
    // A list that is too long is not copied; its size is remembered and causes the refusal below.
    if (methods <= kMaxPaymentMethods) {
      for (const auto& m : list) {
        if (m.kind() != json::Kind::Object) throw json::Invalid("payment");
        // An entry whose three values were all dropped is still kept, and later it asks for one
        // payment of whatever kind.
        out.Payments.Methods.push_back(
            revisionPayment{ValueMember(m, "value"), ValueMember(m, "method"), ValueMember(m, "type")});
      }
    }
  }
  // The top-level change counts too: 64 listed changes plus that one are refused.
  if (raw.size() > kMaxChanges || methods > kMaxPaymentMethods) FailRevision(kRevisionTooManyChanges);

  for (const auto& c : raw) {
    std::string type = Upper(TrimRevision(c.type));
    // Folds the two names into one, so the code after this knows four types.
    if (type == "EDIT_ITEMS") type = "CHANGE_ITEMS";
    if (type != "ADD_ITEMS" && type != "CHANGE_ITEMS" && type != "DELETE_ITEMS" && type != "REPLACE_ITEMS") continue;
    if (c.items->size() > kMaxItems) FailRevision(kRevisionTooManyItems);
    revisionChange change{type, {}};
    for (const auto& it : *c.items) {
      if (it.kind() != json::Kind::Object) throw json::Invalid("item");
      revisionItem item;
      item.ID = revisionKey(TextMember(it, "id"));
      item.UniqueID = revisionKey(TextMember(it, "uniqueId"));
      item.Quantity = ValueMember(it, "quantity");
      item.Unit = ValueMember(it, "unit");
      // Read before items without an id are skipped, so a wrong kind here still invalidates the
      // metadata.
      const json::Value* changes = ObjectMember(it, "changes");
      if (item.ID.empty() && item.UniqueID.empty()) continue;
      if (changes != nullptr) {
        revisionItemChanges ic = ReadItemChanges(*changes);
        // A value directly on the item wins; the one under "changes" fills a gap. An item with
        // just changes.quantity {"To": "3"} ends up with Quantity "3".
        if (item.Quantity.empty()) item.Quantity = ic.Quantity;
        if (item.Unit.empty()) item.Unit = ic.Unit;
        // Quantity and unit have moved to the item, so Changes is set just when options remain.
        // verifyRevisionItem counts its presence as something that was checked.
        if (!ic.Options.empty()) item.Changes = revisionItemChanges{"", "", std::move(ic.Options)};
      }
      change.Items.push_back(std::move(item));
    }
    if (!change.Items.empty()) out.Changes.push_back(std::move(change));
  }
  return out;
}

// Leaving the key out loses nothing, because a missing member reads back as empty.
void Put(jsonutil::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.Text(value);
}

// Uses the same key names that Parse reads, so the written text can be parsed again to the same
// content. Total and payments are written even when they hold nothing; the list of changes is not.
std::string Write(const revisionMetadata& m) {
  jsonutil::Writer w;
  w.Open();
  if (!m.Changes.empty()) {
    w.Key("changes");
    w.OpenList();
    for (const auto& c : m.Changes) {
      w.Open();
      w.Key("changeType");
      w.Text(c.Type);
      w.Key("items");
      w.OpenList();
      for (const auto& it : c.Items) {
        w.Open();
        Put(w, "id", it.ID);
        Put(w, "uniqueId", it.UniqueID);
        Put(w, "quantity", it.Quantity);
        Put(w, "unit", it.Unit);
        if (it.Changes) {
          w.Key("changes");
          w.Open();
          Put(w, "quantity", it.Changes->Quantity);
          Put(w, "unit", it.Changes->Unit);
          if (!it.Changes->Options.empty()) {
            w.Key("optionsChanges");
            w.OpenList();
            for (const auto& oc : it.Changes->Options) {
              w.Open();
              w.Key("changeType");
              w.Text(oc.Type);
              w.Key("options");
              w.OpenList();
              for (const auto& o : oc.Options) {
                w.Open();
                w.Key("id");
                // Written without an emptiness test, since ReadItemChanges keeps no hint without
                // an id.
                w.Text(o.ID);
                Put(w, "quantity", o.Quantity);
                Put(w, "unitPrice", o.UnitPrice);
                w.Close();
              }
              w.CloseList();
              w.Close();
            }
            w.CloseList();
          }
          w.Close();
        }
        w.Close();
      }
      w.CloseList();
      w.Close();
    }
    w.CloseList();
  }
  w.Key("total");
  w.Open();
  Put(w, "subtotal", m.Total.Subtotal);
  Put(w, "orderAmount", m.Total.OrderAmount);
  Put(w, "deliveryFee", m.Total.DeliveryFee);
  Put(w, "benefits", m.Total.Benefits);
  Put(w, "additionalFees", m.Total.AdditionalFees);
  w.Close();
  w.Key("payments");
  w.Open();
  Put(w, "prepaid", m.Payments.Prepaid);
  Put(w, "pending", m.Payments.Pending);
  if (!m.Payments.Methods.empty()) {
    w.Key("methods");
    w.OpenList();
    for (const auto& p : m.Payments.Methods) {
      w.Open();
      Put(w, "value", p.Value);
      Put(w, "method", p.Method);
      Put(w, "type", p.Type);
      w.Close();
    }
    w.CloseList();
  }
  w.Close();
  w.Close();
  return w.Take();
}

}  // namespace

bool IsOrderRevision(const Event& e) {
  // One match is enough, and the long name is accepted in either field.
  return EqualFold(e.FullCode, "ORDER_PATCHED") || EqualFold(e.Code, "OPA") || EqualFold(e.Code, "ORDER_PATCHED");
}

std::string revisionKey(std::string_view s) {
  const std::string_view t = TrimRevision(s);
  // The length is measured after trimming. A key that is too long becomes empty and is not cut
  // short, as a shortened key could match a different item.
  if (t.empty() || t.size() > kMaxKey || !AllValueChars(t)) return "";
  return std::string(t);
}

revisionMetadata parseRevisionMetadata(std::string_view metadata) {
  // Blank or null metadata is valid and states no expectations, so a revision without details does
  // not fail here.
  if (TrimRevision(metadata).empty() || TrimRevision(metadata) == "null") return {};
  try {
    // Held in a local variable because the raw changes inside Parse point into it.
    const json::Value root = json::Parse(metadata);
    return Parse(root);
  } catch (const json::Invalid&) {
    FailRevision(kRevisionInvalid);
  }
}

std::string sanitizeRevisionMetadata(std::string_view metadata) {
  std::string text = Write(parseRevisionMetadata(metadata));
  // The limit applies to the rewritten text, so a long input passes once its ignored parts are
  // gone.
  if (text.size() > kMaxRevisionDocument) FailRevision(kRevisionTooLarge);
  return text;
}

std::string sanitizeRevisionMetadata(const Event& e) { return sanitizeRevisionMetadata(std::string_view(e.Metadata)); }

// ---- Validation against the order detail ----

namespace {

[[noreturn]] void NotReflected() { throw Error(std::string(kRevisionNotReflected)); }

bool revisionPaymentsMatch(const std::vector<revisionPayment>& expected, const std::vector<PaymentMethod>& methods) {
  // Marks used payments, so two equal expectations need two separate payments in the order.
  std::vector<bool> taken(methods.size(), false);
  for (const auto& want : expected) {
    bool found = false;
    // Takes the first free payment that fits the stated values and does not revisit the choice.
    // Payments of the order that nobody asked for are allowed.
    for (std::size_t i = 0; i < methods.size() && !found; ++i) {
      if (taken[i]) continue;
      const auto& m = methods[i];
      if (!want.Value.empty() && !revisionQuantityMatches(want.Value, m.Value)) continue;
      if (!want.Method.empty() && !EqualFold(want.Method, TrimRevision(m.Method))) continue;
      if (!want.Type.empty() && !EqualFold(want.Type, TrimRevision(m.Type))) continue;
      taken[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

bool revisionOptionsMatch(const std::optional<revisionItemChanges>& changes, const std::vector<Option>& options) {
  if (!changes) return true;
  std::vector<const Option*> flat;
  for (const auto& o : options) flat.push_back(&o);
  // The list grows while it is walked, which flattens add-ons of every depth, from the outer level
  // inwards.
  for (std::size_t i = 0; i < flat.size(); ++i) {
    // Take the pointer first: push_back may move the list's storage.
    const Option* o = flat[i];
    for (const auto& c : o->Customization) flat.push_back(&c);
    for (const auto& c : o->Customizations) flat.push_back(&c);
  }
  for (const auto& oc : changes->Options) {
    const bool deleting = oc.Type == "DELETE_OPTIONS";
    for (const auto& hint : oc.Options) {
      bool found = false;
      for (const Option* o : flat) {
        if (TrimRevision(o->ID) != hint.ID) continue;
        if (!deleting) {
          // The addition stands in when the option has no unit price. An empty hint matches
          // regardless, and "2" matches "2.0" by value.
          const std::string& price = o->UnitPrice.empty() ? o->Addition : o->UnitPrice;
          if (!revisionQuantityMatches(hint.Quantity, o->Quantity) || !revisionQuantityMatches(hint.UnitPrice, price)) {
            continue;
          }
        }
        found = true;
        break;
      }
      // One test for both directions: an added or edited option must be found, a deleted one must
      // not.
      if (found == deleting) return false;
    }
  }
  return true;
}

// Has three outcomes: it throws when the order contradicts the item, returns true when the item
// confirms the revision, and returns false when the item is there but proves nothing.
bool verifyRevisionItem(std::string_view type, const std::vector<Line>& lines,
                        const std::vector<store::IFoodTicketItem>& storedLines, const revisionItem& item) {
  std::vector<const Line*> candidates;
  // The unique id decides when the hint has one; the plain id is used otherwise and may fit
  // several lines. Parse guarantees that one of them is set.
  for (const auto& l : lines) {
    const bool match =
        !item.UniqueID.empty() ? TrimRevision(l.UniqueID) == item.UniqueID : TrimRevision(l.ID) == item.ID;
    if (match) candidates.push_back(&l);
  }
  if (type == "DELETE_ITEMS") {
    if (candidates.empty()) return true;
    // A unique id names a single line, so finding it means the deletion did not happen.
    if (!item.UniqueID.empty()) NotReflected();
    std::size_t stored = 0;
    // With a catalogue id, fewer lines than before are enough: two stored and one left is
    // accepted, two and two is not.
    for (const auto& s : storedLines) stored += s.CatalogID == item.ID ? 1 : 0;
    if (candidates.size() < stored) return true;
    NotReflected();
  }
  if (candidates.empty()) NotReflected();
  // It is enough that one candidate meets the stated quantity, unit and options.
  for (const Line* l : candidates) {
    if (!revisionQuantityMatches(item.Quantity, l->Quantity)) continue;
    if (!item.Unit.empty() && !EqualFold(TrimRevision(l->Unit), item.Unit)) continue;
    if (!revisionOptionsMatch(item.Changes, l->Options)) continue;
    // For an added item its presence is the proof. For a change or replacement the line may have
    // been there before, so it counts just when a quantity, unit or option was compared.
    return type == "ADD_ITEMS" || !item.Quantity.empty() || !item.Unit.empty() || item.Changes.has_value();
  }
  NotReflected();
}

// Items, sponsorships and payments are compared in order, so the same content in a different
// sequence counts as a difference.
bool revisionSnapshotEqual(const store::IFoodTicket& s, const store::IFoodTicket& p) {
  if (s.SubtotalCents != p.SubtotalCents || s.DeliveryCents != p.DeliveryCents || s.DiscountCents != p.DiscountCents ||
      s.FeesCents != p.FeesCents || s.TotalCents != p.TotalCents || s.PrepaidCents != p.PrepaidCents ||
      s.PendingCents != p.PendingCents || s.Note != p.Note || s.Payments != p.Payments ||
      s.Sponsorships.size() != p.Sponsorships.size() || s.Items.size() != p.Items.size()) {
    return false;
  }
  for (std::size_t i = 0; i < s.Sponsorships.size(); ++i) {
    if (s.Sponsorships[i].Name != p.Sponsorships[i].Name ||
        s.Sponsorships[i].ValueCents != p.Sponsorships[i].ValueCents) {
      return false;
    }
  }
  for (std::size_t i = 0; i < s.Items.size(); ++i) {
    const auto& a = s.Items[i];
    const auto& b = p.Items[i];
    // The ids are compared from one side: a stored item without an id is not different for that
    // reason, but one with an id must find it again.
    if ((!a.ExternalID.empty() && a.ExternalID != b.ExternalID) ||
        (!a.CatalogID.empty() && a.CatalogID != b.CatalogID) || a.Name != b.Name || a.Quantity != b.Quantity ||
        a.UnitPriceCents != b.UnitPriceCents || a.TotalCents != b.TotalCents || a.Note != b.Note ||
        a.Options != b.Options) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ValidateRevisionDetail(const store::IFoodInboxEvent& e, const Order& o, const store::IFoodTicket& stored,
                            const store::IFoodTicket& projected) {
  const revisionMetadata m = parseRevisionMetadata(e.Metadata);
  // Set once a stated expectation is found to be met; it decides whether the final comparison is
  // needed.
  bool corroborated = false;
  const struct {
    // A reference into m, which therefore has to live as long as this table.
    const std::string& expected;
    std::int64_t actual;
  } amounts[] = {
      {m.Total.Subtotal, projected.SubtotalCents},    {m.Total.OrderAmount, projected.TotalCents},
      {m.Total.DeliveryFee, projected.DeliveryCents}, {m.Total.Benefits, projected.DiscountCents},
      {m.Total.AdditionalFees, projected.FeesCents},  {m.Payments.Prepaid, projected.PrepaidCents},
      {m.Payments.Pending, projected.PendingCents},
  };
  for (const auto& a : amounts) {
    if (a.expected.empty()) continue;
    std::int64_t cents = 0;
    try {
      cents = marketplaceCents(a.expected, true);
    } catch (const Error&) {
      // A text such as "abc" passes the value rule but is no amount, so it gets its own message
      // and is not reported as a missing revision.
      FailRevision(kRevisionBadExpectation);
    }
    // Compared in cents, so an expected "95.5" meets 9550 however the order wrote it.
    if (cents != a.actual) NotReflected();
    corroborated = true;
  }
  if (!m.Payments.Methods.empty()) {
    // Checked against the order's own payments and not the projected ones, because value, method
    // and type are compared as the order gives them.
    if (!revisionPaymentsMatch(m.Payments.Methods, o.Payments.Methods)) NotReflected();
    corroborated = true;
  }
  for (const auto& c : m.Changes) {
    for (const auto& item : c.Items) {
      // A false result is no failure, since a contradiction has already thrown inside the call.
      if (verifyRevisionItem(c.Type, o.Items, stored.Items, item)) corroborated = true;
    }
  }
  // With nothing confirmed, a visible difference from the stored ticket is accepted as the sign of
  // a revision. An unchanged ticket then means the order detail does not show it yet.
  if (!corroborated && revisionSnapshotEqual(stored, projected)) NotReflected();
}

}  // namespace corvanel::ifood
