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
#include <mutex>
#include <system_error>
#include <vector>

#include "codec/sha256.h"
#include "logging/logging.h"
#include "platform/fs.h"
#include "receiver/answers.h"
#include "receiver/installation.h"
#include "receiver/receiver.h"
#include "receiver/temp_file.h"
#include "receiver/upload_form.h"
#include "remote/heartbeat.h"

namespace corvanel::receiver {

namespace {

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

// Matches (corvanel|zev)-backup-\d{8}-\d{6}(\.\d{1,9}|-\d+)?\.zip(\.enc)?
// as a whole.
bool MatchBackupName(std::string_view s) {
  if (!Literal(s, "corvanel-backup-") && !Literal(s, "zev-backup-")) return false;
  if (!Digits(s, 8, 8) || !Literal(s, "-") || !Digits(s, 6, 6)) return false;
  if (s.size() >= 2 && s[0] == '.' && Digit(s[1])) {
    s.remove_prefix(1);
    if (!Digits(s, 1, 9)) return false;
  } else if (s.size() >= 2 && s[0] == '-') {
    s.remove_prefix(1);
    if (!Digits(s, 1, 0)) return false;
  }
  if (!Literal(s, ".zip")) return false;
  Literal(s, ".enc");
  return s.empty();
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

void LogStorageError(const std::exception& e) { logging::Error("erro de armazenamento", {{"erro", e.what()}}); }

}  // namespace

bool UploadName(std::string_view name) { return name.size() <= kMaxNameBytes && MatchBackupName(name); }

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
    if (!UploadName(name)) continue;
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

namespace {

// A refusal found while the form is read, answered once the reading stops.
struct Refusal {
  int status;
  std::string_view text;
};

// Holds one of the upload slots, or none when all are taken.
class UploadSlot {
 public:
  UploadSlot(std::mutex& mu, int& used) : mu_(mu), used_(used) {
    std::lock_guard<std::mutex> lk(mu_);
    if (used_ < kMaxUploads) {
      ++used_;
      held_ = true;
    }
  }
  ~UploadSlot() {
    if (!held_) return;
    std::lock_guard<std::mutex> lk(mu_);
    --used_;
  }
  UploadSlot(const UploadSlot&) = delete;
  UploadSlot& operator=(const UploadSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::mutex& mu_;
  int& used_;
  bool held_ = false;
};

std::string FieldOf(const UploadForm& form, std::string_view name) {
  auto it = form.fields.find(name);
  return it == form.fields.end() ? std::string() : it->second;
}

}  // namespace

void Service::Backup(httpd::ResponseWriter& w, httpd::Request& r, const Caller& caller) {
  const std::int64_t max = settings_.max_bytes;
  UploadSlot slot(uploads_mu_, uploads_);
  if (!slot.held()) {
    httpd::Error(w, kStorageBusy, 503);
    return;
  }

  // 1-6. The form, read as it arrives: the fields come first, and the file
  // part goes straight into an owner-only ".upload-*" file in the
  // installation's folder, digested on the way. The temporary file goes on
  // every way out unless it takes its name. An upload may take as long as it
  // needs, as long as its bytes keep coming.
  std::optional<TempFile> tmp;
  std::optional<Refusal> refusal;
  std::string name;
  codec::Sha256Stream sum;
  std::int64_t bytes = 0;
  UploadForm form;
  try {
    r.body.Limit(UploadBodyCap(max));
    r.body.SetIdleTimeout(settings_.upload_idle);
    form = ReadUploadForm(r, [&](const UploadForm& so_far, const httpd::Header& part) -> FileSink {
      auto id = so_far.fields.find("installation_id");
      if (id == so_far.fields.end()) throw BadForm("file before installation_id");
      if (!ValidID(id->second)) throw Refusal{400, kBadFields};
      if (id->second != caller.id) {
        LogForeign(caller.id, id->second);
        throw Refusal{401, kUnauthorized};
      }
      const auto sent = DispositionFilename(part.Get("Content-Disposition"));
      if (!sent || !UploadName(*sent)) throw Refusal{400, kBadName};
      name = *sent;
      const std::string folder = settings_.dir + "/backups/" + id->second;
      try {
        platform::MakeDirs(folder, 0700);
        SweepUploads(folder, settings_.files());
        tmp.emplace(folder, ".upload-");
      } catch (const std::exception& e) {
        LogStorageError(e);
        throw Refusal{500, kStorageError};
      }
      return [&](std::string_view chunk) {
        if (static_cast<std::int64_t>(chunk.size()) > max - bytes) throw Refusal{413, kTooLarge};
        sum.Update(chunk);
        bytes += static_cast<std::int64_t>(chunk.size());
        try {
          tmp->Write(chunk);
        } catch (const std::exception& e) {
          LogStorageError(e);
          throw Refusal{500, kStorageError};
        }
      };
    });
  } catch (const Refusal& e) {
    refusal = e;
  } catch (const httpd::BodyTooLarge&) {
    refusal = Refusal{413, kTooLarge};
  } catch (const std::exception&) {
    // A malformed or truncated form, or a sender that went silent.
    refusal = Refusal{400, kBadMultipart};
  }
  if (refusal) {
    httpd::Error(w, refusal->text, refusal->status);
    return;
  }

  // 2-3. The fields and the file.
  const std::string id = FieldOf(form, "installation_id");
  const std::string sent_digest = FieldOf(form, "sha256");
  const auto created_at = remote::ParseInstant(FieldOf(form, "created_at"));
  if (!ValidID(id) || !created_at) {
    httpd::Error(w, kBadFields, 400);
    return;
  }
  if (id != caller.id) {
    LogForeign(caller.id, id);
    httpd::Error(w, kUnauthorized, 401);
    return;
  }
  if (!form.has_file) {
    httpd::Error(w, kFileRequired, 400);
    return;
  }
  try {
    tmp->Close();
  } catch (const std::exception& e) {
    LogStorageError(e);
    httpd::Error(w, kStorageError, 500);
    return;
  }
  const std::string digest = sum.HexSum();

  // 7-10, one at a time and under the storage folder's lock.
  Serialised(w, r, [&] { Store(w, *tmp, id, name, digest, bytes, *created_at, sent_digest); });
}

void Service::Store(httpd::ResponseWriter& w, TempFile& tmp, const std::string& id, const std::string& name,
                    const std::string& digest, std::int64_t bytes, const remote::Instant& created_at,
                    const std::string& sent_digest) {
  // 7. The digest, compared as text: an upper-case field does not match.
  if (digest != sent_digest) {
    httpd::Error(w, kDigestMismatch, 422);
    return;
  }

  const std::string folder = settings_.dir + "/backups/" + id;
  const std::string target = folder + "/" + name;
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
    if (stored == digest) {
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
    tmp.RenameTo(target);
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
    rec.LastBackupAt = created_at;
    rec.LastBackupName = name;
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
  Reply(w, "{\"bytes\":" + std::to_string(bytes) + ",\"stored\":true}");
}

}  // namespace corvanel::receiver
