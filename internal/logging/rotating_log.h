#pragma once
// A log file kept below a size limit: when the current file reaches the limit
// it becomes path.1, the older ones shift to .2 … .4 and the oldest is dropped.
// A record that does not fit in the room left is split across the two files.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logging.h"

namespace corvanel::logging {

class RotatingLog final : public Writer {
 public:
  // Opens (creating it and its folder, owner-only) the log at `path`; a limit
  // of 0 or less throws "limite de log inválido". Appends after existing data.
  static std::unique_ptr<RotatingLog> Open(const std::string& path, std::int64_t limit);

  ~RotatingLog() override;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes all of `data`, rotating as often as the limit requires. On failure
  // returns the bytes written so far and sets `ec`; the next write retries.
  std::size_t Write(std::string_view data, std::error_code& ec) override;

  // Closes the current file; later writes fail.
  std::error_code Close();

  std::int64_t size() const;  // bytes in the current file

 private:
  RotatingLog(std::string path, std::int64_t limit, int fd, std::int64_t size);
  std::error_code Rotate();  // called with mu_ held

  mutable std::mutex mu_;  // serialises writing, rotating and closing
  std::string path_;       // current log file
  std::int64_t limit_;     // largest size of one file, > 0
  int fd_;                 // current file opened for appending, or -1
  std::int64_t size_;      // bytes in the current file
  bool closed_ = false;    // Close was called: writes fail from then on
};

}  // namespace corvanel::logging
