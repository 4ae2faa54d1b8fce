#pragma once
// File-system helpers with the permissions the program needs.

#include <string>
#include <sys/types.h>

namespace corvanel::platform {

// Creates `path` and every missing parent with `mode` (before the umask), as
// mkdir -p does; folders that already exist keep their mode. Throws
// std::system_error when a component cannot be made or is not a folder.
void MakeDirs(const std::string& path, mode_t mode);

}  // namespace corvanel::platform
