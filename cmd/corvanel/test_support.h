#pragma once
// Test helpers: a temporary folder and a guard that puts the process
// environment back as it was.

#include <stdlib.h>
#include <unistd.h>  // environ

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace corvanel::app::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corvanel-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Restores every environment variable on destruction.
class EnvGuard {
 public:
  EnvGuard() {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) saved_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  ~EnvGuard() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      names.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) {
      if (!saved_.count(n)) ::unsetenv(n.c_str());
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

inline std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "<unset>";
}

}  // namespace corvanel::app::testing
