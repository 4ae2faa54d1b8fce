// The menu sheet's columns, its reading into checked lines and the rows the
// export and the template write.

#include "features/menu/menu_sheet.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "features/menu/item_form.h"
#include "netutil/text.h"
#include "spreadsheet/csv.h"
#include "spreadsheet/reader.h"
#include "store/menu_rules.h"

namespace corvanel::web::menu {
namespace {

// Turns an uploaded CSV or XLSX menu into checked lines, plans their import, and builds the rows
// of the export and the template. parseMenuSheet reduces both formats to rows of strings, finds
// the columns by header and gathers a line's problems in its Error, while a problem of the whole
// file throws menuSheetError. planMenuImport matches those lines to the current menu by importKey
// and counts the outcome without writing to a store. On the way out, a menuSheetLine becomes
// either a CSV record or an XLSX row.
constexpr std::size_t kMaxFileBytes = 1048576;
constexpr std::size_t kMaxRecords = 2001;  // the header and 2 000 lines
constexpr int kMaxColumns = 64;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr const char* kSeparator = " · ";

// The required columns, in writing order.
constexpr const char* kCategory = "Categoria";
constexpr const char* kName = "Nome";
constexpr const char* kDescription = "Descrição";
constexpr const char* kPrice = "Preço";
constexpr const char* kAvailable = "Disponível";

// Maps one code point to one code point with ICU, so "AÇAÍ" becomes "açaí" whatever the locale; a
// byte-wise tolower would miss the accented letters.
std::string LowerRunes(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(s.substr(at), size);
    netutil::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    at += size;
  }
  return out;
}

// Each byte as the Latin-1 character of the same number.
std::string FromLatin1(std::string_view s) {
  std::string out;
  // A Latin-1 character takes at most two bytes in UTF-8. The loop reads unsigned char because a
  // signed one would turn 0xE7 (ç) negative instead of 231.
  out.reserve(s.size() * 2);
  for (unsigned char c : s) netutil::AppendRune(out, c);
  return out;
}

std::vector<std::vector<std::string>> ReadCSV(std::string_view data) {
  if (data.starts_with(kBOM)) data.remove_prefix(kBOM.size());
  std::string converted;
  if (!netutil::ValidUTF8(data)) {
    converted = FromLatin1(data);
    // From here the view, and the reader built on it, may point into converted, which therefore
    // has to live until the function ends.
    data = converted;
  }
  const std::string_view first = data.substr(0, data.find('\n'));
  // The first line alone picks the delimiter: 4 semicolons and no comma give ";", no semicolon and
  // 4 commas give ",", and a tie goes to ";".
  const auto semicolons = std::count(first.begin(), first.end(), ';');
  const auto commas = std::count(first.begin(), first.end(), ',');
  const char sep = semicolons >= commas ? ';' : ',';

  spreadsheet::CSVReader reader(data, sep);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> record;
  for (;;) {
    bool more = false;
    try {
      more = reader.Next(record);
    } catch (const spreadsheet::CSVError& e) {
      // A broken record becomes a row that the line checks refuse; reading
      // goes on after it.
      reader.SkipRecord();
      // With the required columns in their usual order, the five empty cells fail the category,
      // name, price and availability checks, and the text in the sixth keeps the row from being
      // skipped as blank.
      record.assign(5, "");
      record.push_back(std::string("CSV inválido: ") + e.what());
      more = true;
    }
    if (!more) break;
    // Checked before the push: 2001 rows fit, header included, and the next record throws. Broken
    // records count too.
    if (rows.size() == kMaxRecords) throw menuSheetError("Máximo de 2 000 linhas.");
    rows.push_back(std::move(record));
  }
  return rows;
}

// An absent column (-1) and a row that ends early both read as an empty cell, so callers need not
// check lengths.
std::string Cell(const std::vector<std::string>& row, int at) {
  if (at < 0 || static_cast<std::size_t>(at) >= row.size()) return {};
  return std::string(netutil::TrimSpace(row[static_cast<std::size_t>(at)]));
}

std::string Count(std::int64_t n) { return std::to_string(n); }

// The allergens' Portuguese names joined with ", ".
std::string AllergenNames(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& c : codes) {
    if (auto name = store::AllergenName(c)) {
      if (!out.empty()) out += ", ";
      out += *name;
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string OptionalCount(const std::optional<int>& n) { return n ? Count(*n) : ""; }

spreadsheet::Value OptionalNumber(const std::optional<int>& n) {
  // No value becomes an empty cell, which stays distinct from a count of 0.
  if (!n) return std::monostate{};
  return static_cast<std::int64_t>(*n);
}

}  // namespace

std::string importKey(std::string_view text) { return LowerRunes(netutil::TrimSpace(text)); }

menuDataColumns menuDataHeaders(const std::vector<std::string>& header) {
  struct accepted {
    const char* folded;
    int menuDataColumns::*column;
  };
  // The texts are compared exactly with what FoldLabel returns, so a new spelling must be entered
  // in that folded form, as "porcao" is. Several spellings may lead to one field.
  static const accepted kAccepted[] = {
      {"contem", &menuDataColumns::contains},
      {"alergicos contem", &menuDataColumns::contains},
      {"pode conter", &menuDataColumns::mayContain},
      {"alergicos pode conter", &menuDataColumns::mayContain},
      {"calorias (kcal)", &menuDataColumns::kcal},
      {"calorias", &menuDataColumns::kcal},
      {"kcal", &menuDataColumns::kcal},
      {"porcao", &menuDataColumns::serving},
      {"preparo (min)", &menuDataColumns::prep},
      {"preparo", &menuDataColumns::prep},
      {"tempo de preparo", &menuDataColumns::prep},
      {"tempo de preparo (min)", &menuDataColumns::prep},
      {"estoque", &menuDataColumns::stock},
  };
  menuDataColumns cols;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string folded = store::FoldLabel(header[i]);
    for (const accepted& a : kAccepted) {
      if (folded != a.folded) continue;
      // The member pointer picks the field to fill, and -1 means it is still free. "Calorias" and
      // "kcal" in one header both lead to kcal, so the second one throws.
      int& at = cols.*(a.column);
      if (at >= 0) {
        throw menuSheetError("Cabeçalho duplicado: " + std::string(netutil::TrimSpace(header[i])) + ".");
      }
      at = static_cast<int>(i);
      break;
    }
  }
  return cols;
}

// A refused cell adds a problem and does not set its flag, but the remaining columns are still
// read, so one pass reports the problems of them all.
std::vector<std::string> menuDataColumns::read(const std::vector<std::string>& cells, menuImportRow& line) const {
  std::vector<std::string> problems;
  std::vector<std::string> summary;
  const auto allergens = [&](int at, const char* label, bool& set, std::vector<std::string>& codes) {
    if (at < 0) return;
    const store::ParsedAllergens parsed = store::ParseAllergenNames(Cell(cells, at));
    if (!parsed.BadWord.empty()) {
      problems.push_back(std::string(label) + ": alergênico desconhecido «" + parsed.BadWord + "».");
      return;
    }
    set = true;
    codes = parsed.Codes;
    const std::string names = AllergenNames(codes);
    summary.push_back(std::string(label) + ": " + (names.empty() ? "—" : names));
  };
  const auto number = [&](int at, const char* label, int lo, int hi, const char* unit, bool& set,
                          std::optional<int>& value) {
    if (at < 0) return;
    // The outer optional is empty when the text is refused, the inner one when the cell holds no
    // number. For Preparo, "5" gives 5 and "700" is a problem because it is above 600; an empty
    // cell sets the flag with no value, unlike an absent column, which leaves the flag alone.
    const auto n = optionalInt(Cell(cells, at), lo, hi);
    if (!n) {
      problems.push_back(std::string(label) + ": use um número inteiro de " + Count(lo) + " a " + Count(hi) +
                         " ou deixe vazio.");
      return;
    }
    set = true;
    value = *n ? std::optional<int>(static_cast<int>(**n)) : std::nullopt;
    summary.push_back(std::string(label) + ": " + (value ? Count(*value) + unit : "—"));
  };
  store::MenuImportData& d = line.Data;
  allergens(contains, "Contém", d.SetContains, d.Contains);
  allergens(mayContain, "Pode conter", d.SetMayContain, d.MayContain);
  number(kcal, "Calorias", 0, 99999, " kcal", d.SetKcal, d.Kcal);
  if (serving >= 0) {
    // The apostrophe of the CSV formula guard comes off.
    std::string text(spreadsheet::UnguardFormula(Cell(cells, serving)));
    // Counted after the apostrophe is off, so the guard does not use up one of the 40 characters.
    if (netutil::RuneCount(text) > 40) {
      problems.push_back("Porção deve ter até 40 caracteres.");
    } else {
      d.SetServing = true;
      // The summary has to be built before the next line moves the text away.
      summary.push_back("Porção: " + (text.empty() ? std::string("—") : text));
      d.Serving = std::move(text);
    }
  }
  number(prep, "Preparo", 1, 600, " min", d.SetPrepMinutes, d.PrepMinutes);
  number(stock, "Estoque", 0, 99999, "", d.SetStock, d.StockQty);
  line.Extra = Joined(summary, kSeparator);
  return problems;
}

// A file-level problem stops the reading at once, whereas the problems of a line are gathered, so
// the manager sees them together and the other lines are still read.
std::vector<menuImportRow> parseMenuSheet(std::string_view data, std::string_view fileName) {
  if (data.size() > kMaxFileBytes) throw menuSheetError("Arquivo muito grande (máximo 1 MB).");
  // Folders are cut off at either kind of slash before the dot is looked for, so
  // "C:\menu.v2\Itens.CSV" gives ".csv" and a dot in a folder name does not count.
  const std::size_t slash = fileName.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });

  std::vector<std::vector<std::string>> rows;
  if (ext == ".csv") {
    rows = ReadCSV(data);
  } else if (ext == ".xlsx") {
    try {
      rows = spreadsheet::Read(data, static_cast<int>(kMaxRecords), kMaxColumns);
    } catch (const spreadsheet::ReadError& e) {
      throw menuSheetError(e.what());
    }
  } else {
    throw menuSheetError("Use um arquivo CSV ou XLSX.");
  }
  if (rows.empty()) throw menuSheetError("Cabeçalho inválido: use Categoria, Nome, Descrição, Preço e Disponível.");

  // The required headers: trimmed, letter case ignored, accents counting.
  const std::vector<std::string>& header = rows[0];
  int required[5];
  const char* names[5] = {kCategory, kName, kDescription, kPrice, kAvailable};
  for (int k = 0; k < 5; ++k) {
    const std::string want = LowerRunes(names[k]);
    required[k] = -1;
    for (std::size_t i = 0; i < header.size(); ++i) {
      // " PREÇO " matches "Preço", while "Preco" does not. The search goes on after a match, so
      // that a second cell with the same header is caught as a duplicate.
      if (importKey(header[i]) != want) continue;
      if (required[k] >= 0) throw menuSheetError(std::string("Cabeçalho duplicado: ") + names[k] + ".");
      required[k] = static_cast<int>(i);
    }
    if (required[k] < 0) throw menuSheetError(std::string("Cabeçalho inválido: falta ") + names[k] + ".");
  }
  const menuDataColumns data_cols = menuDataHeaders(header);

  std::vector<menuImportRow> lines;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    std::string joined;
    for (const std::string& c : row) joined += c;
    if (netutil::TrimSpace(joined).empty()) continue;

    menuImportRow line;
    line.Line = static_cast<int>(i) + 1;
    line.Category = Cell(row, required[0]);
    line.Name = Cell(row, required[1]);
    line.Description = Cell(row, required[2]);
    std::vector<std::string> problems;
    const std::size_t catLen = netutil::RuneCount(line.Category);
    if (catLen < 1 || catLen > 80) problems.emplace_back("Categoria deve ter de 1 a 80 caracteres.");
    const std::size_t nameLen = netutil::RuneCount(line.Name);
    if (nameLen < 1 || nameLen > 80) problems.emplace_back("Nome deve ter de 1 a 80 caracteres.");
    if (netutil::RuneCount(line.Description) > 300) problems.emplace_back("Descrição deve ter até 300 caracteres.");
    if (auto price = parsePrice(Cell(row, required[3]))) {
      line.Price = *price;
    } else {
      problems.emplace_back("Preço inválido.");
    }
    const std::string available = LowerRunes(Cell(row, required[4]));
    if (available == "sim" || available == "1" || available == "x") {
      line.Available = true;
    } else if (available == "não" || available == "nao" || available == "0") {
      line.Available = false;
    } else {
      problems.emplace_back("Disponível: use sim, não, 1, 0 ou x.");
    }
    for (std::string& p : data_cols.read(row, line)) problems.push_back(std::move(p));
    std::pair<std::string, std::string> key{importKey(line.Category), importKey(line.Name)};
    if (seen.contains(key)) problems.emplace_back("Linha duplicada; a primeira linha válida prevalece.");
    if (problems.empty()) seen.insert(std::move(key));
    line.Error = Joined(problems, " ");
    lines.push_back(std::move(line));
  }
  return lines;
}

const std::vector<std::string>& menuSheetHeaders() {
  // appendMenuCSVLine and menuXLSXRow repeat this order by hand, so a column moved here must move
  // in both of them.
  static const std::vector<std::string> headers = {kCategory,   kName,          kDescription,      kPrice,
                                                   kAvailable,  "Contém",       "Pode conter",     "Calorias (kcal)",
                                                   "Porção",    "Preparo (min)", "Estoque"};
  return headers;
}

menuSheetLine menuSheetLineOf(const std::string& category, const store::MenuItem& item) {
  return {.Category = category,
          .Name = item.Name,
          .Description = item.Description,
          .PriceCents = item.PriceCents,
          .Available = item.Available,
          .Contains = Joined(item.AllergenNames(store::AllergenContains), ", "),
          .MayContain = Joined(item.AllergenNames(store::AllergenMayContain), ", "),
          .Kcal = item.Kcal,
          .Serving = item.Serving,
          .PrepMinutes = item.PrepMinutes,
          .StockQty = item.StockQty};
}

menuSheetLine menuTemplateLine() {
  return {.Category = "Bebidas",
          .Name = "Vitamina de banana",
          .Description = "Copo de 300 ml",
          .PriceCents = 1250,
          .Available = true,
          .Contains = "leite",
          .MayContain = "aveia",
          .Kcal = 180,
          .Serving = "300 ml",
          .PrepMinutes = 5,
          .StockQty = std::nullopt};
}

void appendMenuCSVHeader(std::string& out) { spreadsheet::AppendCSVRecord(out, menuSheetHeaders(), ';', "\n"); }

void appendMenuCSVLine(std::string& out, const menuSheetLine& l) {
  // The cents are padded by hand: 1205 gives 12 and 5, written as "12,05".
  const std::int64_t cents = l.PriceCents % 100;
  const std::string price = Count(l.PriceCents / 100) + "," + (cents < 10 ? "0" : "") + Count(cents);
  spreadsheet::AppendCSVRecord(out,
                               {spreadsheet::GuardFormula(l.Category), spreadsheet::GuardFormula(l.Name),
                                spreadsheet::GuardFormula(l.Description), price, l.Available ? "sim" : "não",
                                l.Contains, l.MayContain, OptionalCount(l.Kcal), spreadsheet::GuardFormula(l.Serving),
                                OptionalCount(l.PrepMinutes), OptionalCount(l.StockQty)},
                               ';', "\n");
}

spreadsheet::Row menuXLSXRow(const menuSheetLine& l) {
  // The price goes out as a number in reais, so 1250 cents become 12.5, and counts that are
  // missing become empty cells.
  return {l.Category,
          l.Name,
          l.Description,
          static_cast<double>(l.PriceCents) / 100.0,
          std::string(l.Available ? "sim" : "não"),
          l.Contains,
          l.MayContain,
          OptionalNumber(l.Kcal),
          l.Serving,
          OptionalNumber(l.PrepMinutes),
          OptionalNumber(l.StockQty)};
}

// Each line adds to exactly one of New, Updated and Invalid, so the three sum to the number of
// rows.
menuImportPlan planMenuImport(std::vector<menuImportRow> lines, const std::vector<store::MenuSection>& menu) {
  std::set<std::string> categories;
  // The pointers lead into the menu argument and are used only during this call; a matched item is
  // copied into its line.
  std::map<std::pair<std::string, std::string>, const store::MenuItem*> items;
  for (const store::MenuSection& sec : menu) {
    const std::string cat = importKey(sec.Category.Name);
    categories.insert(cat);
    for (const store::MenuItem& it : sec.Items) items[{cat, importKey(it.Name)}] = &it;
  }
  menuImportPlan plan;
  for (menuImportRow& line : lines) {
    if (!line.Error.empty()) {
      ++plan.Invalid;
      continue;
    }
    const std::string cat = importKey(line.Category);
    // insert reports true only for a key not yet in the set: three valid lines for a new "Sucos"
    // count one category, and an existing category counts none. Invalid lines were skipped above,
    // so they add no category.
    if (categories.insert(cat).second) ++plan.Categories;
    auto found = items.find({cat, importKey(line.Name)});
    if (found == items.end()) {
      ++plan.New;
      continue;
    }
    line.Item = *found->second;
    // A refused price turns a line that was valid so far into an invalid one, though it keeps its
    // Item. The category count is not affected, since a matched item means its category was
    // already in the menu.
    if (auto refused = line.Item->ValidateImportPrice(line.Price)) {
      line.Error = refused->Message;
      ++plan.Invalid;
    } else {
      ++plan.Updated;
    }
  }
  plan.Rows = std::move(lines);
  return plan;
}

}  // namespace corvanel::web::menu
