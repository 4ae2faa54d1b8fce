#pragma once
// Test helpers: a fixture that hides every CORVANEL_ and ZEV_ variable for
// the duration of a test and puts the originals back afterwards, and a
// temporary folder removed at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "config/env.h"

namespace corvanel::config::testing {

inline bool OurVariable(const std::string& name) {
  return name.rfind("CORVANEL_", 0) == 0 || name.rfind("ZEV_", 0) == 0;
}

class CleanEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : EnvironNames()) {
      if (!OurVariable(name)) continue;
      saved_[name] = *GetEnv(name);
      UnsetEnv(name);
    }
  }
  void TearDown() override {
    for (const auto& name : EnvironNames()) {
      if (OurVariable(name)) UnsetEnv(name);
    }
    for (const auto& [name, value] : saved_) SetEnv(name, value);
    for (const auto& [name, value] : others_) {
      if (value) SetEnv(name, *value);
      else UnsetEnv(name);
    }
  }
  // Sets a variable outside the CORVANEL_/ZEV_ families, restored afterwards.
  void SetOther(const std::string& name, const std::string& value) {
    if (!others_.count(name)) others_[name] = GetEnv(name);
    SetEnv(name, value);
  }

 private:
  std::map<std::string, std::string> saved_;
  std::map<std::string, std::optional<std::string>> others_;
};

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvanel-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

}  // namespace corvanel::config::testing
