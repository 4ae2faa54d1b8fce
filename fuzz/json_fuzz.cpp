// JSON bodies through the JSON helpers: parsed as the routes parse them,
// checked for clean text, written back out HTML-safe, and read as an
// operation file document.

#include <nlohmann/json.hpp>
#include <algorithm>
#include <sstream>

#include "fuzz/fuzz_util.h"
#include "jsonutil/json_text.h"
#include "jsonutil/operation_json.h"

using namespace corvanel;

namespace {

// The deepest bracket nesting of the text (strings not told apart: an upper
// bound of the document's depth).
std::size_t Depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::Text(data, size));

  // The text helpers on the raw bytes.
  (void)jsonutil::CleanText(text);
  for (std::size_t i = 0; i < text.size(); ++i) (void)jsonutil::Utf8SequenceLength(text, i);
  std::string quoted;
  jsonutil::AppendString(quoted, text);
  auto back = nlohmann::json::parse(quoted, nullptr, false);
  if (back.is_discarded() || !back.is_string()) __builtin_trap();
  (void)jsonutil::HTMLSafe(quoted);

  // A body as the routes read one (the first value of a stream, or the
  // whole text).
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_discarded()) {
    (void)jsonutil::CleanStrings(v);
  }
  // The program writes back only documents it built, never a client's of
  // any depth: nlohmann's writer recurses once per level.
  if (!v.is_discarded() && Depth(text) <= 512) {
    std::string dumped = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string safe = jsonutil::HTMLSafe(dumped);
    if (safe.find_first_of("<>&") != std::string::npos) __builtin_trap();
  }
  try {
    std::istringstream in(text);
    nlohmann::json first;
    in >> first;
    (void)jsonutil::CleanStrings(first);
  } catch (const std::exception&) {
  }

  // The operation file's decoder.
  try {
    opjson::Json doc = opjson::Parse(text);
    if (doc.is_object()) {
      for (const auto& [key, value] : doc.items()) {
        std::string s;
        bool b = false;
        std::int64_t n = 0;
        try {
          if (opjson::KeyIs(key, "text")) opjson::DecodeText(value, key, s);
          else if (opjson::KeyIs(key, "bool")) opjson::DecodeBool(value, key, b);
          else opjson::DecodeInt(value, key, n);
        } catch (const std::runtime_error&) {
        }
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
