// The route matcher: the input's lines up to the first empty one are
// patterns to register (each may be refused), the rest are request lines
// "METHOD target" routed through the multiplexer.

#include <stdexcept>

#include "fuzz/fuzz_util.h"
#include "httpd/mux.h"
#include "httpd/recorder.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lines = fuzz::Lines(fuzz::Text(data, size));
  httpd::ServeMux mux;
  std::size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    try {
      mux.Handle(lines[i], [](httpd::ResponseWriter& w, httpd::Request& r) {
        (void)r.PathValue("id");
        (void)r.PathValue("rest");
        w.Write(r.pattern);
      });
    } catch (const std::invalid_argument&) {
    }
  }
  for (++i; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view method = "GET", target = line;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      method = line.substr(0, sp);
      target = line.substr(sp + 1);
    }
    httpd::Request r;
    r.method = std::string(method);
    r.target = std::string(target);
    if (!httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query)) continue;
    httpd::ResponseRecorder w;
    (void)mux.PatternOf(r);
    (void)mux.RunsInline(r);
    mux.ServeHTTP(w, r);
  }
  return 0;
}
