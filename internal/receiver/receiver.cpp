#include "receiver/receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "logging/logging.h"
#include "platform/fs.h"
#include "receiver/answers.h"
#include "receiver/installation.h"
#include "remote/heartbeat.h"
#include "env/system.h"

namespace corvanel::receiver {

namespace {

constexpr std::int64_t kHeartbeatBodyLimit = 65536;
constexpr std::int64_t kDefaultInterval = 300;
constexpr std::chrono::milliseconds kLockRetry{50};

void LogStorageError(const std::exception& e) { logging::Error("erro de armazenamento", {{"erro", e.what()}}); }

// Appends one line to `path`, creating it owner-only when missing.
void AppendLine(const std::string& path, const std::string& line) {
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

Service::Service(Settings settings) : settings_(std::move(settings)) { CheckSettings(settings_); }

httpd::Handler Service::Handler() {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) { ServeHTTP(w, r); };
}

std::chrono::system_clock::time_point Service::Now() const {
  return settings_.now ? settings_.now() : env::SystemNow();
}

void Service::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  // The token first, whatever the path; compared in constant time when the
  // lengths agree, so the answer's timing tells nothing of the token.
  const std::string want = "Bearer " + settings_.token;
  std::string_view got = r.header.Get("Authorization");
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    httpd::Error(w, kUnauthorized, 401);
    return;
  }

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
    Route(w, r);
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

void Service::Route(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.method == "POST" && r.path == "/heartbeat") return Heartbeat(w, r);
  if (r.method == "POST" && r.path == "/backup") return Backup(w, r);
  if (r.method == "GET" && r.path == "/status") return Status(w, r);
  httpd::NotFound(w, r);
}

void Service::Heartbeat(httpd::ResponseWriter& w, httpd::Request& r) {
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

  const remote::Instant now = remote::Instant::UTC(Now());
  try {
    Installation rec = LoadInstallation(settings_.dir, hb.InstallationID);
    rec.Establishment = hb.Establishment;
    rec.Version = hb.Version;
    rec.LastHeartbeatAt = now;
    rec.HeartbeatIntervalS = hb.HeartbeatIntervalS >= 1 ? hb.HeartbeatIntervalS : kDefaultInterval;
    SaveInstallation(settings_.dir, rec);
    AppendLine(settings_.dir + "/heartbeats.jsonl", remote::EncodeHeartbeat(hb) + "\n");
  } catch (const std::exception& e) {
    LogStorageError(e);
    httpd::Error(w, kStorageError, 500);
    return;
  }
  Reply(w, "{\"ok\":true,\"server_time\":\"" + remote::FormatInstant(now) + "\"}");
}

void Service::Status(httpd::ResponseWriter& w, httpd::Request&) {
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
