#pragma once
// What the waitlist's TV board offers the other TV boards: the writer that
// sends the shared TV PIN login (features/tv, tvPIN) back to the board the
// form was posted from instead of the call monitor.

#include <string>
#include <string_view>
#include <utility>

#include "httpd/http.h"

namespace corvanel::web {

// Wraps a response writer: a 303 whose Location header is exactly `from`
// gets `to` in its place; any other status, and a 303 to any other place,
// passes unchanged. Header access and body writes are the wrapped writer's,
// and Unwrap returns it, so that flushing and streaming reach the
// connection. Belongs to one request.
class filaPINRedirect final : public httpd::ResponseWriter {
 public:
  filaPINRedirect(httpd::ResponseWriter& inner, std::string from, std::string to)
      : inner_(inner), from_(std::move(from)), to_(std::move(to)) {}

  httpd::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override { return inner_.Write(data); }
  httpd::ResponseWriter* Unwrap() override { return &inner_; }

 private:
  httpd::ResponseWriter& inner_;
  std::string from_;
  std::string to_;
};

}  // namespace corvanel::web
