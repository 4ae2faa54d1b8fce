#include "httpd/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "httpd/header.h"
#include "httpd/sniff.h"

namespace corvanel::httpd {

// ---- Root ----

namespace {

[[noreturn]] void Fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// Splits a relative name into its parts; refuses absolute names, empty
// parts and dot segments.
std::vector<std::string> Parts(std::string_view name) {
  if (name.empty() || name.front() == '/') Fail(EINVAL, "invalid path \"" + std::string(name) + "\"");
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= name.size()) {
    auto j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") Fail(EINVAL, "invalid path \"" + std::string(name) + "\"");
    if (part.find('\0') != std::string_view::npos) Fail(EINVAL, "invalid path");
    out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

int OpenBeneath(int dirfd, std::string_view name, int flags, mode_t mode) {
  auto parts = Parts(name);  // the same refusals whatever the kernel offers
  std::string joined(name);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, joined.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS) return -1;
  // Older kernels: walk one folder at a time without following links.
  int cur = dirfd;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    int next = ::openat(cur, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (cur != dirfd) ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  int out = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  if (cur != dirfd) ::close(cur);
  errno = err;
  return out;
}

// Opens the parent folder of `name` beneath the root and returns it with
// the last part of the name.
std::pair<int, std::string> Parent(int rootfd, std::string_view name) {
  auto parts = Parts(name);
  std::string last = parts.back();
  if (parts.size() == 1) return {::dup(rootfd), last};
  std::string dir(name.substr(0, name.size() - last.size() - 1));
  int fd = OpenBeneath(rootfd, dir, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) Fail(errno, "open " + dir);
  return {fd, last};
}

}  // namespace

Root::Root(const std::string& dir) : path_(dir) {
  fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) Fail(errno, "open root " + dir);
}

Root::~Root() { Close(); }

void Root::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Root::Open(std::string_view name, int flags, mode_t mode) const {
  if (fd_ < 0) Fail(EBADF, "open " + std::string(name) + ": root closed");
  int fd = OpenBeneath(fd_, name, flags, mode);
  if (fd < 0) Fail(errno, "open " + std::string(name));
  return fd;
}

void Root::MakeDir(std::string_view name, mode_t mode) const {
  auto [dir, last] = Parent(fd_, name);
  int rc = ::mkdirat(dir, last.c_str(), mode);
  int err = errno;
  ::close(dir);
  if (rc != 0 && err != EEXIST) Fail(err, "mkdir " + std::string(name));
  if (rc != 0) {
    int fd = OpenBeneath(fd_, name, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) Fail(errno, "mkdir " + std::string(name));
    ::close(fd);
  }
}

void Root::Remove(std::string_view name) const {
  auto [dir, last] = Parent(fd_, name);
  int rc = ::unlinkat(dir, last.c_str(), 0);
  int err = errno;
  ::close(dir);
  if (rc != 0) Fail(err, "remove " + std::string(name));
}

// ---- Content ----

Content Content::FromString(std::string_view data) {
  Content c;
  c.size = static_cast<std::int64_t>(data.size());
  c.read_at = [data](std::int64_t off, char* buf, std::size_t n) -> std::size_t {
    if (off >= static_cast<std::int64_t>(data.size())) return 0;
    n = std::min(n, data.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, data.data() + off, n);
    return n;
  };
  return c;
}

Content Content::FromFd(int fd, std::int64_t size) {
  Content c;
  c.size = size;
  c.read_at = [fd](std::int64_t off, char* buf, std::size_t n) -> std::size_t {
    for (;;) {
      ssize_t got = ::pread(fd, buf, n, off);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) Fail(errno, "read");
    }
  };
  return c;
}

std::string_view TypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : table) {
    if (ext == e) return t;
  }
  return {};
}

// ---- Dates ----

std::optional<std::time_t> ParseHTTPTime(std::string_view text) {
  std::string s(text);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

std::string FormatHTTPTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// ---- ServeContent ----

namespace {

enum class Cond { None, True, False };

// Reads one entity tag from the front of `s`; empty when malformed.
std::string_view ScanETag(std::string_view& s) {
  s = TrimOWS(s);
  std::size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      auto tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || static_cast<unsigned char>(c) >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

Cond CheckIfMatch(const Request& r, std::string_view etag) {
  std::string_view im = r.header.Get("If-Match");
  if (im.empty()) return Cond::None;
  for (;;) {
    im = TrimOWS(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im.front() == '*') return Cond::True;
    auto tag = ScanETag(im);
    if (tag.empty()) break;
    if (StrongMatch(tag, etag)) return Cond::True;
  }
  return Cond::False;
}

Cond CheckIfNoneMatch(const Request& r, std::string_view etag) {
  std::string_view inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  for (;;) {
    inm = TrimOWS(inm);
    if (inm.empty()) break;
    if (inm.front() == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm.front() == '*') return Cond::False;
    auto tag = ScanETag(inm);
    if (tag.empty()) break;
    if (WeakMatch(tag, etag)) return Cond::False;
  }
  return Cond::True;
}

Cond CheckIfModifiedSince(const Request& r, std::optional<std::time_t> mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string_view ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || !mod || *mod <= 0) return Cond::None;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::None;
  return *mod <= *t ? Cond::False : Cond::True;
}

Cond CheckIfUnmodifiedSince(const Request& r, std::optional<std::time_t> mod) {
  std::string_view ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || !mod || *mod <= 0) return Cond::None;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::None;
  return *mod <= *t ? Cond::True : Cond::False;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

struct Range {
  std::int64_t start, length;
};

// Parses "bytes=a-b,…" against `size`; nothing when malformed or
// unsatisfiable; an empty list when every range lies past the end.
std::optional<std::vector<Range>> ParseRange(std::string_view s, std::int64_t size, bool& no_overlap) {
  no_overlap = false;
  constexpr std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) return std::nullopt;
  s.remove_prefix(b.size());
  std::vector<Range> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view ra = TrimOWS(s.substr(0, comma));
    s.remove_prefix(comma == std::string_view::npos ? s.size() : comma + 1);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view start = TrimOWS(ra.substr(0, dash)), end = TrimOWS(ra.substr(dash + 1));
    auto num = [](std::string_view v) -> std::optional<std::int64_t> {
      if (v.empty() || v.size() > 18) return std::nullopt;
      std::int64_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
      }
      return n;
    };
    Range r{};
    if (start.empty()) {
      // Suffix: the last N bytes.
      auto n = num(end);
      if (!n || end.empty() || *n == 0) return std::nullopt;
      if (*n > size) *n = size;
      r = {size - *n, *n};
    } else {
      auto i = num(start);
      if (!i) return std::nullopt;
      if (*i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto j = num(end);
        if (!j || r.start > *j) return std::nullopt;
        if (*j >= size) *j = size - 1;
        r.length = *j - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return std::vector<Range>{};
  return out;
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<std::time_t> modified,
                  const Content& content) {
  Header& h = w.Headers();
  if (modified && *modified > 0) h.Set("Last-Modified", FormatHTTPTime(*modified));
  std::string etag(h.Get("Etag"));

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  Cond ch = CheckIfMatch(r, etag);
  if (ch == Cond::None) ch = CheckIfUnmodifiedSince(r, modified);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  Cond nm = CheckIfNoneMatch(r, etag);
  if (nm == Cond::False) {
    if (r.method == "GET" || r.method == "HEAD") {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return;
  }
  if (nm == Cond::None && CheckIfModifiedSince(r, modified) == Cond::False) {
    WriteNotModified(w);
    return;
  }
  std::string range_header(r.header.Get("Range"));
  if (!range_header.empty() && (r.method == "GET" || r.method == "HEAD")) {
    // If-Range: the range counts only while the validator still matches.
    std::string_view ir = r.header.Get("If-Range");
    if (!ir.empty()) {
      bool ok;
      std::string_view tmp = ir;
      auto tag = ScanETag(tmp);
      if (!tag.empty()) {
        ok = StrongMatch(tag, etag);
      } else {
        auto t = ParseHTTPTime(ir);
        ok = t && modified && *modified == *t;
      }
      if (!ok) range_header.clear();
    }
  } else {
    range_header.clear();
  }

  if (!h.Has("Content-Type")) {
    std::string_view t = TypeByExtension(name);
    if (!t.empty()) {
      h.Set("Content-Type", t);
    } else {
      char head[512];
      std::size_t n = content.size > 0 ? content.read_at(0, head, sizeof head) : 0;
      h.Set("Content-Type", DetectContentType(std::string_view(head, n)));
    }
  }

  std::int64_t start = 0, length = content.size;
  int status = 200;
  if (!range_header.empty()) {
    bool no_overlap = false;
    auto ranges = ParseRange(range_header, content.size, no_overlap);
    if (!ranges || (ranges->empty() && no_overlap)) {
      h.Set("Content-Range", "bytes */" + std::to_string(content.size));
      Error(w, no_overlap ? "invalid range: failed to overlap" : "invalid range", 416);
      return;
    }
    if (ranges->size() == 1) {
      start = (*ranges)[0].start;
      length = (*ranges)[0].length;
      status = 206;
      h.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                                 std::to_string(content.size));
    }
    // Several ranges: the whole content is sent (a server may ignore Range).
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  std::string buf(32 << 10, '\0');
  std::int64_t off = start, left = length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    std::size_t got = content.read_at(off, buf.data(), want);
    if (got == 0) break;
    if (!w.Write(std::string_view(buf.data(), got))) break;
    off += static_cast<std::int64_t>(got);
    left -= static_cast<std::int64_t>(got);
  }
}

// ---- Handlers ----

Handler FileServer(std::shared_ptr<const Root> root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    std::string name = r.path;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    bool dir_request = name.empty() || name.back() == '/';
    if (dir_request) name += "index.html";
    int fd = -1;
    try {
      fd = root->Open(name, O_RDONLY);
    } catch (const std::system_error&) {
      return NotFound(w, r);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return NotFound(w, r);
    }
    try {
      ServeContent(w, r, name, st.st_mtime, Content::FromFd(fd, st.st_size));
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.path.compare(0, prefix.size(), prefix) != 0) return NotFound(w, r);
    r.path.erase(0, prefix.size());
    if (r.raw_path.compare(0, prefix.size(), prefix) == 0) r.raw_path.erase(0, prefix.size());
    next(w, r);
  };
}

}  // namespace corvanel::httpd
