#pragma once
// QR codes drawn as small SVG documents, for pages that show or print one.

#include <string>
#include <string_view>

namespace corvanel::qr {

// Encodes `text` as the smallest QR symbol at error-correction level M and
// draws it with a quiet zone of 4 light modules: one line of SVG whose view
// box is one unit per module and whose width and height are the modules times
// `moduleSize` pixels. Throws std::invalid_argument "module size must be
// positive" when moduleSize < 1, and std::runtime_error "encode QR: …" when
// the encoder fails (for example a text too long for any QR version).
std::string SVG(std::string_view text, int moduleSize);

}  // namespace corvanel::qr
