#include "logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "jsonutil/json_text.h"

namespace corvanel::logging {
namespace {

class StderrWriter final : public Writer {
 public:
  std::size_t Write(std::string_view data, std::error_code& ec) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(STDERR_FILENO, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = std::error_code(errno, std::generic_category());
        return done;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
};

// The record's time, "2006-01-02T15:04:05.000Z", written into `buf`.
std::string_view NowText(std::array<char, 32>& buf) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  // The date and time up to the seconds, made once per second per thread
  // (gmtime_r takes the C library's time zone lock).
  thread_local std::chrono::sys_seconds last{};
  thread_local std::string head;
  if (secs != last || head.empty()) {
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    head = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = secs;
  }
  const std::size_t n = std::min(head.size(), buf.size() - 4);
  std::copy_n(head.data(), n, buf.data());
  buf[n] = static_cast<char>('0' + ms / 100);
  buf[n + 1] = static_cast<char>('0' + ms / 10 % 10);
  buf[n + 2] = static_cast<char>('0' + ms % 10);
  buf[n + 3] = 'Z';
  return {buf.data(), n + 4};
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The ASCII bytes a text value may hold unquoted.
constexpr std::array<bool, 128> kBare = [] {
  std::array<bool, 128> t{};
  for (int c = '!'; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = c != '=' && c != '"';
  return t;
}();

// A text value needs quotes when it is empty or holds a space, "=", a quote,
// a control character or bytes that are not valid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kBare[c]) return true;
      ++i;
      continue;
    }
    std::size_t n = jsonutil::Utf8SequenceLength(s, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

// Runs of bytes that need no escape are appended whole, so a quoted value
// (a path with a space, a message) costs an append per escape, not a call
// per byte.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // the first byte not appended yet
  auto flush = [&](std::size_t to) { out.append(s.substr(run, to - run)); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = jsonutil::Utf8SequenceLength(s, i);
      if (n != 0) {
        i += n;  // a whole character: stays in the run
        continue;
      }
      flush(i);
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      run = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    run = ++i;
  }
  flush(s.size());
  out.push_back('"');
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) AppendQuoted(out, s);
  else out.append(s);
}

std::string NumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

struct Globals {
  std::mutex mu;
  std::shared_ptr<Logger> logger;
  Writer* output = nullptr;
};

Globals& G() {
  static Globals g;
  return g;
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  throw std::invalid_argument(fmt::format("slog: level string \"{}\": unknown name", name));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Writer& Stderr() {
  static StderrWriter w;
  return w;
}

namespace {

// Appends one record, as a full line, to `out`.
void AppendRecord(std::string& out, Format format, std::string_view now, Level level, std::string_view msg,
                  const std::vector<Attr>& attrs) {
  out.reserve(out.size() + 96 + msg.size() + attrs.size() * 24);
  if (format == Format::Json) {
    out += "{\"time\":";
    jsonutil::AppendString(out, now);
    out += ",\"level\":";
    jsonutil::AppendString(out, LevelName(level));
    out += ",\"msg\":";
    jsonutil::AppendString(out, msg);
    for (const auto& a : attrs) {
      out.push_back(',');
      jsonutil::AppendString(out, a.key);
      out.push_back(':');
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) jsonutil::AppendString(out, v);
            else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) {
              if (std::isfinite(v)) out += NumberText(v);
              else jsonutil::AppendString(out, NumberText(v));
            } else AppendInt(out, v);
          },
          a.value);
    }
    out += "}\n";
    return;
  }
  out += "time=";
  out.append(now);
  out += " level=";
  out.append(LevelName(level));
  out += " msg=";
  AppendText(out, msg);
  for (const auto& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.key);
    out.push_back('=');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) AppendText(out, v);
          else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
          else if constexpr (std::is_same_v<T, double>) out += NumberText(v);
          else AppendInt(out, v);
        },
        a.value);
  }
  out.push_back('\n');
}

}  // namespace

std::string FormatRecord(Format format, std::string_view now, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs) {
  std::string out;
  AppendRecord(out, format, now, level, msg, attrs);
  return out;
}

namespace {

// How long a grouped logger lets records gather before it writes them, and
// how many bytes of them it writes at once.
constexpr auto kGroupDelay = std::chrono::milliseconds(5);
constexpr std::size_t kGroupBytes = 64 * 1024;
// The most room a written batch leaves for the queue to fill again.
constexpr std::size_t kKeepRoom = 1024 * 1024;
// The most room a thread's formatting buffer keeps between records.
constexpr std::size_t kKeepLine = 16 * 1024;

}  // namespace

Logger::Logger(Writer& writer, Format format, std::shared_ptr<LevelVar> level, bool grouped)
    : writer_(writer), format_(format), level_(std::move(level)), grouped_(grouped) {
  if (grouped_) flusher_ = std::thread([this] { flushLoop(); });
}

Logger::~Logger() {
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    flusher_.join();
  }
  Flush();
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  // Formatted outside the lock into this thread's own buffer, which keeps its
  // room from record to record (a request's line costs no allocation).
  thread_local std::string line;
  line.clear();
  if (line.capacity() > kKeepLine) std::string().swap(line);  // after a huge record, not kept
  std::array<char, 32> now;
  AppendRecord(line, format_, NowText(now), level, msg, attrs);
  std::unique_lock lock(mu_);
  if (!grouped_) {
    std::error_code ec;
    // A failed write loses this record; logging never stops the program.
    writer_.Write(line, ec);
    return;
  }
  const bool first = queued_.empty();
  queued_.append(line);  // into the room the last batch left
  if (level >= Level::Warn) {
    // Written before the call returns, so that a failure's line is out even
    // when the process ends right after it.
    drained_.wait(lock, [&] { return !writing_; });
    if (!queued_.empty()) Drain(lock);
    return;
  }
  const bool wake = first || queued_.size() >= kGroupBytes;
  // Woken after the lock is let go, so that the writing thread does not
  // wake only to wait for it.
  lock.unlock();
  if (wake) wake_.notify_one();
}

void Logger::flushLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;  // the destructor writes what is left
    // Records arriving meanwhile go out in the same Write.
    wake_.wait_for(lock, kGroupDelay, [&] { return stopping_ || queued_.size() >= kGroupBytes; });
    drained_.wait(lock, [&] { return !writing_; });
    // One batch, then back to gathering: what arrives during the write waits
    // for the next round instead of following at once in writes of a record
    // or two, which under steady traffic never ended.
    if (!queued_.empty()) Drain(lock, /*once=*/true);
  }
}

// Writes what is queued, and unless `once` what arrives meanwhile, one batch
// per Write, with the lock released while writing.
void Logger::Drain(std::unique_lock<std::mutex>& lock, bool once) {
  writing_ = true;
  std::string& batch = batch_;  // the one writer's alone while writing_ is set
  while (!queued_.empty()) {
    batch.swap(queued_);  // the queue keeps the last batch's room
    lock.unlock();
    std::error_code ec;
    writer_.Write(batch, ec);  // a failed write loses these records
    batch.clear();
    if (batch.capacity() > kKeepRoom) std::string().swap(batch);  // after a burst, not kept
    lock.lock();
    if (once) break;
  }
  writing_ = false;
  drained_.notify_all();
}

void Logger::Flush() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return !writing_; });
  if (!queued_.empty()) Drain(lock);
}

std::shared_ptr<Logger> NewLogger(Writer& writer, std::string_view format, std::shared_ptr<LevelVar> level,
                                  bool grouped) {
  return std::make_shared<Logger>(writer, format == "json" ? Format::Json : Format::Text, std::move(level), grouped);
}

std::shared_ptr<Logger> Default() {
  auto& g = G();
  std::lock_guard lock(g.mu);
  if (!g.logger) g.logger = std::make_shared<Logger>(Stderr(), Format::Text, std::make_shared<LevelVar>());
  return g.logger;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  auto& g = G();
  std::lock_guard lock(g.mu);
  g.logger = std::move(logger);
}

Writer& Output() {
  auto& g = G();
  std::lock_guard lock(g.mu);
  return g.output ? *g.output : Stderr();
}

void SetOutput(Writer* writer) {
  auto& g = G();
  std::lock_guard lock(g.mu);
  g.output = writer;
}

namespace {
void LogDefault(Level level, std::string_view msg, Attrs attrs) {
  auto logger = Default();
  if (!logger->Enabled(level)) return;
  logger->Log(level, msg, std::vector<Attr>(attrs));
}
}  // namespace

void Debug(std::string_view msg, Attrs attrs) { LogDefault(Level::Debug, msg, attrs); }
void Info(std::string_view msg, Attrs attrs) { LogDefault(Level::Info, msg, attrs); }
void Warn(std::string_view msg, Attrs attrs) { LogDefault(Level::Warn, msg, attrs); }
void Error(std::string_view msg, Attrs attrs) { LogDefault(Level::Error, msg, attrs); }

void SetupDefault(std::string_view level_name, std::string_view format) {
  auto level = std::make_shared<LevelVar>(Level::Info);
  if (!level_name.empty()) level->Set(ParseLevel(level_name));
  // The program's own log: grouped, so that a busy server's threads do not
  // queue for the writer.
  SetDefault(NewLogger(Output(), format, std::move(level), /*grouped=*/true));
}

std::string Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace corvanel::logging
