#pragma once
// The negotiation records of the marketplace's disputes that the event
// inbox, the negotiation queue, its page and the runtime worker share: the
// canonical offer of a dispute, its counter-proposals, a settlement, the
// staff's decision, and the rule that says whether an offer permits a
// decision. The JSON keys are in the comments; ifood/negotiation.h writes
// and reads them.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// A counter-proposal the store may make.
struct IFoodNegotiationAlternative {
  std::string ID;                    // id: UUID, lower case
  std::string Kind;                  // kind: "REFUND", "BENEFIT" or "ADDITIONAL_TIME"
  std::int64_t MaxCents = 0;         // maxCents, omitted when 0 (REFUND and BENEFIT)
  std::vector<int> Minutes;          // minutes, omitted when empty: ascending, 1 to 1440 (ADDITIONAL_TIME)
  std::vector<std::string> Reasons;  // reasons, omitted when empty: sorted codes (ADDITIONAL_TIME)
};

// The staff's answer to a dispute.
struct IFoodNegotiationDecision {
  std::string DisputeID;         // disputeId
  std::string Action;            // action: "accept", "reject" or "alternative"
  std::string Reason;            // reason, omitted when empty
  std::string AlternativeID;     // alternativeId, omitted when empty
  std::string Kind;              // kind, omitted when empty
  std::int64_t AmountCents = 0;  // amountCents, omitted when 0
  int Minutes = 0;               // minutes, omitted when 0
};

// The canonical offer of a dispute.
struct IFoodNegotiationOffer {
  std::string DisputeID;  // disputeId: UUID, lower case
  std::string Kind;       // kind: the dispute's handshakeType
  std::string Action;     // action
  std::string Timeout;    // timeout, omitted when empty
  // expiresAt: the deadline in UTC (RFC 3339, "Z", fraction only when not
  // zero), kept as that text.
  std::string ExpiresAt;
  std::vector<std::string> AcceptReasons;                 // acceptReasons, omitted when empty
  std::vector<std::string> RejectReasons;                 // rejectReasons, omitted when empty
  std::vector<IFoodNegotiationAlternative> Alternatives;  // alternatives, omitted when empty
  bool HasEvidence = false;                               // hasEvidence, omitted when false

  // Whether the offer permits `d`: an accept or reject with no alternative,
  // amount or minutes and a reason the offer lists (an accept may have none
  // only when the offer lists no accept reasons); an alternative the offer
  // has, with the same id and kind, and for a refund or benefit an amount
  // from 1 cent to MaxCents and no minutes or reason, for extra time no
  // amount and minutes and a reason that alternative lists. The decision's
  // dispute id plays no part.
  bool Allows(const IFoodNegotiationDecision& d) const {
    auto has = [](const auto& list, const auto& x) { return std::find(list.begin(), list.end(), x) != list.end(); };
    const bool plain = d.AlternativeID.empty() && d.AmountCents == 0 && d.Minutes == 0;
    if (d.Action == "accept") {
      if (!plain) return false;
      return (d.Reason.empty() && AcceptReasons.empty()) || (!d.Reason.empty() && has(AcceptReasons, d.Reason));
    }
    if (d.Action == "reject") return plain && !d.Reason.empty() && has(RejectReasons, d.Reason);
    if (d.Action != "alternative") return false;
    for (const auto& a : Alternatives) {
      if (a.ID != d.AlternativeID || a.Kind != d.Kind) continue;
      if (a.Kind == "REFUND" || a.Kind == "BENEFIT") {
        return d.AmountCents > 0 && d.AmountCents <= a.MaxCents && d.Minutes == 0 && d.Reason.empty();
      }
      if (a.Kind == "ADDITIONAL_TIME") {
        return d.AmountCents == 0 && has(a.Minutes, d.Minutes) && has(a.Reasons, d.Reason);
      }
      return false;
    }
    return false;
  }
};

// How a dispute ended.
struct IFoodNegotiationSettlement {
  std::string DisputeID;  // disputeId, lower case
  std::string Status;     // status: "ACCEPTED", "REJECTED", "ALTERNATIVE_REPLIED" or "EXPIRED"
};

// One negotiation as listed for staff (never written as JSON as a whole).
struct IFoodNegotiation {
  IFoodNegotiationOffer Offer;  // its fields are the negotiation's own
  std::int64_t ID = 0;
  std::string OrderID;
  std::string DisplayID;  // from the matching ticket; empty when none
  std::string Status;     // "OPEN", "ACCEPTED", "REJECTED", "ALTERNATIVE_REPLIED" or "EXPIRED"
  std::string Response;   // "", "queued", "sent" or "failed"
};

// One response waiting to be sent.
struct IFoodQueuedNegotiation {
  std::int64_t ID = 0;
  std::string OrderID;
  int Attempts = 0;
  IFoodNegotiationDecision Decision;
  Time ExpiresAt;  // the offer's deadline
};

}  // namespace corvanel::store
