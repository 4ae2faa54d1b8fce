#include "embed/embed.h"

#include <map>
#include <string>

namespace corvanel::embed {
namespace {

// Function-local so that registrations running before main, in any order of
// translation units, find it constructed.
std::map<std::string, std::string_view, std::less<>>& registry() {
  static std::map<std::string, std::string_view, std::less<>> files;
  return files;
}

}  // namespace

Registration::Registration(const char* path, const char* begin, const char* end) {
  registry()[path] = std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::optional<std::string_view> Find(std::string_view path) {
  auto& files = registry();
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

std::vector<File> List(std::string_view prefix) {
  std::vector<File> out;
  auto& files = registry();
  for (auto it = files.lower_bound(prefix); it != files.end(); ++it) {
    if (std::string_view(it->first).substr(0, prefix.size()) != prefix) break;
    out.push_back(File{it->first, it->second});
  }
  return out;
}

}  // namespace corvanel::embed
