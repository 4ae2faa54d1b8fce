#pragma once
// A log writer that keeps what is written in memory, for tests that assert
// log records.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/logging.h"

namespace corvanel::logging::testing {

struct MemoryLog : logging::Writer {
  std::mutex mu;
  std::string data;
  std::size_t Write(std::string_view d, std::error_code&) override {
    std::lock_guard lock(mu);
    data.append(d);
    return d.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return data;
  }
  // The lines whose message is exactly `msg`.
  std::vector<std::string> Lines(const std::string& msg) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // Text records quote a message with blanks.
    const std::string key = msg.find(' ') == std::string::npos ? " msg=" + msg : " msg=\"" + msg + "\"";
    std::size_t at = 0;
    while (at < data.size()) {
      auto end = data.find('\n', at);
      std::string line = data.substr(at, end - at);
      auto m = line.find(key);
      if (m != std::string::npos && (m + key.size() == line.size() || line[m + key.size()] == ' ')) {
        out.push_back(line);
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  // Waits up to 10 seconds for `n` lines of `msg`.
  bool WaitLines(const std::string& msg, std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Lines(msg).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace corvanel::logging::testing
