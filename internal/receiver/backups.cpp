// The backup route (POST /backup) and retention of the stored backups.

#include "receiver/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "codec/sha256.h"
#include "logging/logging.h"
#include "platform/fs.h"
#include "receiver/answers.h"
#include "receiver/installation.h"
#include "receiver/receiver.h"
#include "receiver/temp_file.h"
#include "remote/heartbeat.h"

namespace corvanel::receiver {

namespace {

// How much of a file an upload keeps in memory before the rest goes to a
// temporary file.
constexpr std::int64_t kMemoryPart = 1 << 20;
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kChunk = 64 << 10;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Consumes `n` digits (at least `min`, at most `max`; max 0 for no bound).
bool Digits(std::string_view& s, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < s.size() && Digit(s[n]) && (max == 0 || n < max)) ++n;
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

enum class Suffix { none, fraction, counter };

// Matches (corvanel|zev)-backup-\d{8}-\d{6}(\.\d{1,9}|-\d+)?\.zip(\.enc)?
// as a whole and tells which form followed the time.
std::optional<Suffix> MatchBackupName(std::string_view s) {
  if (!Literal(s, "corvanel-backup-") && !Literal(s, "zev-backup-")) return std::nullopt;
  if (!Digits(s, 8, 8) || !Literal(s, "-") || !Digits(s, 6, 6)) return std::nullopt;
  Suffix suffix = Suffix::none;
  if (s.size() >= 2 && s[0] == '.' && Digit(s[1])) {
    s.remove_prefix(1);
    if (!Digits(s, 1, 9)) return std::nullopt;
    suffix = Suffix::fraction;
  } else if (s.size() >= 2 && s[0] == '-') {
    s.remove_prefix(1);
    if (!Digits(s, 1, 0)) return std::nullopt;
    suffix = Suffix::counter;
  }
  if (!Literal(s, ".zip")) return std::nullopt;
  Literal(s, ".enc");
  if (!s.empty()) return std::nullopt;
  return suffix;
}

// ---- Content-Disposition ----

bool TSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool TokenChar(char c) { return c > 0x20 && c < 0x7f && !TSpecial(c); }
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
void SkipSpace(std::string_view& s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
}
std::string Token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  std::string t(s.substr(0, n));
  s.remove_prefix(n);
  return t;
}
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A token or a quoted string (a backslash escapes a special character).
std::optional<std::string> ParamValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string t = Token(s);
    if (t.empty()) return std::nullopt;
    return t;
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && TSpecial(s[i + 1])) {
      out += s[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;  // unterminated
}

// An open file descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `n` bytes; throws std::system_error.
std::size_t ReadSome(int fd, char* dst, std::size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, dst, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read " + path);
  }
}

int OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  return fd;
}

// The digest of a stored file, read once.
std::string FileDigest(const std::string& path) {
  Fd fd(OpenRead(path));
  codec::Sha256Stream sum;
  std::string buf(kChunk, '\0');
  for (;;) {
    std::size_t got = ReadSome(fd.get(), buf.data(), buf.size(), path);
    if (got == 0) break;
    sum.Update(std::string_view(buf.data(), got));
  }
  return sum.HexSum();
}

// The outcome of copying an uploaded part into the storage folder.
struct Copied {
  std::int64_t bytes = 0;  // at most limit + 1
  std::string digest;      // of the bytes copied
};

// Copies at most `limit` + 1 bytes of `file` (in memory or in its temporary
// file) into `out`, digesting them on the way.
Copied CopyPart(const httpd::FormFile& file, TempFile& out, std::int64_t limit) {
  Copied c;
  codec::Sha256Stream sum;
  const std::int64_t most = limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
  auto take = [&](std::string_view chunk) {
    auto room = static_cast<std::uint64_t>(most - c.bytes);
    if (chunk.size() > room) chunk = chunk.substr(0, room);
    sum.Update(chunk);
    out.Write(chunk);
    c.bytes += static_cast<std::int64_t>(chunk.size());
  };
  if (file.temp_path.empty()) {
    take(file.data);
  } else {
    Fd fd(OpenRead(file.temp_path));
    std::string buf(kChunk, '\0');
    while (c.bytes < most) {
      std::size_t got = ReadSome(fd.get(), buf.data(), buf.size(), file.temp_path);
      if (got == 0) break;
      take(std::string_view(buf.data(), got));
    }
  }
  out.Close();
  c.digest = sum.HexSum();
  return c;
}

void LogStorageError(const std::exception& e) { logging::Error("erro de armazenamento", {{"erro", e.what()}}); }

}  // namespace

bool UploadName(std::string_view name) { return name.size() <= kMaxNameBytes && MatchBackupName(name).has_value(); }

bool RetainedName(std::string_view name) {
  auto m = MatchBackupName(name);
  return m && *m != Suffix::fraction;
}

std::optional<std::string> DispositionFilename(std::string_view v) {
  SkipSpace(v);
  if (Token(v).empty()) return std::nullopt;  // the disposition type
  std::map<std::string, std::string> params;
  for (;;) {
    SkipSpace(v);
    if (v.empty()) break;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    SkipSpace(v);
    if (v.empty()) break;  // a trailing semicolon
    std::string key = Lower(Token(v));
    if (key.empty()) return std::nullopt;
    SkipSpace(v);
    if (v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    SkipSpace(v);
    auto value = ParamValue(v);
    if (!value) return std::nullopt;
    if (!params.emplace(std::move(key), std::move(*value)).second) return std::nullopt;  // duplicate
  }
  auto it = params.find("filename");
  if (it == params.end()) return std::nullopt;
  return it->second;
}

void Prune(const std::string& folder, std::int64_t keep) {
  namespace fs = std::filesystem;
  struct Entry {
    std::string name;
    struct timespec at;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!RetainedName(name)) continue;
    struct stat st;
    const std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path);
    if (!S_ISREG(st.st_mode)) continue;
    entries.push_back({std::move(name), st.st_mtim});
  }
  if (ec) throw std::system_error(ec, "read " + folder);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.at.tv_sec != b.at.tv_sec) return a.at.tv_sec > b.at.tv_sec;
    if (a.at.tv_nsec != b.at.tv_nsec) return a.at.tv_nsec > b.at.tv_nsec;
    return a.name > b.name;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (static_cast<std::int64_t>(i) < keep) continue;
    const std::string path = folder + "/" + entries[i].name;
    if (::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "remove " + path);
  }
}

void Service::Backup(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t max = settings_.max_bytes;
  // 1. The form: files past 1 MiB go to temporary files of the system's
  // temporary folder, removed with the request.
  try {
    r.body.Limit(UploadBodyCap(max));
    r.ParseMultipartForm(kMemoryPart);
  } catch (const httpd::BodyTooLarge&) {
    httpd::Error(w, kTooLarge, 413);
    return;
  } catch (const std::exception&) {
    httpd::Error(w, kBadMultipart, 400);
    return;
  }
  const httpd::MultipartForm& form = *r.Multipart();

  // 2. The fields.
  const std::string id(form.values.Get("installation_id"));
  const std::string sent_digest(form.values.Get("sha256"));
  const auto created_at = remote::ParseInstant(form.values.Get("created_at"));
  if (!ValidID(id) || !created_at) {
    httpd::Error(w, kBadFields, 400);
    return;
  }

  // 3. The file and its name, exactly as sent: a name with a folder part
  // never matches.
  const httpd::FormFile* file = form.File("file");
  if (file == nullptr) {
    httpd::Error(w, kFileRequired, 400);
    return;
  }
  const auto name = DispositionFilename(file->header.Get("Content-Disposition"));
  if (!name || !UploadName(*name)) {
    httpd::Error(w, kBadName, 400);
    return;
  }

  // 4. The declared size.
  if (file->size > max) {
    httpd::Error(w, kTooLarge, 413);
    return;
  }

  // 5-6. Into an owner-only temporary file beside its final place, digested
  // on the way; the temporary file goes unless it takes its name.
  const std::string folder = settings_.dir + "/backups/" + id;
  std::optional<TempFile> tmp;
  Copied copied;
  try {
    platform::MakeDirs(folder, 0700);
    tmp.emplace(folder, ".upload-");
    copied = CopyPart(*file, *tmp, max);
  } catch (const std::exception& e) {
    LogStorageError(e);
    httpd::Error(w, kStorageError, 500);
    return;
  }
  if (copied.bytes > max) {
    httpd::Error(w, kTooLarge, 413);
    return;
  }

  // 7. The digest, compared as text: an upper-case field does not match.
  if (copied.digest != sent_digest) {
    httpd::Error(w, kDigestMismatch, 422);
    return;
  }

  const std::string target = folder + "/" + *name;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    // 9. A stored file is never overwritten: the same content is already
    // stored, other content under that name is refused.
    std::string stored;
    try {
      stored = FileDigest(target);
    } catch (const std::exception& e) {
      LogStorageError(e);
      httpd::Error(w, kStorageError, 500);
      return;
    }
    if (stored == copied.digest) {
      httpd::Error(w, kAlreadyStored, 409);
    } else {
      httpd::Error(w, kNameTaken, 422);
    }
    return;
  }
  if (errno != ENOENT) {
    LogStorageError(std::system_error(errno, std::generic_category(), "stat " + target));
    httpd::Error(w, kStorageError, 500);
    return;
  }

  // 8. Into place, then the record. A record that cannot be saved takes the
  // new file away again, so the failed upload leaves no trace and a retry
  // stores it anew.
  try {
    tmp->RenameTo(target);
  } catch (const std::exception& e) {
    // The name was free under the lock: whatever holds it now is this
    // upload, placed but not surely durable. It goes, so a retry stores it anew.
    LogStorageError(e);
    ::unlink(target.c_str());
    httpd::Error(w, kStorageError, 500);
    return;
  }
  try {
    Installation rec = LoadInstallation(settings_.dir, id);
    rec.LastBackupAt = *created_at;
    rec.LastBackupName = *name;
    SaveInstallation(settings_.dir, rec);
  } catch (const std::exception& e) {
    LogStorageError(e);
    ::unlink(target.c_str());
    httpd::Error(w, kStorageError, 500);
    return;
  }
  try {
    Prune(folder, settings_.keep);
  } catch (const std::exception& e) {
    logging::Error("erro de retenção", {{"erro", e.what()}});
    httpd::Error(w, kRetentionError, 500);
    return;
  }
  Reply(w, "{\"bytes\":" + std::to_string(copied.bytes) + ",\"stored\":true}");
}

}  // namespace corvanel::receiver
