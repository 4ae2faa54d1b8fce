#include "receiver/receiver.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "codec/sha256.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "platform/fs.h"
#include "receiver/answers.h"
#include "receiver/installation.h"
#include "remote/heartbeat.h"

namespace corvanel::receiver {

namespace {

constexpr std::int64_t kHeartbeatBodyLimit = 65536;
constexpr std::int64_t kDefaultInterval = 300;
constexpr std::chrono::milliseconds kLockRetry{50};

constexpr auto kLeftoverAge = std::chrono::minutes(10);

void LogStorageError(const std::exception& e) { logging::Error("erro de armazenamento", {{"erro", e.what()}}); }

// Appends one line to `path`, creating it owner-only when missing. When the
// line would take the file past `max` bytes, the file first becomes
// `path`.1, replacing the one before, so whole lines stay in one file.
void AppendLine(const std::string& path, const std::string& line, std::int64_t max) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<std::int64_t>(line.size()) > max) {
    const std::string older = path + ".1";
    if (::rename(path.c_str(), older.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "rotate " + path);
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "write " + path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
}

// The first `max` characters of `text`.
std::string Clip(std::string_view text, std::size_t max) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < max; ++n) {
    std::size_t size = 0;
    netutil::DecodeRune(text.substr(at), size);
    at += size;
  }
  return std::string(text.substr(0, at));
}

// Whether a record is online at `now`: its last heartbeat is at most three
// of its intervals old (300 s when the stored interval is below 1).
bool Online(const Installation& rec, std::chrono::system_clock::time_point now) {
  if (!rec.LastHeartbeatAt || rec.LastHeartbeatAt->IsZero()) return false;
  __int128 interval = rec.HeartbeatIntervalS < 1 ? kDefaultInterval : rec.HeartbeatIntervalS;
  __int128 limit = interval * 3 * 1'000'000'000;
  __int128 elapsed = static_cast<__int128>(
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(now).time_since_epoch().count()) -
                     rec.LastHeartbeatAt->at.time_since_epoch().count();
  return elapsed <= limit;
}

}  // namespace

void CheckSettings(const Settings& settings) {
  if (settings.token.empty() || settings.max_bytes < 1 || settings.keep < 1) {
    throw std::invalid_argument(kSettingsMessage);
  }
  std::set<std::string_view> tokens{settings.token};
  if (settings.installations.empty()) throw std::invalid_argument(kInstallationsMessage);
  for (const auto& [id, token] : settings.installations) {
    if (!ValidID(id) || token.empty() || !tokens.insert(token).second) {
      throw std::invalid_argument(kInstallationsMessage);
    }
  }
}

httpd::Options ServerOptions(const Settings& settings) {
  httpd::Options o;
  o.read_header_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(120);
  o.write_timeout = std::chrono::seconds(120);
  o.idle_timeout = std::chrono::seconds(60);
  // The backup route sets the same cap on its own body and answers 413 past
  // it; the heartbeat route sets a tighter one.
  o.max_body_bytes = UploadBodyCap(settings.max_bytes);
  return o;
}

namespace {

// Removes the regular files of `folder` named `prefix`… last changed more
// than kLeftoverAge before `now`; failures are logged and skipped.
void SweepFolder(const std::filesystem::path& folder, std::string_view prefix,
                 std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed <= kLeftoverAge) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      LogStorageError(std::system_error(errno, std::generic_category(), "remove " + it->path().string()));
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    LogStorageError(std::system_error(ec, "read " + folder.string()));
  }
}

}  // namespace

void SweepUploads(const std::string& folder, std::chrono::system_clock::time_point now) {
  SweepFolder(folder, ".upload-", now);
}

void SweepLeftovers(const std::string& dir, std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  SweepFolder(fs::path(dir) / "installations", ".installation-", now);
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(dir) / "backups", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) SweepFolder(it->path(), ".upload-", now);
  }
}

Service::Service(Settings settings) : settings_(std::move(settings)) {
  CheckSettings(settings_);
  digests_.emplace_back("", codec::Sha256(settings_.token));
  for (const auto& [id, token] : settings_.installations) digests_.emplace_back(id, codec::Sha256(token));
  SweepLeftovers(settings_.dir, settings_.files());
}

httpd::Handler Service::Handler() {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) { ServeHTTP(w, r); };
}

std::chrono::system_clock::time_point Service::Now() const {
  return settings_.now();
}

std::optional<Service::Caller> Service::Authenticate(std::string_view authorization) const {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme) || authorization.size() == kScheme.size()) return std::nullopt;
  // Digests of equal length compared in constant time, every one of them,
  // so the answer's timing tells nothing of any token.
  const std::string got = codec::Sha256(authorization.substr(kScheme.size()));
  std::optional<Caller> found;
  for (const auto& [id, digest] : digests_) {
    const bool same = CRYPTO_memcmp(got.data(), digest.data(), digest.size()) == 0;
    if (same) found = Caller{id.empty(), id};
  }
  return found;
}

void Service::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  // The token first, whatever the path, before any of the body is read.
  const auto caller = Authenticate(r.header.Get("Authorization"));
  if (!caller) {
    httpd::Error(w, kUnauthorized, 401);
    return;
  }
  const bool post = r.method == "POST";
  if (post && (r.path == "/heartbeat" || r.path == "/backup") && caller->op) {
    // The operator's token only reads.
    httpd::Error(w, kUnauthorized, 401);
    return;
  }
  if (post && r.path == "/backup") return Backup(w, r, *caller);
  Serialised(w, r, [&] {
    if (post && r.path == "/heartbeat") return Heartbeat(w, r, *caller);
    if (r.method == "GET" && r.path == "/status") return Status(w, r, *caller);
    httpd::NotFound(w, r);
  });
}

void Service::Serialised(httpd::ResponseWriter& w, httpd::Request& r, const std::function<void()>& f) {
  std::lock_guard<std::mutex> serial(mu_);
  try {
    platform::MakeDirs(settings_.dir, 0700);
  } catch (const std::exception& e) {
    LogStorageError(e);
    httpd::Error(w, kStorageError, 500);
    return;
  }
  filelock::Release held;
  switch (TakeStorageLock(r.cancel, held)) {
    case Lock::taken: break;
    case Lock::busy: httpd::Error(w, kStorageBusy, 503); return;
    case Lock::cancelled: return;  // the client is gone: nobody to answer
  }
  try {
    f();
  } catch (const std::exception& e) {
    // The routes answer their own failures; this is the last guard.
    LogStorageError(e);
    httpd::Error(w, kStorageError, 500);
  }
}

Service::Lock Service::TakeStorageLock(const std::stop_token& cancel, filelock::Release& held) {
  const std::string path = settings_.dir + "/.receiver.lock";
  const auto deadline = std::chrono::steady_clock::now() + settings_.lock_wait;
  std::mutex m;
  std::condition_variable_any wake;  // only the cancellation wakes it early
  for (;;) {
    try {
      held = filelock::Try(path);
      return Lock::taken;
    } catch (const std::exception&) {
      // Held by another process or service, or not yet openable: try again.
    }
    if (cancel.stop_requested()) return Lock::cancelled;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Lock::busy;
    std::unique_lock<std::mutex> lk(m);
    wake.wait_for(lk, cancel, std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now),
                  [] { return false; });
    if (cancel.stop_requested()) return Lock::cancelled;
  }
}

void Service::Heartbeat(httpd::ResponseWriter& w, httpd::Request& r, const Caller& caller) {
  remote::Heartbeat hb;
  try {
    r.body.Limit(kHeartbeatBodyLimit);
    hb = remote::DecodeHeartbeat(r.body.ReadAll());
  } catch (const std::exception&) {
    httpd::Error(w, kBadHeartbeat, 400);
    return;
  }
  if (!ValidID(hb.InstallationID) || hb.SentAt.IsZero()) {
    httpd::Error(w, kBadHeartbeat, 400);
    return;
  }
  if (hb.InstallationID != caller.id) {
    LogForeign(caller.id, hb.InstallationID);
    httpd::Error(w, kUnauthorized, 401);
    return;
  }
  // The free texts are kept to a length no real name or version reaches, in
  // the record and in the log alike.
  hb.Establishment = Clip(hb.Establishment, kHeartbeatTextMax);
  hb.Version = Clip(hb.Version, kHeartbeatTextMax);

  const remote::Instant now = remote::Instant::UTC(Now());
  try {
    Installation rec = LoadInstallation(settings_.dir, hb.InstallationID);
    rec.Establishment = hb.Establishment;
    rec.Version = hb.Version;
    rec.LastHeartbeatAt = now;
    rec.HeartbeatIntervalS = hb.HeartbeatIntervalS >= 1 ? hb.HeartbeatIntervalS : kDefaultInterval;
    SaveInstallation(settings_.dir, rec);
    AppendLine(settings_.dir + "/heartbeats.jsonl", remote::EncodeHeartbeat(hb) + "\n", settings_.heartbeat_log_max);
  } catch (const std::exception& e) {
    LogStorageError(e);
    httpd::Error(w, kStorageError, 500);
    return;
  }
  Reply(w, "{\"ok\":true,\"server_time\":\"" + remote::FormatInstant(now) + "\"}");
}

void Service::Status(httpd::ResponseWriter& w, httpd::Request&, const Caller& caller) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(settings_.dir + "/installations", ec);
  if (ec == std::errc::no_such_file_or_directory) {
    Reply(w, "[]");
    return;
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    LogStorageError(std::system_error(ec, "read installations"));
    httpd::Error(w, kStorageError, 500);
    return;
  }
  std::sort(names.begin(), names.end());

  const auto now = Now();
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    constexpr std::string_view kSuffix = ".json";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    std::string id = name.substr(0, name.size() - kSuffix.size());
    if (!ValidID(id)) continue;  // not a name this service writes
    if (!caller.op && id != caller.id) continue;  // an installation sees its own record only
    Installation rec = LoadInstallation(settings_.dir, id);
    rec.Status = Online(rec, now) ? "online" : "offline";
    if (!first) out += ',';
    first = false;
    out += EncodeInstallation(rec);
  }
  out += ']';
  Reply(w, out);
}

}  // namespace corvanel::receiver
