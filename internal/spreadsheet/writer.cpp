#include "spreadsheet/writer.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <list>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "netutil/text.h"
#include "spreadsheet/zip_times.h"
#include "timezone/timezone.h"

namespace corvanel::spreadsheet {
namespace {

constexpr std::size_t kBufferSize = 32 * 1024;
constexpr std::size_t kMaxNameLength = 31;
constexpr char32_t kReplacement = 0xFFFD;

constexpr std::string_view kXMLHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kPackageRelsNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOfficeRelsNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// ---- UTF-8 and XML text ----

// Decodes the UTF-8 sequence at s[i]: its code point and length, or length 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 0};
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return {0, 0};
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return {0, 0};
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  }
  return {0, 0};
}

using netutil::AppendRune;

// The code points of `s`, each byte that is not part of valid UTF-8 read as
// U+FFFD.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out += r;
      i += n;
    }
  }
  return out;
}

bool InXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Appends `s` as XML text so that a reader gets exactly these characters back:
// markup characters, quotes, tab and line breaks as references, characters
// outside XML 1.0 and invalid UTF-8 bytes as U+FFFD.
void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need nothing.
    std::size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x80 || c < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') break;
      ++j;
    }
    out.append(s.substr(i, j - i));
    i = j;
    if (i == s.size()) break;
    switch (s[i]) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    auto [r, n] = DecodeRune(s, i);
    if (n == 0 || !InXMLRange(r)) {
      AppendRune(out, kReplacement);
      i += n == 0 ? 1 : n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// ---- numbers and references ----

template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The shortest decimal that reads back as `v`, in positional notation
// (never an exponent); nothing for NaN and the infinities.
std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return {};
  char buf[400];  // the longest fixed form of a double has about 330 characters
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Column letters of the 1-based position p: bijective base 26, A = 1.
void AppendColumn(std::string& out, std::uint64_t p) {
  char buf[16];
  std::size_t n = 0;
  while (p > 0) {
    --p;
    buf[n++] = static_cast<char>('A' + p % 26);
    p /= 26;
  }
  while (n > 0) out += buf[--n];
}

// ---- sheet names ----

std::u32string TrimSpace(std::u32string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && u_isUWhiteSpace(static_cast<UChar32>(s[b]))) ++b;
  while (e > b && u_isUWhiteSpace(static_cast<UChar32>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::u32string Cut(const std::u32string& s, std::size_t n) { return TrimSpace(s.substr(0, std::min(n, s.size()))); }

std::string Lower(const std::u32string& s) {
  std::string out;
  for (char32_t r : s) AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  return out;
}

std::string Encode(const std::u32string& s) {
  std::string out;
  for (char32_t r : s) AppendRune(out, r);
  return out;
}

// The tab name for `wanted`: forbidden characters as spaces, trimmed, at most
// 31 characters, and unique within `used` (lower-cased) by a " 2", " 3", …
// suffix. Records the result in `used`.
std::string SheetName(std::string_view wanted, std::set<std::string>& used) {
  std::u32string name = Runes(wanted);
  for (char32_t& r : name) {
    if (r < 0x20 || r == '*' || r == '/' || r == ':' || r == '?' || r == '[' || r == '\\' || r == ']') r = ' ';
  }
  name = TrimSpace(name);
  std::size_t b = 0, e = name.size();
  while (b < e && name[b] == '\'') ++b;
  while (e > b && name[e - 1] == '\'') --e;
  name = name.substr(b, e - b);
  if (name.empty()) name = U"Planilha";
  if (name.size() > kMaxNameLength) name = Cut(name, kMaxNameLength);
  std::u32string candidate = name;
  for (int k = 2; used.count(Lower(candidate)) > 0; ++k) {
    std::u32string suffix = Runes(" " + std::to_string(k));
    std::u32string base = name;
    if (base.size() + suffix.size() > kMaxNameLength) base = Cut(base, kMaxNameLength - suffix.size());
    candidate = base + suffix;
  }
  used.insert(Lower(candidate));
  return Encode(candidate);
}

// ---- fixed parts ----

std::string ContentTypes(std::size_t n) {
  std::string x(kXMLHeader);
  x += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  x += "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  x += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  x += "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  x += "<Override PartName=\"/xl/styles.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  for (std::size_t k = 1; k <= n; ++k) {
    x += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(k) +
         ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  x += "</Types>";
  return x;
}

std::string RootRels() {
  std::string x(kXMLHeader);
  x += "<Relationships xmlns=\"" + std::string(kPackageRelsNS) + "\">";
  x += "<Relationship Id=\"rId1\" Type=\"" + std::string(kOfficeRelsNS) +
       "/officeDocument\" Target=\"xl/workbook.xml\"/>";
  x += "</Relationships>";
  return x;
}

std::string Workbook(const std::vector<std::string>& names) {
  std::string x(kXMLHeader);
  x += "<workbook xmlns=\"" + std::string(kMainNS) + "\" xmlns:r=\"" + std::string(kOfficeRelsNS) + "\"><sheets>";
  for (std::size_t k = 1; k <= names.size(); ++k) {
    x += "<sheet name=\"";
    AppendEscaped(x, names[k - 1]);
    x += "\" sheetId=\"" + std::to_string(k) + "\" r:id=\"rId" + std::to_string(k) + "\"/>";
  }
  x += "</sheets></workbook>";
  return x;
}

std::string WorkbookRels(std::size_t n) {
  std::string x(kXMLHeader);
  x += "<Relationships xmlns=\"" + std::string(kPackageRelsNS) + "\">";
  for (std::size_t k = 1; k <= n; ++k) {
    x += "<Relationship Id=\"rId" + std::to_string(k) + "\" Type=\"" + std::string(kOfficeRelsNS) +
         "/worksheet\" Target=\"worksheets/sheet" + std::to_string(k) + ".xml\"/>";
  }
  x += "<Relationship Id=\"rId" + std::to_string(n + 1) + "\" Type=\"" + std::string(kOfficeRelsNS) +
       "/styles\" Target=\"styles.xml\"/>";
  x += "</Relationships>";
  return x;
}

std::string Styles() {
  std::string x(kXMLHeader);
  x += "<styleSheet xmlns=\"" + std::string(kMainNS) + "\">";
  x += "<numFmts count=\"6\">"
       "<numFmt numFmtId=\"164\" formatCode=\"&quot;R$&quot; #,##0.00\"/>"
       "<numFmt numFmtId=\"165\" formatCode=\"0.0%\"/>"
       "<numFmt numFmtId=\"166\" formatCode=\"0.00%\"/>"
       "<numFmt numFmtId=\"167\" formatCode=\"[h]:mm:ss\"/>"
       "<numFmt numFmtId=\"168\" formatCode=\"dd/mm/yyyy hh:mm:ss\"/>"
       "<numFmt numFmtId=\"169\" formatCode=\"dd/mm/yyyy\"/>"
       "</numFmts>";
  x += "<fonts count=\"2\">"
       "<font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
       "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font>"
       "</fonts>";
  x += "<fills count=\"2\">"
       "<fill><patternFill patternType=\"none\"/></fill>"
       "<fill><patternFill patternType=\"gray125\"/></fill>"
       "</fills>";
  x += "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>";
  x += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
  x += "<cellXfs count=\"8\">"
       "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
       "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>";
  for (int id = 164; id <= 169; ++id) {
    x += "<xf numFmtId=\"" + std::to_string(id) +
         "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>";
  }
  x += "</cellXfs>";
  x += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";
  x += "</styleSheet>";
  return x;
}

// ---- worksheets ----

// One cell: `c` with its reference, the style when set, and the value as a
// number, an inline string or nothing.
struct CellWriter {
  std::string& out;
  std::uint64_t column;
  std::uint64_t row;
  int style;

  void Open(bool inlineString) {
    out += "<c r=\"";
    AppendColumn(out, column);
    AppendNumber(out, row);
    out += '"';
    if (style >= 1 && style <= 7) {
      out += " s=\"";
      AppendNumber(out, style);
      out += '"';
    }
    if (inlineString) out += " t=\"inlineStr\"";
  }

  void Number(std::string_view text) {
    Open(false);
    if (text.empty()) {
      out += "/>";
      return;
    }
    out += "><v>";
    out += text;
    out += "</v></c>";
  }

  void operator()(std::monostate) { Number({}); }
  void operator()(std::int64_t v) {
    char buf[24];
    Number(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  void operator()(std::uint64_t v) {
    char buf[24];
    Number(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  void operator()(double v) { Number(FormatFloat(v)); }
  void operator()(const std::string& v) {
    Open(true);
    out += "><is><t xml:space=\"preserve\">";
    AppendEscaped(out, v);
    out += "</t></is></c>";
  }
  void operator()(const Cell& c) {
    style = c.Style;
    std::visit(*this, c.Value);
  }
};

// Owns a private temporary folder and removes it with its content.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "corvanel-xlsx-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno("spreadsheet: create temporary folder");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes one worksheet part to a private file, row by row through a 32 KiB
// buffer.
class WorksheetFile {
 public:
  explicit WorksheetFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) ThrowErrno("spreadsheet: create worksheet file");
    buf_.reserve(kBufferSize * 2);
  }
  WorksheetFile(const WorksheetFile&) = delete;
  WorksheetFile& operator=(const WorksheetFile&) = delete;
  ~WorksheetFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Begin(const std::vector<double>& widths) {
    buf_ += kXMLHeader;
    buf_ += "<worksheet xmlns=\"";
    buf_ += kMainNS;
    buf_ += "\">";
    if (!widths.empty()) {
      buf_ += "<cols>";
      for (std::size_t i = 1; i <= widths.size(); ++i) {
        buf_ += "<col min=\"";
        AppendNumber(buf_, i);
        buf_ += "\" max=\"";
        AppendNumber(buf_, i);
        buf_ += "\" width=\"";
        buf_ += FormatFloat(widths[i - 1]);
        buf_ += "\" customWidth=\"1\"/>";
      }
      buf_ += "</cols>";
    }
    buf_ += "<sheetData>";
  }

  // Writes the next row; throws once the sheet is full.
  void AddRow(const Row& row) {
    if (rows_ >= kMaxRows) throw std::runtime_error("planilha com mais de " + std::to_string(kMaxRows) + " linhas");
    ++rows_;
    buf_ += "<row r=\"";
    AppendNumber(buf_, rows_);
    buf_ += "\">";
    std::uint64_t column = 0;
    for (const Value& v : row) {
      std::visit(CellWriter{buf_, ++column, rows_, kStyleDefault}, v);
      if (buf_.size() >= kBufferSize) Flush();
    }
    buf_ += "</row>";
    if (buf_.size() >= kBufferSize) Flush();
  }

  void Finish() {
    buf_ += "</sheetData></worksheet>";
    Flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) ThrowErrno("spreadsheet: close worksheet file");
  }

 private:
  void Flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("spreadsheet: write worksheet file");
      }
      done += static_cast<std::size_t>(n);
    }
    buf_.clear();
  }

  int fd_ = -1;
  std::string buf_;
  std::uint64_t rows_ = 0;  // rows written so far
};

void WriteWorksheet(const std::string& path, const Sheet& sheet) {
  WorksheetFile file(path);
  file.Begin(sheet.Widths);
  for (const Row& row : sheet.Rows) file.AddRow(row);
  if (sheet.Stream) {
    // The first failure of the sink is kept, so that a stream that catches it
    // and returns still fails the sheet instead of leaving it cut short.
    std::exception_ptr failed;
    sheet.Stream([&](const Row& row) {
      if (failed) std::rethrow_exception(failed);
      try {
        file.AddRow(row);
      } catch (...) {
        failed = std::current_exception();
        throw;
      }
    });
    if (failed) std::rethrow_exception(failed);
  }
  file.Finish();
}

// Owns an archive being built; discards it unless closed.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za != nullptr) zip_discard(za);
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("spreadsheet: " + what + ": " + zip_strerror(za));
  }
};

}  // namespace

void WriteSheets(const ByteSink& out, const std::vector<Sheet>& sheets) {
  if (sheets.empty()) throw std::runtime_error("planilha sem abas");

  std::set<std::string> used;
  std::vector<std::string> names;
  names.reserve(sheets.size());
  for (const Sheet& s : sheets) names.push_back(SheetName(s.Name, used));

  TempDir dir;
  const std::string book = dir / "book.xlsx";
  Archive archive;
  int code = 0;
  archive.za = zip_open(book.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive.za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("spreadsheet: create archive: " + text);
  }

  // The fixed parts stay alive in `fixed` until the archive is closed.
  std::list<std::string> fixed;
  const auto add = [&](const std::string& name, zip_source_t* src) {
    if (src == nullptr) archive.Fail("add " + name);
    zip_int64_t idx = zip_file_add(archive.za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      archive.Fail("add " + name);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // Deflate, and no attributes from the staging files; their times are
    // cleared once the archive is written.
    if (zip_set_file_compression(archive.za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive.za, i, 0, ZIP_OPSYS_DOS, 0) != 0) {
      archive.Fail("add " + name);
    }
  };
  const auto addFixed = [&](const std::string& name, std::string data) {
    const std::string& kept = fixed.emplace_back(std::move(data));
    add(name, zip_source_buffer(archive.za, kept.data(), kept.size(), 0));
  };
  addFixed("[Content_Types].xml", ContentTypes(sheets.size()));
  addFixed("_rels/.rels", RootRels());
  addFixed("xl/workbook.xml", Workbook(names));
  addFixed("xl/_rels/workbook.xml.rels", WorkbookRels(sheets.size()));
  addFixed("xl/styles.xml", Styles());

  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    const std::string part = "sheet" + std::to_string(k) + ".xml";
    WriteWorksheet(dir / part, sheets[k - 1]);
    add("xl/worksheets/" + part, zip_source_file(archive.za, (dir / part).c_str(), 0, -1));
  }

  if (zip_close(archive.za) != 0) archive.Fail("write archive");
  archive.za = nullptr;
  ClearZipTimes(book);

  const int fd = ::open(book.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("spreadsheet: open archive");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string buf(kBufferSize, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("spreadsheet: read archive");
    }
    if (n == 0) break;
    out(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

std::optional<double> Serial(Time t, const timezone::Zone& zone) {
  using namespace std::chrono;
  const timezone::LocalTime lt = zone.ToLocal(t);
  const sys_days day{year{lt.Year} / month{static_cast<unsigned>(lt.Month)} / lt.Day};
  const sys_seconds wall = day + hours{lt.Hour} + minutes{lt.Minute} + seconds{lt.Second};
  static const sys_seconds epoch = sys_days{year{1899} / December / 30};
  static const sys_seconds first = sys_days{year{1900} / March / 1};
  if (wall < first) return std::nullopt;
  return static_cast<double>((wall - epoch).count()) / 86400.0;
}

}  // namespace corvanel::spreadsheet
