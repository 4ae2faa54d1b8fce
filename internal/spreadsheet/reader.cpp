#include "spreadsheet/reader.h"

#include <expat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <optional>

namespace corvanel::spreadsheet {
namespace {

constexpr std::uint64_t kMaxUnpacked = 16 * 1024 * 1024;  // declared sizes of all entries together
constexpr std::uint64_t kPartCap = 16 * 1024 * 1024;      // bytes read from any one part
constexpr std::uint64_t kMaxText = 4 * 1024 * 1024;       // character data and resolved shared strings
constexpr std::size_t kMaxSharedStrings = 100000;
constexpr std::size_t kChunk = 32 * 1024;

constexpr const char* kWorkbookPart = "xl/workbook.xml";
constexpr const char* kWorkbookRelsPart = "xl/_rels/workbook.xml.rels";
constexpr const char* kSharedStringsPart = "xl/sharedStrings.xml";

// The reason of a libzip error, in words for the person who sent the file.
std::string ZipReason(const zip_error_t* ze) {
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_NOZIP: return "não é um arquivo ZIP";
    case ZIP_ER_INCONS: return "arquivo ZIP danificado";
    case ZIP_ER_CRC: return "soma de verificação incorreta";
    case ZIP_ER_COMPNOTSUPP: return "método de compressão não suportado";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "arquivo protegido por senha";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "dados compactados danificados";
    default: return zip_error_strerror(const_cast<zip_error_t*>(ze));
  }
}

std::string_view LocalName(const XML_Char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

// Receives the tokens of one part.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
};

// One budget for all character data of the call.
class TextBudget {
 public:
  void Add(std::size_t n) {
    used_ += n;
    if (used_ > kMaxText) throw ReadError("Máximo de 4 MiB de texto.");
  }

 private:
  std::uint64_t used_ = 0;
};

// Feeds a part to expat token by token. Exceptions of the handler are caught
// in the callbacks (they must not cross the C library), stop the parser and
// are rethrown afterwards.
class TokenStream {
 public:
  TokenStream(const std::string& part, Handler& handler) : part_(part), handler_(handler) {
    parser_ = XML_ParserCreate(nullptr);
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &TokenStream::OnStart, &TokenStream::OnEnd);
    XML_SetCharacterDataHandler(parser_, &TokenStream::OnText);
    // Package parts carry no DTD; refusing one keeps entity declarations,
    // and so any expansion of them, out.
    XML_SetStartDoctypeDeclHandler(parser_, &TokenStream::OnDoctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;
  ~TokenStream() { XML_ParserFree(parser_); }

  void Feed(const char* data, std::size_t n, bool final) {
    if (XML_Parse(parser_, data, static_cast<int>(n), final ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return;
    if (failure_) std::rethrow_exception(failure_);
    const auto line = std::to_string(XML_GetCurrentLineNumber(parser_));
    const std::string reason = doctype_ ? "DTD não permitida" : XML_ErrorString(XML_GetErrorCode(parser_));
    throw ReadError("XML inválido em " + part_ + " (linha " + line + "): " + reason + ".");
  }

 private:
  template <typename F>
  static void Guard(void* ud, F&& f) {
    auto* self = static_cast<TokenStream*>(ud);
    if (self->failure_ || self->doctype_) return;
    try {
      f(self->handler_);
    } catch (...) {
      self->failure_ = std::current_exception();
      XML_StopParser(self->parser_, XML_FALSE);
    }
  }
  static void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
    Guard(ud, [&](Handler& h) { h.Start(LocalName(name), attrs); });
  }
  static void XMLCALL OnEnd(void* ud, const XML_Char* name) {
    Guard(ud, [&](Handler& h) { h.End(LocalName(name)); });
  }
  static void XMLCALL OnText(void* ud, const XML_Char* s, int len) {
    Guard(ud, [&](Handler& h) { h.Text(std::string_view(s, static_cast<std::size_t>(len))); });
  }
  static void XMLCALL OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<TokenStream*>(ud);
    self->doctype_ = true;
    XML_StopParser(self->parser_, XML_FALSE);
  }

  const std::string& part_;
  Handler& handler_;
  XML_Parser parser_ = nullptr;
  std::exception_ptr failure_;
  bool doctype_ = false;
};

// The opened archive and its entries by name.
class Package {
 public:
  explicit Package(std::string_view data) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
    if (src != nullptr) {
      za_.za = zip_open_from_source(src, ZIP_RDONLY, &ze);
      if (za_.za == nullptr) zip_source_free(src);
    }
    if (za_.za == nullptr) {
      std::string reason = ZipReason(&ze);
      zip_error_fini(&ze);
      throw ReadError("Arquivo XLSX inválido: " + reason + ".");
    }
    zip_error_fini(&ze);

    // Declared sizes are checked before anything is unpacked; a later entry
    // of the same name replaces an earlier one.
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(za_.za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto idx = static_cast<zip_uint64_t>(i);
      zip_stat_t st;
      zip_stat_init(&st);
      const char* name = zip_get_name(za_.za, idx, ZIP_FL_ENC_RAW);
      if (name == nullptr || zip_stat_index(za_.za, idx, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        Invalid();
      }
      if (st.size > kMaxUnpacked - total) throw ReadError("Planilha descompactada muito grande.");
      total += st.size;
      entries_[name] = idx;
    }
  }
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  bool Has(const std::string& name) const { return entries_.count(name) > 0; }

  // Streams the part `name` (at most its first 16 MiB) to `handler`.
  void Parse(const std::string& name, Handler& handler) {
    auto it = entries_.find(name);
    if (it == entries_.end()) throw ReadError("Parte ausente: " + name);
    zip_file_t* f = zip_fopen_index(za_.za, it->second, 0);
    if (f == nullptr) throw ReadError("Não foi possível descompactar " + name + ": " + ZipReason(zip_get_error(za_.za)) + ".");
    struct Closer {
      zip_file_t* f;
      ~Closer() { zip_fclose(f); }
    } closer{f};

    TokenStream tokens(name, handler);
    std::string buf(kChunk, '\0');
    std::uint64_t left = kPartCap;
    while (left > 0) {
      const zip_int64_t n = zip_fread(f, buf.data(), std::min<std::uint64_t>(buf.size(), left));
      if (n < 0) throw ReadError("Não foi possível descompactar " + name + ": " + ZipReason(zip_file_get_error(f)) + ".");
      if (n == 0) break;
      left -= static_cast<std::uint64_t>(n);
      tokens.Feed(buf.data(), static_cast<std::size_t>(n), false);
    }
    tokens.Feed(nullptr, 0, true);
  }

 private:
  [[noreturn]] void Invalid() { throw ReadError("Arquivo XLSX inválido: " + ZipReason(zip_get_error(za_.za)) + "."); }

  // Closes the archive also when the constructor fails half-way.
  struct Handle {
    zip_t* za = nullptr;
    ~Handle() {
      if (za != nullptr) zip_discard(za);
    }
  };

  Handle za_;
  std::map<std::string, zip_uint64_t> entries_;
};

// The value of the last attribute whose local name is `local`.
std::optional<std::string> Attr(const XML_Char** attrs, std::string_view local) {
  std::optional<std::string> v;
  for (; attrs[0] != nullptr; attrs += 2) {
    if (LocalName(attrs[0]) == local) v = attrs[1];
  }
  return v;
}

// The relationship id of the first `sheet` inside `sheets` under the root.
class WorkbookHandler : public Handler {
 public:
  void Start(std::string_view name, const XML_Char** attrs) override {
    ++depth_;
    if (depth_ == 2 && name == "sheets") inSheets_ = true;
    if (depth_ == 3 && inSheets_ && name == "sheet" && !first) first = Attr(attrs, "id").value_or("");
  }
  void End(std::string_view) override {
    if (depth_ == 2) inSheets_ = false;
    --depth_;
  }
  void Text(std::string_view) override {}

  std::optional<std::string> first;  // set once a sheet was seen

 private:
  int depth_ = 0;
  bool inSheets_ = false;
};

// The target of the last `Relationship` under the root whose Id is `id`.
class RelsHandler : public Handler {
 public:
  explicit RelsHandler(std::string id) : id_(std::move(id)) {}
  void Start(std::string_view name, const XML_Char** attrs) override {
    ++depth_;
    if (depth_ == 2 && name == "Relationship" && Attr(attrs, "Id").value_or("") == id_) {
      target = Attr(attrs, "Target").value_or("");
    }
  }
  void End(std::string_view) override { --depth_; }
  void Text(std::string_view) override {}

  std::optional<std::string> target;

 private:
  std::string id_;
  int depth_ = 0;
};

class SharedStringsHandler : public Handler {
 public:
  SharedStringsHandler(TextBudget& budget, std::vector<std::string>& strings) : budget_(budget), strings_(strings) {}
  void Start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      if (strings_.size() >= kMaxSharedStrings) throw ReadError("Textos compartilhados demais.");
      current_.clear();
    } else if (name == "t") {
      inText_ = true;
    }
  }
  void End(std::string_view name) override {
    if (name == "t") {
      inText_ = false;
    } else if (name == "si") {
      strings_.push_back(std::move(current_));
      current_.clear();
    }
  }
  void Text(std::string_view text) override {
    budget_.Add(text.size());
    if (inText_) current_.append(text);
  }

 private:
  TextBudget& budget_;
  std::vector<std::string>& strings_;
  std::string current_;
  bool inText_ = false;
};

// A decimal integer (optional sign) as an index into a list of `size`.
std::optional<std::size_t> Index(std::string_view s, std::size_t size) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > size) return std::nullopt;  // out of range already; also stops overflow
  }
  if (negative && v != 0) return std::nullopt;
  if (v >= size) return std::nullopt;
  return static_cast<std::size_t>(v);
}

class SheetHandler : public Handler {
 public:
  SheetHandler(TextBudget& budget, const std::vector<std::string>& shared, int maxRows, int maxCols)
      : budget_(budget), shared_(shared), maxRows_(maxRows), maxCols_(maxCols) {}

  void Start(std::string_view name, const XML_Char** attrs) override {
    if (name == "row") {
      if (rows.size() >= static_cast<std::size_t>(maxRows_)) {
        throw ReadError("Máximo de " + std::to_string(maxRows_ - 1) + " linhas.");
      }
      row_.clear();
      cells_ = 0;
      inRow_ = true;
    } else if (name == "c") {
      StartCell(attrs);
    } else if (inCell_ && (name == "v" || name == "t")) {
      collecting_ = true;
    }
  }

  void End(std::string_view name) override {
    if (name == "v" || name == "t") {
      collecting_ = false;
    } else if (name == "c" && inCell_) {
      EndCell();
    } else if (name == "row" && inRow_) {
      rows.push_back(std::move(row_));
      row_.clear();
      inRow_ = false;
    }
  }

  void Text(std::string_view text) override {
    budget_.Add(text.size());
    if (collecting_) text_.append(text);
  }

  std::vector<std::vector<std::string>> rows;

 private:
  void StartCell(const XML_Char** attrs) {
    if (!inRow_) throw ReadError("Célula fora de linha.");
    ++cells_;
    if (cells_ > maxCols_) throw ReadError("Células demais na linha.");
    column_ = cells_ - 1;
    type_.clear();
    text_.clear();
    inCell_ = true;
    for (; attrs[0] != nullptr; attrs += 2) {
      const std::string_view attr = LocalName(attrs[0]);
      if (attr == "t") {
        type_ = attrs[1];
      } else if (attr == "r") {
        std::int64_t n = 0;
        for (const char* p = attrs[1]; *p >= 'A' && *p <= 'Z'; ++p) {
          if (n > maxCols_) throw ReadError("Coluna fora do limite.");
          n = n * 26 + (*p - 'A' + 1);
        }
        column_ = n - 1;
      }
    }
    if (column_ < 0 || column_ >= maxCols_) throw ReadError("Coluna fora do limite.");
  }

  void EndCell() {
    if (type_ == "s") {
      auto idx = Index(text_, shared_.size());
      if (!idx) throw ReadError("Texto compartilhado inválido.");
      text_ = shared_[*idx];
      budget_.Add(text_.size());
    }
    const auto col = static_cast<std::size_t>(column_);
    if (row_.size() <= col) row_.resize(col + 1);
    row_[col] = std::move(text_);
    text_.clear();
    inCell_ = false;
  }

  TextBudget& budget_;
  const std::vector<std::string>& shared_;
  const int maxRows_;
  const int maxCols_;

  std::vector<std::string> row_;  // the current row
  int cells_ = 0;                 // cells seen in the current row
  std::int64_t column_ = 0;       // the current cell's column
  std::string type_;              // the current cell's type attribute
  std::string text_;              // the current cell's text
  bool inRow_ = false;
  bool inCell_ = false;
  bool collecting_ = false;
};

// Go-like path cleaning of a "/"-separated relative path: no empty or "."
// elements, ".." taking away the element before it where there is one.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t leadingUp = 0;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        ++leadingUp;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::size_t i = 0; i < leadingUp; ++i) out += out.empty() ? ".." : "/..";
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::vector<std::vector<std::string>> Read(std::string_view data, int maxRows, int maxCols) {
  Package pkg(data);

  WorkbookHandler workbook;
  pkg.Parse(kWorkbookPart, workbook);
  if (!workbook.first) throw ReadError("Planilha sem abas.");

  RelsHandler rels(*workbook.first);
  pkg.Parse(kWorkbookRelsPart, rels);
  if (!rels.target) throw ReadError("Aba inválida.");
  const std::string& target = *rels.target;
  const std::string sheetPart = !target.empty() && target[0] == '/' ? target.substr(1) : CleanPath("xl/" + target);
  if (sheetPart.rfind("xl/", 0) != 0) throw ReadError("Aba inválida.");

  TextBudget budget;
  std::vector<std::string> shared;
  if (pkg.Has(kSharedStringsPart)) {
    SharedStringsHandler handler(budget, shared);
    pkg.Parse(kSharedStringsPart, handler);
  }

  SheetHandler sheet(budget, shared, maxRows, maxCols);
  pkg.Parse(sheetPart, sheet);
  return std::move(sheet.rows);
}

}  // namespace corvanel::spreadsheet
