#pragma once
// QR codes for pages that show or print one: the symbol's modules from one
// encoder call, drawn as a small SVG document or, by the printer's renderer,
// as a raster image.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::qr {

// The modules of one QR symbol, without its quiet zone.
struct Matrix {
  int Size = 0;                     // modules across (and down)
  std::vector<std::uint8_t> Dark;   // Size × Size, row by row: 1 for a dark module

  // Whether the module at column x, row y (both 0..Size − 1) is dark.
  bool At(int x, int y) const { return Dark[static_cast<std::size_t>(y) * Size + x] != 0; }
};

// Encodes `text` as the smallest QR symbol at error-correction level M, in the
// most compact single mode that holds all of it (numeric, alphanumeric, else
// bytes). Throws std::runtime_error "encode QR: …" when the encoder fails (for
// example a text too long for any QR version).
Matrix Encode(std::string_view text);

// Draws `m` with a quiet zone of 4 light modules: one line of SVG whose view
// box is one unit per module and whose width and height are the modules times
// `moduleSize` pixels. Throws std::invalid_argument "module size must be
// positive" when moduleSize < 1.
std::string SVG(const Matrix& m, int moduleSize);

// SVG(Encode(text), moduleSize), with the module size checked first.
std::string SVG(std::string_view text, int moduleSize);

}  // namespace corvanel::qr
