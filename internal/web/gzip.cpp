#include "web/gzip.h"

#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/sniff.h"

namespace corvanel::web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
    std::string coding = Lower(Trim(pieces.substr(0, semi)));
    double weight = 1;
    while (semi != std::string_view::npos) {
      pieces.remove_prefix(semi + 1);
      semi = pieces.find(';');
      std::string_view p = Trim(pieces.substr(0, semi));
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
  std::string mt = Lower(Trim(content_type.substr(0, semi)));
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

httpd::Handler gzipMiddleware(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Headers().Add("Vary", "Accept-Encoding");
    if (!acceptsGzip(r.header.Get("Accept-Encoding")) || r.method == "HEAD" || !r.header.Get("Range").empty()) {
      next(w, r);
      return;
    }
    GzipResponse gw(w);  // closed on every way out, also when `next` throws
    next(gw, r);
    gw.Close();
  };
}

}  // namespace corvanel::web
