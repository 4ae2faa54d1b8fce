#include "config/envfile.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "config/env.h"
#include "netutil/text.h"

namespace corvanel::config {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

enum class Read { Line, TooLong, End };

// Reads one line without its "\n" into `line`, never holding more than
// kMaxLine bytes of it.
Read ReadLine(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') return Read::Line;
    if (line.size() == kMaxLine) return Read::TooLong;
    line.push_back(static_cast<char>(c));
  }
  return any ? Read::Line : Read::End;
}

}  // namespace

void LoadEnvFile(const std::string& path) {
  std::FILE* raw = std::fopen(path.c_str(), "rb");
  if (raw == nullptr) throw std::system_error(errno, std::generic_category(), "open " + path);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, std::fclose);

  const auto at = [&](int n) { return path + ":" + std::to_string(n) + ": "; };
  std::string line;
  for (int n = 1;; ++n) {
    const Read r = ReadLine(raw, line);
    if (r == Read::End) break;
    if (r == Read::TooLong) throw std::runtime_error(at(n) + "linha maior que 64 KiB");

    std::string_view text = line;
    if (text.substr(0, kBOM.size()) == kBOM) text.remove_prefix(kBOM.size());
    text = netutil::TrimSpace(text);
    if (text.empty() || text[0] == '#') continue;

    const auto eq = text.find('=');
    const std::string_view key = eq == std::string_view::npos ? std::string_view() : netutil::TrimSpace(text.substr(0, eq));
    if (key.empty() || key.find_first_of(std::string_view(" \t\0", 3)) != std::string_view::npos) {
      throw std::runtime_error(at(n) + "esperado KEY=value");
    }
    std::string_view value = netutil::TrimSpace(text.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    try {
      SetEnv(key, value);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), at(n) + "setenv");
    }
  }
  if (std::ferror(raw)) throw std::system_error(errno, std::generic_category(), "read " + path);
}

std::vector<std::string> LoadEnvArgs(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-env" || a == "--env") {
      if (i + 1 == args.size()) throw std::runtime_error("-env exige um caminho");
      LoadEnvFile(args[++i]);
    } else if (a.rfind("-env=", 0) == 0 || a.rfind("--env=", 0) == 0) {
      LoadEnvFile(a.substr(a.find('=') + 1));
    } else {
      rest.push_back(a);
    }
  }
  return rest;
}

}  // namespace corvanel::config
