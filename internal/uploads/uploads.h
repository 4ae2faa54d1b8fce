#pragma once
// The media service: images and videos that managers upload (item photos and
// videos, the establishment's logo and cover). Each file is validated by its
// content, counted against a per-establishment quota, stored under a random
// name in a folder per establishment ("12/<26 token characters>.jpg") and
// served over HTTP with long cache lifetimes; files that no record names any
// more can be pruned.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::httpd {
class Root;
}

namespace corvanel::uploads {

// The refusals callers tell apart by type; the texts are shown to managers
// (the two image texts are translated by the item form).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ImageTooLarge : public Error {
 public:
  ImageTooLarge() : Error("image exceeds 1 MB") {}
};
class UnsupportedImage : public Error {
 public:
  UnsupportedImage() : Error("unsupported image type") {}
};
class QuotaExceeded : public Error {
 public:
  QuotaExceeded()
      : Error("Quota de uploads do estabelecimento atingida. Remova imagens sem uso ou aumente CORVANEL_UPLOADS_QUOTA_MB.") {}
};
class VideoTooLarge : public Error {
 public:
  VideoTooLarge() : Error("Vídeo muito grande (máximo 25 MB).") {}
};
class UnsupportedVideo : public Error {
 public:
  UnsupportedVideo() : Error("Use um vídeo MP4 ou WebM válido.") {}
};

// The operation's cancellation signal fired ("context canceled").
class Canceled : public std::runtime_error {
 public:
  Canceled() : std::runtime_error("context canceled") {}
};

// Reads up to `n` bytes into `buf`; 0 at the end; throws on failure.
using Reader = std::function<std::size_t(char* buf, std::size_t n)>;
// A reader over bytes that must outlive it.
Reader ReaderFrom(std::string_view data);

// The result of a prune.
struct PruneSummary {
  int Scanned = 0;
  int Referenced = 0;
  int Removed = 0;
  std::int64_t Bytes = 0;
  bool DryRun = false;
};

// A prune that stopped early: the failure, with the counts so far.
class PruneError : public std::runtime_error {
 public:
  PruneError(const std::string& what, PruneSummary s) : std::runtime_error(what), summary(s) {}
  PruneSummary summary;
};

constexpr std::int64_t kMaxImageBytes = 1048576;  // 1 MiB
constexpr std::int64_t kMaxVideoBytes = 26214400;  // 25 MiB
constexpr int kMaxImageSide = 6000;
constexpr std::int64_t kDefaultQuotaBytes = 209715200;  // 200 MiB

// Whether `name` is an upload name: digits, "/", 26 token characters, "."
// and jpg, png, mp4 or webm.
bool ValidName(std::string_view name);

class Service {
 public:
  // Opens the uploads folder `dir` (made absolute, created with its parents,
  // mode 0755, when missing). Throws std::system_error.
  explicit Service(const std::string& dir);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The most bytes one establishment may keep; set by the server before it
  // serves (200 MiB by default).
  std::atomic<std::int64_t> QuotaBytes{kDefaultQuotaBytes};

  // The absolute path of the uploads folder.
  const std::string& Dir() const { return dir_; }

  // Closes the folder handle; the service is unusable afterwards.
  void Close();

  // Stores a JPEG or PNG image (by content, at most 1 MiB, sides 1 to 6000
  // pixels) for establishment `est`; returns its upload name. Throws
  // ImageTooLarge, UnsupportedImage, QuotaExceeded, Canceled,
  // std::invalid_argument ("invalid establishment") or the reader's and
  // the file system's errors. A failed save leaves no file behind.
  std::string Store(std::stop_token cancel, std::int64_t est, const Reader& in);
  // Stores an MP4 or WebM video (by signature, at most 25 MiB). Throws
  // VideoTooLarge, UnsupportedVideo and the failures of Store.
  std::string SaveVideo(std::stop_token cancel, std::int64_t est, const Reader& in);
  // Stores a new copy of the establishment's upload `name`, validated and
  // counted again. Throws std::invalid_argument ("invalid upload path",
  // "invalid upload owner") and the failures of Store and SaveVideo.
  std::string Copy(std::stop_token cancel, std::int64_t est, std::string_view name);

  // The full file path of a valid upload name; throws "invalid upload path".
  std::string Path(std::string_view name) const;
  // Deletes an upload; one already gone is success. Throws "invalid upload
  // path" or the file system's error.
  void Remove(std::string_view name) const;

  // Answers GET /uploads/{est}/{file}: the file with its caching headers,
  // Content-Type from the extension, conditional and range requests; 404
  // for invalid names, missing files and anything but a regular file.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) const;

  // Removes every regular file of the folder whose name is not among the
  // `referenced` names marked true (compared cleaned and in lower case), or
  // only counts them when `dry_run`. Folders are kept. Throws PruneError
  // (with the counts so far) when the walk fails or `cancel` fires.
  PruneSummary Prune(std::stop_token cancel, const std::map<std::string, bool>& referenced, bool dry_run);

 private:
  std::string saveBytes(std::stop_token cancel, std::int64_t est, std::string_view data, std::string_view ext);
  std::int64_t usage(std::int64_t est) const;

  std::mutex mu_;  // held while a file is written and during a prune walk
  std::string dir_;
  std::unique_ptr<httpd::Root> root_;
};

}  // namespace corvanel::uploads
