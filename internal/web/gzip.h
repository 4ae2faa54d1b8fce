#pragma once
// Response compression: the third layer of the middleware chain. It decides
// per response, when the status is written, from the content type, the status
// and the header, so that handlers, event streams and file serving need not
// know about it.

#include <string_view>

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

}  // namespace corvanel::web
