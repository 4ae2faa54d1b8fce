#pragma once
// A new owner-only temporary file in a storage folder, removed again unless
// it was moved into place: records and uploads take their final name only
// once they are whole.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::receiver {

class TempFile {
 public:
  // Creates "<folder>/<prefix>XXXXXX" exclusively with mode 0600. Throws
  // std::system_error.
  TempFile(const std::string& folder, std::string_view prefix);
  // Closes the file and removes it unless it was renamed into place.
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Appends all of `data`. Throws std::system_error.
  void Write(std::string_view data);
  // Flushes to stable storage and closes. Throws std::system_error.
  void Close();
  // Renames the closed file onto `target` (replacing it) and flushes the
  // folder; from the rename on the file is no longer removed. Throws
  // std::system_error (after the rename when only the flush failed).
  void RenameTo(const std::string& target);

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;  // renamed into place: not ours to remove any more
  std::int64_t written_ = 0;  // bytes written so far
  std::int64_t started_ = 0;  // bytes whose write-back has been started
};

}  // namespace corvanel::receiver
