// Cookie headers and the readers of the session, PIN and two-step cookies:
// each input line is one Cookie header line; the first line also serves as
// the cookie namespace, the last as a post-login target and as the CSRF
// token the request sends.

#include "auth/cookies.h"
#include "auth/middleware.h"
#include "fuzz/fuzz_util.h"
#include "httpd/recorder.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lines = fuzz::Lines(fuzz::Text(data, size));
  httpd::Request r;
  r.method = "POST";
  r.target = "/admin";
  httpd::SplitTarget(r.target, r.path, r.raw_path, r.raw_query);
  for (auto line : lines) r.header.Add("Cookie", std::string(line));

  for (const auto& c : auth::ReadCookies(r)) {
    (void)auth::ReadCookie(r, c.Name);
    auth::Cookie out = c;
    out.Path = "/";
    (void)out.String();
  }
  (void)auth::SessionCookie(r);
  (void)auth::PinLoginPath(r);
  const std::string last = lines.empty() ? "" : std::string(lines.back());
  const std::string safe = auth::SafeNext(last);
  if (!safe.empty() && safe != last) __builtin_trap();

  // The same request under a cookie namespace, then through the CSRF check
  // of a signed-in session.
  std::string ns = lines.empty() ? "" : std::string(lines.front());
  httpd::ResponseRecorder nsw;
  auth::WithCookieNamespace(ns, [&](httpd::ResponseWriter&, httpd::Request& req) {
    (void)auth::SessionCookie(req);
    (void)auth::PinLoginPath(req);
  })(nsw, r);

  store::Session session;
  session.CSRFToken = "0123456789abcdef0123456789abcdef";
  auth::SetIdentity(r, store::User{}, session);
  r.header.Set("X-CSRF-Token", last);
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = httpd::Body::FromString("csrf_token=" + httpd::QueryEscape(last));
  bool passed = false;
  httpd::ResponseRecorder w;
  auth::CSRF([&](httpd::ResponseWriter&, httpd::Request&) { passed = true; })(w, r);
  if (passed != (last == session.CSRFToken)) __builtin_trap();
  return 0;
}
