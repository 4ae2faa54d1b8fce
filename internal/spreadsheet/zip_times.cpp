/*
 * Edits a finished archive in place, changing four bytes per local header and four per directory
 * entry. ClearZipTimes searches the file's tail for the end record, follows it, through the ZIP64
 * records if needed, to the central directory, and loads that directory into memory. The walk over
 * the entries writes to the local headers at once but clears the directory's fields in memory, and
 * the directory is written back after the last entry has passed its checks. An entry rejected
 * midway therefore leaves earlier local headers cleared and the directory on disk as it was.
 */
#include "spreadsheet/zip_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvanel::spreadsheet {
namespace {

// Signatures as le reads them: the bytes 50 4b 03 04 ("PK", 3, 4) give 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
// Sizes of the fixed parts alone; names, extra fields and comments follow them.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;

// Starts at the last byte because ZIP numbers are little-endian: 2e 00 gives 0x2e. The caller must
// have checked that the bytes lie inside the buffer; v holds at most eight.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Owns the descriptor, so copying is forbidden: two copies would close it twice. Reads and writes
// name their position and share no file offset.
class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) fail("open", errno);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::string Read(std::uint64_t at, std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("read", errno);
      // pread returns 0 at the end of the file; without this stop the loop would never finish.
      if (r == 0) Bad("short file");
      done += static_cast<std::size_t>(r);
    }
    return out;
  }
  void Write(std::uint64_t at, const void* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(data) + done, n - done, static_cast<off_t>(at + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("write", errno);
      done += static_cast<std::size_t>(r);
    }
  }
  void Sync() {
    if (::fsync(fd_) != 0) fail("sync", errno);
  }
  [[noreturn]] void Bad(const std::string& what) { throw std::runtime_error("zip times " + path_ + ": " + what); }

 private:
  [[noreturn]] void fail(const char* step, int err) {
    // std::system_error derives from std::runtime_error, so one handler catches both this and Bad.
    throw std::system_error(err, std::generic_category(), "zip times " + path_ + ": " + step);
  }
  std::string path_;
  int fd_ = -1;
};

// The pointer is valid only while the string lives and is not resized.
const unsigned char* bytes(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

}  // namespace

void ClearZipTimes(const std::string& path) {
  File f(path);
  const std::uint64_t size = f.Size();
  if (size < kEndSize) f.Bad("no end record");

  // The end record is the last one whose comment reaches exactly to the end.
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxComment));
  const std::uint64_t tailAt = size - tailSize;
  const std::string tail = f.Read(tailAt, tailSize);
  std::size_t end = std::string::npos;
  // Counts down so that the last match wins, starting at the last position where 22 bytes fit. A
  // file of exactly 22 bytes has the single candidate 0.
  for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    // The signature may also occur inside data or a comment, so the stated comment length has to
    // match too. With a 46-byte comment, the record must start 68 bytes before the end.
    if (le(bytes(tail, i), 4) == kEndSig && i + kEndSize + le(bytes(tail, i + 20), 2) == tailSize) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) f.Bad("no end record");
  std::uint64_t count = le(bytes(tail, end + 10), 2);
  std::uint64_t dirSize = le(bytes(tail, end + 12), 4);
  std::uint64_t dirAt = le(bytes(tail, end + 16), 4);
  const std::uint64_t endAt = tailAt + end;
  // A field of all ones means that the real value is in the ZIP64 end record, whose locator sits
  // directly before this record.
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirAt == 0xFFFFFFFF) {
    if (endAt < kLocator64Size) f.Bad("no ZIP64 locator");
    const std::string locator = f.Read(endAt - kLocator64Size, kLocator64Size);
    if (le(bytes(locator), 4) != kLocator64Sig) f.Bad("no ZIP64 locator");
    const std::uint64_t end64At = le(bytes(locator, 8), 8);
    // Compares before subtracting, since the unsigned difference would wrap for an offset past the
    // end.
    if (end64At > size || size - end64At < kEnd64Size) f.Bad("bad ZIP64 end record");
    const std::string end64 = f.Read(end64At, kEnd64Size);
    if (le(bytes(end64), 4) != kEnd64Sig) f.Bad("bad ZIP64 end record");
    count = le(bytes(end64, 32), 8);
    dirSize = le(bytes(end64, 40), 8);
    dirAt = le(bytes(end64, 48), 8);
  }
  // Also bounds dirSize by the file's size before that much memory is allocated.
  if (dirAt > endAt || dirSize > endAt - dirAt) f.Bad("central directory out of the file");
  std::string dir = f.Read(dirAt, static_cast<std::size_t>(dirSize));

  std::size_t at = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    // at never passes dir.size(), because the whole entry is checked before at moves on; the
    // subtraction cannot wrap.
    if (dir.size() - at < kCentralSize || le(bytes(dir, at), 4) != kCentralSig) f.Bad("bad central directory entry");
    const unsigned char* e = bytes(dir, at);
    const std::size_t nameLen = le(e + 28, 2), extraLen = le(e + 30, 2), commentLen = le(e + 32, 2);
    const std::size_t entrySize = kCentralSize + nameLen + extraLen + commentLen;
    if (dir.size() - at < entrySize) f.Bad("bad central directory entry");
    std::uint64_t localAt = le(e + 42, 4);
    if (localAt == 0xFFFFFFFF) {
      // The ZIP64 extra field lists, in this order, only the sizes and the
      // offset whose short field is all ones.
      bool found = false;
      std::size_t x = at + kCentralSize + nameLen;
      const std::size_t xEnd = x + extraLen;
      while (xEnd - x >= 4) {
        const std::uint64_t id = le(bytes(dir, x), 2), len = le(bytes(dir, x + 2), 2);
        // A block longer than the space left ends the search, which then fails as a missing
        // offset.
        if (xEnd - x - 4 < len) break;
        if (id == 0x0001) {
          // The offset comes after the sizes that are present. With both short size fields all
          // ones, skip is 16 and the block needs at least 24 bytes.
          std::size_t skip = (le(e + 24, 4) == 0xFFFFFFFF ? 8 : 0) + (le(e + 20, 4) == 0xFFFFFFFF ? 8 : 0);
          if (len < skip + 8) f.Bad("bad ZIP64 extra field");
          localAt = le(bytes(dir, x + 4 + skip), 8);
          found = true;
          break;
        }
        x += 4 + len;
      }
      if (!found) f.Bad("no ZIP64 offset");
    }
    if (localAt > dirAt || dirAt - localAt < kLocalSize) f.Bad("local header out of the file");
    // Confirms that a local header starts here before anything is overwritten.
    if (le(bytes(f.Read(localAt, 4)), 4) != kLocalSig) f.Bad("bad local header");
    static constexpr unsigned char kZero[4] = {0, 0, 0, 0};
    f.Write(localAt + 10, kZero, sizeof kZero);  // time, date
    std::memset(dir.data() + at + 12, 0, 4);     // time, date
    at += entrySize;
  }
  f.Write(dirAt, dir.data(), dir.size());
  f.Sync();
}

}  // namespace corvanel::spreadsheet
