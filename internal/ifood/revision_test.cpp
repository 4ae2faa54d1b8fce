// Order revisions: recognising them and the canonical document of their
// metadata (values, identifiers, types, limits).

#include "ifood/revision.h"

#include <gtest/gtest.h>

#include <string>

#include "ifood/errors.h"
#include "ifood/projection.h"

namespace corvanel::ifood::revisiontest {
namespace {

// Drives the revision parser, its canonical writer and the check against an order detail with
// literal JSON, comparing whole texts. The document tests go through Sanitize, or through
// FailureOf where an error text may come back, with Changes and Items generating lists long enough
// to reach the limits. The validation test builds orders from MakeLine and MakeOrder, and Check
// projects the earlier and the later one before comparing them with the sanitized metadata.
std::string Sanitize(const std::string& metadata) { return sanitizeRevisionMetadata(std::string_view(metadata)); }

// Turns the outcome into one string, so that a table can list accepted and refused input in the
// same column. Only Error is caught; another exception type escapes and fails the test.
std::string FailureOf(const std::string& metadata) {
  try {
    Sanitize(metadata);
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

// A JSON array of n changes; the comma goes before each element but the first, so n = 0 gives
// "[]". The default item has a usable id, since a change left without items would vanish from the
// document.
std::string Changes(int n, const std::string& item = R"({"id":"p1"})") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"changeType":"ADD_ITEMS","items":[)" + item + "]}";
  return out + "]";
}

// A JSON array of n items with distinct ids: Items(2) is [{"id":"p0"},{"id":"p1"}].
std::string Items(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"("})";
  return out + "]";
}

TEST(Revision, RecognisesOrderPatchedEvents) {
  // Either field alone is enough: "XYZ" passes through its full code, and "OPA" with an empty one.
  // The last row shows that the whole code must match, not just its beginning.
  const struct {
    const char* code;
    const char* full;
    bool revision;
  } cases[] = {{"OPA", "", true},           {"opa", "", true},
               {"order_patched", "", true}, {"XYZ", "Order_Patched", true},
               {"PLC", "PLACED", false},    {"OPAX", "ORDER_PATCHEDX", false}};
  for (const auto& c : cases) {
    Event e;
    e.Code = c.code;
    e.FullCode = c.full;
    EXPECT_EQ(IsOrderRevision(e), c.revision) << c.code << " " << c.full;
  }
}

TEST(Revision, CanonicalDocument) {
  // Expected documents are compared byte for byte, so member order and the absence of spaces are
  // part of the contract. "total" and "payments" are written even when empty, while "changes"
  // appears only when a change survives.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"({"total":{},"payments":{}})"},
      {"null", R"({"total":{},"payments":{}})"},
      {"{}", R"({"total":{},"payments":{}})"},
      // Values: numbers keep their text, strings their decoded text, one level
      // of {"To": v} is unwrapped; too long or outside the set is dropped.
      {R"({"total":{"subtotal":12.50,"orderAmount":"42.90","deliveryFee":{"to":5,"from":4},)"
       R"("benefits":{"From":1},"additionalFees":"1 0"}})",
       R"({"total":{"subtotal":"12.50","orderAmount":"42.90","deliveryFee":"5"},"payments":{}})"},
      {R"({"total":{"subtotal":"123456789012345678901234567890123456","orderAmount":)"
       R"("1234567890123456789012345678901234567","deliveryFee":{"To":{"To":1}},"benefits":[1]}})",
       R"({"total":{"subtotal":"123456789012345678901234567890123456"},"payments":{}})"},
      // Keys ignore case; a quantity as 2, "2" or {"To":2} is the string "2".
      {R"({"CHANGES":[{"ChangeType":" edit_items ","Items":[{"ID":" p1 ","Quantity":2},)"
       R"({"uniqueId":"u2","quantity":"2"},{"id":"p3","quantity":{"To":2,"x":1}},{"id":"","uniqueId":" "}]}]})",
       R"({"changes":[{"changeType":"CHANGE_ITEMS","items":[{"id":"p1","quantity":"2"},)"
       R"({"uniqueId":"u2","quantity":"2"},{"id":"p3","quantity":"2"}]}],"total":{},"payments":{}})"},
      // Unknown change types are skipped whatever their items; a change left
      // without items disappears; the top-level change comes last.
      {R"({"changeType":"REPLACE_ITEMS","items":[{"uniqueId":"u9"}],"changes":[)"
       R"({"changeType":"MOVE","items":)" +
           Items(1000) +
           R"(},{"changeType":"DELETE_ITEMS","items":[{"id":"a b"}]},)"
           R"({"changeType":"ADD_ITEMS","items":[{"id":"p1"}]}]})",
       R"({"changes":[{"changeType":"ADD_ITEMS","items":[{"id":"p1"}]},)"
       R"({"changeType":"REPLACE_ITEMS","items":[{"uniqueId":"u9"}]}],"total":{},"payments":{}})"},
      // Item changes: quantity and unit move up unless the item has its own;
      // options without a usable id and option changes left empty go away.
      {R"({"changes":[{"changeType":"CHANGE_ITEMS","items":[)"
       R"({"id":"p1","changes":{"quantity":3,"unit":"kg"}},)"
       R"({"id":"p2","quantity":1,"changes":{"quantity":3,"optionsChanges":[)"
       R"({"changeType":"delete_options","options":[{"id":" o1 ","unitPrice":1.5},{"id":" "}]},)"
       R"({"changeType":"ADD_OPTIONS","options":[{"id":""}]},{"changeType":"SWAP","options":[{"id":"o3"}]}]}}]}]})",
       R"({"changes":[{"changeType":"CHANGE_ITEMS","items":[{"id":"p1","quantity":"3","unit":"kg"},)"
       R"({"id":"p2","quantity":"1","changes":{"optionsChanges":[{"changeType":"DELETE_OPTIONS",)"
       R"("options":[{"id":"o1","unitPrice":"1.5"}]}]}}]}],"total":{},"payments":{}})"},
      {R"({"payments":{"prepaid":0,"pending":"10.00","methods":[{"value":10,"method":"pix","type":"ONLINE","x":1},{}]}})",
       R"({"total":{},"payments":{"prepaid":"0","pending":"10.00","methods":[{"value":"10","method":"pix",)"
       R"("type":"ONLINE"},{}]}})"},
  };
  for (const auto& c : cases) {
    // Cut to 200 characters because one input carries 1000 generated items.
    SCOPED_TRACE(c.in.substr(0, 200));
    const std::string doc = Sanitize(c.in);
    EXPECT_EQ(doc, c.out);
    // The canonical document reads back to the same record and the same text.
    EXPECT_EQ(parseRevisionMetadata(doc), parseRevisionMetadata(c.in));
    // ValidateRevisionDetail takes a canonical document as its metadata, so a second pass over one
    // must lose nothing.
    EXPECT_EQ(Sanitize(doc), doc);
  }
}

TEST(Revision, RefusesMetadataBeyondItsShapeOrLimits) {
  const std::string invalid(kRevisionInvalid), tooMany(kRevisionTooManyChanges);
  // An id of the wrong JSON type (12, true) refuses the whole metadata, whereas a string id that
  // breaks the identifier rule is merely dropped. The limits are probed on both sides: 64 changes
  // pass and 65 fail, 250 items pass and 251 fail. A top-level change counts too, so 64 listed
  // changes plus one at the top are too many.
  const struct {
    std::string in, error;
  } cases[] = {
      {"not json", invalid},
      {"[1]", invalid},
      {R"({"changeType":1})", invalid},
      {R"({"changes":[{"changeType":"ADD_ITEMS","items":[{"id":12}]}]})", invalid},
      {R"({"changes":[{"changeType":"ADD_ITEMS","items":[{"uniqueId":true}]}]})", invalid},
      {R"({"changes":{}})", invalid},
      {R"({"total":[]})", invalid},
      {R"({"changes":)" + Changes(64) + "}", "no failure"},
      {R"({"changeType":"ADD_ITEMS","items":[{"id":"x"}],"changes":)" + Changes(64) + "}", tooMany},
      {R"({"changes":)" + Changes(65) + "}", tooMany},
      {R"({"changes":[{"changeType":"CHANGE_ITEMS","items":)" + Items(250) + "}]}", "no failure"},
      {R"({"changes":[{"changeType":"CHANGE_ITEMS","items":)" + Items(251) + "}]}", std::string(kRevisionTooManyItems)},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureOf(c.in), c.error) << c.in.substr(0, 120);

  // Starts with one element and adds 49, giving exactly 50 payment methods. Empty ones count, as
  // they are kept in the document.
  std::string methods = "{}";
  for (int i = 1; i < 50; ++i) methods += ",{}";
  EXPECT_EQ(FailureOf(R"({"payments":{"methods":[)" + methods + "]}}"), "no failure");
  // The 51st method is refused with the same text as too many changes; payments have no text of
  // their own.
  EXPECT_EQ(FailureOf(R"({"payments":{"methods":[)" + methods + ",{}]}}"), tooMany);

  // All 65 entries have an unknown type and would be dropped, yet they still exceed the limit: the
  // list is counted as received, not after filtering.
  std::string optionChanges;
  for (int i = 0; i < 65; ++i) optionChanges += std::string(i ? "," : "") + R"({"changeType":"X"})";
  EXPECT_EQ(FailureOf(R"({"changes":[{"changeType":"CHANGE_ITEMS","items":[{"id":"p","changes":{"optionsChanges":[)" +
                    optionChanges + "]}}]}]}"),
            std::string(kRevisionTooManyOptionChanges));
  // The 251 options share one id, so repeated ids are counted separately rather than merged.
  std::string options;
  for (int i = 0; i < 251; ++i) options += std::string(i ? "," : "") + R"({"id":"o"})";
  EXPECT_EQ(FailureOf(R"({"changes":[{"changeType":"CHANGE_ITEMS","items":[{"id":"p","changes":{"optionsChanges":[)"
                    R"({"changeType":"EDIT_OPTIONS","options":[)" +
                    options + "]}]}}]}]}"),
            std::string(kRevisionTooManyOptions));
}

TEST(Revision, CanonicalDocumentStaysWithinItsLimit) {
  // 64 changes of 250 items with ids of 128 characters read fine but write
  // far more than 32,768 bytes.
  std::string items = "[";
  for (int i = 0; i < 250; ++i) items += std::string(i ? "," : "") + R"({"id":")" + std::string(128, 'a') + R"("})";
  items += "]";
  std::string changes = "[";
  // Two changes suffice: 2 * 250 ids of 128 characters are 64,000 bytes before any JSON around
  // them. Each list stays within its own count limit, so the size error is the one reached.
  for (int i = 0; i < 2; ++i)
    changes += std::string(i ? "," : "") + R"({"changeType":"ADD_ITEMS","items":)" + items + "}";
  changes += "]";
  EXPECT_EQ(FailureOf(R"({"changes":)" + changes + "}"), std::string(kRevisionTooLarge));
  EXPECT_EQ(revisionKey(std::string(129, 'a')), "");
  // Trimming comes before measuring: 131 characters go in and the 128 that remain are accepted.
  EXPECT_EQ(revisionKey(" \t" + std::string(128, 'a') + "\n"), std::string(128, 'a'));
}

// The order detail before and after a revision, projected as the worker does.
struct Detail {
  Order order;
  // Both sides of a comparison are projected with the same number and an equal event, so tickets
  // can differ only through their orders.
  store::IFoodTicket Project() const {
    Event e;
    e.Code = "OPA";
    return ProjectOrder(1, order, e);
  }
};

// The one price fills both the unit and the total price, whatever the quantity: a quantity of "2"
// at "10" still has a total of "10".
Line MakeLine(std::string id, std::string unique, std::string quantity, std::string price) {
  Line l;
  l.ID = std::move(id);
  l.UniqueID = std::move(unique);
  l.Name = "Pizza";
  l.Quantity = std::move(quantity);
  l.UnitPrice = price;
  l.TotalPrice = price;
  return l;
}

// Everything except the lines is fixed, including the total, which isn't computed from them. Two
// orders made here therefore differ in their lines alone.
Order MakeOrder(std::vector<Line> lines) {
  Order o;
  o.ID = "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6";
  o.Merchant.ID = "6b487a27-c4fc-4f26-b05e-3967c2331882";
  o.DisplayID = "1";
  o.Status = "CONFIRMED";
  o.Type = "TAKEOUT";
  o.CreatedAt = *ParseRFC3339("2026-12-16T05:00:00Z");
  // One amount in two spellings, "42.9" and "42.90", so comparisons have to be by value and not by
  // text.
  o.Total = Total{"42.9", "", "", "", "42.90"};
  o.Items = std::move(lines);
  PaymentMethod pix;
  pix.Value = "42.90";
  // Upper case and padded on purpose: the expected "pix" below must still find it.
  pix.Method = " PIX ";
  pix.Type = "ONLINE";
  o.Payments.Methods = {pix};
  return o;
}

// Sanitizes first because validation expects a canonical document; that call is outside the try,
// so metadata that can't be parsed fails the test instead of returning a text. Validation takes
// the stored ticket before the projected one, the reverse of now and before here. Both have the
// same type, so swapping them would still compile.
std::string Check(const std::string& metadata, const Order& now, const Order& before) {
  store::IFoodInboxEvent e;
  e.Metadata = Sanitize(metadata);
  try {
    ValidateRevisionDetail(e, now, Detail{before}.Project(), Detail{now}.Project());
  } catch (const Error& err) {
    return err.what();
  }
  return "ok";
}

TEST(Revision, ValidatesAgainstTheOrderDetail) {
  const std::string notYet(kRevisionNotReflected);
  // Two lines of the same product, told apart only by their unique ids, so deleting "p1" can only
  // be judged by counting lines.
  const Order two = MakeOrder({MakeLine("p1", "u1", "1", "20"), MakeLine("p1", "u2", "1", "22.90")});
  const Order one = MakeOrder({MakeLine("p1", "u1", "1", "20")});
  Line withOption = MakeLine("p2", "u3", "2", "10");
  Option outer;
  outer.ID = "o1";
  outer.Name = "Borda";
  outer.Quantity = "1";
  // Price and addition differ so that the "1.5" expected below can match only the addition.
  outer.Price = "1";
  outer.Addition = "1.50";
  // Copied before outer receives its customizations, so inner has none of its own. Outer must in
  // turn be complete before it is copied into the line.
  Option inner = outer;
  inner.ID = "o2";
  outer.Customizations = {inner};
  withOption.Options = {outer};
  const Order optioned = MakeOrder({withOption});
  Order otherPrice = one;
  otherPrice.Items[0].UnitPrice = "21";
  // Only the status changes here, which by itself doesn't count as the revision showing.
  Order otherAddress = one;
  otherAddress.Status = "DISPATCHED";

  // The orders are held by reference and must outlive the table. "42.91" is a readable amount that
  // differs, while "42.905" has a third decimal and is refused as an expectation. Two expected
  // "pix" payments fail against the order's single one, since a payment can answer only one
  // expectation. Deleting "p1" passes when two stored lines become one, but not when both remain.
  // A quantity of "2.0" equals the line's "2".
  const struct {
    std::string metadata;
    const Order& now;
    const Order& before;
    std::string want;
  } cases[] = {
      {R"({"total":{"subtotal":"42.9"}})", two, two, "ok"},
      {R"({"total":{"subtotal":"42.91"}})", two, two, notYet},
      {R"({"total":{"subtotal":"42.905"}})", two, two, std::string(kRevisionBadExpectation)},
      {R"({"payments":{"methods":[{"method":"pix","value":"42.9"}]}})", two, two, "ok"},
      {R"({"payments":{"methods":[{"method":"pix"},{"method":"pix"}]}})", two, two, notYet},
      // Deleting by product id: corroborated when fewer such lines remain.
      {R"({"changeType":"DELETE_ITEMS","items":[{"id":"p1"}]})", one, two, "ok"},
      {R"({"changeType":"DELETE_ITEMS","items":[{"id":"p1"}]})", two, two, notYet},
      {R"({"changeType":"DELETE_ITEMS","items":[{"uniqueId":"u2"}]})", one, two, "ok"},
      {R"({"changeType":"DELETE_ITEMS","items":[{"uniqueId":"u1"}]})", one, two, notYet},
      // Options, nested ones included; a price compares with the addition.
      {R"({"changeType":"CHANGE_ITEMS","items":[{"uniqueId":"u3","quantity":"2.0","changes":{"optionsChanges":[)"
       R"({"changeType":"EDIT_OPTIONS","options":[{"id":"o1","unitPrice":"1.5"}]}]}}]})",
       optioned, optioned, "ok"},
      {R"({"changeType":"CHANGE_ITEMS","items":[{"uniqueId":"u3","changes":{"optionsChanges":[)"
       R"({"changeType":"DELETE_OPTIONS","options":[{"id":"o2"}]}]}}]})",
       optioned, optioned, notYet},
      {R"({"changeType":"ADD_ITEMS","items":[{"uniqueId":"u9"}]})", one, one, notYet},
      // Only an id: accepted when the projection moved, not for status alone.
      {R"({"changeType":"CHANGE_ITEMS","items":[{"id":"p1"}]})", otherPrice, one, "ok"},
      {R"({"changeType":"CHANGE_ITEMS","items":[{"id":"p1"}]})", otherAddress, one, notYet},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.metadata, c.now, c.before), c.want) << c.metadata;
}

}  // namespace
}  // namespace corvanel::ifood::revisiontest
