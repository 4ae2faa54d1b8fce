#pragma once
// The translations editor, "Traduções do cardápio": one tab per guest
// language, six sections of the establishment's texts, each text with its
// Portuguese source, its translation and a state; a section is saved through
// a form, and every text of a language goes out and comes back as a sheet
// (CSV or XLSX). Saving and importing go through the translations store, so
// each is all or nothing.
//
// Routes (access "manager"): GET and POST /admin/traducoes, GET
// /admin/traducoes/planilha.csv and .xlsx, POST /admin/traducoes/importar.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/settings.h"
#include "store/translations.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::translations {

// One translatable text of the editor.
struct translationRow {
  store::TranslationField Field;
  std::string Name;         // the form field's name (translationFieldName)
  std::string Where;        // where the text is shown
  std::string Label;        // which text of that place
  std::string Source;       // the current Portuguese
  std::string Value;        // the stored translation, or empty
  std::string Placeholder;  // a built-in translation guests see while Value is empty
  std::string State;        // "missing", "default", "outdated" or "ok"
  bool Long = false;        // edited in a multi-line box
};

struct translationSection {
  std::string ID, Title, Help;
  std::vector<translationRow> Rows;
  int Done = 0;   // rows in state "ok" or "default"
  int Total = 0;
};

// The form field name of a field: "t_" and the unpadded URL-safe Base64 of
// the compact JSON array [kind, id, field, group, option].
std::string translationFieldName(const store::TranslationField& f);
// The field a posted name stands for: only "t_" names whose rest decodes to
// a JSON array of exactly five elements with a non-empty kind and field
// (strings; the id a number, else 0; other non-strings read as empty).
std::optional<store::TranslationField> translationFieldFrom(std::string_view name);

// The language being edited: a supported `idioma` of the query, else of the
// posted form, else the first language the establishment offers after
// Portuguese, else "en".
std::string translationLang(httpd::Request& r, const store::Settings& settings);

// The text of a failed save for the page: the store's message followed by
// " Nenhuma tradução foi gravada.", or, when `lines` knows the error's key,
// "Linha N: " in front. Empty for an error that is not a TranslationError.
std::string translationErrorText(const std::exception& e, const std::map<std::string, int, std::less<>>& lines);

// The cells of an uploaded sheet (CSV or XLSX by the file name's
// extension), at most 5 001 rows; throws sheetError with the text to show.
class sheetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::vector<std::vector<std::string>> readTranslationSheet(std::string_view data, std::string_view fileName);

// The sheet as CSV: the UTF-8 byte order mark, then every row with ";" and
// LF line ends, each cell that begins with a tab, CR, "+", "-", "=" or "@"
// guarded with an apostrophe (the import takes it off again).
std::string translationSheetCSV(const std::vector<std::vector<std::string>>& rows);

void registerTranslations(Registrar& r);

}  // namespace corvanel::web::translations
