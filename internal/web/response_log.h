#pragma once
// What the request log shares with the route adapter: the per-request log
// identity, the response recorder, and the texts the log line is made of.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::web {

// One per request, put into the request by the logging layer; the route
// adapter fills UserID (0 for anonymous) and the log line reads it.
struct requestLogIdentity {
  std::atomic<std::int64_t> UserID{0};
};

// A writer that remembers the first status written (0 until something is
// written; writing body bytes first records 200). Later statuses are
// neither recorded nor passed on.
class responseLog final : public httpd::ResponseWriter {
 public:
  explicit responseLog(httpd::ResponseWriter& inner) : inner_(inner) {}
  httpd::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int code) override {
    if (status != 0) return;
    status = code;
    inner_.WriteHeader(code);
  }
  bool Write(std::string_view data) override {
    if (status == 0) WriteHeader(200);
    return inner_.Write(data);
  }
  httpd::ResponseWriter* Unwrap() override { return &inner_; }

  int status = 0;

 private:
  httpd::ResponseWriter& inner_;
};

// The path as logged: the matched route's pattern when there is one; else
// the first of the `redacted` prefixes that begins the path, followed by "…";
// else the path with every segment of 20 or more letters, digits, "-" and
// "_" replaced by "…".
std::string logPath(std::string_view pattern, std::string_view path, const std::vector<std::string>& redacted);

// Whether the browser may treat the origin as trustworthy: a secure request,
// or a request without proxy headers to "localhost", "*.localhost" or a
// loopback address.
bool trustworthyOrigin(const httpd::Request& r, bool secure);

// The type of the exception being handled, demangled ("unknown" outside a
// handler): what a C++ failure can tell of where it came from once it has
// unwound.
std::string currentExceptionType();

// A duration as Go writes it: "1.5ms", "350µs", "2m3.25s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace corvanel::web
