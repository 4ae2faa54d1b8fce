#pragma once
// Serving files: a folder handle that opens only beneath its folder, the
// conditional and range logic of a static answer (as Go's http.ServeContent)
// and a handler that serves a folder's regular files.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::httpd {

// An open folder through which files are opened, created and removed. Every
// name is resolved beneath the folder: absolute names, ".." and symbolic
// links anywhere on the way are refused (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or a component-by-component walk with O_NOFOLLOW
// where the kernel lacks openat2).
class Root {
 public:
  // Opens the folder `dir`. Throws std::system_error ("open root <dir>").
  explicit Root(const std::string& dir);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Opens `name` ("a/b.png") beneath the folder with open(2) `flags` and
  // `mode`; the descriptor belongs to the caller. Throws std::system_error
  // (EXDEV, ELOOP or EINVAL for names that would leave the folder).
  int Open(std::string_view name, int flags, mode_t mode = 0) const;
  // Creates folder `name` (its parent must exist); an existing folder is
  // success.
  void MakeDir(std::string_view name, mode_t mode) const;
  // Removes file `name`; ENOENT is thrown like any other failure.
  void Remove(std::string_view name) const;

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // Closes the handle; later calls fail with EBADF.
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

// What ServeContent sends: its size and a reader at any offset.
struct Content {
  std::int64_t size = 0;
  // Reads up to `n` bytes at `offset` into `buf`; returns the count (0 at
  // the end). Throws on failure.
  std::function<std::size_t(std::int64_t offset, char* buf, std::size_t n)> read_at;

  static Content FromString(std::string_view data);  // `data` must outlive the answer
  static Content FromFd(int fd, std::int64_t size);   // the descriptor stays the caller's
};

// Answers `r` with `content` as Go's http.ServeContent does: Content-Type
// from the extension of `name` (or sniffed) unless set, Last-Modified from
// `modified`, conditional requests (If-Match, If-None-Match with the ETag the
// caller set, If-Modified-Since, If-Unmodified-Since) answered 304 or 412,
// one byte range answered 206 (several ranges get the whole content), a bad
// range 416; HEAD gets the header only.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<std::time_t> modified,
                  const Content& content);

// The media type for a file name's extension ("" when unknown).
std::string_view TypeByExtension(std::string_view name);

// Serves the regular files of `root` at the request path (after any prefix
// was stripped): folders serve their index.html or 404 (no listings);
// missing files, links and anything outside the folder are 404.
Handler FileServer(std::shared_ptr<const Root> root);

// Removes `prefix` from the request path before `next` sees it; a path
// without the prefix gets 404.
Handler StripPrefix(std::string prefix, Handler next);

// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime form).
std::optional<std::time_t> ParseHTTPTime(std::string_view text);
std::string FormatHTTPTime(std::time_t t);

}  // namespace corvanel::httpd
