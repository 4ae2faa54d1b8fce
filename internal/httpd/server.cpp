// The HTTP/1.1 transport over Boost.Beast and Asio.
//
// Threads: one I/O thread per lane, each with its own I/O context; a
// connection stays on the lane it was accepted onto, so its steps run on one
// thread and never at once. Handlers run on a separate pool, so a slow
// handler (a bcrypt check, a lock wait) never holds up the sockets; a
// handler's writes and body reads hop onto the connection's thread and the
// handler thread waits for them; the last write of a response is queued
// without waiting. A request without a body whose handler cannot block (the
// server's run_inline rule says which) runs on the connection's own thread,
// with no hop at all. A detached stream keeps the connection without a
// thread.
//
// One session object per connection (Session<Stream>, for plain TCP and for
// TLS) owns the socket, the read buffer, the parser, two timers (reads and
// writes, re-armed at every step) and the write queue; a single CloseNow path
// ends it.

#include "httpd/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <utility>

#include "allocator/allocator.h"
#include "httpd/sniff.h"
#include "logging/logging.h"

namespace corvanel::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// ---- Certificates ----

struct Certificate::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

std::shared_ptr<const Certificate> Certificate::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX* native = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2 only with forward-secret key exchange and AEAD ciphers, for ECDSA
  // and RSA certificates: no CBC suites, no static RSA key exchange. TLS 1.3
  // keeps the library's suites, which all qualify.
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    throw std::runtime_error("tls ciphers: none available");
  }
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression | SSL_OP_NO_RENEGOTIATION |
                        SSL_OP_CIPHER_SERVER_PREFERENCE);
  error_code ec;
  impl->ctx.use_certificate_chain(net::buffer(chain_pem.data(), chain_pem.size()), ec);
  if (ec) throw std::runtime_error("tls certificate: " + ec.message());
  impl->ctx.use_private_key(net::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("tls private key: " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) throw std::runtime_error("tls certificate: private key does not match");
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

namespace {

// ---- Handler threads ----

// The handler threads. An idle thread sleeps on its own semaphore, and a
// task goes straight to the thread that became idle last (its caches are
// still warm): a post wakes exactly one thread, and no thread sleeps on a
// condition variable that every post and every finished task would touch.
// When no thread is idle the task waits in the queue, and the next thread to
// finish takes it. A watcher adds a thread only when the oldest queued task
// has waited longer than kStall, which happens when the threads are held by
// handlers that wait (a lock, a slow disk) rather than busy: under plain load
// the pool keeps its starting size, and slow handlers still never hold up
// everyone else.
//
// A thread beyond the starting count that has had no task for `idle_retire`
// ends, and the watcher joins it: the pool shrinks back once a burst is
// over, and with the thread go its stack and its allocator cache. Since
// tasks go to the thread that became idle last, the threads that retire are
// the ones the load no longer reaches. When the last of them is gone,
// `on_idle` runs on the trimming thread just before the free memory is given
// back.
class WorkerPool {
 public:
  WorkerPool(unsigned min_threads, unsigned max_threads, std::chrono::milliseconds idle_retire,
             std::function<void()> on_idle)
      : max_(std::max(1u, max_threads)),
        min_(std::min(std::max(1u, min_threads), max_)),
        retire_(idle_retire),
        on_idle_(std::move(on_idle)) {
    std::lock_guard lk(mu_);
    for (unsigned i = 0; i < min_; ++i) StartLocked();
    watcher_ = std::thread([this] { Watch(); });
  }
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> task) {
    Worker* w = nullptr;
    bool wake_watcher = false;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
        w->task = std::move(task);
      } else {
        queue_.push_back({std::move(task), Clock::now()});
        wake_watcher = watcher_sleeping_;
      }
    }
    if (w) {
      w->wake.release();
    } else if (wake_watcher) {
      watch_cv_.notify_one();
    }
  }

  // Lets the queued tasks finish and joins every thread.
  void Stop() {
    std::vector<Worker*> idle;
    {
      std::lock_guard lk(mu_);
      if (stop_ && !watcher_.joinable() && workers_.empty() && retired_.empty()) return;
      stop_ = true;
      idle.swap(idle_);
    }
    watch_cv_.notify_all();
    for (Worker* w : idle) w->wake.release();  // woken without a task: they see stop_
    if (watcher_.joinable()) watcher_.join();
    if (trimmer_.joinable()) trimmer_.join();
    std::vector<std::unique_ptr<Worker>> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
      for (auto& w : retired_) workers.push_back(std::move(w));
      retired_.clear();
    }
    for (auto& w : workers) w->thread.join();
  }

  // Threads running now (retired ones not yet joined excluded).
  std::size_t Threads() {
    std::lock_guard lk(mu_);
    return workers_.size();
  }

 private:
  static constexpr auto kStall = std::chrono::milliseconds(2);
  static constexpr auto kTrimEvery = std::chrono::seconds(1);

  struct Worker {
    std::binary_semaphore wake{0};
    std::function<void()> task;  // handed over under mu_, read after wake
    std::thread thread;
  };
  struct Queued {
    std::function<void()> task;
    Clock::time_point since;
  };

  void StartLocked() {
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    workers_.push_back(std::move(w));
    raw->thread = std::thread([this, raw] { Run(*raw); });
  }

  void Run(Worker& self) {
    std::function<void()> task;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          task = std::move(queue_.front().task);
          queue_.pop_front();
        } else if (stop_) {
          return;
        } else {
          idle_.push_back(&self);
        }
      }
      if (!task) {
        if (!Sleep(self)) return;  // retired
        task = std::move(self.task);  // empty when woken to stop
        self.task = nullptr;
        if (!task) continue;
      }
      task();
      task = nullptr;
    }
  }

  // Waits, idle, for the wake; false when the thread retired instead (it is
  // then out of idle_ and workers_, and must return at once).
  bool Sleep(Worker& self) {
    if (retire_ <= std::chrono::milliseconds::zero()) {
      self.wake.acquire();
      return true;
    }
    for (;;) {
      if (self.wake.try_acquire_for(retire_)) return true;
      std::unique_lock lk(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it == idle_.end()) {
        // Handed a task (or the stop) just now: the wake is on its way.
        lk.unlock();
        self.wake.acquire();
        return true;
      }
      if (workers_.size() <= min_) continue;
      idle_.erase(it);
      auto mine = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
      retired_.push_back(std::move(*mine));
      workers_.erase(mine);
      watch_cv_.notify_one();  // the watcher joins it
      return false;
    }
  }

  // Hands the pages that the allocator holds free back to the system. The
  // allocator keeps what a burst freed, inside its heaps and those of the
  // threads that ran it, for reuse; once the burst is over and its threads
  // are gone that is only resident memory that no one uses.
  static void ReleaseFreeMemory() { allocator::ReleaseFreeMemory(); }

  void RunIdleHook() {
    if (!on_idle_) return;
    try {
      on_idle_();
    } catch (...) {
      // Only memory that stays in use until the next burst: nothing to report.
    }
  }

  // The trimming thread: the idle hook when the pool is back at its start,
  // then the trim; again while the pool came back at its start during the
  // last one, which would otherwise have no trim after it.
  void Trim(bool idle) {
    for (;;) {
      if (idle) RunIdleHook();
      ReleaseFreeMemory();
      std::lock_guard lk(mu_);
      idle = std::exchange(idle_due_, false) && !stop_;
      if (!idle) {
        trimming_ = false;
        return;
      }
    }
  }

  // Adds a thread whenever the oldest queued task has waited past kStall, and
  // joins the threads that retired. After joining it has the free memory
  // given back, on a thread of its own, when the pool is back at its start
  // (the idle hook first), and at most once per kTrimEvery while it shrinks
  // towards it.
  void Watch() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (!retired_.empty()) {
        std::vector<std::unique_ptr<Worker>> done;
        done.swap(retired_);
        const bool at_start = workers_.size() <= min_;
        if (at_start) idle_due_ = true;  // a trim running now sees it when done
        const bool trim = (at_start || Clock::now() - last_trim_ >= kTrimEvery) && !trimming_;
        bool idle = false;
        if (trim) {
          trimming_ = true;
          idle = std::exchange(idle_due_, false);
          last_trim_ = Clock::now();
        }
        lk.unlock();
        for (auto& w : done) w->thread.join();
        done.clear();
        if (trim) {
          // The trim may take a good part of a second: it runs apart, so that
          // the watcher goes on adding threads for queued tasks meanwhile.
          if (trimmer_.joinable()) trimmer_.join();  // done: trimming_ was clear
          trimmer_ = std::thread([this, idle] { Trim(idle); });
        }
        lk.lock();
        continue;
      }
      if (queue_.empty()) {
        watcher_sleeping_ = true;
        watch_cv_.wait(lk, [&] { return stop_ || !queue_.empty() || !retired_.empty(); });
        watcher_sleeping_ = false;
        continue;
      }
      const auto due = queue_.front().since + kStall;
      if (Clock::now() >= due) {
        if (workers_.size() < max_) StartLocked();
        // The new thread takes the task; look again a stall later.
        watch_cv_.wait_for(lk, kStall, [&] { return stop_; });
      } else {
        watch_cv_.wait_until(lk, due, [&] { return stop_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable watch_cv_;
  std::deque<Queued> queue_;
  std::vector<Worker*> idle_;  // the last one became idle last
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;  // ended on their own, not yet joined
  std::thread watcher_;
  bool watcher_sleeping_ = false;
  const unsigned max_;
  const unsigned min_;
  const std::chrono::milliseconds retire_;
  const std::function<void()> on_idle_;
  Clock::time_point last_trim_{};
  std::thread trimmer_;    // the last trim (Trim); joined by the watcher or Stop
  bool trimming_ = false;  // a trim runs now
  bool idle_due_ = false;  // back at the start since the last idle hook began
  bool stop_ = false;
};

// ---- Small helpers ----

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

// The Date header value, formatted once per second per thread.
const std::string& DateValue() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

bool ValidFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return true;
}

void AppendFieldValue(std::string& out, std::string_view v) {
  // One memchr pass for each of the two bytes: find_first_of would make a
  // call per byte of the value, and every answer carries a long policy.
  if (v.find('\r') == std::string_view::npos && v.find('\n') == std::string_view::npos) {
    out.append(v);
    return;
  }
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;  // no header injection
}

// Whether the body of a request is framed in one way only (RFC 9112 §6.1,
// §6.3). A Transfer-Encoding must be a single line naming exactly one coding,
// `chunked`, and comes without Content-Length; anything else could be read
// differently by a proxy in front, and the bytes left over would then pass
// for a request of their own. Transfer-Encoding in an HTTP/1.0 request is
// refused for the same reason.
bool FramingSound(const Header& h, int version) {
  auto te = h.Values("Transfer-Encoding");
  if (te.empty()) return true;
  if (te.size() > 1 || version < 11 || h.Has("Content-Length")) return false;
  std::string_view v = te.front();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return EqualFold(v, "chunked");
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Appends `data` as one chunk to `out`.
void AppendChunkFrame(std::string& out, std::string_view data) {
  char head[32];
  int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  out.reserve(out.size() + static_cast<std::size_t>(n) + data.size() + 2);
  out.append(head, static_cast<std::size_t>(n));
  out.append(data);
  out.append("\r\n");
}

std::string ChunkFrame(std::string_view data) {
  std::string out;
  AppendChunkFrame(out, data);
  return out;
}

// The longest header line (name, colon and value) taken. Beast stores a
// field's name and value in 16-bit slots and throws beyond them; a line is
// refused with 431 well before that.
constexpr std::size_t kMaxFieldLine = 60 << 10;
// The connection cap when the options leave it to the descriptor limit.
std::size_t DefaultConnectionCap() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t headroom = std::max<std::size_t>(64, limit / 4);
  return limit > headroom + 16 ? limit - headroom : 16;
}

constexpr auto kRefusedWarningEvery = std::chrono::minutes(1);

constexpr std::size_t kWriteBuffer = 32 << 10;          // body bytes gathered before they are sent
constexpr std::int64_t kMaxPostHandlerDrain = 256 << 10;  // unread body still drained for keep-alive
constexpr std::uint64_t kArrivedBodyMax = 64 << 10;        // bodies taken whole when already here

// What a write waits for: a fixed deadline for the whole response, or a time
// for this one write from its start (streams).
struct Timing {
  std::optional<Clock::time_point> deadline;
  Clock::duration per_write{0};
};

}  // namespace

// ---- Connections as the handler side sees them ----

// The strand-side operations of a connection that the handler thread uses.
// All calls are thread-safe: they post onto the connection's strand.
class Conn {
 public:
  virtual ~Conn() = default;
  // Queues bytes; `done` runs on the strand with the result (may be empty).
  virtual void Write(std::string data, Timing timing, std::function<void(bool)> done) = 0;
  // Reads body bytes into `dst`; `done` runs on the strand with the count
  // (0 at the end) and the failure text ("" when none), `too_large` when the
  // transport's cap was passed.
  virtual void ReadBody(char* dst, std::size_t n, std::function<void(std::size_t, std::string, bool)> done) = 0;
  // Body reads of the current request wait at most `idle` each, with no
  // deadline for the whole request.
  virtual void SetBodyIdleTimeout(Clock::duration idle) = 0;
  // The handler has finished: `last` holds the end of the response; after
  // it is sent the connection closes when `close`, else it goes on.
  virtual void Finish(std::string last, Timing timing, bool close) = 0;
  // The response became a stream: later bytes come through StreamWrite.
  virtual void BecomeStream(std::function<void()> on_end) = 0;
  virtual void StreamWrite(std::string data, Clock::duration per_write) = 0;
  virtual void StreamClose(std::string last) = 0;
  virtual bool Dead() const = 0;
  // Whether the connection is to close after this response.
  virtual bool Closing() const = 0;
};

namespace {

// The request body, read through the connection.
class ConnBody : public BodySource {
 public:
  ConnBody(std::shared_ptr<Conn> conn, std::int64_t length) : conn_(std::move(conn)), length_(length) {}

  std::size_t Read(char* dst, std::size_t n) override {
    if (done_ || n == 0) return 0;
    std::promise<std::tuple<std::size_t, std::string, bool>> p;
    auto f = p.get_future();
    conn_->ReadBody(dst, n, [&p](std::size_t got, std::string err, bool too_large) {
      p.set_value({got, std::move(err), too_large});
    });
    auto [got, err, too_large] = f.get();
    if (too_large) throw BodyTooLarge(-1);
    if (!err.empty()) {
      failed_ = true;
      throw BodyError("read body: " + err);
    }
    if (got == 0) done_ = true;
    read_ += static_cast<std::int64_t>(got);
    return got;
  }
  std::int64_t Length() const override { return length_; }
  void SetIdleTimeout(std::chrono::milliseconds idle) override { conn_->SetBodyIdleTimeout(idle); }

  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  std::int64_t BytesRead() const { return read_; }

 private:
  std::shared_ptr<Conn> conn_;
  std::int64_t length_;
  std::int64_t read_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

class ConnStream : public Stream {
 public:
  ConnStream(std::shared_ptr<Conn> conn, bool chunked, std::chrono::milliseconds timeout)
      : conn_(std::move(conn)), chunked_(chunked), timeout_ms_(timeout.count()) {}

  bool Send(std::string data) override {
    if (Done()) return false;
    if (data.empty()) return true;
    conn_->StreamWrite(chunked_ ? ChunkFrame(data) : std::move(data), std::chrono::milliseconds(timeout_ms_.load()));
    return true;
  }
  void SetWriteTimeout(std::chrono::milliseconds timeout) override { timeout_ms_ = timeout.count(); }
  void Close() override {
    if (ended_.exchange(true)) return;
    conn_->StreamClose(chunked_ ? "0\r\n\r\n" : "");
  }
  bool Done() const override { return ended_ || conn_->Dead(); }
  void MarkEnded() { ended_ = true; }

 private:
  std::shared_ptr<Conn> conn_;
  bool chunked_;
  std::atomic<std::int64_t> timeout_ms_;
  std::atomic<bool> ended_{false};
};

// The transport's own response writer. Used by one handler thread.
class ConnWriter final : public ResponseWriter {
 public:
  struct Setup {
    bool head = false;
    int version = 11;
    bool keep_alive = true;
    bool expect_continue = false;
    std::chrono::milliseconds write_timeout{30000};
  };

  ConnWriter(std::shared_ptr<Conn> conn, std::shared_ptr<ConnBody> body, Setup setup)
      : conn_(std::move(conn)), body_(std::move(body)), setup_(setup) {}

  Header& Headers() override {
    // Once the status is out the handler edits a copy, made only if it asks.
    if (header_moved_) {
      header_ = sent_header_;
      header_moved_ = false;
    }
    return header_;
  }

  void WriteHeader(int status) override {
    if (status_ != 0 || detached_) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200) return;  // informational answers are not sent
    status_ = status;
    sent_header_ = std::move(header_);  // later changes to the header have no effect
    header_.Clear();
    header_moved_ = true;
    body_allowed_ = BodyAllowedForStatus(status);
    auto cl = sent_header_.Get("Content-Length");
    if (!cl.empty()) {
      std::int64_t v = 0;
      bool ok = cl.size() <= 18;
      for (char c : cl) {
        if (c < '0' || c > '9') ok = false;
        if (ok) v = v * 10 + (c - '0');
      }
      if (ok) {
        content_length_ = v;
      } else {
        sent_header_.Del("Content-Length");
      }
    }
  }

  bool Write(std::string_view data) override {
    if (failed_ || detached_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!body_allowed_) return false;
    if (data.empty()) return true;
    if (content_length_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > content_length_) return false;
    written_ += static_cast<std::int64_t>(data.size());
    if (setup_.head) return true;  // HEAD: counted, not sent
    buf_.append(data);
    if (buf_.size() >= kWriteBuffer) return SendBuffered();
    return true;
  }

  bool Flush() override {
    if (failed_ || detached_) return false;
    if (status_ == 0) WriteHeader(200);
    return SendBuffered();
  }

  bool SetWriteDeadline(std::optional<Clock::time_point> deadline) override {
    deadline_ = deadline;
    deadline_set_ = true;
    return true;
  }

  bool Abort() override {
    if (detached_) return false;
    if (!failed_ && status_ != 0) SendBuffered();  // what was written still goes out
    failed_ = true;                                // Finish then adds no end of body and closes
    close_ = true;
    buf_.clear();
    return true;
  }

  std::shared_ptr<Stream> Detach(std::function<void()> on_end) override {
    if (failed_ || detached_ || setup_.head || !body_allowed_) return nullptr;
    if (status_ == 0) WriteHeader(200);
    if (!body_allowed_) return nullptr;
    if (!committed_) {
      sent_header_.Del("Content-Length");
      content_length_ = -1;
    } else if (content_length_ >= 0) {
      return nullptr;  // framing already fixed by a length
    }
    if (!SendBuffered()) return nullptr;
    detached_ = true;
    auto stream = std::make_shared<ConnStream>(conn_, chunked_, setup_.write_timeout);
    std::weak_ptr<ConnStream> weak = stream;
    conn_->BecomeStream([weak, on_end = std::move(on_end)] {
      if (auto s = weak.lock()) s->MarkEnded();
      if (on_end) on_end();
    });
    return stream;
  }

  // Sends the end of the response (asynchronously) and hands the connection
  // back. Called once, after the handler returned.
  void Finish() {
    if (detached_) return;
    if (status_ == 0) WriteHeader(200);
    std::string out;
    if (!failed_) {
      if (!committed_) out = Commit(true);
      if (chunked_) {
        if (!buf_.empty()) AppendChunkFrame(out, buf_);
        out += "0\r\n\r\n";
      } else {
        out += buf_;
      }
    }
    buf_.clear();
    if (content_length_ >= 0 && written_ < content_length_ && !setup_.head) close_ = true;  // short body
    if (failed_) close_ = true;
    conn_->Finish(std::move(out), Timing{deadline_, {}}, close_);
  }

  bool Started() const { return committed_; }
  bool HeaderWritten() const { return status_ != 0; }
  void ForceClose() { close_ = true; }

 private:
  bool SendBuffered() {
    std::string out;
    if (!committed_) out = Commit(false);
    if (!buf_.empty()) {
      if (chunked_) {
        AppendChunkFrame(out, buf_);  // straight after the header: a large body is copied once
      } else {
        out += buf_;
      }
      buf_.clear();
    }
    if (out.empty()) return true;
    std::promise<bool> p;
    auto f = p.get_future();
    conn_->Write(std::move(out), Timing{deadline_, {}}, [&p](bool ok) { p.set_value(ok); });
    if (!f.get()) failed_ = true;
    return !failed_;
  }

  // Builds the status line and header, and fixes how the body is framed.
  std::string Commit(bool final) {
    committed_ = true;
    if (!deadline_set_) deadline_ = Clock::now() + setup_.write_timeout;
    Header& h = sent_header_;
    if (body_allowed_) {
      if (!h.Has("Content-Type") && !h.Has("Transfer-Encoding") && !buf_.empty()) {
        h.Set("Content-Type", DetectContentType(buf_));
      }
    } else {
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
      if (status_ == 304) h.Del("Content-Type");
      content_length_ = -1;
    }
    auto te = h.Get("Transfer-Encoding");
    bool handler_chunked = EqualFold(te, "chunked");
    if (!te.empty()) h.Del("Transfer-Encoding");
    if (handler_chunked) {
      h.Del("Content-Length");
      content_length_ = -1;
    }
    if (body_allowed_ && content_length_ < 0 && final && !handler_chunked) {
      if (!setup_.head || written_ > 0) {
        content_length_ = written_;
        h.Set("Content-Length", std::to_string(written_));
      }
    }
    if (body_allowed_ && content_length_ < 0 && !setup_.head) {
      if (setup_.version >= 11) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;  // the end of the body is the end of the connection
      }
    }
    // Keep-alive only when the rest of the request can still be read.
    if (body_ && !body_->Done()) {
      if (setup_.expect_continue && body_->BytesRead() == 0) close_ = true;
      if (body_->Failed()) close_ = true;
      std::int64_t len = body_->Length();
      if (len < 0 || len - body_->BytesRead() > kMaxPostHandlerDrain) close_ = true;
    }
    if (!setup_.keep_alive || conn_->Closing() || EqualFold(h.Get("Connection"), "close")) close_ = true;
    if (close_) {
      h.Set("Connection", "close");
    } else if (setup_.version < 11) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", DateValue());

    std::size_t size = 64 + buf_.size();
    for (const auto& [name, value] : h.Fields()) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    auto text = StatusText(status_);
    out += text.empty() ? std::string_view("status code ") : text;
    if (text.empty()) out += std::to_string(status_);
    out += "\r\n";
    for (const auto& [name, value] : h.Fields()) {
      if (!ValidFieldName(name)) continue;
      out += name;
      out += ": ";
      AppendFieldValue(out, value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ConnBody> body_;
  Setup setup_;
  Header header_;       // what the handler edits
  Header sent_header_;  // the header as it was when the status was written
  bool header_moved_ = false;  // header_ was moved into sent_header_
  int status_ = 0;
  bool body_allowed_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  bool detached_ = false;
  std::int64_t content_length_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
  std::optional<Clock::time_point> deadline_;
  bool deadline_set_ = false;
};

}  // namespace

// ---- The server ----

class SessionBase : public Conn {
 public:
  // Called on the strand when Shutdown begins.
  virtual void OnShutdown() = 0;
  virtual void CloseFromServer() = 0;
};

// One I/O thread with its own I/O context. A connection lives on one lane
// for its whole life, so its steps run on one thread without a strand, and
// the lanes share no lock on their way through the reactor.
struct Lane {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{net::make_work_guard(ioc)};
  // Opens the lane's reactor (its epoll, timer and wake-up descriptors) now,
  // so that the descriptors the server holds do not grow with its first
  // connections.
  net::steady_timer reactor{ioc};
  std::thread thread;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(Handler h, Options o)
      : handler(std::move(h)),
        opt(std::move(o)),
        pool(opt.min_handler_threads, opt.max_handler_threads, opt.handler_idle_retire, opt.on_idle),
        max_connections(opt.max_connections ? opt.max_connections : DefaultConnectionCap()) {
    unsigned n = opt.io_threads;
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < n; ++i) lanes.push_back(std::make_unique<Lane>());
    for (auto& lane : lanes) {
      lane->thread = std::thread([l = lane.get()] {
        for (;;) {
          try {
            l->ioc.run();
            return;
          } catch (const std::exception& e) {
            logging::Error("http: I/O thread failure", {{"error", e.what()}});
          }
        }
      });
    }
  }

  // The lane of the next connection, in turn.
  Lane& NextLane() { return *lanes[next_lane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]; }

  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lk(mu);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
    if (sessions.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> Live() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lk(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  std::string Listen(std::string_view addr, CertificateSelector select);
  void NewConnection(tcp::socket socket, const CertificateSelector& select);
  void CloseListeners();
  void CloseAll();

  Handler handler;
  Options opt;
  WorkerPool pool;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next_lane{0};

  mutable std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::vector<std::shared_ptr<struct Listener>> listeners;
  std::vector<std::function<void()>> on_shutdown;
  std::function<void(const std::string&, const std::error_code&)> on_listener_error;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  // Accepted connections not yet closed (those still choosing a certificate
  // included), against the cap; refused ones are counted for the warning.
  const std::size_t max_connections;
  std::atomic<std::size_t> connections{0};
  std::mutex refused_mu;
  std::uint64_t refused = 0;
  std::optional<Clock::time_point> refused_warned;

  // Takes a connection slot; false (and the refusal counted, with a warning
  // at most once a minute) when the cap is reached.
  bool TakeSlot(const std::string& addr) {
    if (connections.fetch_add(1) < max_connections) return true;
    connections.fetch_sub(1);
    std::lock_guard lk(refused_mu);
    ++refused;
    auto now = Clock::now();
    if (!refused_warned || now - *refused_warned >= kRefusedWarningEvery) {
      logging::Warn("http: connection limit reached; closing new connections",
                    {{"addr", addr}, {"limit", max_connections}, {"refused", refused}});
      refused_warned = now;
      refused = 0;
    }
    return false;
  }
  void ReleaseSlot() { connections.fetch_sub(1); }
  // Set once the I/O threads have ended. Work posted to the I/O context after
  // that would never run, and a handler holding a connection would keep the
  // connection and this core alive for ever. A post counts itself in
  // `posting` before it looks at the flag, and the destructor waits for the
  // count to drop after setting it: no lock on the path of every stream
  // write.
  std::atomic<bool> io_stopped{false};
  std::atomic<int> posting{0};

  // Posts `f` to `exec` unless the I/O threads have ended; false when refused.
  template <class Executor, class F>
  bool PostIO(const Executor& exec, F&& f) {
    posting.fetch_add(1, std::memory_order_seq_cst);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1, std::memory_order_release); }
    } done{posting};
    if (io_stopped.load(std::memory_order_seq_cst)) return false;
    net::post(exec, std::forward<F>(f));
    return true;
  }
};

namespace {

tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, ssl::stream<tcp::socket>>;

  Session(std::shared_ptr<ServerCore> srv, tcp::socket socket, std::shared_ptr<const Certificate> cert)
      : keep_(std::move(srv)),
        srv_(*keep_),
        ex_(LaneOf(socket, srv_)),
        cert_(std::move(cert)),
        stream_(MakeStream(std::move(socket), cert_)),
        read_deadline_(stream_.get_executor()),
        write_deadline_(stream_.get_executor()),
        buffer_(srv_.opt.max_header_bytes + 65536) {
    error_code ec;
    auto& sock = Lowest(stream_);
    sock.set_option(tcp::no_delay(true), ec);
    auto re = sock.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(re);
    auto le = sock.local_endpoint(ec);
    if (!ec) local_ = EndpointText(le);
  }

  ~Session() override {
    srv_.Unregister(this);
    srv_.ReleaseSlot();
  }

  void Start() {
    srv_.Register(this, this->shared_from_this());
    if (srv_.shutting_down) {
      CloseNow();
      return;
    }
    if constexpr (kTLS) {
      ArmRead(Clock::now() + srv_.opt.read_header_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](const error_code& ec) {
        self->DisarmRead();
        if (ec) return self->CloseNow();
        self->ReadNext();
      });
    } else {
      ReadNext();
    }
  }

  // ---- Conn (called from handler threads) ----

  // A handler that runs inline is on this thread already: what it asks for
  // is done at once (a write is queued, not awaited; it cannot be awaited
  // here, since the thread that would send it is the one waiting).
  bool OnOwnThread() const { return ex_.running_in_this_thread(); }

  void Write(std::string data, Timing timing, std::function<void(bool)> done) override {
    if (OnOwnThread()) {
      const bool ok = !dead_;
      Enqueue(std::move(data), timing, nullptr);
      return done(ok);
    }
    net::post(ex_, [self = this->shared_from_this(), data = std::move(data), timing,
                                       done = std::move(done)]() mutable {
      self->Enqueue(std::move(data), timing, std::move(done));
    });
  }

  void ReadBody(char* dst, std::size_t n, std::function<void(std::size_t, std::string, bool)> done) override {
    // Requests with a body never run inline; waiting here would never end.
    if (OnOwnThread()) return done(0, "body read on the I/O thread", false);
    net::post(ex_, [self = this->shared_from_this(), dst, n, done = std::move(done)]() mutable {
      self->DoReadBody(dst, n, std::move(done));
    });
  }

  void SetBodyIdleTimeout(Clock::duration idle) override {
    // On the strand, so that it is in place before the next body read.
    net::post(ex_, [self = this->shared_from_this(), idle] {
      self->body_idle_ = idle;
      self->request_deadline_ = Clock::time_point::max();
    });
  }

  void Finish(std::string last, Timing timing, bool close) override {
    auto finish = [self = this->shared_from_this(), last = std::move(last), timing, close]() mutable {
      if (close) self->closing_ = true;
      self->Enqueue(std::move(last), timing, [self](bool) { self->ResponseDone(); });
    };
    if (OnOwnThread()) return finish();
    net::post(ex_, std::move(finish));
  }

  void BecomeStream(std::function<void()> on_end) override {
    auto end = std::make_shared<std::function<void()>>(std::move(on_end));
    auto become = [self = this->shared_from_this(), end]() mutable {
      auto on_end = std::move(*end);
      self->streaming_ = true;
      self->in_request_ = false;
      if (self->dead_) {
        on_end();
        return;
      }
      self->stream_end_ = std::move(on_end);
      if (self->peer_gone_) self->CloseNow();
    };
    if (OnOwnThread()) return become();
    bool posted = srv_.PostIO(ex_, std::move(become));
    if (!posted && *end) (*end)();  // the connection is gone with the I/O threads
  }

  void StreamWrite(std::string data, Clock::duration per_write) override {
    if (dead_flag_) return;
    srv_.PostIO(ex_, [self = this->shared_from_this(), data = std::move(data), per_write]() mutable {
      Timing t;
      t.per_write = per_write;
      self->Enqueue(std::move(data), t, nullptr);
    });
  }

  void StreamClose(std::string last) override {
    if (dead_flag_) return;
    srv_.PostIO(ex_, [self = this->shared_from_this(), last = std::move(last)]() mutable {
      Timing t;
      t.per_write = self->srv_.opt.write_timeout;
      self->Enqueue(std::move(last), t, [self](bool) { self->CloseGraceful(); });
    });
  }

  bool Dead() const override { return dead_flag_; }
  bool Closing() const override { return closing_flag_ || srv_.shutting_down; }

  // ---- Server side ----

  void OnShutdown() override {
    net::post(ex_, [self = this->shared_from_this()] {
      self->closing_ = true;
      self->closing_flag_ = true;
      if (self->idle_) self->CloseNow();
    });
  }

  void CloseFromServer() override {
    net::post(ex_, [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  // The executor of the lane the socket was opened on.
  static net::io_context::executor_type LaneOf(tcp::socket& socket, ServerCore& srv) {
    const auto any = socket.get_executor();
    if (const auto* ex = any.template target<net::io_context::executor_type>()) return *ex;
    return srv.lanes.front()->ioc.get_executor();
  }

  static Stream MakeStream(tcp::socket socket, const std::shared_ptr<const Certificate>& cert) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), const_cast<ssl::context&>(cert->impl().ctx));
    } else {
      (void)cert;
      return Stream(std::move(socket));
    }
  }

  // ---- Timers ----
  //
  // A deadline is a time point; its timer wakes at most a second ahead and
  // checks it, so moving a deadline later (every request does) costs no
  // timer operation, only moving it earlier does.

  struct Deadline {
    explicit Deadline(const typename Stream::executor_type& ex) : timer(ex) {}
    net::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();
    bool waiting = false;
    unsigned gen = 0;
  };

  void Arm(Deadline& d, Clock::time_point at) {
    d.at = at;
    if (dead_) return;
    auto wake = std::min(at, Clock::now() + std::chrono::seconds(1));
    if (d.waiting && d.timer.expiry() <= wake) return;  // it wakes soon enough to check
    d.timer.expires_at(wake);  // a pending wait ends as aborted and is ignored
    d.waiting = true;
    unsigned gen = ++d.gen;
    d.timer.async_wait([self = this->shared_from_this(), &d, gen](const error_code&) { self->OnTimer(d, gen); });
  }

  void OnTimer(Deadline& d, unsigned gen) {
    if (gen != d.gen) return;  // replaced by a later wait
    d.waiting = false;
    if (dead_ || d.at == Clock::time_point::max()) return;
    if (d.at <= Clock::now()) {
      timed_out_ = true;
      return CloseNow();
    }
    Arm(d, d.at);
  }

  void ArmRead(Clock::time_point at) { Arm(read_deadline_, at); }
  void DisarmRead() { read_deadline_.at = Clock::time_point::max(); }
  void ArmWrite(Clock::time_point at) { Arm(write_deadline_, at); }
  void DisarmWrite() { write_deadline_.at = Clock::time_point::max(); }

  // ---- Reading requests ----

  // Starts on the next request: at once when its bytes are already here,
  // else after waiting for them.
  void ReadNext() {
    if (dead_) return;
    if (closing_ || srv_.shutting_down) return CloseGraceful();
    if (buffer_.size() > 0) return ReadHeader();
    idle_ = true;
    ArmRead(Clock::now() + (first_request_ ? srv_.opt.read_header_timeout : srv_.opt.idle_timeout));
    if (!peeking_) StartPeek();
  }

  // Reads whatever comes next: the next request's first bytes, or the end
  // of the connection (the client went away).
  void StartPeek() {
    if (dead_ || peeking_) return;
    peeking_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
      self->OnPeek(ec, n);
    });
  }

  void OnPeek(const error_code& ec, std::size_t n) {
    peeking_ = false;
    if (ec) {
      cancel_.request_stop();
      if (!in_request_ || lingering_) return CloseNow();
      peer_gone_ = true;  // answered if it still can be; closed after
      closing_ = true;
      return;
    }
    if (lingering_) {
      buffer_.clear();
      return StartPeek();
    }
    buffer_.commit(n);
    if (!in_request_ && !streaming_) {
      idle_ = false;
      DisarmRead();
      ReadHeader();
    }
    // Otherwise the bytes wait in the buffer until the response is done.
  }

  void ReadHeader() {
    idle_ = false;
    first_request_ = false;
    in_request_ = true;
    body_done_ = false;
    cancel_ = std::stop_source();
    parser_.emplace();
    parser_->header_limit(srv_.opt.max_header_bytes);
    // The body cap is enforced by the request's Body, so that the handler
    // runs and chooses its answer even for a body declared too large.
    // (Boost 1.74 treats boost::none here as a limit of zero.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto now = Clock::now();
    request_deadline_ = now + srv_.opt.read_timeout;
    body_idle_ = Clock::duration::zero();
    ArmRead(std::min(now + srv_.opt.read_header_timeout, request_deadline_));
    scan_pos_ = 0;
    scan_line_ = 0;
    scan_done_ = false;
    ParseHeader();
  }

  // Feeds the bytes read so far to the parser and reads more until the
  // header is complete. The parser is fed here rather than inside a Beast
  // read operation so that a field it cannot store (it throws for a name or
  // value of 64 KiB or more) is answered on this connection instead of
  // escaping into the I/O thread.
  void ParseHeader() {
    if (dead_) return;
    if (buffer_.size() > 0) {
      if (auto status = ScanHeader(); status != 0) {
        logging::Debug("http: bad request", {{"error", status == 431 ? "header field too large" : "obs-fold in header"},
                                             {"remote", remote_}});
        return status == 431 ? RawError(431, "Request Header Fields Too Large") : RawError(400, "Bad Request");
      }
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        return OnHeader(http::error::header_limit);
      } catch (const std::exception& e) {
        logging::Debug("http: bad request", {{"error", e.what()}, {"remote", remote_}});
        return RawError(400, "Bad Request");
      }
      buffer_.consume(used);
      scan_pos_ = used < scan_pos_ ? scan_pos_ - used : 0;
      if (!ec && parser_->is_header_done()) return OnHeader({});
      if (ec && ec != http::error::need_more) return OnHeader(ec);
    }
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return OnHeader(http::error::header_limit);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              self->OnHeaderBytes(ec, n);
                            });
  }

  void OnHeaderBytes(error_code ec, std::size_t n) {
    if (dead_) return;
    if (ec == net::error::eof) {
      if (!parser_->got_some()) return OnHeader(http::error::end_of_stream);
      parser_->put_eof(ec);
      if (!ec) ec = http::error::partial_message;
    }
    if (ec) return OnHeader(ec);
    buffer_.commit(n);
    ParseHeader();
  }

  // Checks the header lines that have arrived so far, before the parser
  // sees them: 431 for a line longer than a field may be, 400 for a folded
  // line (obs-fold, which proxies may read differently), 0 when they pass.
  // Resumes where the last call stopped.
  int ScanHeader() {
    if (scan_done_) return 0;
    auto data = buffer_.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    while (scan_pos_ < bytes.size()) {
      auto eol = bytes.find('\n', scan_pos_);
      std::size_t end = eol == std::string_view::npos ? bytes.size() : eol;
      std::string_view line = bytes.substr(scan_pos_, end - scan_pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (scan_line_ > 0) {
        if (line.size() > kMaxFieldLine) return 431;
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return 400;
      }
      if (eol == std::string_view::npos) return 0;  // the rest of this line is still on its way
      scan_pos_ = eol + 1;
      if (line.empty() && scan_line_ > 0) {
        scan_done_ = true;  // the end of the header; the body is not ours to look at
        return 0;
      }
      ++scan_line_;
    }
    return 0;
  }

  void OnHeader(const error_code& ec) {
    DisarmRead();
    if (dead_) return;
    if (ec) {
      if (ec == http::error::header_limit) return RawError(431, "Request Header Fields Too Large");
      if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted)
        return CloseNow();
      logging::Debug("http: bad request", {{"error", ec.message()}, {"remote", remote_}});
      return RawError(400, "Bad Request");
    }
    auto& m = parser_->get();
    auto req = std::make_shared<Request>();
    auto ms = m.method_string();
    req->method.assign(ms.data(), ms.size());
    auto tg = m.target();
    req->target.assign(tg.data(), tg.size());
    req->version = m.version() >= 11 ? 11 : 10;
    if (m.version() != 10 && m.version() != 11) return RawError(505, "HTTP Version Not Supported");
    for (const auto& f : m) {
      auto n = f.name_string();
      auto v = f.value();
      req->header.Add(std::string_view(n.data(), n.size()), std::string_view(v.data(), v.size()));
    }
    if (!FramingSound(req->header, req->version)) {
      logging::Debug("http: bad request", {{"error", "ambiguous body framing"}, {"remote", remote_}});
      return RawError(400, "Bad Request");
    }
    auto hosts = req->header.Values("Host");
    if (hosts.size() > 1 || (req->version == 11 && hosts.empty())) return RawError(400, "Bad Request: missing required Host header");
    if (!hosts.empty()) req->host = std::string(hosts.front());
    if (!SplitTarget(req->target, req->path, req->raw_path, req->raw_query)) return RawError(400, "Bad Request");
    req->remote_addr = remote_;
    req->local_addr = local_;
    req->tls = kTLS;
    req->cancel = cancel_.get_token();

    ConnWriter::Setup setup;
    setup.head = req->method == "HEAD";
    setup.version = req->version;
    setup.keep_alive = m.keep_alive();
    setup.write_timeout = srv_.opt.write_timeout;
    setup.expect_continue = req->version == 11 && EqualFold(req->header.Get("Expect"), "100-continue");
    expect_continue_ = setup.expect_continue;

    std::shared_ptr<ConnBody> body;
    auto self = this->shared_from_this();
    if (parser_->is_done()) {
      body_done_ = true;
      expect_continue_ = false;
      if (RunsInline(*req)) {
        // On this thread, at once. The next read starts once the response
        // is out (or now, for a stream, to notice the client leaving).
        RunHandler(*req, nullptr, setup);
        if (streaming_ && !dead_ && !peeking_ && buffer_.size() == 0) StartPeek();
        return;
      }
      // Watches for the client leaving while the handler runs.
      if (buffer_.size() == 0) StartPeek();
    } else if (std::string arrived; TakeArrivedBody(arrived)) {
      if (parser_ && !parser_->is_done()) return RawError(400, "Bad Request");
      body_done_ = true;
      expect_continue_ = false;
      req->body = Body::FromString(std::move(arrived));
      req->body.Limit(srv_.opt.max_body_bytes);
      if (buffer_.size() == 0) StartPeek();
    } else {
      std::int64_t len = -1;
      if (auto cl = parser_->content_length()) len = static_cast<std::int64_t>(*cl);
      body = std::make_shared<ConnBody>(self, len);
      req->body = Body(body);
      req->body.Limit(srv_.opt.max_body_bytes);
    }
    srv_.pool.Post([self, req, body, setup] { self->RunHandler(*req, body, setup); });
  }

  // A body of a declared length that has already arrived whole (a small form
  // or JSON post usually comes in the packet of its header) is taken here,
  // so that the handler reads it from memory instead of asking this thread
  // for it, twice, across threads. False (nothing taken) otherwise.
  bool TakeArrivedBody(std::string& out) {
    const auto length = parser_->content_length();
    if (!length || *length > kArrivedBodyMax || static_cast<std::int64_t>(*length) > srv_.opt.max_body_bytes) {
      return false;
    }
    if (buffer_.size() < *length) return false;
    out.resize(static_cast<std::size_t>(*length));
    auto& b = parser_->get().body();
    b.data = out.data();
    b.size = out.size();
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    // Anything but a whole body here is answered as a bad request by the caller.
    return true;
  }

  // Whether the request's handler may run on this thread: the server's rule
  // says so, and it is asked only for requests without a body.
  bool RunsInline(Request& req) {
    if (!srv_.opt.run_inline) return false;
    try {
      return srv_.opt.run_inline(req);
    } catch (const std::exception& e) {
      logging::Error("http: inline check failed", {{"error", e.what()}});
      return false;
    }
  }

  // On a handler thread, or on this thread for an inline request.
  void RunHandler(Request& req, const std::shared_ptr<ConnBody>& body, ConnWriter::Setup setup) {
    ConnWriter w(this->shared_from_this(), body, setup);
    try {
      srv_.handler(w, req);
    } catch (const BodyTooLarge&) {
      w.ForceClose();
      if (!w.HeaderWritten()) Error(w, "http: request body too large", 413);
    } catch (const BodyError&) {
      // A body that breaks off or is badly framed is the client's doing.
      w.ForceClose();
      if (!w.HeaderWritten()) Error(w, StatusText(400), 400);
    } catch (const std::exception& e) {
      logging::Error("http: handler failed", {{"error", e.what()}, {"method", logging::Clip(req.method)}, {"remote", remote_}});
      w.ForceClose();
      if (!w.HeaderWritten()) Error(w, StatusText(500), 500);
    } catch (...) {
      logging::Error("http: handler failed", {{"error", "unknown exception"}, {"method", logging::Clip(req.method)}, {"remote", remote_}});
      w.ForceClose();
      if (!w.HeaderWritten()) Error(w, StatusText(500), 500);
    }
    if (body && body->Failed()) w.ForceClose();
    w.Finish();
  }

  // How much of the caller's buffer a body read fills before handing the
  // bytes back (less when the body ends first).
  static constexpr std::size_t kBodyFill = 256 << 10;

  void DoReadBody(char* dst, std::size_t n, std::function<void(std::size_t, std::string, bool)> done) {
    if (dead_) return done(0, timed_out_ ? "i/o timeout" : "connection closed", false);
    if (!parser_ || parser_->is_done()) return done(0, "", false);
    if (expect_continue_) {
      expect_continue_ = false;
      Timing t;
      t.deadline = Clock::now() + srv_.opt.write_timeout;
      Enqueue("HTTP/1.1 100 Continue\r\n\r\n", t, nullptr);
    }
    auto& b = parser_->get().body();
    b.data = dst;
    b.size = n;
    ReadBodySome(dst, n, std::move(done));
  }

  // One socket read into what is left of the caller's buffer (the parser's
  // body keeps the position), ending in OnBody.
  void ReadBodySome(char* dst, std::size_t n, std::function<void(std::size_t, std::string, bool)> done) {
    ArmRead(BodyDeadline());
    body_reading_ = true;
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this(), dst, n, done = std::move(done)](error_code ec, std::size_t) mutable {
                            self->OnBody(ec, dst, n, std::move(done));
                          });
  }

  // When the next body read must have brought bytes.
  Clock::time_point BodyDeadline() const {
    return body_idle_ > Clock::duration::zero() ? Clock::now() + body_idle_ : request_deadline_;
  }

  void OnBody(error_code ec, char* dst, std::size_t n, std::function<void(std::size_t, std::string, bool)> done) {
    body_reading_ = false;
    DisarmRead();
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = n - parser_->get().body().size;
    if (ec) {
      closing_ = true;
      if (ec == http::error::body_limit) return done(got, "", true);
      std::string why = timed_out_ ? "i/o timeout" : (ec == http::error::partial_message ? "unexpected EOF" : ec.message());
      return done(got, why, false);
    }
    if (parser_->is_done()) {
      body_done_ = true;
      if (buffer_.size() == 0) StartPeek();
    } else if (got == 0) {
      return DoReadBody(dst, n, std::move(done));  // only framing was read
    } else if (got < std::min(n, kBodyFill) && !dead_) {
      // Keep reading on this thread while the caller's buffer has room:
      // each hand-back wakes the handler's thread, and a large upload
      // would otherwise pay that for every socket read.
      return ReadBodySome(dst, n, std::move(done));
    }
    done(got, "", false);
  }

  // Reads and drops what the handler left of the body, so that the
  // connection can carry the next request.
  void Drain() {
    if (dead_) return;
    if (!parser_ || parser_->is_done() || drained_ > kMaxPostHandlerDrain) {
      if (drained_ > kMaxPostHandlerDrain) return CloseGraceful();
      body_done_ = true;
      return ReadNext();
    }
    auto& b = parser_->get().body();
    b.data = drain_buf_;
    b.size = sizeof drain_buf_;
    ArmRead(BodyDeadline());
    http::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->DisarmRead();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->CloseNow();
      self->drained_ += static_cast<std::int64_t>(sizeof self->drain_buf_ - self->parser_->get().body().size);
      self->Drain();
    });
  }

  // The last bytes of a response are out.
  void ResponseDone() {
    in_request_ = false;
    if (dead_) return;
    if (closing_ || peer_gone_) return CloseGraceful();
    if (!body_done_) {
      drained_ = 0;
      return Drain();
    }
    ReadNext();
  }

  // ---- Writing ----

  void Enqueue(std::string data, Timing timing, std::function<void(bool)> done) {
    if (dead_) {
      if (done) done(false);
      return;
    }
    if (data.empty() && out_.empty() && !writing_) {
      if (done) done(true);
      return;
    }
    out_.push_back({std::move(data), timing, std::move(done)});
    WriteNext();
  }

  // Starts sending the head of the queue unless a write is on its way: a
  // connection has at most one write outstanding, whoever queues what and
  // from whichever callback. A second async_write over the same buffer
  // would send it twice and free it under the first.
  void WriteNext() {
    if (writing_ || out_.empty() || dead_) return;
    writing_ = true;
    auto& m = out_.front();
    std::optional<Clock::time_point> deadline = m.timing.deadline;
    if (m.timing.per_write.count() > 0) deadline = Clock::now() + m.timing.per_write;
    if (deadline) {
      ArmWrite(*deadline);
    } else {
      DisarmWrite();
    }
    net::async_write(stream_, net::buffer(m.data), [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(const error_code& ec) {
    DisarmWrite();
    writing_ = false;
    auto m = std::move(out_.front());
    out_.pop_front();
    if (ec) {
      CloseNow();
      if (m.done) m.done(false);
      FailQueue();
      return;
    }
    // The callback may queue more (the next pipelined request's answer, a
    // refusal) and may already have started sending it.
    if (m.done) m.done(true);
    // The connection may have closed while this write was on its way (the
    // client left, a timer fired): what is still queued fails now, or its
    // callbacks would keep the connection alive for ever.
    if (dead_) return FailQueue();
    WriteNext();
    if (!writing_ && close_when_sent_) CloseGraceful();
  }

  void FailQueue() {
    while (!out_.empty() && !writing_) {
      auto m = std::move(out_.front());
      out_.pop_front();
      if (m.done) m.done(false);
    }
  }

  // Refuses what was read and closes the connection once the refusal (and
  // any response still ahead of it in the queue) is out. Only the first
  // refusal of a connection is answered.
  void RawError(int status, std::string_view text) {
    if (refused_ || dead_) return;
    refused_ = true;
    closing_ = true;
    in_request_ = true;  // no next request on this connection
    std::string body = std::to_string(status) + " " + std::string(text);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    Timing t;
    t.deadline = Clock::now() + srv_.opt.write_timeout;
    Enqueue(std::move(out), t, [self = this->shared_from_this()](bool) { self->CloseGraceful(); });
  }

  // ---- Closing ----

  // Ends the sending side and waits briefly for the client to close, so
  // that the last response is not lost to a reset.
  void CloseGraceful() {
    if (dead_ || lingering_) return;
    if (writing_ || !out_.empty()) {
      close_when_sent_ = true;  // OnWrite comes back here once the queue is empty
      return;
    }
    lingering_ = true;
    closing_flag_ = true;
    error_code ec;
    Lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    ArmRead(Clock::now() + std::chrono::seconds(1));
    buffer_.clear();
    if (!peeking_ && !body_reading_) StartPeek();
  }

  void CloseNow() {
    if (dead_) return;
    dead_ = true;
    dead_flag_ = true;
    cancel_.request_stop();
    error_code ec;
    read_deadline_.timer.cancel();
    write_deadline_.timer.cancel();
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ec);
    Lowest(stream_).close(ec);
    FailQueue();
    if (stream_end_) {
      auto f = std::move(stream_end_);
      stream_end_ = nullptr;
      f();
    }
  }

  struct Out {
    std::string data;
    Timing timing;
    std::function<void(bool)> done;
  };

  std::shared_ptr<ServerCore> keep_;  // the server outlives every connection
  ServerCore& srv_;
  net::io_context::executor_type ex_;  // the connection's lane
  std::shared_ptr<const Certificate> cert_;  // keeps the TLS context alive
  Stream stream_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string remote_, local_;
  std::stop_source cancel_;
  Clock::time_point request_deadline_{};
  Clock::duration body_idle_{};  // per body read, when the request set one
  std::deque<Out> out_;
  std::function<void()> stream_end_;
  char drain_buf_[16384];
  std::int64_t drained_ = 0;
  // ScanHeader's place in the header being read.
  std::size_t scan_pos_ = 0;
  std::size_t scan_line_ = 0;
  bool scan_done_ = false;

  // State, touched only on the strand.
  bool dead_ = false;           // the socket is closed
  bool closing_ = false;        // close after the current response
  bool first_request_ = true;
  bool in_request_ = false;     // from a request's header to the end of its response
  bool idle_ = false;           // waiting for a request that has not begun
  bool body_done_ = true;       // the request body has been read to its end
  bool body_reading_ = false;
  bool peeking_ = false;        // a read for the next bytes is pending
  bool peer_gone_ = false;
  bool writing_ = false;
  bool streaming_ = false;
  bool lingering_ = false;
  bool expect_continue_ = false;
  bool timed_out_ = false;
  bool refused_ = false;        // a refusal has been queued; nothing more is read
  bool close_when_sent_ = false;  // CloseGraceful waits for the write queue
  // Read from handler threads.
  std::atomic<bool> dead_flag_{false};
  std::atomic<bool> closing_flag_{false};
};

}  // namespace

struct Listener : std::enable_shared_from_this<Listener> {
  Listener(ServerCore& s, tcp::acceptor a, std::string addr, CertificateSelector sel)
      : srv(s), acceptor(std::move(a)), address(std::move(addr)), select(std::move(sel)), retry(acceptor.get_executor()) {}

  void Accept() {
    // The new connection goes to the next lane in turn.
    acceptor.async_accept(srv.NextLane().ioc.get_executor(), [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(const error_code& ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Shortages pass: wait a little and accept again.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec == net::error::connection_aborted || ec.value() == ENFILE || ec == net::error::try_again) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        logging::Warn("http: accept error; retrying", {{"addr", address}, {"error", ec.message()},
                                                       {"retry_ms", static_cast<std::int64_t>(delay.count())}});
        retry.expires_after(delay);
        retry.async_wait([self = shared_from_this()](const error_code& e) {
          if (!e) self->Accept();
        });
        return;
      }
      std::function<void(const std::string&, const std::error_code&)> report;
      {
        std::lock_guard lk(srv.mu);
        report = srv.on_listener_error;
      }
      if (report) report(address, std::error_code(ec.value(), std::system_category()));
      return;
    }
    delay = {};
    if (srv.TakeSlot(address)) {
      srv.NewConnection(std::move(socket), select);
    } else {
      error_code e;
      socket.close(e);
    }
    Accept();
  }

  void Close() {
    net::post(acceptor.get_executor(), [self = shared_from_this()] {
      error_code e;
      self->acceptor.close(e);
      self->retry.cancel();
    });
  }

  ServerCore& srv;
  tcp::acceptor acceptor;
  std::string address;
  CertificateSelector select;
  net::steady_timer retry;
  std::chrono::milliseconds delay{0};
};

// Holds a connection slot (TakeSlot); the session it starts takes it over.
void ServerCore::NewConnection(tcp::socket socket, const CertificateSelector& select) {
  if (shutting_down || closed) {
    error_code ec;
    socket.close(ec);
    ReleaseSlot();
    return;
  }
  if (!select) {
    std::make_shared<Session<tcp::socket>>(shared_from_this(), std::move(socket), nullptr)->Start();
    return;
  }
  // The certificate choice may block (it may issue a certificate): make it
  // on a handler thread, then start the handshake on the connection's strand.
  error_code ec;
  auto local = socket.local_endpoint(ec);
  std::string local_text = ec ? "" : EndpointText(local);
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  pool.Post([this, self = shared_from_this(), sock, select, local_text] {
    std::shared_ptr<const Certificate> cert;
    try {
      cert = select(local_text);
    } catch (const std::exception& e) {
      logging::Error("http: TLS certificate unavailable", {{"error", e.what()}, {"local", local_text}});
    }
    auto exec = sock->get_executor();
    net::post(exec, [this, self, sock, cert] {
      if (!cert || shutting_down || closed) {
        error_code e;
        sock->close(e);
        ReleaseSlot();
        return;
      }
      std::make_shared<Session<ssl::stream<tcp::socket>>>(self, std::move(*sock), cert)->Start();
    });
  });
}

std::string ServerCore::Listen(std::string_view addr, CertificateSelector select) {
  std::string host, port;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw std::system_error(EINVAL, std::generic_category(), "listen " + std::string(addr) + ": missing port");
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::endpoint ep;
  error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    auto a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(lanes.front()->ioc);
      auto results = res.resolve(host, port, ec);
      if (ec || results.empty()) throw std::system_error(ec ? ec.value() : EINVAL, std::system_category(), "listen " + std::string(addr));
      a = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, 0);
  }
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = port.empty() ? 0 : std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    throw std::system_error(EINVAL, std::generic_category(), "listen " + std::string(addr) + ": invalid port");
  }
  ep.port(static_cast<unsigned short>(p));

  tcp::acceptor acc(lanes.front()->ioc);
  auto open = [&](const tcp::endpoint& e) {
    acc.open(e.protocol(), ec);
    if (ec) return;
    acc.set_option(net::socket_base::reuse_address(true), ec);
    if (e.protocol() == tcp::v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
    ec = {};
    acc.bind(e, ec);
    if (ec) return;
    acc.listen(net::socket_base::max_listen_connections, ec);
  };
  open(ep);
  if (ec && host.empty()) {
    // No IPv6 here: every IPv4 interface instead.
    error_code ignore;
    acc.close(ignore);
    ec = {};
    open(tcp::endpoint(tcp::v4(), ep.port()));
  }
  if (ec) throw std::system_error(ec.value(), std::system_category(), "listen tcp " + std::string(addr));
  std::string bound = EndpointText(acc.local_endpoint(ec));
  auto l = std::make_shared<Listener>(*this, std::move(acc), bound, std::move(select));
  {
    std::lock_guard lk(mu);
    if (shutting_down || closed) throw std::system_error(ESHUTDOWN, std::generic_category(), "listen: server closed");
    listeners.push_back(l);
  }
  net::post(l->acceptor.get_executor(), [l] { l->Accept(); });
  return bound;
}

void ServerCore::CloseListeners() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lk(mu);
    ls = listeners;
  }
  for (auto& l : ls) l->Close();
}

void ServerCore::CloseAll() {
  for (auto& s : Live()) s->CloseFromServer();
}

Server::Server(Handler handler, Options options) : impl_(std::make_shared<ServerCore>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  // Handlers still running finish first (their writes fail); then the I/O
  // threads run out of work and end.
  impl_->pool.Stop();
  impl_->CloseAll();
  for (auto& lane : impl_->lanes) lane->work.reset();
  for (auto& lane : impl_->lanes) lane->thread.join();
  impl_->io_stopped.store(true, std::memory_order_seq_cst);
  while (impl_->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // Work posted while the threads were ending runs here, so no handler keeps
  // a connection (and with it this core) alive.
  for (auto& lane : impl_->lanes) {
    lane->ioc.restart();
    lane->ioc.poll();
  }
  std::lock_guard lk(impl_->mu);
  impl_->listeners.clear();
}

std::string Server::Listen(std::string_view addr) { return impl_->Listen(addr, nullptr); }

std::string Server::ListenTLS(std::string_view addr, CertificateSelector select) {
  if (!select) throw std::invalid_argument("ListenTLS: no certificate selector");
  return impl_->Listen(addr, std::move(select));
}

void Server::OnShutdown(std::function<void()> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_shutdown.push_back(std::move(f));
}

void Server::OnListenerError(std::function<void(const std::string&, const std::error_code&)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_listener_error = std::move(f);
}

bool Server::Shutdown(Clock::time_point deadline) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->shutting_down.exchange(true)) hooks = impl_->on_shutdown;
  }
  impl_->CloseListeners();
  for (auto& f : hooks) f();
  for (auto& s : impl_->Live()) s->OnShutdown();
  std::unique_lock lk(impl_->mu);
  bool done = impl_->cv.wait_until(lk, deadline, [&] { return impl_->sessions.empty(); });
  lk.unlock();
  if (!done) impl_->CloseAll();
  return done;
}

void Server::Close() {
  impl_->shutting_down = true;
  impl_->closed = true;
  impl_->CloseListeners();
  impl_->CloseAll();
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

std::size_t Server::HandlerThreads() const { return impl_->pool.Threads(); }

}  // namespace corvanel::httpd
