// One connection of the server (session.h).
//
// One session object per connection (Session<Stream>, for plain TCP and for
// TLS) owns the socket, the read buffer, the parser, two timers (reads and
// writes, re-armed at every step) and the write queue; a single CloseNow path
// ends it.

#include "httpd/session.h"

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <limits>
#include <stop_token>
#include <type_traits>

#include "httpd/certificate_impl.h"
#include "logging/logging.h"

namespace corvanel::httpd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using error_code = boost::system::error_code;

namespace {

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

// The longest header line (name, colon and value) taken. Beast stores a
// field's name and value in 16-bit slots and throws beyond them; a line is
// refused with 431 well before that.
constexpr std::size_t kMaxFieldLine = 60 << 10;
constexpr std::uint64_t kArrivedBodyMax = 64 << 10;  // bodies taken whole when already here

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

  // The end of a response whose handler failed: a bare 500 when nothing was
  // written yet, else the answer is cut (no end of body) so that it never
  // looks complete; the connection closes either way.
  static void Failed(ConnWriter& w) {
    w.ForceClose();
    if (w.HeaderWritten()) {
      w.Abort();
    } else {
      Error(w, StatusText(500), 500);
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
      Failed(w);
    } catch (...) {
      logging::Error("http: handler failed", {{"error", "unknown exception"}, {"method", logging::Clip(req.method)}, {"remote", remote_}});
      Failed(w);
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

void StartSession(std::shared_ptr<ServerCore> srv, tcp::socket socket) {
  std::make_shared<Session<tcp::socket>>(std::move(srv), std::move(socket), nullptr)->Start();
}

void StartSession(std::shared_ptr<ServerCore> srv, tcp::socket socket, std::shared_ptr<const Certificate> cert) {
  std::make_shared<Session<ssl::stream<tcp::socket>>>(std::move(srv), std::move(socket), std::move(cert))->Start();
}

}  // namespace corvanel::httpd
