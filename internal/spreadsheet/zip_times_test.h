#pragma once
// Reads the date and time fields of a ZIP archive's entries for the tests of
// the archives the system writes (workbooks, backups).

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvanel::spreadsheet::testing {

struct EntryTimes {
  std::string name;
  std::uint32_t central = 0;  // time and date of the central directory entry
  std::uint32_t local = 0;    // time and date of its local header
};

inline std::uint64_t LE(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Every central directory entry of a plain (not ZIP64) archive, with the
// fields of the local header it points to; empty when it cannot be read.
inline std::vector<EntryTimes> ReadEntryTimes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string zip = buf.str();
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  std::vector<EntryTimes> out;
  if (end == std::string::npos || zip.size() - end < 22) return out;
  std::size_t at = LE(zip, end + 16, 4);
  for (std::uint64_t n = LE(zip, end + 10, 2); n > 0; --n) {
    if (LE(zip, at, 4) != 0x02014b50) return {};
    EntryTimes e;
    const std::size_t nameLen = LE(zip, at + 28, 2);
    e.name = zip.substr(at + 46, nameLen);
    e.central = static_cast<std::uint32_t>(LE(zip, at + 12, 4));
    const std::size_t local = LE(zip, at + 42, 4);
    if (LE(zip, local, 4) != 0x04034b50) return {};
    e.local = static_cast<std::uint32_t>(LE(zip, local + 10, 4));
    out.push_back(e);
    at += 46 + nameLen + LE(zip, at + 30, 2) + LE(zip, at + 32, 2);
  }
  return out;
}

}  // namespace corvanel::spreadsheet::testing
