// Multipart bodies: the first line of the input is the Content-Type value,
// the rest the body. Files above a few bytes go to temporary files, which
// must all be gone once the request is.

#include "fuzz/fuzz_util.h"
#include "httpd/http.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [content_type, body] = fuzz::FirstLine(fuzz::Text(data, size));
  const fuzz::TempDir& tmp = fuzz::Temp();
  {
    httpd::Request r;
    r.method = "POST";
    r.target = "/f?q=1";
    httpd::SplitTarget(r.target, r.path, r.raw_path, r.raw_query);
    r.header.Set("Content-Type", std::string(content_type));
    r.body = httpd::Body::FromString(std::string(body));
    r.body.Limit(body.size() / 2 + 64);  // some inputs stop at the limit
    try {
      r.ParseMultipartForm(64, tmp.Path());
      if (httpd::MultipartForm* form = r.Multipart()) {
        for (const auto& [name, file] : form->files) {
          if (static_cast<std::int64_t>(file.ReadAll().size()) != file.size) __builtin_trap();
        }
        (void)form->File("file");
      }
    } catch (const std::exception&) {
    }
    (void)r.FormValue("name");
  }
  // Every temporary file goes with the request, on every way out.
  if (!tmp.Empty()) __builtin_trap();
  return 0;
}
