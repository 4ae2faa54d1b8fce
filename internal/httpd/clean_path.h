#pragma once
// The clean form of a URL path, as the multiplexer redirects to it and as a
// relative redirect target is resolved.

#include <string>
#include <string_view>

namespace corvanel::httpd {

// Rooted ("/" added in front when missing), empty and "." segments dropped,
// each ".." removing the segment before it (never past the root), a trailing
// slash kept; "" and every path that resolves to nothing give "/".
std::string CleanPath(std::string_view p);

}  // namespace corvanel::httpd
