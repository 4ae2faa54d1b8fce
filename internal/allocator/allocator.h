#pragma once

// The process's memory allocator: which one the program runs on and the two
// calls the rest of the program makes to it.
//
// Outside the sanitizer and fuzz builds the program links jemalloc (the
// CMake option CORVANEL_JEMALLOC, on by default there). glibc's allocator
// keeps a heap per thread that allocated, and a page of one of those heaps
// stays resident while a single live block sits on it: after every burst of
// connections (each served by whichever handler thread was free) a few more
// pages stay pinned by long-lived blocks made during the burst (SQLite's page
// cache and statements, limiter entries), and the resident memory creeps up
// round after round though the bytes in use do not. jemalloc keeps blocks of
// one size class together and hands back whole unused extents, so the
// resident memory after a burst returns to where it was.

namespace corvanel::allocator {

// Sets the allocator's process-wide options; once, at start, before any
// thread is started (main does).
void Tune();

// Hands the memory the allocator holds free back to the system. For idle
// moments: after a burst, once its threads are gone (the transport calls it
// when its handler pool is back at rest).
void ReleaseFreeMemory();

}  // namespace corvanel::allocator
