#pragma once
// Unpadded base64url (RFC 4648 section 5 without "="), the form of every key
// and token of web push, from the browser and from the server alike.

#include <string>
#include <string_view>

namespace corvanel::push {

std::string EncodeBase64URL(std::string_view bytes);

// Throws Error "illegal base64 data at input byte N" for a character outside
// the URL-safe alphabet (padding included) or an impossible length.
std::string DecodeBase64URL(std::string_view text);

}  // namespace corvanel::push
