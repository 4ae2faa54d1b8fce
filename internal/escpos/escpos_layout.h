#pragma once
// Row layout of encoded text, inside the escpos package: one byte is one
// printed column, and no row is ever longer than the width.

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::escpos::layout {

// Word-wraps `text` at `width` columns (at least 1). The first row keeps the
// text's leading spaces, at most half the width; each continuation row starts
// with those spaces plus `indent` (negative counts as 0), at most half the
// width. A word longer than a row is cut. A text without words is one empty
// row.
std::vector<std::string> Wrap(std::string_view text, int width, int indent);

// `left` wrapped with `right` right-aligned on its last row when there is
// room for one space and `right`, else on a row of its own; a `right` as wide
// as the row or wider is wrapped below the left text.
std::vector<std::string> WrapPair(std::string_view left, std::string_view right, int width, int indent);

// `row` filled with spaces to `width`: on the right for align 0, split around
// it for 1 (centre), on the left for 2 (right). A row as long as the width or
// longer is returned as it is.
std::string Pad(std::string_view row, int width, int align);

}  // namespace corvanel::escpos::layout
