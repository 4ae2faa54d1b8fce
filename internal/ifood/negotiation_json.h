#pragma once
// Reading back the negotiation documents we store (negotiation_json.cpp):
// the canonical offer and settlement that ifood/negotiation.h writes, and
// the staff's decision, written and read here. Keys are matched without
// regard to letter case and unknown keys are ignored.

#include <string>
#include <string_view>

#include "store/ifood_negotiation.h"

namespace corvanel::ifood {

// The offer and the settlement of their canonical JSON. Throws json::Invalid
// for a text that is not an object of the record's shape.
store::IFoodNegotiationOffer DecodeOffer(std::string_view text);
store::IFoodNegotiationSettlement DecodeSettlement(std::string_view text);

// The decision as compact JSON, keys in record order, empty members left
// out; and back. DecodeDecision throws json::Invalid like the above.
std::string EncodeDecision(const store::IFoodNegotiationDecision& d);
store::IFoodNegotiationDecision DecodeDecision(std::string_view text);

}  // namespace corvanel::ifood
