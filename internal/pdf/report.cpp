#include "pdf/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "netutil/text.h"
#include "pdf/encoding.h"

namespace corvanel::pdf {

BufferedSink::BufferedSink(ByteSink sink, std::size_t size)
    : sink_(std::move(sink)), size_(std::max<std::size_t>(size, 1)) {
  buf_.reserve(size_);
}

void BufferedSink::Deliver(std::string_view bytes) {
  if (err_) std::rethrow_exception(err_);
  try {
    sink_(bytes);
  } catch (...) {
    err_ = std::current_exception();
    throw;
  }
}

void BufferedSink::Write(std::string_view bytes) {
  if (err_) std::rethrow_exception(err_);
  while (bytes.size() > size_ - buf_.size()) {
    if (buf_.empty()) {
      // Nothing waiting: a large write goes straight through.
      Deliver(bytes);
      return;
    }
    const std::size_t room = size_ - buf_.size();
    buf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    Flush();
  }
  buf_.append(bytes);
}

void BufferedSink::Flush() {
  if (err_) std::rethrow_exception(err_);
  if (buf_.empty()) return;
  Deliver(buf_);
  buf_.clear();
}

namespace {

// The file header and the catalog, object 1. The header is 15 bytes, so
// object 1 starts at byte 15.
constexpr std::string_view kFileHead =
    "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
constexpr std::int64_t kObject1Offset = 15;
constexpr std::string_view kFontObjects[] = {
    "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\nendobj\n",
    "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>\nendobj\n",
};

// Page geometry: A4 landscape, text from x 32, the columns share 778 points.
constexpr int kLeft = 32;
constexpr int kTableWidth = 778;

// Counts the bytes written through it; without a sink it discards them (the
// offset pass replays the page objects into one to learn their positions).
class counter {
 public:
  explicit counter(BufferedSink* w) : w_(w) {}
  void Write(std::string_view b) {
    if (w_ != nullptr) w_->Write(b);
    n += static_cast<std::int64_t>(b.size());
  }
  void Write(const fmt::memory_buffer& b) { Write(std::string_view(b.data(), b.size())); }

  std::int64_t n = 0;

 private:
  BufferedSink* w_;
};

using PageSink = std::function<void(const std::string& content)>;

// One rendering pass: lays the rows out on pages and hands each finished
// page's content stream to the page sink. Only the current page is held.
class reportRenderer {
 public:
  reportRenderer(std::string_view title, std::string_view period, std::string_view generated, PageSink sink)
      : title_(title), period_(period), generated_(generated), sink_(std::move(sink)) {}

  // Runs the row source over fresh page state and hands over the last page,
  // even an empty one. An exception of the row source leaves at once.
  void Render(const ReportSource& rows) {
    content_.clear();
    pitch_ = kTableWidth;
    wrap_ = kTableWidth / 4;
    header_.reset();
    section_.clear();
    started_ = false;
    Head();
    const ReportEmit emit = [this](std::uint8_t kind, const std::vector<std::string>& cells) { Emit(kind, cells); };
    rows(emit);
    sink_(content_);
  }

 private:
  void Text(const char* font, long long x, int y, int size, std::string_view text) {
    if (text.empty()) return;
    fmt::format_to(std::back_inserter(content_), "BT /{} {} Tf 1 0 0 1 {} {} Tm (", font, size, x, y);
    appendLiteral(content_, text);
    content_ += ") Tj ET\n";
  }

  void Head() {
    Text("F1", kLeft, 563, 14, title_);
    Text("F1", kLeft, 545, 9, period_);
    Text("F1", kLeft, 531, 8, std::string("Gerado em ").append(generated_));
    y_ = 510;
  }

  void Columns(std::size_t n) {
    pitch_ = kTableWidth / static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(n, 1), kTableWidth + 1));
    wrap_ = std::max(pitch_ / 4, 1);
  }

  long long ColumnX(std::size_t k) const { return kLeft + static_cast<long long>(k) * pitch_; }

  // Cuts `text` into pieces of exactly wrap_ code points, the last one
  // holding the rest; a shorter text, the empty one included, is one piece.
  void Wrap(std::string_view text, std::vector<std::string_view>& out) const {
    out.clear();
    std::size_t start = 0, count = 0;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n;
      netutil::DecodeRune(text.substr(i), n);
      i += n;
      if (++count == static_cast<std::size_t>(wrap_) && i < text.size()) {
        out.push_back(text.substr(start, i - start));
        start = i;
        count = 0;
      }
    }
    out.push_back(text.substr(start));
  }

  void Section(bool continued) {
    if (section_.empty()) return;
    Text("F2", kLeft, y_, 10, continued ? section_ + " (continuação)" : section_);
    y_ -= 16;
  }

  void HeaderRow() {
    if (!header_) return;
    std::vector<std::string_view> pieces;
    std::size_t lines = 1;
    for (std::size_t i = 0; i < header_->size(); ++i) {
      Wrap((*header_)[i], pieces);
      for (std::size_t j = 0; j < pieces.size(); ++j) {
        Text("F2", ColumnX(i), y_ - 10 * static_cast<int>(j), 7, pieces[j]);
      }
      lines = std::max(lines, pieces.size());
    }
    y_ -= 10 * static_cast<int>(lines) + 8;
  }

  void NewPage() {
    sink_(content_);
    content_.clear();
    Head();
  }

  void Emit(std::uint8_t kind, const std::vector<std::string>& cells) {
    if (kind == ReportRowHeader) {
      header_ = cells;
      Columns(cells.size());
      if (y_ < 62) {
        NewPage();
        Section(true);
      }
      HeaderRow();
    } else if (kind == ReportRowSection) {
      if (started_) {
        if (y_ < 92) {
          NewPage();
        } else {
          y_ -= 8;
        }
      }
      section_ = cells.empty() ? std::string() : cells.front();
      header_.reset();
      Section(false);
    } else {
      if (!header_) Columns(cells.size());
      if (pieces_.size() < cells.size()) pieces_.resize(cells.size());
      std::size_t lines = 1;
      for (std::size_t k = 0; k < cells.size(); ++k) {
        Wrap(cells[k], pieces_[k]);
        lines = std::max(lines, pieces_[k].size());
      }
      for (std::size_t j = 0; j < lines; ++j) {
        if (y_ < 32) {
          NewPage();
          Section(true);
          HeaderRow();
        }
        for (std::size_t k = 0; k < cells.size(); ++k) {
          if (j < pieces_[k].size()) Text("F1", ColumnX(k), y_, 7, pieces_[k][j]);
        }
        y_ -= 10;
      }
      y_ -= 6;
    }
    started_ = true;
  }

  std::string_view title_, period_, generated_;
  PageSink sink_;
  std::string content_;  // the current page's content stream
  int y_ = 510;          // baseline of the next line, from the bottom edge
  int pitch_ = kTableWidth;
  int wrap_ = kTableWidth / 4;
  std::optional<std::vector<std::string>> header_;  // none until a header row, again after a section
  std::string section_;
  bool started_ = false;
  std::vector<std::vector<std::string_view>> pieces_;  // scratch: the pieces of a data row's cells
};

// The file header and objects 1 to 4; `offsets` receives the byte counts
// after objects 1, 2 and 3 (the positions of objects 2, 3 and 4).
void WriteHead(counter& c, int pages, std::int64_t offsets[3]) {
  c.Write(kFileHead);
  offsets[0] = c.n;
  fmt::memory_buffer b;
  fmt::format_to(std::back_inserter(b), "2 0 obj\n<< /Type /Pages /Count {} /Kids [", pages);
  for (int k = 0; k < pages; ++k) {
    fmt::format_to(std::back_inserter(b), "{} 0 R ", 5 + 2 * k);
    if (b.size() >= 4096) {
      c.Write(b);
      b.clear();
    }
  }
  fmt::format_to(std::back_inserter(b), "] >>\nendobj\n");
  c.Write(b);
  offsets[1] = c.n;
  c.Write(kFontObjects[0]);
  offsets[2] = c.n;
  c.Write(kFontObjects[1]);
}

void WritePageObject(counter& c, int obj) {
  fmt::memory_buffer b;
  fmt::format_to(std::back_inserter(b),
                 "{} 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Resources << /Font << /F1 3 0 R "
                 "/F2 4 0 R >> >> /Contents {} 0 R >>\nendobj\n",
                 obj, obj + 1);
  c.Write(b);
}

void WriteContentObject(counter& c, int obj, const std::string& content) {
  fmt::memory_buffer b;
  fmt::format_to(std::back_inserter(b), "{} 0 obj\n<< /Length {} >>\nstream\n", obj, content.size());
  c.Write(b);
  c.Write(content);
  c.Write(std::string_view("endstream\nendobj\n"));
}

void WriteXrefEntry(counter& c, std::int64_t offset) {
  fmt::memory_buffer b;
  fmt::format_to(std::back_inserter(b), "{:010d} 00000 n \n", offset);
  c.Write(b);
}

// The writing and the offset passes into `bw`, whose flush is left to the caller.
void WriteDocument(BufferedSink& bw, int pages, std::string_view title, std::string_view period,
                   std::string_view generated, const ReportSource& rows) {
  const int size = 2 * pages + 5;

  // Writing pass: the header, objects 1 to 4, the pages, the table's head.
  counter c(&bw);
  std::int64_t offsets[3];
  WriteHead(c, pages, offsets);
  int obj = 5;
  reportRenderer writing(title, period, generated, [&](const std::string& content) {
    WritePageObject(c, obj);
    WriteContentObject(c, obj + 1, content);
    obj += 2;
  });
  writing.Render(rows);
  const std::int64_t xref = c.n;
  c.Write(fmt::format("xref\n0 {}\n0000000000 65535 f \n", size));

  // Offset pass: the same objects again into a discarding counter, whose
  // count before each object is that object's entry.
  counter discard(nullptr);
  std::int64_t again[3];
  WriteHead(discard, pages, again);
  WriteXrefEntry(c, kObject1Offset);
  for (const std::int64_t off : offsets) WriteXrefEntry(c, off);
  obj = 5;
  reportRenderer replay(title, period, generated, [&](const std::string& content) {
    WriteXrefEntry(c, discard.n);
    WritePageObject(discard, obj);
    WriteXrefEntry(c, discard.n);
    WriteContentObject(discard, obj + 1, content);
    obj += 2;
  });
  replay.Render(rows);
  c.Write(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", size, xref));
}

}  // namespace

void WriteReport(BufferedSink& out, std::string_view title, std::string_view period, std::string_view generated,
                 const ReportSource& rows) {
  // Counting pass: nothing is written, so a failing source still lets the
  // caller answer with an error page.
  int pages = 0;
  reportRenderer counting(title, period, generated, [&](const std::string&) { ++pages; });
  counting.Render(rows);

  if (out.Size() >= 4096) {
    WriteDocument(out, pages, title, period, generated, rows);
    out.Flush();
    return;
  }
  BufferedSink bw([&out](std::string_view b) { out.Write(b); }, 4096);
  WriteDocument(bw, pages, title, period, generated, rows);
  bw.Flush();
}

void WriteReport(const ByteSink& out, std::string_view title, std::string_view period, std::string_view generated,
                 const ReportSource& rows) {
  BufferedSink bw(out, 4096);
  WriteReport(bw, title, period, generated, rows);
}

}  // namespace corvanel::pdf
