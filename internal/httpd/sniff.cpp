/*
 * Guesses a MIME type from the leading bytes of a body, as browsers' content sniffing does.
 * DetectContentType tries signatures in a fixed order and returns at the first hit: HTML tags,
 * then XML, then exact prefixes mixed with masked patterns and the MP4 box check. Input that
 * matches none is scanned for control bytes to choose between binary and plain text. The helpers
 * keep no state and check lengths before they index.
 */
#include "httpd/sniff.h"

#include <array>
#include <cctype>

namespace corvanel::httpd {

namespace {

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// An HTML opening tag, matched without letter case after white space and
// followed by a tag-terminating byte.
bool HtmlSig(std::string_view data, std::string_view sig) {
  std::size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the terminator read at the end, so a tag cut off right after its name does
  // not match.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(data[k]);
    unsigned char s = static_cast<unsigned char>(sig[k]);
    // Clearing bit 0x20 folds lower case to upper: 'a' (0x61) becomes 'A' (0x41). Only letters of
    // the signature get this, so '<', '!' and the '1' of "<H1" must match exactly.
    if (s >= 'A' && s <= 'Z') b = static_cast<unsigned char>(b & 0xDF);
    if (b != s) return false;
  }
  // The terminator keeps "<B" from matching "<BLOCK", so the order of the tag list does not
  // matter.
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

// A zero mask byte ignores that position, and pat must hold zero there too. The mask must be at
// least as long as pat, since both are indexed together.
struct Masked {
  std::string_view mask, pat;
  bool skip_ws;
  const char* type;
};

bool MaskedMatch(std::string_view data, const Masked& m) {
  if (m.skip_ws) {
    std::size_t i = 0;
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < m.pat.size()) return false;
  for (std::size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) != static_cast<unsigned char>(m.pat[i]))
      return false;
  }
  return true;
}

bool Mp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // The first four bytes are the box length, big-endian: 00 00 00 18 gives 24, so the loop visits
  // offsets 8, 16 and 20. A length of 8 or less visits none and fails.
  std::size_t box = (static_cast<std::size_t>(u(0)) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // minor version
    if (st + 3 <= data.size() && data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // A box longer than 512 bytes therefore fails in Mp4, as its length exceeds the data left.
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::array<std::string_view, 17> html = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : html) {
    if (HtmlSig(data, sig)) return "text/html; charset=utf-8";
  }
  using namespace std::string_view_literals;
  // Entries are used by index below, so their order matters. The sv suffix keeps embedded zero
  // bytes in the length, and \x41 stands for 'A' because a plain A after \x00 would be read as
  // another hex digit.
  static const Masked masked[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
  };
  if (MaskedMatch(data, masked[0])) return masked[0].type;
  struct Exact {
    std::string_view sig;
    const char* type;
  };
  // The UTF-16 marks must be tested before the final scan, where the zero bytes common in such
  // text would make it binary.
  static const Exact exact1[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& e : exact1) {
    if (data.starts_with(e.sig)) return e.type;
  }
  if (MaskedMatch(data, masked[1])) return masked[1].type;
  static const Exact exact2[] = {
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
  };
  for (const auto& e : exact2) {
    if (data.starts_with(e.sig)) return e.type;
  }
  if (MaskedMatch(data, masked[2])) return masked[2].type;
  if (data.starts_with("ID3"sv)) return "audio/mpeg";
  if (data.starts_with("OggS\x00"sv)) return "application/ogg";
  if (data.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (MaskedMatch(data, masked[3])) return masked[3].type;
  if (MaskedMatch(data, masked[4])) return masked[4].type;
  if (Mp4(data)) return "video/mp4";
  static const Exact exact3[] = {
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : exact3) {
    if (data.starts_with(e.sig)) return e.type;
  }
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as do bytes from
    // 0x80 up. Empty input has nothing to reject and ends as plain text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace corvanel::httpd
