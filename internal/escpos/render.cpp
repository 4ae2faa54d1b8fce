// Rendering of line documents into ESC/POS bytes: text rows wrapped and
// padded on encoded bytes (one byte per column), rules, feeds and QR codes as
// raster images.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "escpos/escpos.h"
#include "escpos/escpos_layout.h"

namespace corvanel::escpos {
namespace {

constexpr char kESC = 0x1B;
constexpr char kGS = 0x1D;
constexpr char kLF = 0x0A;

// ESC/POS character code table number of a normalised code page name.
int CodePageNumber(std::string_view name) {
  for (const CodePage& cp : kCodePages) {
    if (cp.Name == name) return cp.Number;
  }
  return 0;
}

// 1D 21 n: "tall" 0x01, "wide" 0x10, "double" 0x11, otherwise 0x00.
std::uint8_t SizeByte(std::string_view size) {
  if (size == "tall") return 0x01;
  if (size == "wide") return 0x10;
  if (size == "double") return 0x11;
  return 0x00;
}

int AlignCode(std::string_view align) {
  if (align == "right") return 2;
  if (align == "center") return 1;
  return 0;
}

// The state of one rendering: the normalised profile and the bytes so far.
class Renderer {
 public:
  explicit Renderer(Profile p) : p_(std::move(p)) {}

  std::string Run(const std::vector<Line>& lines) {
    Put({kESC, '@'});
    Put({kESC, 'R', 0});
    CmdTable(CodePageNumber(p_.CodePage));
    for (int i = 1; i <= p_.Copies; ++i) {
      if (!p_.Banner.empty()) {
        Line banner;
        banner.Text = p_.Banner;
        banner.Align = "center";
        banner.Bold = true;
        banner.Size = "double";
        banner.Reverse = true;
        Render(banner);
      }
      for (const Line& l : lines) Render(l);
      if (p_.Copies > 1) {
        Line via;
        via.Text = "Via " + std::to_string(i) + " de " + std::to_string(p_.Copies);
        via.Align = "center";
        Render(via);
      }
      CmdFeed(4);
      if (p_.Cut) Put({kGS, 'V', 1});
    }
    return std::move(out_);
  }

 private:
  void Put(std::initializer_list<char> bytes) { out_.append(bytes.begin(), bytes.end()); }
  void CmdTable(int n) { Put({kESC, 't', static_cast<char>(n)}); }
  void CmdFeed(int n) { Put({kESC, 'd', static_cast<char>(n)}); }
  void CmdAlign(int n) { Put({kESC, 'a', static_cast<char>(n)}); }
  void CmdBold(bool on) { Put({kESC, 'E', static_cast<char>(on ? 1 : 0)}); }
  void CmdSize(std::uint8_t n) { Put({kGS, '!', static_cast<char>(n)}); }
  void CmdReverse(bool on) { Put({kGS, 'B', static_cast<char>(on ? 1 : 0)}); }

  void Render(const Line& l) {
    if (l.Feed > 0) {
      CmdFeed(std::min(l.Feed, 10));
    } else if (!l.Rule.empty()) {
      const std::string ascii = Encode(l.Rule, "ascii");
      // A rule character without an ASCII form (a box-drawing line) is "-".
      out_.append(static_cast<std::size_t>(p_.Columns), ascii.empty() ? '-' : ascii.front());
      out_.push_back(kLF);
    } else if (!l.QR.empty()) {
      QR(l.QR);
    } else {
      Text(l);
    }
  }

  void Text(const Line& l) {
    const std::uint8_t size = SizeByte(l.Size);
    const int width = (size & 0x10) ? p_.Columns / 2 : p_.Columns;
    std::vector<std::string> rows =
        layout::WrapPair(Encode(l.Text, p_.CodePage), Encode(l.Right, p_.CodePage), width, l.Indent);
    int align = AlignCode(l.Align);
    if (l.Reverse) {
      // The padding carries the alignment, so the dark band spans the width.
      for (std::string& row : rows) row = layout::Pad(row, width, align);
      align = 0;
    }
    if (align != 0) CmdAlign(align);
    if (l.Bold) CmdBold(true);
    if (size != 0) CmdSize(size);
    if (l.Reverse) CmdReverse(true);
    for (const std::string& row : rows) {
      out_.append(row);
      out_.push_back(kLF);
    }
    if (l.Reverse) CmdReverse(false);
    if (size != 0) CmdSize(0);
    if (l.Bold) CmdBold(false);
    if (align != 0) CmdAlign(0);
  }

  // The symbol as a raster image across the printable width, centred, with a
  // quiet zone of 4 modules, at most 8 dots per module and at most two thirds
  // of the width; nothing when it cannot be encoded or does not fit.
  void QR(const std::string& text) {
    if (!p_.QREncoder) return;
    std::optional<Symbol> sym;
    try {
      sym = p_.QREncoder(text);
    } catch (const std::exception&) {
      return;  // an encoder that throws is a failed encoding: the line is left out
    }
    if (!sym || sym->Size < 1 || !sym->Dark) return;

    const std::int64_t size = sym->Size;
    const std::int64_t bytes = p_.Dots / 8;  // B: bytes per raster row
    if (bytes < 1) return;
    const std::int64_t scale = std::min<std::int64_t>(((bytes * 16) / 3) / (size + 8), 8);
    if (scale < 1) return;
    const std::int64_t n = (size + 8) * scale;  // N: image height, and the square's side
    // Both lengths travel as two bytes in the raster header.
    if (bytes > 0xFFFF || n > 0xFFFF) return;
    const std::int64_t left = (bytes * 8 - n) / 2;

    std::vector<std::uint8_t> image(static_cast<std::size_t>(bytes * n), 0);
    for (std::int64_t my = 0; my < size; ++my) {
      for (std::int64_t mx = 0; mx < size; ++mx) {
        if (!sym->Dark(static_cast<int>(mx), static_cast<int>(my))) continue;
        // The module's scale × scale block of dots, after the quiet zone.
        for (std::int64_t y = (my + 4) * scale; y < (my + 5) * scale; ++y) {
          std::uint8_t* row = image.data() + y * bytes;
          for (std::int64_t x = (mx + 4) * scale; x < (mx + 5) * scale; ++x) {
            const std::int64_t c = left + x;
            row[c / 8] |= static_cast<std::uint8_t>(0x80 >> (c % 8));
          }
        }
      }
    }
    Put({kGS, 'v', '0', 0, static_cast<char>(bytes & 0xFF), static_cast<char>(bytes >> 8),
         static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)});
    out_.append(reinterpret_cast<const char*>(image.data()), image.size());
    out_.push_back(kLF);
  }

  Profile p_;        // normalised
  std::string out_;  // the bytes written so far
};

}  // namespace

void Profile::Normalize() {
  if (Columns < 24 || Columns > 64) Columns = 48;
  if (Dots < 1) Dots = std::min(12 * Columns, 576);
  if (std::none_of(kCodePages.begin(), kCodePages.end(), [&](const escpos::CodePage& cp) { return cp.Name == CodePage; })) {
    CodePage = "cp860";
  }
  Copies = std::clamp(Copies, 1, 3);
}

std::string Render(const std::vector<Line>& lines, Profile profile) {
  profile.Normalize();
  return Renderer(std::move(profile)).Run(lines);
}

namespace layout {

std::vector<std::string> Wrap(std::string_view text, int width, int indent) {
  const std::size_t w = static_cast<std::size_t>(std::max(width, 1));
  const std::size_t lead = std::min(text.find_first_not_of(' '), text.size());
  const std::size_t half = w / 2;

  std::vector<std::string_view> words;
  for (std::size_t i = lead; i < text.size();) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  if (words.empty()) return {""};

  const std::size_t first = std::min(lead, half);
  const std::size_t more = std::min<std::size_t>(half, lead + static_cast<std::size_t>(std::max(indent, 0)));
  std::vector<std::string> rows;
  std::string row(first, ' ');
  std::size_t start = first;  // the row's starting spaces: a row of only these is empty
  const auto next = [&] {
    rows.push_back(std::move(row));
    row.assign(more, ' ');
    start = more;
  };
  for (std::string_view word : words) {
    while (true) {
      const std::size_t room = w - row.size();
      const bool empty = row.size() == start;
      if (empty ? word.size() <= room : word.size() + 1 <= room) {
        if (!empty) row.push_back(' ');
        row.append(word);
        break;
      }
      if (!empty) {
        next();
        continue;
      }
      // A word longer than a whole row: fill this one and go on below.
      row.append(word.substr(0, room));
      word.remove_prefix(room);
      next();
    }
  }
  if (row.size() > start) rows.push_back(std::move(row));
  return rows;
}

std::vector<std::string> WrapPair(std::string_view left, std::string_view right, int width, int indent) {
  if (right.empty()) return Wrap(left, width, indent);
  const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
  std::vector<std::string> rows = Wrap(left, width, indent);
  if (right.size() < w) {
    if (rows.size() == 1 && rows.front().empty()) return {Pad(right, width, 2)};
    std::string& last = rows.back();
    if (last.size() + 1 + right.size() > w) {
      rows.push_back(Pad(right, width, 2));
    } else {
      last.append(w - last.size() - right.size(), ' ');
      last.append(right);
    }
    return rows;
  }
  std::vector<std::string> more = Wrap(right, width, 0);
  rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return rows;
}

std::string Pad(std::string_view row, int width, int align) {
  if (width < 0 || row.size() >= static_cast<std::size_t>(width)) return std::string(row);
  const std::size_t d = static_cast<std::size_t>(width) - row.size();
  const std::size_t fill = align == 1 ? d / 2 : align == 2 ? d : 0;
  std::string out(fill, ' ');
  out.append(row);
  out.append(d - fill, ' ');
  return out;
}

}  // namespace layout
}  // namespace corvanel::escpos
