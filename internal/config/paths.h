#pragma once
// Lexical path operations on "/"-separated paths, used to place the uploads
// and backup folders beside the database and to tell whether one folder lies
// inside another. Nothing here touches the file system except Abs, which
// reads the working directory.

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvanel::config {

// The shortest equivalent path: repeated "/" collapsed, "." elements removed,
// "name/.." pairs removed, ".." at the root dropped; "." for an empty result.
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Everything but the last element, cleaned: "data/x.db" → "data",
// "x.db" → ".", "/" → "/".
std::string DirPath(std::string_view path);

bool IsAbsPath(std::string_view path);

// `path` joined to the working directory when relative, then cleaned. Throws
// std::system_error when the working directory cannot be read.
std::string AbsPath(std::string_view path);

// A relative path that names `target` when joined to `base` (both cleaned
// first): "." when equal, "../x" when `target` is a sibling. Throws
// std::runtime_error ("Rel: can't make <target> relative to <base>") when
// one is absolute and the other is not, or when `base` climbs above what is
// known ("..").
std::string RelPath(std::string_view base, std::string_view target);

}  // namespace corvanel::config
