#include "remote/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <vector>

#include "backup/backup.h"
#include "backup/envelope.h"
#include "codec/hex.h"
#include "codec/sha256.h"
#include "config/config.h"
#include "config/paths.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "netutil/url.h"
#include "platform/fs.h"

namespace corvanel::remote {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr std::size_t kMaxAnswer = 4096;
constexpr auto kHeaderLimit = std::chrono::seconds(30);   // from the end of the body to the answer
constexpr long kKeepAliveSeconds = 30;
constexpr std::size_t kChunk = 64 * 1024;

const char* const kInvalidURL = "URL remota inválida";
const char* const kTransport = "falha de transporte remoto";
const char* const kIDFile = "installation.id";

[[noreturn]] void ThrowCanceled() {
  throw backup::ContextEnded("context canceled", std::make_error_code(std::errc::operation_canceled));
}

void CheckStop(const std::stop_token& stop) {
  if (stop.stop_requested()) ThrowCanceled();
}

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string RandomHex(const env::RandomSource& random, std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  random(b);
  return codec::EncodeHex(b.data(), b.size());
}

// An open file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Fd OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "open " + path);
  return Fd(fd);
}

// Reads up to `n` bytes, after checking the stop request first, so that a
// long read of a backup ends at the next chunk once the caller gives up.
std::size_t ReadChecked(const std::stop_token& stop, int fd, const std::string& path, char* dst, std::size_t n) {
  CheckStop(stop);
  for (;;) {
    const ssize_t r = ::read(fd, dst, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) ThrowErrno(errno, "read " + path);
  }
}

// The input of the encryption: the backup file, read through ReadChecked.
class CheckedReadBuf : public std::streambuf {
 public:
  CheckedReadBuf(std::stop_token stop, int fd, std::string path)
      : stop_(std::move(stop)), fd_(fd), path_(std::move(path)), buf_(kChunk) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t n = ReadChecked(stop_, fd_, path_, buf_.data(), buf_.size());
    if (n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::stop_token stop_;
  int fd_;
  std::string path_;
  std::vector<char> buf_;
};

// The output of the encryption: a file descriptor. A failed write leaves
// errno set and reports failure, which the envelope turns into its error.
class FdWriteBuf : public std::streambuf {
 public:
  explicit FdWriteBuf(int fd) : fd_(fd), buf_(kChunk) { setp(buf_.data(), buf_.data() + buf_.size()); }

 protected:
  int_type overflow(int_type ch) override {
    if (!Flush()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  bool Flush() {
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
      const ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }

  int fd_;
  std::vector<char> buf_;
};

// SHA-256 of the file at `path` as 64 lowercase hexadecimal digits.
std::string DigestFile(const std::stop_token& stop, const std::string& path) {
  Fd fd = OpenRead(path);
  codec::Sha256Stream sum;
  std::vector<char> buf(kChunk);
  for (;;) {
    const std::size_t n = ReadChecked(stop, fd.Get(), path, buf.data(), buf.size());
    if (n == 0) break;
    sum.Update(std::string_view(buf.data(), n));
  }
  return sum.HexSum();
}

// The `.enc` copy of an upload: created exclusively and held under an
// exclusive flock (so that the leftover sweep of a backup run leaves it
// alone) until it is removed, which happens on every way out.
class EncryptedCopy {
 public:
  explicit EncryptedCopy(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) ThrowErrno(errno, "open " + path_);
    lock_ = Fd(fd);
    ::flock(lock_.Get(), LOCK_EX | LOCK_NB);
  }
  ~EncryptedCopy() {
    ::unlink(path_.c_str());
    lock_.Reset();
  }
  EncryptedCopy(const EncryptedCopy&) = delete;
  EncryptedCopy& operator=(const EncryptedCopy&) = delete;

  // Writes the envelope of the file at `source` into the copy.
  void Encrypt(const std::stop_token& stop, const std::string& source, const std::string& passphrase) {
    Fd in = OpenRead(source);
    const int out = ::dup(lock_.Get());
    if (out < 0) ThrowErrno(errno, "open " + path_);
    Fd outFd(out);
    {
      CheckedReadBuf inBuf(stop, in.Get(), source);
      std::istream inStream(&inBuf);
      FdWriteBuf outBuf(outFd.Get());
      std::ostream outStream(&outBuf);
      backup::Encrypt(inStream, outStream, passphrase);
      errno = 0;
      outStream.flush();
      if (!outStream) ThrowErrno(errno != 0 ? errno : EIO, "write " + path_);
    }
    const int fd = outFd.Release();  // closed here, where its error counts
    if (::close(fd) != 0) ThrowErrno(errno, "close " + path_);
  }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  Fd lock_;
};

// Where one request goes.
struct Target {
  std::string url;
  bool loopback = false;  // reached directly, as the standard proxy rules never proxy loopback
};

// The endpoint's URL: the base URL's path without its trailing slashes, one
// slash and the endpoint's name; the query is kept and the fragment dropped.
// Throws Error "URL remota inválida" for a base that is not an http or https
// URL with a host.
Target EndpointURL(const std::string& base, std::string_view endpoint) {
  netutil::URL u;
  try {
    u = netutil::ParseURL(base);
  } catch (const std::exception&) {
    throw Error(kInvalidURL);
  }
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Host.empty() || !u.Opaque.empty()) {
    throw Error(kInvalidURL);
  }
  std::string_view raw(base);
  raw = raw.substr(0, raw.find('#'));
  std::string_view query;
  if (const auto q = raw.find('?'); q != std::string_view::npos) {
    query = raw.substr(q);
    raw = raw.substr(0, q);
  }
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  Target t;
  t.url = std::string(raw) + "/" + std::string(endpoint);
  if (query.size() > 1) t.url += query;
  const std::string host = u.Hostname();
  const auto ip = netutil::IP::Parse(host);
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  t.loopback = lower == "localhost" || (ip && ip->IsLoopback());
  return t;
}

// Quotes a multipart parameter value the way form writers do.
std::string QuoteParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The multipart/form-data upload body, produced while the request reads it:
// the three fields and the file part's header, the file's bytes copied from
// disk a chunk at a time, then the closing boundary.
class MultipartBody {
 public:
  MultipartBody(std::stop_token stop, Fd file, std::string path, const std::string& boundary,
                const std::string& installationID, const std::string& sha256, const std::string& createdAt,
                const std::string& fileName)
      : stop_(std::move(stop)), file_(std::move(file)), path_(std::move(path)) {
    auto field = [&](std::string_view name, std::string_view value) {
      head_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
      head_ += name;
      head_ += "\"\r\n\r\n";
      head_ += value;
      head_ += "\r\n";
    };
    field("installation_id", installationID);
    field("sha256", sha256);
    field("created_at", createdAt);
    head_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + QuoteParam(fileName) +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    tail_ = "\r\n--" + boundary + "--\r\n";
  }

  std::size_t Read(char* dst, std::size_t n) {
    CheckStop(stop_);
    if (headAt_ < head_.size()) return Copy(head_, headAt_, dst, n);
    if (!fileDone_) {
      const std::size_t got = ReadChecked(stop_, file_.Get(), path_, dst, n);
      if (got > 0) return got;
      fileDone_ = true;
      file_.Reset();
    }
    return Copy(tail_, tailAt_, dst, n);
  }

 private:
  static std::size_t Copy(const std::string& s, std::size_t& at, char* dst, std::size_t n) {
    const std::size_t k = std::min(n, s.size() - at);
    std::memcpy(dst, s.data() + at, k);
    at += k;
    return k;
  }

  std::stop_token stop_;
  Fd file_;
  std::string path_;
  std::string head_, tail_;
  std::size_t headAt_ = 0, tailAt_ = 0;
  bool fileDone_ = false;
};

}  // namespace

using BodyReader = std::function<std::size_t(char*, std::size_t)>;

// One attempt's request body: a fixed text, or a stream read until it
// returns 0 (sent chunked, without a declared length).
struct Client::Body {
  std::string contentType;
  std::string bytes;
  BodyReader read;
};

namespace {

// The state of one request that libcurl's callbacks share.
struct Transfer {
  std::stop_token stop;
  const std::string* bytes = nullptr;  // a fixed body, sent from `at`
  const BodyReader* read = nullptr;    // else the stream's reader
  std::size_t at = 0;
  bool sent = false;                 // the whole body has been handed over
  SteadyClock::time_point sentAt{};  // when
  int lastStatus = 0;                // status of the latest status line
  int finalStatus = 0;               // status of a complete final answer header
};

std::size_t ReadBody(char* dst, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::size_t got = 0;
  try {
    if (t->stop.stop_requested()) return CURL_READFUNC_ABORT;
    if (t->read) {
      got = (*t->read)(dst, n);
    } else {
      got = std::min(n, t->bytes->size() - t->at);
      std::memcpy(dst, t->bytes->data() + t->at, got);
      t->at += got;
    }
  } catch (...) {
    return CURL_READFUNC_ABORT;  // a file error or a stop ends the attempt without an answer
  }
  if (got == 0 || (!t->read && t->at == t->bytes->size())) {
    if (!t->sent) t->sentAt = SteadyClock::now();
    t->sent = true;
  }
  return got;
}

std::size_t ReadHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->lastStatus = httpclient::StatusOfLine(line);
  } else if (httpclient::IsHeaderEnd(line) && t->lastStatus >= 200) {
    t->finalStatus = t->lastStatus;
  }
  return n;
}

// Polled by libcurl while the request runs: the caller's stop request, and
// the limit on waiting for the answer once the body has been sent.
bool Abandon(const Transfer& t) {
  if (t.stop.stop_requested()) return true;
  return t.sent && t.lastStatus == 0 && SteadyClock::now() - t.sentAt > kHeaderLimit;
}

// Limits of one attempt (Client's ConnectLimit, HeartbeatLimit or
// UploadLimit, LowSpeedBytes and LowSpeedTime); a zero low speed sets none.
struct Limits {
  std::chrono::milliseconds connect, total;
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
};

// Sends one POST; returns the answer's status, or 0 when none came.
int Post(const std::stop_token& stop, const Target& target, const std::string& token, const std::string& contentType,
         const std::string& bytes, const BodyReader& read, const Limits& limits) {
  httpclient::Easy h;
  if (!h) return 0;
  Transfer t;
  t.stop = stop;
  if (read) {
    t.read = &read;
  } else {
    t.bytes = &bytes;
  }

  h.Set(CURLOPT_URL, target.url.c_str());
  // Proxies come from the environment's standard variables (libcurl's
  // default), except for a receiver on this machine.
  if (target.loopback) h.Set(CURLOPT_PROXY, "");
  h.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  h.Set(CURLOPT_FOLLOWLOCATION, 0L);
  h.Set(CURLOPT_NOSIGNAL, 1L);
  h.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  h.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  h.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.lowSpeedBytes > 0) {
    h.Set(CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
    h.Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  }
  h.Set(CURLOPT_TCP_KEEPALIVE, 1L);
  h.Set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  h.Set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);

  httpclient::HeaderList list;
  bool listed = list.Append("Authorization: Bearer " + token);
  listed = list.Append("Content-Type: " + contentType) && listed;
  listed = list.Append("Expect:") && listed;  // send the body without waiting for a 100 answer
  if (!listed) return 0;
  h.Set(CURLOPT_HTTPHEADER, list.get());

  h.Set(CURLOPT_POST, 1L);
  h.Set(CURLOPT_READFUNCTION, ReadBody);
  h.Set(CURLOPT_READDATA, &t);
  // A fixed body declares its length; a stream goes chunked.
  h.Set(CURLOPT_POSTFIELDSIZE_LARGE,
                   read ? static_cast<curl_off_t>(-1) : static_cast<curl_off_t>(bytes.size()));

  // A proxy's answer to CONNECT is not the receiver's answer.
  h.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  h.Set(CURLOPT_HEADERFUNCTION, ReadHeader);
  h.Set(CURLOPT_HEADERDATA, &t);
  h.DropAnswer(kMaxAnswer);
  h.AbortWhen([&t] { return Abandon(t); });

  h.Perform();
  // A complete answer header is the answer, whatever happened to the rest
  // of its body, which is only read to be dropped.
  return t.finalStatus;
}

}  // namespace

bool Config::Enabled() const { return !netutil::TrimSpace(BaseURL).empty() && !Token.empty(); }

Config ConfigFrom(const config::Config& cfg) {
  Config c;
  c.BaseURL = cfg.RemoteURL;
  c.Token = cfg.RemoteToken;
  c.HeartbeatInterval = cfg.RemoteInterval;
  c.BackupHour = cfg.BackupHour;
  c.BackupPassphrase = cfg.BackupPassphrase;
  return c;
}

void SleepContext(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  CheckStop(stop);
}

void Client::send(std::stop_token stop, std::string_view endpoint, const std::function<Body()>& build, bool accept409,
                  bool upload) const {
  const Limits limits =
      upload ? Limits{ConnectLimit, UploadLimit, LowSpeedBytes, LowSpeedTime} : Limits{ConnectLimit, HeartbeatLimit};
  const Target target = EndpointURL(Config.BaseURL, endpoint);
  std::exception_ptr last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    CheckStop(stop);
    if (attempt >= 2 && !Backoffs.empty()) {
      const auto wait = Backoffs[std::min<std::size_t>(attempt - 2, Backoffs.size() - 1)];
      if (Sleep) {
        Sleep(stop, wait);
      } else {
        SleepContext(stop, wait);
      }
    }
    Body body = build();
    const int status = Post(stop, target, Config.Token, body.contentType, body.bytes, body.read, limits);
    if (status == 200 || (status == 409 && accept409)) return;
    if (status == 0) {
      last = std::make_exception_ptr(Error(kTransport));
    } else {
      last = std::make_exception_ptr(Error("servidor remoto: HTTP " + std::to_string(status), status));
      if (status < 500 && status != 429) std::rethrow_exception(last);
    }
    CheckStop(stop);
    logging::Warn("tentativa remota falhou", {{"endpoint", endpoint}, {"tentativa", attempt}});
  }
  std::rethrow_exception(last);
}

void Client::SendHeartbeat(std::stop_token stop, const Heartbeat& h) const {
  Heartbeat record = h;
  if (record.InstallationID.empty()) record.InstallationID = InstallationID;
  if (record.SentAt.IsZero()) record.SentAt = Instant::UTC(Now());
  record.HeartbeatIntervalS = std::chrono::duration_cast<std::chrono::seconds>(Config.HeartbeatInterval).count();
  const std::string json = EncodeHeartbeat(record);
  send(
      stop, "heartbeat",
      [&] {
        return Body{"application/json", json, {}};
      },
      false, false);
}

void Client::UploadBackup(std::stop_token stop, const std::string& path) const {
  CheckStop(stop);
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::string upload = path;
  std::optional<EncryptedCopy> enc;
  if (!Config.BackupPassphrase.empty()) {
    enc.emplace(path + ".enc");
    enc->Encrypt(stop, path, Config.BackupPassphrase);
    upload = enc->Path();
    name += ".enc";
  }
  const std::string sha256 = DigestFile(stop, upload);
  const std::string createdAt =
      FormatInstant(Instant::UTC(std::chrono::floor<std::chrono::seconds>(Now())));

  send(
      stop, "backup",
      [&] {
        Fd file = OpenRead(upload);
        const std::string boundary = RandomHex(Random, 30);
        auto body = std::make_shared<MultipartBody>(stop, std::move(file), upload, boundary, InstallationID, sha256,
                                                    createdAt, name);
        return Body{"multipart/form-data; boundary=" + boundary, {}, [body](char* dst, std::size_t n) {
                      return body->Read(dst, n);
                    }};
      },
      true, true);
}

namespace {

bool IsHex(char c) { return codec::HexDigitValue(c) >= 0; }

// The identifier in an installation.id file's content.
std::string ParseID(std::string_view content) {
  const std::string_view id = netutil::TrimSpace(content);
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), IsHex)) {
    throw std::runtime_error("installation.id inválido");
  }
  return std::string(id);
}

// The file's content; nothing when it does not exist.
std::optional<std::string> ReadIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno(errno, "open " + path);
  }
  Fd f(fd);
  std::string content;
  char buf[256];
  for (;;) {
    const ssize_t r = ::read(f.Get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "read " + path);
    }
    if (r == 0) break;
    content.append(buf, static_cast<std::size_t>(r));
    if (content.size() > 4096) break;  // far past any identifier: invalid anyway
  }
  return content;
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

std::string InstallationID(const std::string& dir, const env::RandomSource& random) {
  const std::string path = config::JoinPath({dir, kIDFile});
  if (auto content = ReadIfExists(path)) return ParseID(*content);

  platform::MakeDirs(dir, 0700);
  const std::string id = RandomHex(random, 16);
  // Written in full under a temporary name and then linked to the final
  // name, which fails when the name exists: a reader never sees a partial
  // identifier, and of two processes creating it at once one wins and the
  // other reads the winner's file.
  const std::string temp = config::JoinPath({dir, "." + std::string(kIDFile) + "-" + RandomHex(random, 8) + ".tmp"});
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) ThrowErrno(errno, "open " + temp);
  struct RemoveTemp {
    const std::string& p;
    ~RemoveTemp() { ::unlink(p.c_str()); }
  } removeTemp{temp};
  {
    Fd f(fd);
    WriteAll(f.Get(), id + "\n", temp);
    if (::fsync(f.Get()) != 0) ThrowErrno(errno, "sync " + temp);
    const int raw = f.Release();
    if (::close(raw) != 0) ThrowErrno(errno, "close " + temp);
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) ThrowErrno(errno, "link " + path);
    if (auto content = ReadIfExists(path)) return ParseID(*content);
    ThrowErrno(ENOENT, "open " + path);
  }
  return id;
}

std::shared_ptr<Client> NewClient(const config::Config& cfg,
                                  std::function<std::chrono::system_clock::time_point()> now,
                                  env::RandomSource random) {
  remote::Config c = ConfigFrom(cfg);
  if (!c.Enabled()) return nullptr;
  auto client = std::make_shared<Client>();
  client->Now = std::move(now);
  client->InstallationID = InstallationID(config::DirPath(cfg.DB), random);
  client->Random = std::move(random);
  client->Config = std::move(c);
  return client;
}

}  // namespace corvanel::remote
