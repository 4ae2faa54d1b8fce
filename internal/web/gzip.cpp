#include "web/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "httpd/header.h"
#include "httpd/sniff.h"

namespace corvanel::web {

namespace {

// Reads a weight as a decimal number (no white space around it).
double Weight(std::string_view v) {
  if (v.empty() || v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return 0;
  std::string s(v);
  char* end = nullptr;
  double q = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return 0;
  if (!(q >= 0 && q <= 1)) return 0;  // also NaN
  return q;
}

}  // namespace

bool acceptsGzip(std::string_view value) {
  bool star = false;
  while (true) {
    auto comma = value.find(',');
    std::string_view elem = value.substr(0, comma);
    std::string_view pieces = elem;
    auto semi = pieces.find(';');
    std::string coding = httpd::AsciiLower(httpd::TrimOWS(pieces.substr(0, semi)));
    double weight = 1;
    while (semi != std::string_view::npos) {
      pieces.remove_prefix(semi + 1);
      semi = pieces.find(';');
      std::string_view p = httpd::TrimOWS(pieces.substr(0, semi));
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (p.substr(0, eq) == "q") weight = Weight(p.substr(eq + 1));
    }
    bool accepted = weight > 0;
    if (coding == "gzip") return accepted;
    if (coding == "*") star = accepted;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return star;
}

namespace {

bool Compressible(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string mt = httpd::AsciiLower(httpd::TrimOWS(content_type.substr(0, semi)));
  if (mt.empty() || mt.find('/') == std::string::npos) return false;  // unreadable: none
  if (mt == "text/event-stream") return false;
  if (mt.rfind("text/", 0) == 0) return true;
  return mt == "application/javascript" || mt == "application/json" || mt == "application/xml" ||
         mt == "image/svg+xml" || mt == "application/manifest+json";
}

// A gzip compressor at the default level, reused through the pool.
class Compressor {
 public:
  Compressor() {
    zs_ = {};
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~Compressor() { deflateEnd(&zs_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void Reset() { deflateReset(&zs_); }

  // Compresses `in` with `flush` and hands every output piece to `out`;
  // false when `out` refused a piece.
  template <class Out>
  bool Deflate(std::string_view in, int flush, Out&& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char buf[32768];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = deflate(&zs_, flush);
      std::size_t have = sizeof buf - zs_.avail_out;
      if (have > 0 && !out(std::string_view(buf, have))) return false;
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (zs_.avail_out != 0 && zs_.avail_in == 0) return true;  // all input taken, output drained
    }
  }

 private:
  z_stream zs_;
};

class Pool {
 public:
  std::unique_ptr<Compressor> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    return std::make_unique<Compressor>();
  }
  void Put(std::unique_ptr<Compressor> c) {
    c->Reset();
    std::lock_guard lk(mu_);
    if (free_.size() < 64) free_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Compressor>> free_;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

class GzipResponse final : public httpd::ResponseWriter {
 public:
  explicit GzipResponse(httpd::ResponseWriter& inner) : inner_(inner) {}
  ~GzipResponse() override { Close(); }

  httpd::Header& Headers() override { return inner_.Headers(); }

  void WriteHeader(int code) override {
    if (wrote_) return;
    if (code >= 200) {
      wrote_ = true;
      httpd::Header& h = inner_.Headers();
      if (Compressible(h.Get("Content-Type")) && code != 204 && code != 304 && !h.Has("Content-Encoding")) {
        h.Del("Content-Length");
        h.Set("Content-Encoding", "gzip");
        std::string etag(h.Get("Etag"));
        if (!etag.empty() && etag.rfind("W/", 0) != 0) h.Set("Etag", "W/" + etag);
        gz_ = ThePool().Get();
      }
    }
    inner_.WriteHeader(code);
  }

  bool Write(std::string_view data) override {
    if (!wrote_) {
      httpd::Header& h = inner_.Headers();
      if (!h.Has("Content-Type")) h.Set("Content-Type", httpd::DetectContentType(data));
      WriteHeader(200);
    }
    if (!gz_) return inner_.Write(data);
    if (data.empty()) return true;
    return gz_->Deflate(data, Z_NO_FLUSH, [&](std::string_view out) { return inner_.Write(out); });
  }

  bool Flush() override {
    if (!wrote_) WriteHeader(200);
    if (gz_ && !gz_->Deflate({}, Z_SYNC_FLUSH, [&](std::string_view out) { return inner_.Write(out); })) return false;
    return inner_.Flush();
  }

  httpd::ResponseWriter* Unwrap() override { return &inner_; }

  std::shared_ptr<httpd::Stream> Detach(std::function<void()> on_end) override {
    if (gz_) return nullptr;  // a compressed body cannot be handed over raw
    return inner_.Detach(std::move(on_end));
  }

  // Writes the gzip trailer and gives the compressor back.
  void Close() {
    if (!gz_) return;
    gz_->Deflate({}, Z_FINISH, [&](std::string_view out) { return inner_.Write(out); });
    ThePool().Put(std::move(gz_));
  }

 private:
  httpd::ResponseWriter& inner_;
  std::unique_ptr<Compressor> gz_;  // set while compressing
  bool wrote_ = false;              // the status has been decided
};

}  // namespace

bool takesGzip(const httpd::Request& r) {
  return acceptsGzip(r.header.Get("Accept-Encoding")) && r.method != "HEAD" && r.header.Get("Range").empty();
}

httpd::Handler gzipMiddleware(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Headers().Add("Vary", "Accept-Encoding");
    if (!takesGzip(r)) {
      next(w, r);
      return;
    }
    GzipResponse gw(w);  // closed on every way out, also when `next` throws
    next(gw, r);
    gw.Close();
  };
}

namespace {

// The gzip header: deflate, no name, no time, unknown system.
constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

void putLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

splicedGzip::splicedGzip(std::span<const std::string_view> parts) {
  z_stream zs{};
  // Raw deflate: the header and the trailer are written here.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  char buf[32768];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view in = parts[i];
    part p;
    if (i == 0) p.deflated.assign(kGzipHeader);
    p.crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    p.length = in.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // A full flush after every part: the output ends on a byte boundary
    // and the next part starts without the window of this one.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      const int rc = deflate(&zs, Z_FULL_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        deflateEnd(&zs);
        throw std::runtime_error("gzip: deflate failed");
      }
      p.deflated.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    parts_.push_back(std::move(p));
  }
  deflateEnd(&zs);
}

std::size_t splicedGzip::size() const {
  if (parts_.empty()) return 0;
  std::size_t n = 5 + 8;  // the last block and the trailer
  for (const part& p : parts_) n += p.deflated.size();
  return n;
}

bool splicedGzip::Write(httpd::ResponseWriter& w, std::span<const std::string_view> texts) const {
  if (parts_.empty() || texts.size() + 1 != parts_.size()) return false;
  std::uint32_t crc = parts_[0].crc;
  std::uint64_t length = parts_[0].length;
  if (!w.Write(parts_[0].deflated)) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string_view text = texts[i];
    const uLong textCRC = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    crc = static_cast<std::uint32_t>(crc32_combine(crc, textCRC, static_cast<z_off_t>(text.size())));
    length += text.size();
    // Stored blocks of at most 65535 bytes: a header byte (not the last
    // block, no compression), the length and its complement.
    while (!text.empty()) {
      const std::size_t n = std::min<std::size_t>(text.size(), 65535);
      const char head[5] = {0, static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
                            static_cast<char>((~n >> 8) & 0xff)};
      if (!w.Write(std::string_view(head, 5)) || !w.Write(text.substr(0, n))) return false;
      text.remove_prefix(n);
    }
    const part& p = parts_[i + 1];
    crc = static_cast<std::uint32_t>(crc32_combine(crc, p.crc, static_cast<z_off_t>(p.length)));
    length += p.length;
    if (!w.Write(p.deflated)) return false;
  }
  // The last block (empty, stored), then the checksum and the length.
  std::string end("\x01\x00\x00\xff\xff", 5);
  putLE32(end, crc);
  putLE32(end, static_cast<std::uint32_t>(length & 0xffffffffu));
  return w.Write(end);
}

}  // namespace corvanel::web
