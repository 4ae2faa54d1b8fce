#include "qr/qr.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace corvanel::qr {
namespace {

struct InputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};

[[noreturn]] void EncodeFailure(int err) {
  if (err == ERANGE) throw std::runtime_error("encode QR: text too long for a QR code");
  throw std::runtime_error(std::string("encode QR: ") + std::strerror(err));
}

bool Numeric(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Alphanumeric(std::string_view s) {
  constexpr std::string_view kSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  return std::all_of(s.begin(), s.end(), [&](char c) { return kSet.find(c) != std::string_view::npos; });
}

}  // namespace

Matrix Encode(std::string_view text) {
  // One segment in the most compact mode that holds the whole text: numeric,
  // else alphanumeric, else the text's bytes; the smallest version that fits.
  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) EncodeFailure(errno);
  // No symbol holds more than 7089 characters; longer texts stop here.
  if (text.size() > 7089) EncodeFailure(ERANGE);
  if (!text.empty()) {
    const QRencodeMode mode = Numeric(text) ? QR_MODE_NUM : Alphanumeric(text) ? QR_MODE_AN : QR_MODE_8;
    if (QRinput_append(input.get(), mode, static_cast<int>(text.size()),
                       reinterpret_cast<const unsigned char*>(text.data())) != 0) {
      EncodeFailure(errno);
    }
  }
  errno = 0;
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
  if (!code) EncodeFailure(errno ? errno : EINVAL);

  Matrix m;
  m.Size = code->width;
  const std::size_t cells = static_cast<std::size_t>(m.Size) * m.Size;
  m.Dark.resize(cells);
  for (std::size_t i = 0; i < cells; ++i) m.Dark[i] = code->data[i] & 1;  // bit 0: dark
  return m;
}

std::string SVG(const Matrix& m, int moduleSize) {
  if (moduleSize <= 0) throw std::invalid_argument("module size must be positive");
  const int size = m.Size;
  const int n = size + 8;
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" width="{1}" height="{1}" )"
                 R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="white"/><path d=")",
                 n, static_cast<long long>(n) * moduleSize);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (m.At(x, y)) fmt::format_to(std::back_inserter(out), "M{} {}h1v1h-1z", x + 4, y + 4);
    }
  }
  constexpr std::string_view kEnd = R"(" fill="black"/></svg>)";
  out.append(kEnd.data(), kEnd.data() + kEnd.size());
  return fmt::to_string(out);
}

std::string SVG(std::string_view text, int moduleSize) {
  if (moduleSize <= 0) throw std::invalid_argument("module size must be positive");
  return SVG(Encode(text), moduleSize);
}

}  // namespace corvanel::qr
