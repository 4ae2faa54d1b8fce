#pragma once
// Helpers shared by the fuzz targets: the input as text, its lines, and a
// private temporary folder for targets whose code under test reads or
// writes files. The folder is made once per process under TMPDIR (or /tmp)
// and removed with everything in it when the process ends.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts `text` at its first line feed: the first line (without the line
// feed) and the rest.
inline std::pair<std::string_view, std::string_view> FirstLine(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// Every line of `text` without its line feed.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto [line, rest] = FirstLine(text);
    out.push_back(line);
    text = rest;
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvanel-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `data` to the file `name` in the folder and returns its path.
  std::string Write(std::string_view name, std::string_view data) const {
    std::string p = *this / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      std::perror(p.c_str());
      std::abort();
    }
    return p;
  }

  // Removes everything in the folder but the folder itself.
  void Clear() const {
    for (const auto& e : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(e.path());
  }

  bool Empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

// The process's temporary folder (made on first use).
inline TempDir& Temp() {
  static TempDir dir;
  return dir;
}

}  // namespace corvanel::fuzz
