#include "receiver/upload_form.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpd/header.h"
#include "httpd/media_type.h"

namespace corvanel::receiver {

namespace {

constexpr std::size_t kMaxPartHeader = 8 << 10;
constexpr std::size_t kMaxFieldBytes = 64 << 10;
constexpr std::size_t kMaxBoundary = 70;
constexpr std::size_t kChunk = 256 << 10;
constexpr int kMaxParts = 1000;

// A token or a quoted string as ParseMediaType keeps it, as its text.
std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The value of parameter `key` of a Content-Disposition ("form-data; name=…").
std::optional<std::string> Param(std::string_view v, std::string_view key) {
  for (auto& [name, value] : httpd::HeaderParams(v)) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

// The body, buffered, with as little kept as the boundary search needs.
class Reader {
 public:
  explicit Reader(httpd::Body& body) : body_(body) {}

  // Makes at least `n` bytes available; false when the body ends first.
  bool Fill(std::size_t n) {
    while (end_ - pos_ < n) {
      if (eof_) return false;
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      // The buffer only grows (zero-filled once), so a read costs no fill.
      if (buf_.size() < end_ + kChunk) buf_.resize(end_ + kChunk);
      const std::size_t got = body_.Read(buf_.data() + end_, kChunk);
      end_ += got;
      if (got == 0) eof_ = true;
    }
    return true;
  }
  std::string_view Avail() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }
  void Skip(std::size_t n) { pos_ += n; }

 private:
  httpd::Body& body_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;  // the bytes read end here; buf_ may be longer
  bool eof_ = false;
};

}  // namespace

UploadForm ReadUploadForm(httpd::Request& r, const OpenFile& open) {
  const auto type = httpd::ParseMediaType(r.header.Get("Content-Type"));
  if (!type || type->type != "multipart/form-data") throw BadForm("not multipart/form-data");
  std::string boundary;
  for (const auto& p : type->params) {
    if (p.name == "boundary") boundary = Unquote(p.value);
  }
  if (boundary.empty() || boundary.size() > kMaxBoundary) throw BadForm("no boundary");
  const std::string dash = "--" + boundary;
  const std::string delim = "\r\n--" + boundary;

  UploadForm form;
  Reader rd(r.body);
  // Preamble: up to the first boundary line.
  for (;;) {
    if (!rd.Fill(dash.size())) throw BadForm("no first boundary");
    const std::string_view a = rd.Avail();
    const auto at = a.find(dash);
    if (at == 0 || (at != std::string_view::npos && at >= 2 && a.substr(at - 2, 2) == "\r\n")) {
      rd.Skip(at + dash.size());
      break;
    }
    rd.Skip(at != std::string_view::npos ? at + 1 : a.size() - (dash.size() - 1));
    if (!rd.Fill(rd.Avail().size() + 1)) throw BadForm("no first boundary");
  }

  std::size_t fieldBytes = 0;
  for (int parts = 0;; ++parts) {
    // After a boundary: "--" ends the form, CRLF (after optional blanks) starts a part.
    if (!rd.Fill(2)) throw BadForm("truncated");
    if (rd.Avail().substr(0, 2) == "--") break;
    std::size_t k = 0;
    while (rd.Fill(k + 1) && (rd.Avail()[k] == ' ' || rd.Avail()[k] == '\t')) ++k;
    if (!rd.Fill(k + 2) || rd.Avail().substr(k, 2) != "\r\n") throw BadForm("malformed boundary line");
    rd.Skip(k + 2);
    if (parts >= kMaxParts) throw BadForm("too many parts");

    // The part's header, up to its empty line.
    std::size_t end = 0;
    for (;;) {
      const std::string_view h = rd.Avail();
      if (h.substr(0, 2) == "\r\n") break;
      if (auto at = h.find("\r\n\r\n"); at != std::string_view::npos) {
        if (at + 2 > kMaxPartHeader) throw BadForm("part header too large");
        end = at + 2;
        break;
      }
      if (h.size() > kMaxPartHeader) throw BadForm("part header too large");
      if (!rd.Fill(h.size() + 1)) throw BadForm("truncated");
    }
    httpd::Header ph;
    std::string_view hb = rd.Avail().substr(0, end);
    while (!hb.empty()) {
      const auto eol = hb.find("\r\n");
      const std::string_view line = hb.substr(0, eol);
      hb.remove_prefix(eol == std::string_view::npos ? hb.size() : eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) throw BadForm("malformed part header");
      ph.Add(httpd::TrimOWS(line.substr(0, colon)), httpd::TrimOWS(line.substr(colon + 1)));
    }
    rd.Skip(end + 2);

    const std::string_view disp = ph.Get("Content-Disposition");
    const std::string name = Param(disp, "name").value_or("");
    const auto filename = Param(disp, "filename");
    const bool isFile = filename && !filename->empty();
    FileSink sink;
    std::string value;
    if (isFile && name == "file" && !form.has_file) {
      sink = open(form, ph);
      form.has_file = true;
    }
    const auto take = [&](std::string_view chunk) {
      if (chunk.empty()) return;
      if (isFile) {
        if (sink) sink(chunk);  // other files are dropped
        return;
      }
      fieldBytes += chunk.size();
      if (fieldBytes > kMaxFieldBytes) throw BadForm("fields too large");
      value.append(chunk);
    };
    // The content, up to the next delimiter.
    for (;;) {
      const std::string_view av = rd.Avail();
      if (const auto at = av.find(delim); at != std::string_view::npos) {
        take(av.substr(0, at));
        rd.Skip(at + delim.size());
        break;
      }
      if (av.size() >= delim.size()) {
        const std::size_t sent = av.size() - (delim.size() - 1);
        take(av.substr(0, sent));
        rd.Skip(sent);
      }
      if (!rd.Fill(rd.Avail().size() + 1)) throw BadForm("truncated");
    }
    if (!isFile) form.fields.emplace(name, std::move(value));
  }
  return form;
}

}  // namespace corvanel::receiver
