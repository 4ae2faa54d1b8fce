#pragma once
// The marketplace's dispute ("handshake") events apart from storage: which
// events are negotiations, the reduction of their free-form metadata to one
// canonical JSON document (the offer of a dispute, the outcome of a
// settlement) and the codes they carry. The records and the rule Allows are
// in store/ifood_negotiation.h; the answer to iFood is
// Client::RespondNegotiation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ifood/records.h"
#include "store/ifood_negotiation.h"

namespace corvanel::ifood {

// The one failure of the reductions and of a decision of the wrong shape.
inline constexpr const char* kNegotiationInvalid = "iFood negociação: dados do evento inválidos";

// The canonical document's limit, the inbox column's.
inline constexpr std::size_t kMaxNegotiationDocument = 32768;

// The reject reasons of a dispute that names no usable one, in this order.
extern const std::vector<std::string> kDefaultRejectReasons;

// "dispute" for Code "HSD" or FullCode "HANDSHAKE_DISPUTE", else
// "settlement" for Code "HSS" or FullCode "HANDSHAKE_SETTLEMENT" (letter case
// ignored), else "".
std::string NegotiationEventType(const Event& e);

// The canonical document of a negotiation event of kind `kind` ("dispute"
// or "settlement"): the offer or the settlement as compact JSON, at most
// kMaxNegotiationDocument bytes. "" for any other kind. Throws Error
// kNegotiationInvalid for an event without order id or metadata, and for
// metadata that does not reduce.
std::string sanitizeNegotiationMetadata(std::string_view kind, const Event& e);

// The codes (1 to 128 bytes of A-Z, a-z, 0-9, '-', '.', '_') among the
// texts of `lists`, sorted by byte order, without repeats.
std::vector<std::string> negotiationCodes(const std::vector<std::vector<std::string>>& lists);

// Whether `s` is such a code.
bool IsNegotiationCode(std::string_view s);

// The canonical JSON of an offer and of a settlement, keys in record order
// with the records' omissions.
std::string EncodeOffer(const store::IFoodNegotiationOffer& offer);
std::string EncodeSettlement(const store::IFoodNegotiationSettlement& s);

}  // namespace corvanel::ifood
