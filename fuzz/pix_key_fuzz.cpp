// Pix keys typed by a manager into the bill settings, and the code built on
// an accepted key with names and texts normalised from the same input.

#include <cstdio>

#include "fuzz/fuzz_util.h"
#include "pix/pix.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);

  // Text never fails, writes only the code's characters and keeps its limit.
  const std::string name = pix::Text(in, 25);
  if (name.size() > 25 || (!name.empty() && (name.front() == ' ' || name.back() == ' '))) __builtin_trap();
  for (char c : name) {
    if (!(c == ' ' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view(".,&'/()-").find(c) != std::string_view::npos)) {
      __builtin_trap();
    }
  }

  pix::Key key;
  try {
    key = pix::ParseKey(in);
  } catch (const pix::ErrInvalidKey&) {
    return 0;
  }
  // An accepted key is its own normal form, and a code can be built on it
  // (Payload throws for a key the code cannot hold).
  const pix::Key again = pix::ParseKey(key.Value);
  if (again.Value != key.Value || again.Kind != key.Kind) __builtin_trap();
  const std::string payload = pix::Payload(key.Value, name.empty() ? "N" : name, "CIDADE", 1234, "", "");
  char crc[5];
  std::snprintf(crc, sizeof crc, "%04X", pix::CRC16(std::string_view(payload).substr(0, payload.size() - 4)));
  if (payload.compare(payload.size() - 4, 4, crc) != 0) __builtin_trap();
  return 0;
}
