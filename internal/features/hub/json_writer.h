#pragma once
// A compact JSON writer for the hub's large answers (the staff catalogue):
// it appends the text as it goes instead of building a document and dumping
// it, so a menu of hundreds of items costs one growing string rather than a
// tree of small allocations. The text is exactly what encodeJSON writes for
// an ordered_json holding the same values in the same order: no spaces,
// strings escaped as nlohmann's dump escapes them (invalid UTF-8 replaced as
// it replaces it), then <, >, &, U+2028 and U+2029 written as \u escapes.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::web {

class jsonWriter {
 public:
  // Room for about `bytes` of text up front.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::string Take() { return std::move(out_); }

  void Open() { begin('{'); }
  void Close() { end('}'); }
  void OpenList() { begin('['); }
  void CloseList() { end(']'); }

  // Starts the member `name` (plain ASCII that needs no escaping: the
  // program's own key names); its value follows.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v);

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

  std::string out_;
  bool fresh_ = true;  // nothing written yet at this level, or a key was just written
};

}  // namespace corvanel::web
