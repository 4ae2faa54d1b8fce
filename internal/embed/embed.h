#pragma once
// Files built into the program (migrations, templates, static files, locales,
// the manual, the browser bundle). Each file is known by the path it has in the
// source tree below its folder's prefix, e.g. "migrations/0001_init.sql".

#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::embed {

struct File {
  std::string_view path;
  std::string_view data;
};

// Returns the bytes of the embedded file at `path`, or nothing when no such
// file was built in. The bytes live as long as the program.
std::optional<std::string_view> Find(std::string_view path);

// Lists the embedded files whose path begins with `prefix`, sorted by path.
std::vector<File> List(std::string_view prefix);

// Used by the generated units: adds one file to the registry at start-up.
struct Registration {
  Registration(const char* path, const char* begin, const char* end);
};

}  // namespace corvanel::embed
