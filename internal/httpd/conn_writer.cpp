// The handler side of a connection (conn_writer.h): the body read through
// it, the detached stream, and the response writer that frames what the
// handler writes.

#include "httpd/conn_writer.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <tuple>
#include <utility>

#include "httpd/sniff.h"

namespace corvanel::httpd {

namespace {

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

// Turns the CR and LF bytes of a field value already copied into place into
// spaces (no header injection). One memchr pass for each of the two bytes:
// a loop would look at every byte, and every answer carries a long policy.
void SanitizeFieldValue(char* v, std::size_t n) {
  for (char c : {'\r', '\n'}) {
    for (char* at = v; (at = static_cast<char*>(std::memchr(at, c, static_cast<std::size_t>(v + n - at)))) != nullptr;) {
      *at++ = ' ';
    }
  }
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

constexpr std::size_t kWriteBuffer = 32 << 10;  // body bytes gathered before they are sent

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

}  // namespace

std::size_t ConnBody::Read(char* dst, std::size_t n) {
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

Header& ConnWriter::Headers() {
  // Once the status is out the handler edits a copy, made only if it asks.
  if (header_moved_) {
    header_ = sent_header_;
    header_moved_ = false;
  }
  return header_;
}

void ConnWriter::WriteHeader(int status) {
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

bool ConnWriter::Write(std::string_view data) {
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

bool ConnWriter::Flush() {
  if (failed_ || detached_) return false;
  if (status_ == 0) WriteHeader(200);
  return SendBuffered();
}

bool ConnWriter::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  deadline_set_ = true;
  return true;
}

bool ConnWriter::Abort() {
  if (detached_) return false;
  if (!failed_ && status_ != 0) SendBuffered();  // what was written still goes out
  failed_ = true;                                // Finish then adds no end of body and closes
  close_ = true;
  buf_.clear();
  return true;
}

std::shared_ptr<Stream> ConnWriter::Detach(std::function<void()> on_end) {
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

void ConnWriter::Finish() {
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

bool ConnWriter::SendBuffered() {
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
std::string ConnWriter::Commit(bool final) {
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

  // The status line and the fields are measured first and copied into
  // place: appending them piece by piece cost a call (and a strlen) for
  // each "\r\n" and ": " of every answer.
  char code[16];
  const std::string_view status(code, static_cast<std::size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code));
  const std::string_view text = StatusText(status_);
  std::size_t head = 9 + status.size() + 1 + (text.empty() ? 12 + status.size() : text.size()) + 2 + 2;
  // A preset's fields were checked when it was made, and are copied whole.
  const Header::Wire fields = h.ForWire();
  bool allValid = true;
  for (const auto& part : {fields.before, fields.after}) {
    for (const auto& [name, value] : part) {
      if (ValidFieldName(name)) head += name.size() + 2 + value.size() + 2;
      else allValid = false;
    }
  }
  head += fields.preset.size();
  std::string out;
  out.reserve(head + buf_.size() + 32);  // the body (and its chunk frames) follow in the same string
  out.resize(head);
  char* p = out.data();
  auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  put("HTTP/1.1 ");
  put(status);
  put(" ");
  if (text.empty()) {
    put("status code ");
    put(status);
  } else {
    put(text);
  }
  put("\r\n");
  auto putFields = [&](std::span<const Header::Field> part) {
    for (const auto& [name, value] : part) {
      if (!allValid && !ValidFieldName(name)) continue;
      put(name);
      put(": ");
      char* at = p;
      put(value);
      SanitizeFieldValue(at, value.size());
      put("\r\n");
    }
  };
  putFields(fields.before);
  if (!fields.preset.empty()) put(fields.preset);  // memcpy takes no null source, even for 0 bytes
  putFields(fields.after);
  put("\r\n");
  return out;
}

}  // namespace corvanel::httpd
