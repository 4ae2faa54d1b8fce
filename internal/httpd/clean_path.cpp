/*
 * Normalises a path by splitting it at slashes into a stack of segments, then joining those that
 * remain.
 */
#include "httpd/clean_path.h"

#include <vector>

namespace corvanel::httpd {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view v = rooted;
  std::size_t i = 0;
  while (i <= v.size()) {
    auto j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view seg = v.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  // Splitting loses a trailing slash, so it is put back: "/a/../b/" gives "/b/", while "/a/../"
  // stays "/" rather than "//".
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace corvanel::httpd
