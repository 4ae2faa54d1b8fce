// The translation sheet: its CSV form and the reading of an uploaded CSV or
// XLSX file.

#include <algorithm>
#include <cctype>

#include "features/translations/translations.h"
#include "netutil/text.h"
#include "spreadsheet/csv.h"
#include "spreadsheet/reader.h"

namespace corvanel::web::translations {

namespace {

// Turns the translation sheet into CSV text and reads an uploaded CSV or XLSX file back into rows
// of strings. The reader checks the size first, then picks a parser by the extension of the file
// name. A refusal leaves as sheetError, whose Portuguese text the importer shows to the user. The
// CSV writer and reader agree on the UTF-8 byte order mark and on ';' as separator, so an exported
// sheet can be read back.
constexpr std::size_t kMaxSheetBytes = 1048576;
constexpr std::size_t kMaxSheetRecords = 5001;  // the header and 5 000 lines
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::vector<std::vector<std::string>> readCSV(std::string_view data) {
  if (data.starts_with(kBOM)) data.remove_prefix(kBOM.size());
  if (!netutil::ValidUTF8(data)) throw sheetError("O CSV precisa estar em UTF-8 (a planilha exportada por esta tela já está).");
  const std::string_view first = data.substr(0, data.find('\n'));
  // Counted on the first line only. "Tipo;Id;Campo" has two ';' against no ',' and gives ';'; a
  // tie also goes to ';'.
  const char sep = std::count(first.begin(), first.end(), ';') >= std::count(first.begin(), first.end(), ',') ? ';' : ',';
  spreadsheet::CSVReader reader(data, sep);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> record;
  try {
    while (reader.Next(record)) {
      // Tested before the push, so record 5001 is still kept and record 5002 is refused.
      if (rows.size() == kMaxSheetRecords) throw sheetError("Máximo de 5 000 linhas.");
      rows.push_back(record);
    }
  } catch (const spreadsheet::CSVError& e) {
    throw sheetError("CSV inválido na linha " + std::to_string(e.Record) + ".");
  }
  return rows;
}

}  // namespace

std::string translationSheetCSV(const std::vector<std::vector<std::string>>& rows) {
  std::string out(kBOM);
  // The sheet goes to translators outside the house: no cell may open as a
  // formula in their spreadsheet program.
  std::vector<std::string> guarded;
  for (const auto& row : rows) {
    guarded.clear();
    for (const std::string& cell : row) guarded.push_back(spreadsheet::GuardFormula(cell));
    spreadsheet::AppendCSVRecord(out, guarded, ';', "\n");
  }
  return out;
}

std::vector<std::vector<std::string>> readTranslationSheet(std::string_view data, std::string_view fileName) {
  if (data.size() > kMaxSheetBytes) throw sheetError("Arquivo muito grande (máximo 1 MB).");
  const std::size_t slash = fileName.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  // Searched in the base name alone: a dot in a folder name, as in "a.b/sheet", gives no extension
  // and ends in the last refusal.
  const std::size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".csv") return readCSV(data);
  if (ext == ".xlsx") {
    try {
      return spreadsheet::Read(data, static_cast<int>(kMaxSheetRecords), 16);
    } catch (const spreadsheet::ReadError& e) {
      throw sheetError(e.what());
    }
  }
  throw sheetError("Use um arquivo CSV ou XLSX.");
}

}  // namespace corvanel::web::translations
