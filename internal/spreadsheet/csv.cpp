/*
 * Writes CSV with quotes only where a field needs them, reads it back record by record, and marks
 * text a spreadsheet would take for a formula. The writer does not add that mark itself; a caller
 * that wants it applies GuardFormula first. In the reader, Next and SkipRecord share at_ and
 * records_: when Next throws, the record is not yet counted and at_ stays at the failure, so
 * SkipRecord can pass it and reading can go on.
 */
#include "spreadsheet/csv.h"

#include <unicode/uchar.h>

#include "netutil/text.h"

namespace corvanel::spreadsheet {

namespace {

bool needsQuotes(std::string_view field, char sep) {
  if (field.empty()) return false;
  // A lone "\." ends the data of a PostgreSQL COPY read; quoted it is plain text.
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == sep || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Plain ASCII is read without the Unicode tables: of it only space, tab,
  // LF, VT, FF and CR are white space.
  const auto lead = static_cast<unsigned char>(field[0]);
  if (lead < 0x80) return lead == ' ' || (lead >= '\t' && lead <= '\r');
  std::size_t size = 0;
  const char32_t first = netutil::DecodeRune(field, size);
  return u_isUWhiteSpace(static_cast<UChar32>(first));
}

}  // namespace

// Looks at the first byte only, so a plain negative number is guarded too: "-5" becomes "'-5" in
// GuardFormula.
bool NeedsFormulaGuard(std::string_view text) {
  return !text.empty() &&
         (text[0] == '\t' || text[0] == '\r' || text[0] == '+' || text[0] == '-' || text[0] == '=' || text[0] == '@');
}

std::string GuardFormula(std::string_view text) {
  if (NeedsFormulaGuard(text)) return "'" + std::string(text);
  return std::string(text);
}

// Removes the apostrophe only before + - = or @, so "'-5" gives "-5" while "'abc" stays. The
// result is a view into the caller's text and lives no longer than it.
std::string_view UnguardFormula(std::string_view text) {
  if (text.size() > 1 && text[0] == '\'' && (text[1] == '+' || text[1] == '-' || text[1] == '=' || text[1] == '@')) {
    text.remove_prefix(1);
  }
  return text;
}

void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields, char separator,
                     std::string_view lineEnd) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += separator;
    AppendCSVField(out, fields[i], separator);
  }
  out += lineEnd;
}

void AppendCSVField(std::string& out, std::string_view field, char separator) {
  if (!needsQuotes(field, separator)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // A quote inside is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool CSVReader::Next(std::vector<std::string>& fields) {
  fields.clear();
  // Skip lines with nothing on them.
  while (at_ < data_.size()) {
    if (data_[at_] == '\n') {
      ++at_;
    } else if (data_[at_] == '\r' && at_ + 1 < data_.size() && data_[at_ + 1] == '\n') {
      at_ += 2;
    } else {
      break;
    }
  }
  if (at_ >= data_.size()) return false;
  const std::size_t record = records_ + 1;
  const auto fail = [&](const char* what) { throw CSVError(record, what); };

  std::string field;
  for (;;) {
    field.clear();
    if (at_ < data_.size() && data_[at_] == '"') {
      // A quoted field: up to the closing quote, "" is one quote.
      ++at_;
      for (;;) {
        if (at_ >= data_.size()) fail("campo entre aspas sem fechamento");
        const char c = data_[at_];
        if (c == '"') {
          if (at_ + 1 < data_.size() && data_[at_ + 1] == '"') {
            field += '"';
            at_ += 2;
            continue;
          }
          ++at_;
          break;
        }
        // A CR LF pair inside quotes is stored as LF alone; a CR without LF is kept as it is.
        if (c == '\r' && at_ + 1 < data_.size() && data_[at_ + 1] == '\n') {
          field += '\n';
          at_ += 2;
          continue;
        }
        field += c;
        ++at_;
      }
      // After the closing quote: a separator, the end of the line or of the text.
      if (at_ < data_.size() && data_[at_] != sep_ && data_[at_] != '\n' &&
          !(data_[at_] == '\r' && at_ + 1 < data_.size() && data_[at_ + 1] == '\n')) {
        fail("texto depois das aspas de fechamento");
      }
    } else {
      while (at_ < data_.size()) {
        const char c = data_[at_];
        if (c == sep_ || c == '\n' || (c == '\r' && at_ + 1 < data_.size() && data_[at_ + 1] == '\n')) break;
        if (c == '"') fail("aspas dentro de um campo sem aspas");
        field += c;
        ++at_;
      }
    }
    fields.push_back(field);
    if (at_ >= data_.size()) break;
    if (data_[at_] == sep_) {
      // A separator at the very end still leaves one more field: "a," gives "a" and then an empty
      // one.
      ++at_;
      continue;
    }
    // A CR here is followed by LF, since both field branches stop at a CR only then.
    at_ += data_[at_] == '\r' ? 2 : 1;  // the line end
    break;
  }
  records_ = record;
  return true;
}

void CSVReader::SkipRecord() {
  // Takes the next LF even inside quotes; without one, at_ goes to the end and Next returns false.
  const std::size_t end = data_.find('\n', at_);
  at_ = end == std::string_view::npos ? data_.size() : end + 1;
  ++records_;
}

}  // namespace corvanel::spreadsheet
