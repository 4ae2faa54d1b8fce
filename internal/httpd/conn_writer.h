#pragma once
// A connection as the handler side sees it: the operations a handler thread
// asks of the connection's own thread (Conn), and what the handler gets from
// it: the request body read through it and the transport's response writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::httpd {

inline constexpr std::int64_t kMaxPostHandlerDrain = 256 << 10;  // unread body still drained for keep-alive

// What a write waits for: a fixed deadline for the whole response, or a time
// for this one write from its start (streams).
struct Timing {
  std::optional<Clock::time_point> deadline;
  Clock::duration per_write{0};
};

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

// The request body, read through the connection.
class ConnBody : public BodySource {
 public:
  ConnBody(std::shared_ptr<Conn> conn, std::int64_t length) : conn_(std::move(conn)), length_(length) {}

  std::size_t Read(char* dst, std::size_t n) override;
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

  Header& Headers() override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool SetWriteDeadline(std::optional<Clock::time_point> deadline) override;
  bool Abort() override;
  std::shared_ptr<Stream> Detach(std::function<void()> on_end) override;

  // Sends the end of the response (asynchronously) and hands the connection
  // back. Called once, after the handler returned.
  void Finish();

  bool HeaderWritten() const { return status_ != 0; }
  void ForceClose() { close_ = true; }

 private:
  bool SendBuffered();
  std::string Commit(bool final);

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

}  // namespace corvanel::httpd
