#pragma once
// A response writer that keeps everything in memory, for tests of handlers
// and middleware (as Go's httptest.ResponseRecorder).

#include <string>

#include "httpd/http.h"

namespace corvanel::httpd {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return live_header_; }
  void WriteHeader(int code) override {
    if (wrote_) return;
    wrote_ = true;
    status = code;
    header = live_header_;
  }
  bool Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (aborted) return false;
    body.append(data);
    return true;
  }
  bool Flush() override {
    if (!wrote_) WriteHeader(200);
    ++flushes;
    flushed_body = body;
    return true;
  }
  bool Abort() override {
    aborted = true;
    return true;
  }

  int status = 200;     // as written (200 when nothing was)
  Header header;        // the header as it was when the status was written
  std::string body;
  int flushes = 0;
  std::string flushed_body;  // the body as it was at the last flush
  bool aborted = false;      // Abort was called: later writes fail

 private:
  Header live_header_;
  bool wrote_ = false;
};

}  // namespace corvanel::httpd
