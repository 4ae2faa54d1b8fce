#pragma once
// The HTTP types that handlers see: a request with its body reader, path
// values and cancellation signal; a response writer that middleware can wrap;
// and the detached stream that event streams write to without holding a
// thread. Nothing here depends on the transport; the server of server.h
// fills them from the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "httpd/header.h"
#include "httpd/values.h"

namespace corvanel::httpd {

using Clock = std::chrono::steady_clock;

// ---- Request body ----

// The body went past the limit in force (the transport's cap or one a
// handler set with Body::Limit). Text: "http: request body too large".
class BodyTooLarge : public std::runtime_error {
 public:
  explicit BodyTooLarge(std::int64_t limit) : std::runtime_error("http: request body too large"), limit_(limit) {}
  std::int64_t Limit() const { return limit_; }

 private:
  std::int64_t limit_;
};

// Reading the body failed: the client went away, sent a malformed body or
// was too slow ("read body: …").
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where body bytes come from: the connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes into `dst`; 0 at the end of the body. Throws
  // BodyError (or BodyTooLarge for the transport's own cap).
  virtual std::size_t Read(char* dst, std::size_t n) = 0;
  // The declared length, or -1 when the body is chunked.
  virtual std::int64_t Length() const = 0;
  // From now on each read waits at most `idle` for bytes to arrive, and the
  // transport's deadline for the whole request no longer applies. Sources
  // without a deadline ignore it.
  virtual void SetIdleTimeout(std::chrono::milliseconds idle) { (void)idle; }
};

// The request body, read on demand so that a limit stops a large body while
// it is being read rather than after.
class Body {
 public:
  Body() = default;  // an empty body
  explicit Body(std::shared_ptr<BodySource> src) : src_(std::move(src)) {}
  // A body that holds `data` (for tests and internal requests).
  static Body FromString(std::string data);

  // Reads up to `n` bytes; 0 at the end. Throws BodyTooLarge once more than
  // the limit would have been read (also at once when the declared length is
  // above it), BodyError on a failed read.
  std::size_t Read(char* dst, std::size_t n);
  // Reads the rest of the body into a string (same failures as Read).
  std::string ReadAll();

  // Lets at most `max_bytes` more bytes be read from now on; a limit only
  // ever tightens (Go's MaxBytesReader).
  void Limit(std::int64_t max_bytes);
  // The declared length (-1 when unknown).
  std::int64_t ContentLength() const { return src_ ? src_->Length() : 0; }
  // For a long upload: the read fails ("i/o timeout") only when no byte
  // arrives for `idle`, however long the whole body takes, instead of at the
  // transport's deadline for the request. Call it before the first read.
  void SetIdleTimeout(std::chrono::milliseconds idle) {
    if (src_) src_->SetIdleTimeout(idle);
  }
  // Whether the limit was exceeded at some read.
  bool TooLarge() const { return too_large_; }

 private:
  std::shared_ptr<BodySource> src_;
  std::int64_t remaining_ = -1;  // bytes the limit still allows; -1 for none
  std::int64_t limit_ = -1;      // the limit as set, for the error
  std::int64_t read_ = 0;        // bytes read so far
  bool too_large_ = false;
  bool eof_ = false;
};

// ---- Multipart forms ----

// One uploaded file of a multipart form: held in memory, or in a temporary
// file that the form removes when it is destroyed.
struct FormFile {
  std::string filename;      // as the client named it (never a path to trust)
  Header header;             // the part's own header fields
  std::int64_t size = 0;
  std::string data;          // the content, when held in memory
  std::string temp_path;     // the temporary file, when spilled to disk

  // The whole content (read from the temporary file when there is one).
  std::string ReadAll() const;
};

// A parsed multipart/form-data body. Its temporary files are removed when it
// is destroyed, on every way out of the request.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm() { RemoveAll(); }

  Values values;
  std::vector<std::pair<std::string, FormFile>> files;

  // The first file of field `name`, or nullptr.
  const FormFile* File(std::string_view name) const;
  // Removes the temporary files now.
  void RemoveAll();
};

// The form is malformed or too large ("multipart: …").
class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Request ----

class ResponseWriter;
class Request;
using Handler = std::function<void(ResponseWriter&, Request&)>;

class Request {
 public:
  std::string method;       // "GET", "POST", …
  std::string target;       // request target as received: path and query
  std::string path;         // decoded path
  std::string raw_path;     // path as received (escaped)
  std::string raw_query;    // text after "?"
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;
  std::string host;         // the Host header
  std::string remote_addr;  // peer "ip:port" (IPv6 in brackets)
  std::string local_addr;   // our "ip:port" the connection came in on
  bool tls = false;         // arrived over the TLS listener
  std::stop_token cancel;   // fires when the client goes away or the server cuts the connection
  Body body;

  // Set by the multiplexer: the matched pattern and the wildcards' values.
  std::string pattern;
  // The multiplexer's look-up, kept so that the route is found once per
  // request however many steps ask for it (ServeMux). Not for handlers.
  struct Routing {
    const void* mux = nullptr;    // the multiplexer that looked
    std::string method, path;     // what it looked at
    const void* route = nullptr;  // its matched route, or nullptr
    Handler answer;               // its own answer when no route matched
    std::vector<std::string> matches;
    bool run_inline = false;
  };
  mutable Routing routing;
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The query parameters (parsed once; malformed pairs are skipped).
  const Values& Query();

  // Parses the query and, for a POST, PUT or PATCH with content type
  // application/x-www-form-urlencoded, the body into Form (body first) and
  // PostForm (body only). Without a tighter Body::Limit the body is capped
  // at 10 MiB. Throws QueryError, BodyTooLarge or BodyError; a second call
  // does nothing.
  void ParseForm();
  // Parses a multipart/form-data body, keeping up to `max_memory` bytes of
  // files in memory and the rest in temporary files under `temp_dir` (the
  // system's when empty); its fields join Form and PostForm. Throws
  // FormError, BodyTooLarge or BodyError. A second call does nothing.
  void ParseMultipartForm(std::int64_t max_memory, const std::string& temp_dir = "");
  // The first value of `name` in the form (parsing it first, errors
  // ignored), as Go's FormValue.
  std::string FormValue(std::string_view name);
  std::string PostFormValue(std::string_view name);
  const Values& Form() const { return form_; }
  const Values& PostForm() const { return post_form_; }
  // The parsed multipart form, or nullptr.
  MultipartForm* Multipart() { return multipart_.get(); }

  // Request-scoped values that middleware attaches (one per type).
  template <class T>
  void SetValue(std::shared_ptr<T> v) { values_[std::type_index(typeid(T))] = std::move(v); }
  template <class T>
  T* Value() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Media type of Content-Type in lower case, parameters dropped.
  std::string MediaType() const;

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::optional<Values> query_;
  Values form_, post_form_;
  bool form_parsed_ = false;
  std::shared_ptr<MultipartForm> multipart_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// Splits a request target into path, raw path and query; false when the
// target is neither "/…" nor an absolute "http(s)://host/…" URL or has a
// malformed escape in its path.
bool SplitTarget(std::string_view target, std::string& path, std::string& raw_path, std::string& raw_query);

// ---- Response ----

class Stream;

// Writes one response. Middleware wraps it; a wrapper forwards what it does
// not change to the writer it wraps and returns that writer from Unwrap, so
// that Flush, SetWriteDeadline and StartStream reach the connection.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header; changes after the status is written have no effect.
  virtual Header& Headers() = 0;
  // Sends the status (the first call counts; later ones are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when none was written.
  // False when the bytes cannot be delivered (connection gone, write
  // deadline passed, body not allowed for the status).
  virtual bool Write(std::string_view data) = 0;
  // Sends what is buffered to the client now. False when that failed or the
  // writer cannot flush.
  virtual bool Flush();
  // The writer this one wraps, or nullptr for the transport's own.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Replaces the write deadline of this response: the time by which every
  // write must have finished; nothing means no deadline. False when the
  // writer cannot change it.
  virtual bool SetWriteDeadline(std::optional<Clock::time_point> deadline);
  // See StartStream.
  virtual std::shared_ptr<Stream> Detach(std::function<void()> on_end);
  // Ends the response as broken, for a body that failed after its first
  // byte: what was already written is sent, then the connection closes
  // without the body's end (no terminating chunk; a body with a declared
  // length stays short of it), so the client sees a cut transfer rather than
  // a complete one. Later writes fail. False when the writer cannot abort.
  virtual bool Abort();
};


// A response whose connection the transport keeps after the handler has
// returned; writes are queued and sent asynchronously, so an open stream
// holds no thread. Thread-safe.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues `data` for sending; never blocks. False once the stream ended.
  virtual bool Send(std::string data) = 0;
  // Time each write may take from its start; zero for no limit. No time
  // runs while nothing is being written. Starts as the server's write
  // timeout.
  virtual void SetWriteTimeout(std::chrono::milliseconds timeout) = 0;
  // Ends the response once the queued bytes are sent, then closes the
  // connection.
  virtual void Close() = 0;
  // Whether the stream has ended (closed, client gone, write failed).
  virtual bool Done() const = 0;
};

// Turns the response into a stream: sends the status (200 unless one was
// written) and header through the wrappers, flushes, and hands the
// connection to the returned Stream. `on_end` runs once, on a transport
// thread, when the stream ends for any reason (it must not block). Returns
// nullptr when the writer cannot stream. Wrappers between `w` and the
// transport must not transform the body (the compressor leaves
// text/event-stream alone).
std::shared_ptr<Stream> StartStream(ResponseWriter& w, std::function<void()> on_end);

// Walk to the transport: the same as w.Flush() / w.SetWriteDeadline(…).
inline bool Flush(ResponseWriter& w) { return w.Flush(); }
inline bool SetWriteDeadline(ResponseWriter& w, std::optional<Clock::time_point> d) { return w.SetWriteDeadline(d); }

// ---- Small answers ----

// The reason phrase of a status ("Not Found"), "" for unknown codes.
std::string_view StatusText(int status);

// Answers `status` with `text` and a line feed as plain text
// ("text/plain; charset=utf-8", X-Content-Type-Options: nosniff), dropping
// any Content-Length set before, as Go's http.Error.
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Redirects to `url` with `status`; a relative `url` is resolved against
// the request path. GET and HEAD get a short HTML body as Go's http.Redirect.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

}  // namespace corvanel::httpd
