#pragma once
// ESC/POS bytes as annotated text, for the golden files of the printed
// documents: a failing comparison shows which command or row differs.
//
// Every command is written in brackets with its arguments in decimal
// ("[ESC @]", "[ESC t 3]", "[GS ! 17]"), a line feed as "[LF]" and a new
// line, a raster image as its header and a hash of its dots
// ("[GS v 0 0 48x264 #…]"). Text bytes are printed as the character they
// stand for in the code table selected so far (ESC t: 3 is IBM 860, 2 is
// IBM 850); any other byte, and "[" and "<", as "<XX>". Different byte
// streams always give different texts.

#include <string>
#include <string_view>

namespace corvanel::web::printing {

std::string DumpEscPos(std::string_view bytes);

}  // namespace corvanel::web::printing
