#include "allocator/allocator.h"

#if defined(CORVANEL_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(CORVANEL_JEMALLOC)
// jemalloc reads its options from this symbol when the first block is
// allocated. Its background thread returns freed pages one second after they
// became unused, also while the process is idle (without it nothing is
// purged until the next allocation), and they go back to the system outright
// rather than as lazily freed pages, whose resident size the kernel only
// reclaims under pressure.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): the name jemalloc looks up
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace corvanel::allocator {

void Tune() {
#if !defined(CORVANEL_JEMALLOC) && defined(__GLIBC__)
  // glibc raises its trim threshold, on its own, to twice the largest block
  // it has mapped and freed (up to 64 MiB), and the free top of every
  // thread's heap then stays resident up to that size. A fixed threshold
  // (which also keeps blocks from 128 KiB up on their own mappings, as at
  // start) lets those tops go back once freed.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(CORVANEL_JEMALLOC)
  // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty pages.
  static_assert(MALLCTL_ARENAS_ALL == 4096);
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace corvanel::allocator
