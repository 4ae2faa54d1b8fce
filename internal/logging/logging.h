#pragma once
// Structured logging: one process-wide default logger that writes records of
// a level, a message and key/value attributes (in the caller's order), one
// record per line, as text (key=value) or JSON. Secrets are never passed here.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace corvanel::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Parses "debug", "info", "warn" or "error" (any letter case); throws
// std::invalid_argument for any other name.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

// One attribute of a record. Values are written unchanged.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, double, bool>;
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
};

using Attrs = std::initializer_list<Attr>;

// Where records go. Write returns the bytes written and sets `ec` on failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::size_t Write(std::string_view data, std::error_code& ec) = 0;
};

// Writes to the process's standard error.
Writer& Stderr();

// The lowest level a logger writes; may be changed while loggers use it.
class LevelVar {
 public:
  explicit LevelVar(Level l = Level::Info) : level_(static_cast<int>(l)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

enum class Format { Text, Json };

// Formats one record as a full line (with its line end). `now` is the record's
// time as UTC text with milliseconds and "Z".
std::string FormatRecord(Format format, std::string_view now, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs);

// A logger: writes records at or above its level to its writer, whole lines
// only, one Write call at a time, so that records never interleave.
//
// By default every Log call writes its own line before it returns. A grouped
// logger lets a busy process log without a write per record: records below
// warning level are queued and a thread of the logger writes them, with the
// others queued beside them, in one Write a few milliseconds after the first
// of them (at once when many are waiting). A warning or an error is written
// before its Log call returns, after everything queued before it. Records
// keep their order; Flush waits for the queued ones.
class Logger {
 public:
  // `writer` and `level` must outlive the logger.
  Logger(Writer& writer, Format format, std::shared_ptr<LevelVar> level, bool grouped = false);
  ~Logger();

  bool Enabled(Level level) const { return level >= level_->Get(); }
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
  // Returns once every record logged before the call is written.
  void Flush();

 private:
  void Drain(std::unique_lock<std::mutex>& lock, bool once = false);

  Writer& writer_;
  Format format_;
  std::shared_ptr<LevelVar> level_;
  const bool grouped_;
  std::mutex mu_;  // serialises writes of this logger; guards the fields below
  std::condition_variable drained_;
  std::string queued_;   // grouped: records waiting for the writing thread
  std::string batch_;    // the batch being written, whose room the queue takes back
  bool writing_ = false;  // grouped: a thread is writing
  bool stopping_ = false;  // grouped: the writing thread is to end
  std::condition_variable wake_;  // grouped: wakes the writing thread
  std::thread flusher_;           // grouped: writes what is queued
  void flushLoop();
};

// newLogger: a JSON logger when `format` is exactly "json", a text logger otherwise.
std::shared_ptr<Logger> NewLogger(Writer& writer, std::string_view format, std::shared_ptr<LevelVar> level,
                                  bool grouped = false);

// The process-wide default logger. Before a command sets one up it is a text
// logger at info level on standard error.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

// The process-wide log output: empty (standard error) unless a service run
// points it at its rotating log. The writer must outlive its use.
Writer& Output();
void SetOutput(Writer* writer);

// The longest outside text (a method, path or header value) a log record
// carries; Clip cuts longer text there.
inline constexpr std::size_t kMaxLoggedText = 256;

// `text` unchanged when it fits in `max` bytes, else its first bytes (ending
// on a whole UTF-8 character) followed by "…", so that a client cannot fill
// the log with one request.
std::string Clip(std::string_view text, std::size_t max = kMaxLoggedText);

// Log through the default logger.
void Debug(std::string_view msg, Attrs attrs = {});
void Info(std::string_view msg, Attrs attrs = {});
void Warn(std::string_view msg, Attrs attrs = {});
void Error(std::string_view msg, Attrs attrs = {});

// Sets up a command's logger from the configured level name (empty keeps
// info; an unknown name throws) and format, on the process-wide output, and
// makes it the default.
void SetupDefault(std::string_view level_name, std::string_view format);

}  // namespace corvanel::logging
