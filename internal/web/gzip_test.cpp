/*
 * Exercises the gzip middleware and its helpers from the outside: the reading of Accept-Encoding,
 * the choice of what to compress, flushing over a real connection, and bodies spliced from
 * precompressed parts. Most checks run a canned answer through the middleware into a recorder and
 * inflate the result with zlib, so they compare plain text and not compressed bytes. The flush
 * test needs a listening server and a raw client instead, because it must see bytes arrive while
 * the handler is still waiting.
 */
#include "web/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "httpd/recorder.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"

namespace corvanel::web {
namespace {

// Returns whatever could be decoded before the input ended, so a prefix of a stream can be passed
// as well as a whole one. The flush test relies on this to look at a body that is still growing.
std::string Gunzip(std::string_view data, int flush = Z_FINISH) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect the gzip header and trailer instead of its own
  // wrapper.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, flush == Z_FINISH ? Z_NO_FLUSH : Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  return out;
}

TEST(Gzip, AcceptEncoding) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // An entry that names gzip beats "*" on either side of it: "*, gzip;q=0" and "gzip;q=0, *" both
  // refuse.
  std::vector<Case> cases = {
      {"gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"GZIP", true},
      {"gzip;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"*;q=0.5", true},
      {"*;q=0", false},
      {"gzip;q= 0.5", false},  // a space after "=" reads as no number
      {"gzip;q=1.5", false},
      {"gzip;q=abc", false},
      {"x-gzip", false},
      {"", false},
      {"br, *;q=0, *", true},  // the last "*" decides
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.accepted) << c.value;
}

// The tests fill this by position, so the order of the fields matters. An empty type, etag or
// encoding means that the handler does not set that header.
struct Answer {
  int status = 200;
  std::string type, etag, encoding;
  std::string body;
  bool set_length = false;
};

httpd::ResponseRecorder Serve(const Answer& a, const std::string& method = "GET", const std::string& range = "",
                            const std::string& accept = "gzip") {
  auto h = gzipMiddleware([&](httpd::ResponseWriter& w, httpd::Request&) {
    if (!a.type.empty()) w.Headers().Set("Content-Type", a.type);
    if (!a.etag.empty()) w.Headers().Set("Etag", a.etag);
    if (!a.encoding.empty()) w.Headers().Set("Content-Encoding", a.encoding);
    if (a.set_length) w.Headers().Set("Content-Length", std::to_string(a.body.size()));
    // A 200 is left unsaid, so that the status settled by the first Write is covered too; the 500
    // below must not replace it.
    if (a.status != 200) w.WriteHeader(a.status);
    w.Write(a.body);
    w.WriteHeader(500);  // a second status has no effect
  });
  httpd::Request r;
  r.method = method;
  r.header.Set("Accept-Encoding", accept);
  if (!range.empty()) r.header.Set("Range", range);
  httpd::ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(Gzip, CompressesTextTypesOnly) {
  std::string json = "{\"items\":[" + std::string(2000, '1') + "]}";
  auto w = Serve({200, "application/json; charset=utf-8", "\"v1\"", "", json, true});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.header.Get("Vary"), "Accept-Encoding");
  // The handler announced the plain size, 10 + 2000 + 2 = 2012 bytes, which no longer fits the
  // compressed body.
  EXPECT_FALSE(w.header.Has("Content-Length"));
  // A strong tag promises identical bytes; after compression only the weak form still holds.
  EXPECT_EQ(w.header.Get("Etag"), "W/\"v1\"");
  EXPECT_EQ(Gunzip(w.body), json);

  // With no type from the handler, the type has to be found from the plain bytes before they are
  // compressed. The body is 28 bytes long, so small answers are compressed as well.
  auto sniffed = Serve({200, "", "", "", "<html><body>hi</body></html>"});
  EXPECT_EQ(sniffed.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Gunzip(sniffed.body), "<html><body>hi</body></html>");

  struct Plain {
    Answer a;
    std::string method, range, accept;
  };
  // Each row has one reason to stay plain: an event stream, an image, HEAD, a range, a client
  // without gzip, a body already encoded, and two statuses that carry no body.
  std::vector<Plain> untouched = {
      {{200, "text/event-stream", "", "", "data: x\n\n"}, "GET", "", "gzip"},
      {{200, "image/png", "", "", "\x89PNG"}, "GET", "", "gzip"},
      {{200, "text/plain", "", "", "hello"}, "HEAD", "", "gzip"},
      {{200, "text/plain", "", "", "hello"}, "GET", "bytes=0-1", "gzip"},
      {{200, "text/plain", "", "", "hello"}, "GET", "", "identity"},
      {{200, "text/plain", "", "br", "hello"}, "GET", "", "gzip"},
      {{204, "text/plain", "", "", ""}, "GET", "", "gzip"},
      {{304, "text/plain", "\"v\"", "", ""}, "GET", "", "gzip"},
  };
  for (const auto& u : untouched) {
    auto r = Serve(u.a, u.method, u.range, u.accept);
    EXPECT_NE(r.header.Get("Content-Encoding"), "gzip") << u.a.type << " " << u.method << " " << u.a.status;
    // Vary is expected on plain answers too, since a cache must know that another Accept-Encoding
    // could get another body.
    EXPECT_EQ(r.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.body, u.a.body);
    EXPECT_EQ(r.status, u.a.status);
    if (!u.a.etag.empty()) {
      EXPECT_EQ(r.header.Get("Etag"), u.a.etag);
    }
  }
}

TEST(Gzip, FlushReachesTheClientThroughTheTransport) {
  // Declared before the server, so they are destroyed after it; the handler uses all three by
  // reference.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  httpd::Server s(gzipMiddleware([&](httpd::ResponseWriter& w, httpd::Request&) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("first part;");
    httpd::Flush(w);
    std::unique_lock lk(mu);
    // The time limit lets the handler finish even when a failed assertion leaves the test before
    // go is set.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return go; });
    w.Write("second part");
  }));
  httpd::testing::RawClient c(s.Listen("127.0.0.1:0"));
  c.Send(httpd::testing::Get("/", "Accept-Encoding: gzip\r\n"));
  // Read the header and the first chunk while the handler still waits.
  ASSERT_TRUE(c.FillUntil("\r\n\r\n"));
  std::string& buf = c.Buffered();
  auto head_end = buf.find("\r\n\r\n") + 4;
  EXPECT_NE(buf.find("Content-Encoding: gzip"), std::string::npos);
  std::string compressed;
  for (;;) {
    ASSERT_TRUE(c.FillUntil("\r\n")) << "no chunk";
    std::string rest = buf.substr(head_end);
    auto eol = rest.find("\r\n");
    if (eol == std::string::npos) continue;
    std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
    // A chunk is its size in hex, a line end, the data and a line end. A size line of "10" means
    // 16 bytes of data, so 2 + 2 + 16 + 2 = 22 bytes must be there. Until then head_end stays put
    // and the same chunk is parsed again.
    if (rest.size() < eol + 2 + size + 2) {
      ASSERT_TRUE(c.Fill(buf.size() + 1));
      continue;
    }
    compressed += rest.substr(eol + 2, size);
    head_end += eol + 2 + size + 2;
    // The flushed text may be spread over several chunks, so they are gathered until the prefix
    // inflates to it. The second part cannot be in it, as the handler is still held.
    if (Gunzip(compressed, Z_SYNC_FLUSH) == "first part;") break;
  }
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  buf.erase(0, head_end);
  // The rest of the chunked body, up to the last chunk.
  ASSERT_TRUE(c.FillUntil("0\r\n\r\n"));
  std::string rest = buf;
  std::size_t pos = 0;
  for (;;) {
    auto eol = rest.find("\r\n", pos);
    std::size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    compressed += rest.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  // Both halves inflate as one stream: the flush pushed data out without ending it.
  EXPECT_EQ(Gunzip(compressed), "first part;second part");
}

TEST(Gzip, SplicedBodyIsOneMemberWithEachAnswersTexts) {
  // Parts that repeat one another (a part must not refer back into the
  // bytes before it) and texts of every size, the longest over one stored
  // block; the checksum and the length are checked by the inflater.
  std::string row;
  for (int i = 0; i < 400; ++i) row += "<li class=\"menu-item\">Prato " + std::to_string(i % 7) + "</li>\n";
  const std::string head = row.substr(0, 1000);
  // Texts go between the parts, so four parts leave three places. The last part is empty, which
  // puts the third text at the very end.
  const std::vector<std::string_view> parts = {row, "<footer>", head, ""};
  const splicedGzip gz(parts);
  EXPECT_LT(gz.size(), row.size() / 4);
  // A stored block holds at most 65535 bytes, so this text needs a second one for at least 4465
  // bytes.
  const std::string big(70000, 'x');
  for (const std::vector<std::string_view>& texts : std::vector<std::vector<std::string_view>>{
           {"", "", ""}, {"<aside>aviso</aside>", "2026-03-03T23:00:00Z", "fim"}, {big, "", big}}) {
    httpd::ResponseRecorder w;
    ASSERT_TRUE(gz.Write(w, texts));
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(w.body.data());
    zs.avail_in = static_cast<uInt>(w.body.size());
    // Room for the largest case, both big texts plus the parts (head is never longer than row), so
    // that a single inflate call can reach the end.
    std::string out(2 * (row.size() + big.size()) + 1024, '\0');
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u);  // one member, nothing after it
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, std::string(parts[0]) + std::string(texts[0]) + std::string(parts[1]) + std::string(texts[1]) +
                       std::string(parts[2]) + std::string(texts[2]));
  }
  httpd::ResponseRecorder w;
  EXPECT_FALSE(gz.Write(w, std::vector<std::string_view>{"one"}));  // a text for every place, no fewer
}

TEST(Gzip, TakesGzipFollowsTheCompressionRules) {
  httpd::Request r;
  r.method = "GET";
  r.header.Set("Accept-Encoding", "br, gzip");
  EXPECT_TRUE(takesGzip(r));
  r.header.Set("Range", "bytes=0-10");
  EXPECT_FALSE(takesGzip(r));
  // Each condition is put back before the next one changes, so that every refusal has a single
  // cause.
  r.header.Del("Range");
  r.method = "HEAD";
  EXPECT_FALSE(takesGzip(r));
  r.method = "GET";
  r.header.Set("Accept-Encoding", "gzip;q=0");
  EXPECT_FALSE(takesGzip(r));
}

}  // namespace
}  // namespace corvanel::web
