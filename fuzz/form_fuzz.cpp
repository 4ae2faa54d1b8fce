// URL-encoded forms and query strings: the first line of the input is the
// request target, the rest the body of a urlencoded POST.

#include "fuzz/fuzz_util.h"
#include "httpd/http.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [target, body] = fuzz::FirstLine(fuzz::Text(data, size));

  httpd::Request r;
  r.method = "POST";
  r.target = std::string(target);
  if (!httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query)) r.raw_query = std::string(target);
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = httpd::Body::FromString(std::string(body));
  r.body.Limit(1 << 20);
  try {
    r.ParseForm();
  } catch (const std::exception&) {
  }
  (void)r.FormValue("a");
  (void)r.Query().Encode();

  // The pieces on their own: what ParseQuery keeps must survive a round
  // trip through Encode.
  httpd::Values v;
  try {
    httpd::ParseQuery(body, v);
    httpd::Values again = httpd::ParseQuery(v.Encode());
    if (again.Pairs().size() != v.Pairs().size()) __builtin_trap();
  } catch (const httpd::QueryError&) {
  }
  (void)httpd::CleanForm(v);
  if (auto u = httpd::Unescape(body, true)) {
    if (httpd::Unescape(httpd::QueryEscape(*u), true) != *u) __builtin_trap();
  }
  if (auto u = httpd::Unescape(body, false)) {
    if (httpd::Unescape(httpd::PathEscape(*u), false) != *u) __builtin_trap();
  }
  return 0;
}
