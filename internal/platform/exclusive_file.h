#pragma once
// Creating a small file that must appear complete or not at all, and that
// must never replace a file another caller made first (key files). The
// bytes go to a private temporary file in the same folder, are flushed to
// disk, and are then hard-linked under the final name, which fails when the
// name exists; so a reader never sees an empty or half-written file.

#include <sys/types.h>

#include <string_view>

namespace corvanel::platform {

// Creates `name` (one path component, no "/") in the folder open as
// `dirfd` with `data` and permission bits `mode`. Returns false, leaving the
// existing entry untouched, when `name` already exists (another caller won).
// Every step goes through `dirfd` (openat, linkat, unlinkat), so the folder
// cannot be swapped under the caller. The temporary file is removed on every
// way out, and the folder is synced after the link. Throws std::system_error
// ("create <name>", "write <name>", "sync <name>") on any other failure.
bool CreateExclusiveAt(int dirfd, std::string_view name, std::string_view data, mode_t mode);

}  // namespace corvanel::platform
