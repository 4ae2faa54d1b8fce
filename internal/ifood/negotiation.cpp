/*
 * Reduces the raw metadata of a dispute or settlement event to one compact JSON text.
 * sanitizeNegotiationMetadata parses it, then either runs ReduceDispute and EncodeOffer or checks
 * the two settlement fields and runs EncodeSettlement. A bad id, code or deadline refuses the
 * whole event, while an unusable alternative is dropped and the rest of the offer is kept. Ids are
 * lower-cased, codes sorted and keys written in a fixed order, so copies of an event can be
 * compared by their text.
 */
#include "ifood/negotiation.h"

#include <algorithm>
#include <charconv>

#include "ifood/client.h"
#include "ifood/errors.h"
#include "ifoodformats/text.h"
#include "jsonutil/compact_json.h"

namespace corvanel::ifood {

// Copied as it stands into an offer, so this order reaches the stored document unsorted, unlike
// the lists that come from negotiationCodes.
const std::vector<std::string> kDefaultRejectReasons{
    "HIGH_STORE_DEMAND", "UNKNOWN_ISSUE",   "CUSTOMER_SATISFACTION", "INVENTORY_CHECK",  "SYSTEM_ISSUE",
    "WRONG_ORDER",       "PRODUCT_QUALITY", "LATE_DELIVERY",         "CUSTOMER_REQUEST",
};

namespace {

[[noreturn]] void Invalid() { throw Error(kNegotiationInvalid); }

// The strings of a list member; other values in it are not codes and drop out.
std::vector<std::string> Texts(const json::Value* list) {
  std::vector<std::string> out;
  for (const auto& v : json::List(list)) {
    if (v.kind() == json::Kind::String) {
      out.push_back(v.Str());
    } else if (!v.IsNull()) {
      // Only null is passed over. Any other non-string value throws, and
      // sanitizeNegotiationMetadata turns that into a refusal of the whole event.
      throw json::Invalid("json: expected a string");
    }
  }
  return out;
}

// A base-10 whole number of at least 1 written as a JSON number.
bool PositiveWhole(const json::Value* v, std::int64_t& out) {
  if (v == nullptr || v->kind() != json::Kind::Number) return false;
  const std::string_view raw = v->Raw();
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  // The parse must use up the whole raw text: 15.5 stops at the point and fails, and a number too
  // large for 64 bits sets ec. `out` may already hold a value when the result is false, so read it
  // only after true.
  return res.ec == std::errc() && res.ptr == raw.data() + raw.size() && out >= 1;
}

store::IFoodNegotiationOffer ReduceDispute(const json::Value& root) {
  const json::Value* m = json::Object(&root);
  if (m == nullptr) Invalid();
  std::string dispute = json::Text(m->Find("disputeId"));
  if (dispute.empty()) dispute = json::Text(m->Find("id"));
  if (!IsUUID(dispute)) Invalid();
  store::IFoodNegotiationOffer offer;
  offer.DisputeID = Lower(dispute);
  offer.Action = json::Text(m->Find("action"));
  offer.Kind = json::Text(m->Find("handshakeType"));
  offer.Timeout = json::Text(m->Find("timeoutAction"));
  if (!IsNegotiationCode(offer.Action) || !IsNegotiationCode(offer.Kind)) Invalid();
  // The timeout action is optional, so an empty one passes. Action and kind are mandatory because
  // IsNegotiationCode refuses an empty text.
  if (!offer.Timeout.empty() && !IsNegotiationCode(offer.Timeout)) Invalid();
  const auto expires = DecodeInstant(m->Find("expiresAt"));
  if (!expires || expires->IsZero()) Invalid();
  // Written out again so that equal instants read the same: 10:00:00.500-03:00 becomes
  // 13:00:00.5Z.
  offer.ExpiresAt = FormatRFC3339(*expires);

  const json::Value* inner = json::Object(m->Find("metadata"));
  // Reasons and evidences may sit at the top level or in a nested metadata object. This shared
  // default value takes the place of an absent object, here and for each alternative, so the
  // lookups below need no branch.
  static const json::Value none;
  const json::Value& in = inner != nullptr ? *inner : none;
  offer.AcceptReasons =
      negotiationCodes({Texts(m->Find("acceptCancellationReasons")), Texts(in.Find("acceptCancellationReasons"))});
  offer.RejectReasons =
      negotiationCodes({Texts(m->Find("rejectCancellationReasons")), Texts(in.Find("rejectCancellationReasons"))});
  // Tested after filtering, so a list holding just "x y" also gets the defaults. Accept reasons
  // have no such fallback and may stay empty.
  if (offer.RejectReasons.empty()) offer.RejectReasons = kDefaultRejectReasons;
  offer.HasEvidence = !json::List(m->Find("evidences")).empty() || !json::List(in.Find("evidences")).empty();

  // A `continue` in this loop drops one alternative and keeps the offer. A throw from the JSON
  // helpers still refuses the event.
  for (const auto& item : json::List(m->Find("alternatives"))) {
    const json::Value* a = json::Object(&item);
    if (a == nullptr) continue;
    store::IFoodNegotiationAlternative alt;
    alt.ID = json::Text(a->Find("id"));
    alt.Kind = json::Text(a->Find("type"));
    if (!IsUUID(alt.ID)) continue;
    alt.ID = Lower(alt.ID);
    const json::Value* meta = json::Object(a->Find("metadata"));
    const json::Value& md = meta != nullptr ? *meta : none;
    if (alt.Kind == "REFUND" || alt.Kind == "BENEFIT") {
      const json::Value* max = json::Object(md.Find("maxAmount"));
      if (max == nullptr) continue;
      std::int64_t cents = 0;
      // The limit is taken over unscaled: value 1500 gives MaxCents 1500. Values 0 and 15.5 and
      // the currency "brl" each drop the alternative.
      if (!PositiveWhole(max->Find("value"), cents) || json::Text(max->Find("currency")) != "BRL") continue;
      alt.MaxCents = cents;
    } else if (alt.Kind == "ADDITIONAL_TIME") {
      for (const auto& v : json::List(md.Find("allowedsAdditionalTimeInMinutes"))) {
        std::int64_t n = 0;
        // Minutes outside 1 to 1440 are skipped singly, and the bound makes the cast to int fit.
        // From 30, 15, 30, 0, 2000 remain 30, 15, 30, which the sort and unique below turn into
        // 15, 30.
        if (PositiveWhole(&v, n) && n <= 1440) alt.Minutes.push_back(static_cast<int>(n));
      }
      alt.Reasons = negotiationCodes({Texts(md.Find("allowedsAdditionalTimeReasons"))});
      // A decision for extra time names one of these minutes and one of these reasons, so neither
      // list may be empty.
      if (alt.Minutes.empty() || alt.Reasons.empty()) continue;
      std::sort(alt.Minutes.begin(), alt.Minutes.end());
      alt.Minutes.erase(std::unique(alt.Minutes.begin(), alt.Minutes.end()), alt.Minutes.end());
    } else {
      continue;
    }
    offer.Alternatives.push_back(std::move(alt));
  }
  return offer;
}

// An empty list writes no key at all; DecodeOffer reads the absent key back as an empty list.
void WriteList(jsonutil::Writer& w, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.OpenList();
  for (const auto& s : list) w.Text(s);
  w.CloseList();
}

}  // namespace

// The size is counted in bytes. Explicit ranges keep the result independent of the locale, and
// each byte of a non-ASCII letter falls outside them.
bool IsNegotiationCode(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Merges the lists before sorting, because unique removes only neighbouring repeats. WRONG_ITEM,
// LATE and LATE, BROKEN give BROKEN, LATE, WRONG_ITEM.
std::vector<std::string> negotiationCodes(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const auto& list : lists) {
    for (const auto& s : list) {
      if (IsNegotiationCode(s)) out.push_back(s);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string NegotiationEventType(const Event& e) {
  if (EqualFold(e.Code, "HSD") || EqualFold(e.FullCode, "HANDSHAKE_DISPUTE")) return "dispute";
  if (EqualFold(e.Code, "HSS") || EqualFold(e.FullCode, "HANDSHAKE_SETTLEMENT")) return "settlement";
  return "";
}

std::string EncodeOffer(const store::IFoodNegotiationOffer& o) {
  jsonutil::Writer w;
  w.Open();
  w.Key("disputeId");
  w.Text(o.DisputeID);
  w.Key("kind");
  w.Text(o.Kind);
  w.Key("action");
  w.Text(o.Action);
  if (!o.Timeout.empty()) {
    w.Key("timeout");
    w.Text(o.Timeout);
  }
  w.Key("expiresAt");
  w.Text(o.ExpiresAt);
  WriteList(w, "acceptReasons", o.AcceptReasons);
  WriteList(w, "rejectReasons", o.RejectReasons);
  if (!o.Alternatives.empty()) {
    w.Key("alternatives");
    w.OpenList();
    for (const auto& a : o.Alternatives) {
      w.Open();
      w.Key("id");
      w.Text(a.ID);
      w.Key("kind");
      w.Text(a.Kind);
      // Zero stands for no amount. ReduceDispute keeps only limits of at least 1, so leaving zero
      // out loses nothing.
      if (a.MaxCents != 0) {
        w.Key("maxCents");
        w.Int(a.MaxCents);
      }
      if (!a.Minutes.empty()) {
        w.Key("minutes");
        w.OpenList();
        for (int m : a.Minutes) w.Int(m);
        w.CloseList();
      }
      WriteList(w, "reasons", a.Reasons);
      w.Close();
    }
    w.CloseList();
  }
  if (o.HasEvidence) {
    w.Key("hasEvidence");
    w.Bool(true);
  }
  w.Close();
  return w.Take();
}

std::string EncodeSettlement(const store::IFoodNegotiationSettlement& s) {
  jsonutil::Writer w;
  w.Open();
  w.Key("disputeId");
  w.Text(s.DisputeID);
  w.Key("status");
  w.Text(s.Status);
  w.Close();
  return w.Take();
}

std::string sanitizeNegotiationMetadata(std::string_view kind, const Event& e) {
  // Runs before the kind is looked at, so an unknown kind with empty metadata throws instead of
  // returning "".
  if (e.OrderID.empty() || e.Metadata.empty()) Invalid();
  if (kind != "dispute" && kind != "settlement") return "";
  std::string out;
  try {
    const json::Value root = json::Parse(e.Metadata);
    if (kind == "dispute") {
      out = EncodeOffer(ReduceDispute(root));
    } else {
      const json::Value* m = json::Object(&root);
      if (m == nullptr) Invalid();
      store::IFoodNegotiationSettlement s{json::Text(m->Find("disputeId")), json::Text(m->Find("status"))};
      if (!IsUUID(s.DisputeID)) Invalid();
      // The comparison is exact, so "accepted" in small letters is refused.
      if (s.Status != "EXPIRED" && s.Status != "ACCEPTED" && s.Status != "REJECTED" &&
          s.Status != "ALTERNATIVE_REPLIED") {
        Invalid();
      }
      s.DisputeID = Lower(s.DisputeID);
      out = EncodeSettlement(s);
    }
  } catch (const json::Invalid&) {
    Invalid();
  }
  // The limit applies to the bytes of the reduced document, so large metadata passes if what is
  // kept of it is small.
  if (out.size() > kMaxNegotiationDocument) Invalid();
  return out;
}

}  // namespace corvanel::ifood
