#pragma once
// The values the layouts place, computed from a page's Data: the staff side
// menu with its rules, body classes, brand colour, language switch, footer and
// asset tags. Used by the renderer only.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "web/views/data.h"

namespace corvanel::web::views::detail {

enum class Layout { Base, Public };

// The layout of a page: Public for a page that asks for it and for every page
// below "public/"; Base otherwise.
Layout LayoutOf(std::string_view page, bool publicLayout);

struct LayoutTools {
  std::function<std::string(std::string_view name, int height)> octicon;
  std::function<std::string(std::string_view entry)> vite;
};

// The template context of a page: the fields of `data` (the user without
// secrets) and "Layout" (the computed values). The page data itself is added
// by the renderer as "Data", without copying it here.
nlohmann::json PageContext(const Data& data, Layout layout, const LayoutTools& tools);

}  // namespace corvanel::web::views::detail
