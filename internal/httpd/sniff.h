#pragma once
// Content sniffing: the media type of a body from its first bytes, after the
// WHATWG MIME Sniffing algorithm as Go's http.DetectContentType applies it.

#include <string>
#include <string_view>

namespace corvanel::httpd {

// Looks at no more than the first 512 bytes of `data` and returns a media
// type such as "text/html; charset=utf-8"; "application/octet-stream" when
// nothing fits.
std::string DetectContentType(std::string_view data);

}  // namespace corvanel::httpd
