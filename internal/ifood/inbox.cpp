/*
 * Decides whether an inbox event may be kept, brings its ids to one case and writes instants as
 * fixed-width text. Validation is all or nothing: the copy is made only after the whole condition
 * has held.
 */
#include "ifood/inbox.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ifood/client.h"
#include "ifood/errors.h"
#include "ifoodformats/text.h"

namespace corvanel::ifood {

bool IsEventCode(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (char c : code) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

store::IFoodInboxEvent normalizeInboxEvent(const store::IFoodInboxEvent& e) {
  const bool ok = IsUUID(e.ID) && IsUUID(e.MerchantID) && (e.OrderID.empty() || IsUUID(e.OrderID)) &&
                  IsEventCode(e.Code) && (e.FullCode.empty() || IsEventCode(e.FullCode)) &&
                  e.Metadata.size() <= kMaxInboxMetadata &&
                  (e.Metadata.empty() || nlohmann::json::accept(e.Metadata)) && !e.CreatedAt.IsZero() &&
                  e.CreatedAt.Year() >= 1 && e.CreatedAt.Year() <= 9999;
  if (!ok) throw Error(std::string(kInboxEventInvalid));
  store::IFoodInboxEvent out = e;
  out.ID = Lower(e.ID);
  out.MerchantID = Lower(e.MerchantID);
  out.OrderID = Lower(e.OrderID);
  return out;
}

std::string eventTimestamp(const Instant& t) {
  // FormatRFC3339 writes "YYYY-MM-DDTHH:MM:SS" then an optional fraction and "Z".
  std::string text = FormatRFC3339(t);
  // The cut drops any fraction and the Z, then nine digits are put back: 05:00:54.12Z becomes
  // 05:00:54.120000000Z, and 19 + 11 gives the 30 characters.
  text.resize(19);
  text += fmt::format(".{:09d}Z", t.nanos);
  return text;
}

std::optional<Instant> parseEventTimestamp(std::string_view text) { return ParseRFC3339(text); }

}  // namespace corvanel::ifood
