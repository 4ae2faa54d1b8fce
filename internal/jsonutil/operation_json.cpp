#include "jsonutil/operation_json.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace corvanel::opjson {
namespace {

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

[[noreturn]] void TypeError(const Json& v, std::string_view where, std::string_view want) {
  throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), where, want));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw std::runtime_error(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

Json Parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw std::runtime_error(fmt::format("invalid JSON at line {}, column {}", line, col));
  }
}

bool KeyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

void DecodeText(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(v, where, "string");
  out = v.get<std::string>();
}

void DecodeBool(const Json& v, std::string_view where, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) TypeError(v, where, "bool");
  out = v.get<bool>();
}

void DecodeInt(const Json& v, std::string_view where, std::int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) TypeError(v, where, "int");
    out = static_cast<std::int64_t>(u);
    return;
  }
  TypeError(v, where, "int");
}

}  // namespace corvanel::opjson
