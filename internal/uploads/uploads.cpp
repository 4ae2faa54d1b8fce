#include "uploads/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "httpd/files.h"
#include "token/token.h"

namespace corvanel::uploads {

namespace {

[[noreturn]] void Sys(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

void CheckCancel(const std::stop_token& cancel) {
  if (cancel.stop_requested()) throw Canceled();
}

// Reads at most `limit` bytes: enough to tell "exactly the maximum" from
// "one byte more" without reading the rest of a large upload.
std::string ReadAtMost(const Reader& in, std::int64_t limit) {
  std::string out;
  char buf[65536];
  while (static_cast<std::int64_t>(out.size()) < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, limit - static_cast<std::int64_t>(out.size())));
    std::size_t got = in(buf, want);
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

bool IsTokenChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// The sizes of the regular files under the open folder `fd` (which it
// closes), folders walked without following links.
std::int64_t DirSize(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    Sys(err, "read uploads folder");
  }
  std::int64_t total = 0;
  std::vector<std::string> subdirs;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::closedir(d);
      Sys(err, "stat " + name);
    }
    if (S_ISREG(st.st_mode)) total += st.st_size;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(name);
  }
  for (const auto& sub : subdirs) {
    int sfd = ::openat(::dirfd(d), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd < 0) {
      int err = errno;
      ::closedir(d);
      Sys(err, "open " + sub);
    }
    try {
      total += DirSize(sfd);
    } catch (...) {
      ::closedir(d);
      throw;
    }
  }
  ::closedir(d);
  return total;
}

bool IsMP4(std::string_view d) {
  if (d.size() < 16 || d.substr(4, 4) != "ftyp") return false;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  std::uint32_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (box < 16 || box > 4096 || box > d.size()) return false;
  static const std::array<std::string_view, 6> brands = {"isom", "iso2", "mp41", "mp42", "avc1", "M4V "};
  for (std::size_t off = 8; off + 4 <= box; off += 4) {
    if (off == 12) continue;  // the minor version
    std::string_view b = d.substr(off, 4);
    for (auto want : brands) {
      if (b == want) return true;
    }
  }
  return false;
}

bool IsWebM(std::string_view d) {
  if (d.size() < 12 || d.substr(0, 4) != std::string_view("\x1A\x45\xDF\xA3", 4)) return false;
  return d.substr(0, 4096).find(std::string_view("\x42\x82\x84webm", 7)) != std::string_view::npos;
}

// Lower-cased and cleaned, for comparing names during a prune.
std::string Normalize(std::string_view name) {
  std::string out = std::filesystem::path(std::string(name)).lexically_normal().generic_string();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Reader ReaderFrom(std::string_view data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](char* buf, std::size_t n) -> std::size_t {
    n = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

bool ValidName(std::string_view name) {
  auto slash = name.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  for (std::size_t i = 0; i < slash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  std::string_view rest = name.substr(slash + 1);
  if (rest.size() < 28) return false;
  for (std::size_t i = 0; i < 26; ++i) {
    if (!IsTokenChar(rest[i])) return false;
  }
  if (rest[26] != '.') return false;
  std::string_view ext = rest.substr(27);
  return ext == "jpg" || ext == "png" || ext == "mp4" || ext == "webm";
}

Service::Service(const std::string& dir) {
  std::filesystem::path abs = std::filesystem::absolute(dir).lexically_normal();
  std::string p = abs.string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) throw std::system_error(ec, "create uploads folder " + p);
  ::chmod(p.c_str(), 0755);
  dir_ = p;
  root_ = std::make_unique<httpd::Root>(dir_);
}

Service::~Service() = default;

void Service::Close() {
  std::lock_guard lk(mu_);
  if (root_) root_->Close();
}

std::string Service::Store(std::stop_token cancel, std::int64_t est, const Reader& in) {
  if (est <= 0) throw std::invalid_argument("invalid establishment");
  CheckCancel(cancel);
  std::string data = ReadAtMost(in, kMaxImageBytes + 1);
  if (static_cast<std::int64_t>(data.size()) > kMaxImageBytes) throw ImageTooLarge();
  // Only JPEG and PNG are recognised, by their signatures; the header gives
  // the size. The upload's file name and declared type play no part.
  std::string_view ext;
  if (data.size() >= 2 && data.compare(0, 2, "\xFF\xD8") == 0) {
    ext = "jpg";
  } else if (data.size() >= 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    ext = "png";
  } else {
    throw UnsupportedImage();
  }
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()), &w, &h, &comp))
    throw UnsupportedImage();
  if (w < 1 || h < 1 || w > kMaxImageSide || h > kMaxImageSide) throw UnsupportedImage();
  return saveBytes(cancel, est, data, ext);
}

std::string Service::SaveVideo(std::stop_token cancel, std::int64_t est, const Reader& in) {
  CheckCancel(cancel);
  std::string data = ReadAtMost(in, kMaxVideoBytes + 1);
  if (static_cast<std::int64_t>(data.size()) > kMaxVideoBytes) throw VideoTooLarge();
  std::string_view ext;
  if (IsWebM(data)) {
    ext = "webm";
  } else if (IsMP4(data)) {
    ext = "mp4";
  } else {
    throw UnsupportedVideo();
  }
  return saveBytes(cancel, est, data, ext);
}

std::string Service::Copy(std::stop_token cancel, std::int64_t est, std::string_view name) {
  if (!ValidName(name)) throw std::invalid_argument("invalid upload path");
  if (name.rfind(std::to_string(est) + "/", 0) != 0) throw std::invalid_argument("invalid upload owner");
  int fd = root_->Open(name, O_RDONLY);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Reader in = [fd](char* buf, std::size_t n) -> std::size_t {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) Sys(errno, "read upload");
    }
  };
  bool video = name.size() > 4 && (name.substr(name.size() - 4) == ".mp4" || name.substr(name.size() - 5) == ".webm");
  return video ? SaveVideo(cancel, est, in) : Store(cancel, est, in);
}

std::string Service::Path(std::string_view name) const {
  if (!ValidName(name)) throw std::invalid_argument("invalid upload path");
  return dir_ + "/" + std::string(name);
}

void Service::Remove(std::string_view name) const {
  if (!ValidName(name)) throw std::invalid_argument("invalid upload path");
  try {
    root_->Remove(name);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) throw;
  }
}

std::int64_t Service::usage(std::int64_t est) const {
  int fd;
  try {
    fd = root_->Open(std::to_string(est), O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return 0;
    throw;
  }
  return DirSize(fd);
}

std::string Service::saveBytes(std::stop_token cancel, std::int64_t est, std::string_view data, std::string_view ext) {
  if (est <= 0) throw std::invalid_argument("invalid establishment");
  std::lock_guard lk(mu_);
  std::int64_t used = usage(est);
  if (QuotaBytes.load() - used < static_cast<std::int64_t>(data.size())) throw QuotaExceeded();
  std::string folder = std::to_string(est);
  std::string name = folder + "/" + token::New() + "." + std::string(ext);
  root_->MakeDir(folder, 0755);
  CheckCancel(cancel);
  int fd = root_->Open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  int err = 0;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    try {
      root_->Remove(name);
    } catch (const std::exception&) {
    }
    Sys(err, "write " + name);
  }
  return name;
}

void Service::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) const {
  std::string name = r.PathValue("est") + "/" + r.PathValue("file");
  if (!ValidName(name)) return httpd::NotFound(w, r);
  int fd;
  try {
    fd = root_->Open(name, O_RDONLY);
  } catch (const std::system_error&) {
    return httpd::NotFound(w, r);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return httpd::NotFound(w, r);
  bool video = name.ends_with(".mp4") || name.ends_with(".webm");
  httpd::Header& h = w.Headers();
  h.Set("Cache-Control", video ? "private, max-age=3600" : "public, max-age=31536000, immutable");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Type", httpd::TypeByExtension(name));
  httpd::ServeContent(w, r, name, st.st_mtime, httpd::Content::FromFd(fd, st.st_size));
}

PruneSummary Service::Prune(std::stop_token cancel, const std::map<std::string, bool>& referenced, bool dry_run) {
  std::lock_guard lk(mu_);
  PruneSummary sum;
  sum.DryRun = dry_run;
  std::map<std::string, bool> refs;
  for (const auto& [name, on] : referenced) {
    if (on) refs[Normalize(name)] = true;
  }
  // Walks folder `rel` ("" for the root) beneath the uploads folder.
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    if (cancel.stop_requested()) throw Canceled();
    int fd = rel.empty() ? ::openat(root_->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : root_->Open(rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) Sys(errno, "open uploads folder");
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int err = errno;
      ::close(fd);
      Sys(err, "read " + rel);
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is folder
    std::vector<std::string> files;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) entries.emplace_back(n, true);
      if (S_ISREG(st.st_mode)) entries.emplace_back(n, false);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto& [n, is_dir] : entries) {
      if (cancel.stop_requested()) throw Canceled();
      std::string path = rel.empty() ? n : rel + "/" + n;
      if (is_dir) {
        walk(path);
        continue;
      }
      ++sum.Scanned;
      if (refs.count(Normalize(path))) {
        ++sum.Referenced;
        continue;
      }
      int f = root_->Open(path, O_RDONLY);
      struct stat st {};
      int rc = ::fstat(f, &st);
      int err = errno;
      ::close(f);
      if (rc != 0) Sys(err, "stat " + path);
      if (!dry_run) root_->Remove(path);
      ++sum.Removed;
      sum.Bytes += st.st_size;
    }
  };
  try {
    walk("");
  } catch (const std::exception& e) {
    throw PruneError(e.what(), sum);
  }
  return sum;
}

}  // namespace corvanel::uploads
