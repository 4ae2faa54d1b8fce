// The header readers of the middleware. The first byte of the input picks
// the reader, the rest is the header text:
//   0  the client address: the first line is the peer address, the others
//      X-Forwarded-For lines, read as the web server does behind a trusted
//      proxy (the pieces it is made of: SplitHostPort, IP and CIDR parsing)
//   1  Accept-Encoding, and a response through the gzip layer
//   2  Accept-Language negotiation, and the "lang" query value
//   3  Origin, as the cross-origin check parses it (Sec-Fetch-Site is
//      compared as a whole)
//   4  Range (and If-Range / If-Modified-Since dates) of a static answer

#include <algorithm>

#include "fuzz/fuzz_util.h"
#include "httpd/files.h"
#include "httpd/recorder.h"
#include "i18n/i18n.h"
#include "netutil/hostport.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "netutil/url.h"
#include "store/settings.h"
#include "web/gzip.h"
#include "web/lang.h"

using namespace corvanel;

namespace {

void ClientAddress(std::string_view text) {
  auto lines = fuzz::Lines(text);
  std::string peer = lines.empty() ? "" : std::string(lines.front());
  try {
    peer = netutil::SplitHostPort(peer).host;
  } catch (const netutil::AddrError&) {
  }
  static const netutil::IPNet trusted[] = {netutil::ParseCIDR("10.0.0.0/8"), netutil::ParseCIDR("fd00::/8")};
  auto peerIP = netutil::IP::Parse(peer);
  if (peerIP) {
    for (const auto& net : trusted) (void)net.Contains(*peerIP);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view last = lines[i];
    if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    if (auto ip = netutil::IP::Parse(netutil::TrimSpace(last))) {
      // The canonical text reads back as the same address.
      if (netutil::IP::Parse(ip->String()) != ip) __builtin_trap();
    }
    try {
      netutil::IPNet net = netutil::ParseCIDR(lines[i]);
      if (!net.Contains(net.Network())) __builtin_trap();
      (void)net.String();
    } catch (const netutil::ParseError&) {
    }
    (void)netutil::JoinHostPort(lines[i], "80");
  }
}

void AcceptEncoding(std::string_view text) {
  (void)web::acceptsGzip(text);
  httpd::Request r;
  r.method = "GET";
  r.target = "/";
  r.path = "/";
  r.header.Set("Accept-Encoding", std::string(text));
  httpd::ResponseRecorder w;
  web::gzipMiddleware([](httpd::ResponseWriter& rw, httpd::Request&) {
    rw.Headers().Set("Content-Type", "text/html; charset=utf-8");
    rw.Write("<p>Mesa 12 chamou o garçom</p>");
  })(w, r);
}

void AcceptLanguage(std::string_view text) {
  static const std::vector<std::string> offered = {"pt-BR", "en", "es"};
  if (auto lang = i18n::Negotiate(text, offered)) {
    if (std::find(offered.begin(), offered.end(), *lang) == offered.end()) __builtin_trap();
  }
  (void)i18n::Normalize(text);
  httpd::Request r;
  r.method = "GET";
  r.target = "/m/x?lang=" + httpd::QueryEscape(text);
  httpd::SplitTarget(r.target, r.path, r.raw_path, r.raw_query);
  r.header.Set("Accept-Language", std::string(text));
  store::LanguageSettings settings;
  settings.Languages = {"en", "es"};
  (void)web::publicLang(r, settings);
  (void)web::requestedLang(r);
}

void Origin(std::string_view text) {
  try {
    netutil::URL u = netutil::ParseURL(text);
    (void)u.Hostname();
    (void)u.Port();
  } catch (const netutil::URLError&) {
  }
}

void Range(std::string_view text) {
  static const std::string kContent(1000, 'x');
  auto [range, date] = fuzz::FirstLine(text);
  httpd::Request r;
  r.method = "GET";
  r.target = "/a.txt";
  r.path = "/a.txt";
  r.header.Set("Range", std::string(range));
  if (!date.empty()) {
    r.header.Set("If-Range", std::string(date));
    r.header.Set("If-Modified-Since", std::string(date));
    (void)httpd::ParseHTTPTime(date);
  }
  httpd::ResponseRecorder w;
  httpd::ServeContent(w, r, "a.txt", std::time_t{1700000000}, httpd::Content::FromString(kContent));
  if (w.status == 206 && w.body.size() > kContent.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: ClientAddress(text); break;
    case 1: AcceptEncoding(text); break;
    case 2: AcceptLanguage(text); break;
    case 3: Origin(text); break;
    case 4: Range(text); break;
  }
  return 0;
}
