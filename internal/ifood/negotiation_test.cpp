// Disputes and settlements: which events they are, the canonical documents
// their metadata reduces to, the codes they keep, and which staff decisions
// an offer allows.

#include "ifood/negotiation.h"

#include <gtest/gtest.h>

#include "ifood/errors.h"

namespace corvanel::ifood {
namespace {

// The lower-case spelling expected in the results; some inputs below give the same id in capitals
// to show that it is lowered.
const char* const kDispute = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kAlt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The default order id lets a case fail on its metadata alone; passing "" tests the missing order
// id. Code and FullCode stay unset because sanitizeNegotiationMetadata is told the kind by its
// caller.
Event WithMetadata(std::string metadata, std::string orderID = "b9f7e1a2-3c4d-4e5f-8a9b-0c1d2e3f4a5b") {
  Event e;
  e.OrderID = std::move(orderID);
  e.Metadata = std::move(metadata);
  return e;
}

TEST(Negotiation, ClassifiesEvents) {
  struct Case {
    const char* code;
    const char* fullCode;
    const char* want;
  };
  // Either field alone is enough, in any letter case. The third row matches both kinds and must
  // come out as a dispute, because that test runs first. HSDX shows that a code has to match as a
  // whole, not by its beginning.
  const Case cases[] = {
      {"hsd", "ANYTHING", "dispute"},
      {"", "handshake_dispute", "dispute"},
      {"HSD", "HANDSHAKE_SETTLEMENT", "dispute"},
      {"", "handshake_settlement", "settlement"},
      {"HsS", "", "settlement"},
      {"PLC", "PLACED", ""},
      {"HSDX", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Event e;
    e.Code = c.code;
    e.FullCode = c.fullCode;
    // The codes are printed on failure because the loop would otherwise not tell which row went
    // wrong.
    EXPECT_EQ(NegotiationEventType(e), c.want) << c.code << " " << c.fullCode;
  }
}

// Feeds one dispute that has both usable and unusable parts through the whole reduction and
// compares the exact text, so key order and omissions are tested along with the values.
TEST(Negotiation, ReducesADisputeToItsCanonicalOffer) {
  // The empty disputeId forces the fallback to id. LATE stands in both accept lists and must
  // appear once, and the accented reason is not a code. Of the eight alternatives two survive; the
  // others fail on a fractional amount, a zero amount, a lower-case currency, extra time without a
  // usable reason, an id that is no UUID and a lower-case type.
  const std::string metadata = R"({
    "id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "disputeId": "",
    "action": "PARTIAL_CANCELLATION", "handshakeType": "AFTER_DELIVERY", "timeoutAction": "ACCEPT_CANCELLATION",
    "expiresAt": "2026-12-16T10:00:00.500-03:00",
    "acceptCancellationReasons": ["WRONG_ITEM", "LATE", "ATRASADÍSSIMO"],
    "metadata": {"acceptCancellationReasons": ["LATE", "BROKEN"], "rejectCancellationReasons": ["x y"],
                 "evidences": [{"url": "https://example.invalid/p.jpg"}]},
    "alternatives": [
      {"id": "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "type": "REFUND",
       "metadata": {"maxAmount": {"value": 1500, "currency": "BRL"}}},
      {"id": "16fd2706-8baf-433b-82eb-8c7fada847da", "type": "REFUND",
       "metadata": {"maxAmount": {"value": 15.5, "currency": "BRL"}}},
      {"id": "16fd2706-8baf-433b-82eb-8c7fada847db", "type": "BENEFIT",
       "metadata": {"maxAmount": {"value": 0, "currency": "BRL"}}},
      {"id": "16fd2706-8baf-433b-82eb-8c7fada847dc", "type": "BENEFIT",
       "metadata": {"maxAmount": {"value": 300, "currency": "brl"}}},
      {"id": "a3bb189e-8bf9-4888-9912-ace4e6543002", "type": "ADDITIONAL_TIME",
       "metadata": {"allowedsAdditionalTimeInMinutes": [30, 15, 30, 0, 2000],
                    "allowedsAdditionalTimeReasons": ["HIGH_STORE_DEMAND", "não"]}},
      {"id": "a3bb189e-8bf9-4888-9912-ace4e6543003", "type": "ADDITIONAL_TIME",
       "metadata": {"allowedsAdditionalTimeInMinutes": [10], "allowedsAdditionalTimeReasons": ["não"]}},
      {"id": "not-a-uuid", "type": "REFUND", "metadata": {"maxAmount": {"value": 100, "currency": "BRL"}}},
      {"id": "a3bb189e-8bf9-4888-9912-ace4e6543004", "type": "refund",
       "metadata": {"maxAmount": {"value": 100, "currency": "BRL"}}}
    ],
    "unknown": {"kept": false}})";
  // The only reject reason given, "x y", contains a space and is filtered out, so the default list
  // appears in its own order. The evidence sits in the nested metadata object and still sets
  // hasEvidence. The deadline moves from the -03:00 offset to UTC, 10:00 becoming 13:00.
  EXPECT_EQ(sanitizeNegotiationMetadata("dispute", WithMetadata(metadata)),
            R"({"disputeId":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"AFTER_DELIVERY",)"
            R"("action":"PARTIAL_CANCELLATION","timeout":"ACCEPT_CANCELLATION","expiresAt":"2026-12-16T13:00:00.5Z",)"
            R"("acceptReasons":["BROKEN","LATE","WRONG_ITEM"],)"
            R"("rejectReasons":["HIGH_STORE_DEMAND","UNKNOWN_ISSUE","CUSTOMER_SATISFACTION","INVENTORY_CHECK",)"
            R"("SYSTEM_ISSUE","WRONG_ORDER","PRODUCT_QUALITY","LATE_DELIVERY","CUSTOMER_REQUEST"],)"
            R"("alternatives":[{"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"REFUND","maxCents":1500},)"
            R"({"id":"a3bb189e-8bf9-4888-9912-ace4e6543002","kind":"ADDITIONAL_TIME","minutes":[15,30],)"
            R"("reasons":["HIGH_STORE_DEMAND"]}],"hasEvidence":true})");

  // The smallest offer: omitted members stay out, the given reject reasons
  // are kept sorted.
  EXPECT_EQ(sanitizeNegotiationMetadata("dispute", WithMetadata(R"({"disputeId":")" + std::string(kDispute) +
                                                                R"(","action":"A","handshakeType":"DELAY",)"
                                                                R"("expiresAt":"2026-12-16T10:00:00Z",)"
                                                                R"("rejectCancellationReasons":["Z","A","Z"]})")),
            R"({"disputeId":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"DELAY","action":"A",)"
            R"("expiresAt":"2026-12-16T10:00:00Z","rejectReasons":["A","Z"]})");
}

// Each row breaks one rule of the reduction and must end in the same Error, whether the cause is
// broken JSON, a wrong member type or a bad value.
TEST(Negotiation, RefusesWhatDoesNotReduce) {
  // The members of a valid dispute without braces or dispute id. `id` below ends in a comma, so
  // "{" + id + ok + "}" is a complete offer, and a row can replace or add a single member.
  const std::string ok = R"("action":"A","handshakeType":"DELAY","expiresAt":"2026-12-16T10:00:00Z")";
  const std::string id = std::string(R"("disputeId":")") + kDispute + "\",";
  struct Case {
    const char* kind;
    Event event;
  };
  // Some rows sit right at a limit: 129 letters is one byte more than a code may have, and the
  // first instant of year 1 parses but counts as no deadline. A plain text where the accept
  // reasons should be a list fails the event, though a list without usable codes would not.
  const Case cases[] = {
      {"dispute", WithMetadata("{" + id + ok + "}", "")},  // no order id
      {"dispute", WithMetadata("")},                       // no metadata
      {"other", WithMetadata("")},                         // checked whatever the kind
      {"dispute", WithMetadata(R"({"action":"A","handshakeType":"DELAY","expiresAt":"2026-12-16T10:00:00Z"})")},
      {"dispute", WithMetadata(R"({"disputeId":"123",)" + ok + "}")},
      {"dispute", WithMetadata("{" + id + R"("action":"A","handshakeType":"DELAY"})")},  // no deadline
      {"dispute",
       WithMetadata("{" + id + R"("action":"A B","handshakeType":"DELAY","expiresAt":"2026-12-16T10:00:00Z"})")},
      {"dispute", WithMetadata("{" + id + R"("action":"A","handshakeType":")" + std::string(129, 'K') +
                               R"(","expiresAt":"2026-12-16T10:00:00Z"})")},
      {"dispute", WithMetadata("{" + id + ok + R"(,"timeoutAction":"nã"})")},
      {"dispute",
       WithMetadata("{" + id + R"("action":"A","handshakeType":"DELAY","expiresAt":"0001-01-01T00:00:00Z"})")},
      {"dispute", WithMetadata("{" + id + R"("action":"A","handshakeType":"DELAY","expiresAt":"amanhã"})")},
      {"dispute", WithMetadata("{" + id + ok + R"(,"acceptCancellationReasons":"A"})")},
      {"dispute", WithMetadata("[1]")},
      {"dispute", WithMetadata("{")},
      {"settlement", WithMetadata(std::string(R"({"disputeId":")") + kDispute + R"(","status":"accepted"})")},
      {"settlement", WithMetadata(R"({"disputeId":"x","status":"ACCEPTED"})")},
      {"settlement", WithMetadata("null")},
  };
  for (const auto& c : cases) {
    try {
      sanitizeNegotiationMetadata(c.kind, c.event);
      // Reached only when nothing was thrown. ADD_FAILURE lets the loop go on, so one run shows
      // every row that fails; an exception of another type would leave the loop and fail the test.
      ADD_FAILURE() << c.event.Metadata;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "iFood negociação: dados do evento inválidos") << c.event.Metadata;
    }
  }
  // The metadata "{}" is not empty, so the call gets past the first check and the unknown kind
  // yields "". The row above with the same kind and no metadata throws.
  EXPECT_EQ(sanitizeNegotiationMetadata("other", WithMetadata("{}")), "");
  // The unknown member x is dropped and the id comes out in small letters.
  EXPECT_EQ(
      sanitizeNegotiationMetadata("settlement", WithMetadata(R"({"disputeId":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
                                                             R"("status":"ALTERNATIVE_REPLIED","x":1})")),
      R"({"disputeId":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"ALTERNATIVE_REPLIED"})");
}

TEST(Negotiation, KeepsOnlyCodes) {
  // Five texts drop out: the empty one, the one with a space, the accented one, the repeated "b"
  // and the one of 129 bytes. The text of exactly 128 bytes stays. The rest is ordered by bytes
  // across both lists.
  EXPECT_EQ(
      negotiationCodes({{"b", "a.b-c_D9", "", "com espaço", "ç"}, {"b", std::string(128, 'x'), std::string(129, 'y')}}),
      (std::vector<std::string>{"a.b-c_D9", "b", std::string(128, 'x')}));
  // No lists at all give an empty result and no error.
  EXPECT_TRUE(negotiationCodes({}).empty());
}

// Checks the rule that ties a staff decision to its offer: the reason, the alternative, the amount
// and the minutes must all fit, and a member that does not belong to the action spoils the
// decision.
TEST(Negotiation, AllowsOnlyWhatTheOfferPermits) {
  store::IFoodNegotiationOffer offer;
  offer.AcceptReasons = {"LATE"};
  offer.RejectReasons = {"HIGH_STORE_DEMAND"};
  // The values fill the record by position: id, kind, limit in cents, minutes, reasons. A member
  // inserted in the middle of the record would shift them. The second id is no UUID, which does
  // not matter because Allows is called without a reduction.
  offer.Alternatives = {{kAlt, "REFUND", 1500, {}, {}}, {"alt-time", "ADDITIONAL_TIME", 0, {15, 30}, {"BUSY"}}};
  store::IFoodNegotiationOffer open;  // lists no accept reasons

  using D = store::IFoodNegotiationDecision;
  struct Case {
    const store::IFoodNegotiationOffer* offer;
    D decision;
    bool want;
  };
  // Also filled by position: dispute id, action, reason, alternative id, kind, amount, minutes;
  // members left off at the end are empty or zero. An offer that lists accept reasons demands one
  // of them, and one that lists none refuses any. For the refund limit of 1500, 1500 passes while
  // 1501 and 0 fail. Extra time must name a listed value, so 20 fails although it lies between 15
  // and 30.
  const Case cases[] = {
      {&offer, D{"", "accept", "LATE"}, true},
      {&offer, D{"", "accept", ""}, false},
      {&open, D{"", "accept", ""}, true},
      {&open, D{"", "accept", "LATE"}, false},
      {&offer, D{"", "accept", "LATE", kAlt}, false},
      {&offer, D{"", "accept", "LATE", "", "", 1}, false},
      {&offer, D{"", "reject", "HIGH_STORE_DEMAND"}, true},
      {&offer, D{"", "reject", ""}, false},
      {&offer, D{"", "reject", "HIGH_STORE_DEMAND", "", "", 0, 15}, false},
      {&offer, D{"", "alternative", "", kAlt, "REFUND", 1500}, true},
      {&offer, D{"", "alternative", "", kAlt, "REFUND", 1501}, false},
      {&offer, D{"", "alternative", "", kAlt, "REFUND", 0}, false},
      {&offer, D{"", "alternative", "", kAlt, "BENEFIT", 100}, false},
      {&offer, D{"", "alternative", "x", kAlt, "REFUND", 100}, false},
      {&offer, D{"", "alternative", "", kAlt, "REFUND", 100, 15}, false},
      {&offer, D{"", "alternative", "BUSY", "alt-time", "ADDITIONAL_TIME", 0, 30}, true},
      {&offer, D{"", "alternative", "LATE", "alt-time", "ADDITIONAL_TIME", 0, 30}, false},
      {&offer, D{"", "alternative", "BUSY", "alt-time", "ADDITIONAL_TIME", 0, 20}, false},
      {&offer, D{"", "alternative", "BUSY", "alt-time", "ADDITIONAL_TIME", 5, 30}, false},
      {&offer, D{"", "alternative", "", "missing", "REFUND", 100}, false},
      {&offer, D{"", "ACCEPT", "LATE"}, false},
  };
  for (const auto& c : cases) {
    // All the members that can decide a row are printed except the kind, so rows differing only
    // there need a look at the table.
    EXPECT_EQ(c.offer->Allows(c.decision), c.want)
        << c.decision.Action << " " << c.decision.Reason << " " << c.decision.AlternativeID << " "
        << c.decision.AmountCents << " " << c.decision.Minutes;
  }
}

}  // namespace
}  // namespace corvanel::ifood
