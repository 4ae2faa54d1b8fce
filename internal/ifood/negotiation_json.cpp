/*
 * Turns stored negotiation documents back into records and writes and reads the staff's decision.
 * Each decoder parses the text, insists on an object at the top and then picks members by name.
 * Numbers that are left out come back as 0, which mirrors what the encoders omit. Codes, ids and
 * statuses are not checked again here, so a record holds whatever the text says.
 */
#include "ifood/negotiation_json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ifoodformats/json.h"
#include "jsonutil/compact_json.h"

namespace corvanel::ifood {

namespace {

// Hands back its own argument, so the result is valid only while the caller's parsed root is in
// scope.
const json::Value& negotiationObject(const json::Value& root) {
  if (root.kind() != json::Kind::Object) throw json::Invalid("json: expected an object");
  return root;
}

// Neither filters nor sorts, so the default reject reasons keep their stored order.
std::vector<std::string> negotiationTexts(const json::Value* list) {
  std::vector<std::string> out;
  for (const auto& v : json::List(list)) out.push_back(json::Text(&v));
  return out;
}

std::int64_t negotiationWhole(const json::Value* v) { return json::Integer(v).value_or(0); }

int negotiationSmallWhole(const json::Value* v) {
  const std::int64_t n = negotiationWhole(v);
  // Checked before the cast, which would otherwise change the value silently: with a 32-bit int,
  // 4294967311 would come back as 15.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    throw json::Invalid("json: number out of range");
  }
  return static_cast<int>(n);
}

}  // namespace

store::IFoodNegotiationOffer DecodeOffer(std::string_view text) {
  const json::Value root = json::Parse(text);
  const json::Value& m = negotiationObject(root);
  store::IFoodNegotiationOffer o;
  o.DisputeID = json::Text(m.Find("disputeId"));
  o.Kind = json::Text(m.Find("kind"));
  o.Action = json::Text(m.Find("action"));
  o.Timeout = json::Text(m.Find("timeout"));
  o.ExpiresAt = json::Text(m.Find("expiresAt"));
  o.AcceptReasons = negotiationTexts(m.Find("acceptReasons"));
  o.RejectReasons = negotiationTexts(m.Find("rejectReasons"));
  for (const auto& item : json::List(m.Find("alternatives"))) {
    // An alternative that is not an object fails the whole document here, whereas the reduction of
    // raw metadata skips it.
    const json::Value& a = negotiationObject(item);
    store::IFoodNegotiationAlternative alt;
    alt.ID = json::Text(a.Find("id"));
    alt.Kind = json::Text(a.Find("kind"));
    alt.MaxCents = negotiationWhole(a.Find("maxCents"));
    for (const auto& n : json::List(a.Find("minutes"))) alt.Minutes.push_back(negotiationSmallWhole(&n));
    alt.Reasons = negotiationTexts(a.Find("reasons"));
    o.Alternatives.push_back(std::move(alt));
  }
  o.HasEvidence = json::Boolean(m.Find("hasEvidence"));
  return o;
}

store::IFoodNegotiationSettlement DecodeSettlement(std::string_view text) {
  const json::Value root = json::Parse(text);
  const json::Value& m = negotiationObject(root);
  return store::IFoodNegotiationSettlement{json::Text(m.Find("disputeId")), json::Text(m.Find("status"))};
}

std::string EncodeDecision(const store::IFoodNegotiationDecision& d) {
  jsonutil::Writer w;
  w.Open();
  w.Key("disputeId");
  w.Text(d.DisputeID);
  w.Key("action");
  w.Text(d.Action);
  // Leaves out the key of an empty text. disputeId and action above are written even when empty.
  auto text = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.Text(v);
  };
  text("reason", d.Reason);
  text("alternativeId", d.AlternativeID);
  text("kind", d.Kind);
  // Zero means no amount was given; DecodeDecision restores it from the absent key, so the record
  // survives the round trip. The same holds for minutes below.
  if (d.AmountCents != 0) {
    w.Key("amountCents");
    w.Int(d.AmountCents);
  }
  if (d.Minutes != 0) {
    w.Key("minutes");
    w.Int(d.Minutes);
  }
  w.Close();
  return w.Take();
}

store::IFoodNegotiationDecision DecodeDecision(std::string_view text) {
  const json::Value root = json::Parse(text);
  const json::Value& m = negotiationObject(root);
  store::IFoodNegotiationDecision d;
  d.DisputeID = json::Text(m.Find("disputeId"));
  d.Action = json::Text(m.Find("action"));
  d.Reason = json::Text(m.Find("reason"));
  d.AlternativeID = json::Text(m.Find("alternativeId"));
  d.Kind = json::Text(m.Find("kind"));
  d.AmountCents = negotiationWhole(m.Find("amountCents"));
  // Minutes is an int, so it takes the range-checked path, while the amount keeps its 64 bits.
  d.Minutes = negotiationSmallWhole(m.Find("minutes"));
  return d;
}

}  // namespace corvanel::ifood
