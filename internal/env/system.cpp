// The machine's clock and random source.

#include "env/system.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace corvanel::env {

Time SystemNow() { return std::chrono::system_clock::now(); }

void SystemRandom(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace corvanel::env
