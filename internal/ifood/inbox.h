#pragma once
// The canonical form of an inbox event and the text of its instants, shared
// by the poll cycle (poll.h) and the SQLite inbox.

#include <optional>
#include <string>
#include <string_view>

#include "ifoodformats/instant.h"
#include "store/ifood_inbox_store.h"

namespace corvanel::ifood {

// Largest metadata document the inbox keeps, in bytes.
inline constexpr std::size_t kMaxInboxMetadata = 32768;

// The refusal of an event that is not well formed.
inline constexpr std::string_view kInboxEventInvalid = "iFood inbox: metadados do evento inválidos";

// Whether `code` is 1 to 128 of A-Z, a-z, 0-9, '-', '.', '_'.
bool IsEventCode(std::string_view code);

// The event in canonical form: ids lower-cased, the rest unchanged. Throws
// Error kInboxEventInvalid unless the id and merchant id are UUIDs, the
// order id empty or a UUID, the code (and a non-empty full code) an event
// code, the metadata empty or valid JSON of at most kMaxInboxMetadata bytes,
// and the creation instant not zero.
store::IFoodInboxEvent normalizeInboxEvent(const store::IFoodInboxEvent& e);

// The instant in UTC with exactly nine fraction digits and "Z" (30
// characters), so that text order is time order. Every instant the inbox
// writes uses it, creation times as well as next times.
std::string eventTimestamp(const Instant& t);

// Reads an instant the inbox wrote (any RFC 3339 form); nullopt otherwise.
std::optional<Instant> parseEventTimestamp(std::string_view text);

}  // namespace corvanel::ifood
