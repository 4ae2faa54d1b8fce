#pragma once
// A compact JSON writer: it appends the text as it goes, members in the
// order they are written, with no spaces, instead of building a document and
// dumping it. Large answers and payloads cost one growing string rather than
// a tree of small allocations. Strings go through the function the writer
// is given (by default the program's one JSON string encoder).

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonutil/json_text.h"

namespace corvanel::jsonutil {

class Writer {
 public:
  // Appends `s` as a quoted JSON string.
  using StringFn = void (*)(std::string& out, std::string_view s);

  explicit Writer(StringFn strings = AppendString) : strings_(strings) {}

  // Room for about `bytes` of text up front.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::string Take() { return std::move(out_); }

  void Open() { begin('{'); }
  void Close() { end('}'); }
  void OpenList() { begin('['); }
  void CloseList() { end(']'); }

  // Starts the member `name`; its value follows.
  void Key(std::string_view name) {
    comma();
    AppendString(out_, name);
    out_ += ':';
    fresh_ = true;  // the value takes no comma
  }

  void Text(std::string_view s) {
    comma();
    strings_(out_, s);
  }
  void Int(std::int64_t v) {
    comma();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void Bool(bool v) {
    comma();
    out_ += v ? "true" : "false";
  }
  void Null() {
    comma();
    out_ += "null";
  }

 private:
  void comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }
  void begin(char c) {
    comma();
    out_ += c;
    fresh_ = true;
  }
  void end(char c) {
    out_ += c;
    fresh_ = false;
  }

  StringFn strings_;
  std::string out_;
  bool fresh_ = true;  // nothing written yet at this level, or a key was just written
};

}  // namespace corvanel::jsonutil
