#pragma once
// Response compression: the third layer of the middleware chain. It decides
// per response, when the status is written, from the content type, the status
// and the header, so that handlers, event streams and file serving need not
// know about it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"

namespace corvanel::web {

// Whether an Accept-Encoding value accepts gzip: the first "gzip" element
// decides; otherwise the last "*" does; a weight of 0 (or one that does not
// read as a number from 0 to 1) refuses.
bool acceptsGzip(std::string_view accept_encoding);

// Wraps `next`: adds "Vary: Accept-Encoding" to every response and gzips
// responses of the compressible types (text/* except text/event-stream,
// JavaScript, JSON, XML, SVG, web manifests) for clients that accept it,
// except for HEAD, requests with a Range, 204, 304 and responses that already
// have a Content-Encoding. Compressed responses lose Content-Length and get a
// weak ETag. Flush pushes the compressed bytes out (a sync flush).
httpd::Handler gzipMiddleware(httpd::Handler next);

// Whether an answer to `r` may carry a body that was compressed in advance:
// the request accepts gzip, is no HEAD and asks for no range (the rules the
// compression layer follows).
bool takesGzip(const httpd::Request& r);

// A body compressed once, with places where each answer puts a text of its
// own. The fixed parts are deflated one after the other in one stream, each
// ending on a full flush, so that no part refers back into the bytes before
// it; an answer's texts go in between as stored blocks, and the checksum of
// the whole is combined from the parts' own. What each answer costs is the
// texts' checksums and a few small writes; the parts are never compressed
// again.
class splicedGzip {
 public:
  splicedGzip() = default;
  // Compresses `parts`; each answer has one text fewer than there are parts.
  explicit splicedGzip(std::span<const std::string_view> parts);

  // Writes the gzip member of parts[0] texts[0] parts[1] … to `w`; false
  // when a write failed. `texts` has one element fewer than the parts.
  bool Write(httpd::ResponseWriter& w, std::span<const std::string_view> texts) const;
  // The compressed size without the texts.
  std::size_t size() const;
  bool empty() const { return parts_.empty(); }

 private:
  struct part {
    std::string deflated;   // with the gzip header in front of the first
    std::uint32_t crc = 0;  // of the part's plain bytes
    std::size_t length = 0;
  };
  std::vector<part> parts_;
};

}  // namespace corvanel::web
