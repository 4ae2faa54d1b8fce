#include "receiver/operation_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "netutil/hostport.h"

namespace corvanel::receiver {

namespace {

using Json = nlohmann::json;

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

std::string_view KindName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

[[noreturn]] void TypeError(const Json& v, std::string_view where, std::string_view want) {
  throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), where, want));
}

// Null leaves the field as it is.
void DecodeText(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(v, where, "string");
  out = v.get<std::string>();
}

void DecodeInt(const Json& v, std::string_view where, std::int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else {
    TypeError(v, where, "int");
  }
}

template <typename F>
void ForMembers(const Json& obj, std::string_view where, F&& f) {
  if (obj.is_null()) return;
  if (!obj.is_object()) TypeError(obj, where, "object");
  for (const auto& [key, value] : obj.items()) f(key, value);
}

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::runtime_error(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A syntax error names its position only: the text around it may be the token.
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

}  // namespace

ProgramSettings ReadOperationFile(const std::string& path, bool hosted) {
  Json doc = Parse(ReadFile(path));
  std::string addr, dir, host;
  std::int64_t port = 0;
  ProgramSettings out;
  ForMembers(doc, "file", [&](const std::string& key, const Json& v) {
    if (KeyIs(key, "receiver")) {
      ForMembers(v, "receiver", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "addr")) DecodeText(x, "receiver.addr", addr);
        else if (KeyIs(k, "dir")) DecodeText(x, "receiver.dir", dir);
        else if (KeyIs(k, "token")) DecodeText(x, "receiver.token", out.receiver.token);
        else if (KeyIs(k, "max_bytes")) DecodeInt(x, "receiver.max_bytes", out.receiver.max_bytes);
        else if (KeyIs(k, "keep")) DecodeInt(x, "receiver.keep", out.receiver.keep);
      });
    } else if (KeyIs(key, "network")) {
      ForMembers(v, "network", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "host")) DecodeText(x, "network.host", host);
      });
    } else if (KeyIs(key, "ports")) {
      ForMembers(v, "ports", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "receiver")) DecodeInt(x, "ports.receiver", port);
      });
    }
  });
  out.addr = addr.empty() ? netutil::JoinHostPort(host, std::to_string(port)) : addr;
  out.receiver.dir = !dir.empty() ? dir : hosted ? "data" : "data/receiver";
  return out;
}

}  // namespace corvanel::receiver
