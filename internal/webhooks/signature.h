#pragma once
// The signature of a webhook message, as the Standard Webhooks scheme defines
// it (version v1, HMAC-SHA256). A receiver checks it with that scheme's
// published procedure: constant-time comparison, a timestamp within 5
// minutes of its clock, and message ids it has already seen discarded.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::webhooks {

// The webhook-signature header value: "v1," followed by the standard Base64
// (with padding) of HMAC-SHA256 keyed with the raw `secret` bytes over
// `messageID`, ".", `timestamp` (Unix seconds) in decimal, "." and `body`.
// Throws std::runtime_error only when OpenSSL fails.
std::string Sign(std::string_view secret, std::string_view messageID, std::int64_t timestamp, std::string_view body);

}  // namespace corvanel::webhooks
