#pragma once
// Sends the program's log records nowhere, for targets whose code logs what
// it refuses: the records are still formatted, only not written.

#include <memory>

#include "logging/logging.h"

namespace corvanel::fuzz {

inline void QuietLogs() {
  struct Discard : logging::Writer {
    std::size_t Write(std::string_view data, std::error_code&) override { return data.size(); }
  };
  static Discard sink;
  static const bool done = [] {
    logging::SetDefault(logging::NewLogger(sink, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug)));
    return true;
  }();
  (void)done;
}

}  // namespace corvanel::fuzz
