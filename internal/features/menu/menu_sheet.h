#pragma once
// The menu sheet: a CSV or XLSX file with a header row and one row per item
// (Categoria, Nome, Descrição, Preço, Disponível, then the optional data
// columns Contém, Pode conter, Calorias (kcal), Porção, Preparo (min) and
// Estoque). Reading turns an uploaded file into numbered lines, each with its
// problems; writing gives the rows of the export and of the import template.
// XLSX goes through internal/spreadsheet, and so do the CSV records and the
// formula guard (spreadsheet/csv.h); the other CSV rules of the sheet (byte
// order mark, delimiter, Latin-1 fallback, which cells are guarded) live here.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/writer.h"
#include "store/menu_store.h"

namespace corvanel::web::menu {

// A file-level refusal of a sheet; the text is the message for the manager.
class menuSheetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of a sheet that was read.
struct menuImportRow {
  int Line = 0;  // the header is line 1; every row read counts, blank ones included
  std::string Category, Name, Description;  // trimmed cells
  std::int64_t Price = 0;                   // cents; 0 when the price did not read
  bool Available = false;
  std::string Error;                   // the line's problems joined with spaces; empty: valid
  std::optional<store::MenuItem> Item;  // the item the line would update (set by the preview)
  store::MenuImportData Data;          // what the data columns carry
  std::string Extra;                   // the data columns' values joined with " · "
};

// Where the data columns stand in the header row; -1 when absent.
struct menuDataColumns {
  int contains = -1, mayContain = -1, kcal = -1, serving = -1, prep = -1, stock = -1;

  // Reads the data cells of one row into line.Data and line.Extra and
  // returns the problems found, in column order.
  std::vector<std::string> read(const std::vector<std::string>& cells, menuImportRow& line) const;
};

// The lines of a sheet file (blank rows left out), valid and invalid, in
// file order. Throws menuSheetError for a file-level problem: size,
// extension, line count, header, or the XLSX reader's own message.
std::vector<menuImportRow> parseMenuSheet(std::string_view data, std::string_view fileName);

// The data columns of a header row; menuSheetError "Cabeçalho duplicado: %s."
// when two cells name the same column.
menuDataColumns menuDataHeaders(const std::vector<std::string>& header);

// The text trimmed and lower-cased per code point: the key under which
// sheet lines and menu names are compared.
std::string importKey(std::string_view text);

// One row of the sheet as the export and the template write it.
struct menuSheetLine {
  std::string Category, Name, Description;
  std::int64_t PriceCents = 0;
  bool Available = true;
  std::string Contains, MayContain;  // Portuguese names joined with ", "
  std::optional<int> Kcal;
  std::string Serving;
  std::optional<int> PrepMinutes;
  std::optional<int> StockQty;
};

// The eleven headers in writing order.
const std::vector<std::string>& menuSheetHeaders();

// The export line of an item of the category `category`.
menuSheetLine menuSheetLineOf(const std::string& category, const store::MenuItem& item);

// The template's example line.
menuSheetLine menuTemplateLine();

// Appends the CSV record of the header row, or of a line: ";" between
// fields, a line feed after, a category, name, description or serving that
// starts with a tab, CR, "+", "-", "=" or "@" guarded with an apostrophe,
// the price as reais, a comma and two cent digits.
void appendMenuCSVHeader(std::string& out);
void appendMenuCSVLine(std::string& out, const menuSheetLine& line);

// The XLSX row of a line: price and counts as numbers.
spreadsheet::Row menuXLSXRow(const menuSheetLine& line);

// The preview of an import.
struct menuImportPlan {
  std::vector<menuImportRow> Rows;  // every line, in file order
  int Categories = 0;               // categories the valid lines would create
  int New = 0;                      // valid lines that would create an item
  int Updated = 0;                  // valid lines that would update an item
  int Invalid = 0;                  // lines with problems
};

// Plans the lines against the menu (in display order): a line whose
// category and name keys match an item (the later one in menu order when
// several do) gets that item as Item and is checked with its
// ValidateImportPrice, whose refusal becomes the line's Error.
menuImportPlan planMenuImport(std::vector<menuImportRow> lines, const std::vector<store::MenuSection>& menu);

}  // namespace corvanel::web::menu
