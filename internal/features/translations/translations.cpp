// The translations editor: the page, its section save, the sheet export and
// the sheet import.
//
// The folder also holds what the guest pages read: the content locale
// (translation_content.h), which the table page, the charge notices and the
// public menu load once per request with loadContentLocale.

#include "features/translations/translations.h"

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "auth/middleware.h"
#include "codec/base64.h"
#include "env/env.h"
#include "features/shared/tables.h"
#include "features/translations/translation_content.h"
#include "features/translations/translations_internal.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "spreadsheet/csv.h"
#include "spreadsheet/writer.h"
#include "store/areas.h"
#include "store/menu_rules.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/responses.h"

namespace corvanel::web::translations {

namespace {

using nlohmann::json;

// Serves the manager's editor for menu translations: it draws one section as a form, saves that
// form, exports the sections as a sheet and imports a filled sheet. translationSections gathers
// the rows from the menu, tags, buttons and house texts, for both the page and the export. A field
// is identified by kind, id, field, group and option, packed into the input's name on the form and
// spread over columns in the sheet. Both ways back build a list of changes and end in
// SaveTranslations. registerTranslations creates the context that the handlers share.
constexpr std::int64_t kMaxSaveForm = 1048576;     // bytes of a section's save form
// Larger than the sheet's own limit, because the request also carries the multipart framing and
// the idioma field.
constexpr std::int64_t kMaxImportRequest = 2097152;  // bytes of an import request
// Equal to kMaxSheetBytes in translation_sheet.cpp, where the size is tested. Change the two
// together, or the reading below cuts a file that the test would accept.
constexpr std::size_t kMaxUpload = 1048576;         // bytes of the sheet itself

// Begins with a space because it is joined to a finished sentence. It also follows errors thrown
// by SaveTranslations, so it relies on that call keeping nothing when it throws.
const char* const kNothingSaved = " Nenhuma tradução foi gravada.";

// The fixed part of a section: id is the value of secao in URLs and in the form, title and help
// are shown to the user.
struct sectionInfo {
  const char* id;
  const char* title;
  const char* help;
};

// translationSectionList: the first is the default section.
const std::vector<sectionInfo>& sectionList() {
  // The order is a contract: translationSections picks a section by an enum written in this same
  // order. A section added or moved here must be added or moved there too, or rows land under the
  // wrong tab.
  static const std::vector<sectionInfo> list = {
      {"pratos", "Pratos", "Nome e descrição de cada prato."},
      {"opcoes", "Opções", "Grupos de escolha (Tamanho, Ponto…) e o nome de cada opção, prato a prato."},
      {"categorias", "Categorias", "Nome das categorias do cardápio."},
      {"etiquetas", "Etiquetas", "Etiquetas dos pratos e dos filtros (Vegano, Picante…)."},
      {"botoes", "Botões da mesa",
       "Rótulo e subtítulo dos botões da página da mesa. Os botões padrão já vêm traduzidos enquanto o texto for o "
       "original."},
      {"textos", "Textos da casa",
       "Boas-vindas, aviso de fechado, aviso de alergias, formas de pagamento e nome do couvert."},
  };
  return list;
}

// The badges of the page; the sheet uses translationStates() (shared/tables.h).
std::string stateBadge(std::string_view state) {
  if (state == "missing") return "Falta traduzir";
  if (state == "outdated") return "Revisar: o português mudou";
  if (state == "default") return "Texto padrão, já traduzido";
  // Reached by "ok", the one state set in translationSections that has no test above.
  return "Traduzida";
}

// A state without a label comes back as it is, so the export still shows something in its last
// column.
std::string stateLabel(const std::string& state) {
  const auto& labels = shared::translationStates();
  auto it = labels.find(state);
  return it == labels.end() ? state : it->second;
}

// Every code but "es" is named Inglês, so a further extra language needs its own case here.
std::string langNamePT(std::string_view code) { return code == "es" ? "Espanhol" : "Inglês"; }

bool offers(const store::Settings& settings, std::string_view lang) {
  const std::vector<std::string> offered = settings.OfferedLanguages();
  return std::find(offered.begin(), offered.end(), lang) != offered.end();
}

// The values are joined in without escaping, so pass only a validated language code and an id from
// sectionList.
std::string pageURL(std::string_view lang, std::string_view section, bool onlyMissing) {
  std::string url = "/admin/traducoes?idioma=" + std::string(lang) + "&secao=" + std::string(section);
  if (onlyMissing) url += "&falta=1";
  return url;
}

// Draws the page for a plain visit, a refused save and either outcome of an import; the caller
// chooses the status and the two texts. Settings and rows are read from the stores on each call,
// so after an import the page already shows the new values.
void renderTranslations(const translationsContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                        const std::string& lang, std::string_view sectionID, const std::string& message,
                        const std::string& errorText) {
  const store::User* user = auth::User(r);
  store::Settings settings;
  std::vector<translationSection> sections;
  settings = c.est.Settings(user->EstablishmentID);
  sections = translationSections(c, user->EstablishmentID, lang);
  // An empty or unknown section id matches nothing and leaves the first section open. The importer
  // relies on this when it passes "".
  std::size_t current = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].ID == sectionID) current = i;
  }
  int done = 0, total = 0;
  for (const translationSection& sec : sections) {
    done += sec.Done;
    total += sec.Total;
  }
  const bool onlyMissing = r.Query().Get("falta") == "1";
  translationSection& cur = sections[current];
  // The filter drops rows but not the counts, which were taken while the section was built. With
  // 10 rows, 7 of them done, the list shows 3 and the tab still says 7 of 10.
  if (onlyMissing) {
    std::erase_if(cur.Rows, [](const translationRow& row) { return row.State != "missing" && row.State != "outdated"; });
  }

  json tabs = json::array();
  for (const std::string& code : store::ExtraLanguages()) {
    // The URL carries the language alone, so changing language goes back to the first section
    // without the filter.
    tabs.push_back({{"Code", code},
                    {"Name", langNamePT(code)},
                    {"Offered", offers(settings, code)},
                    {"Current", code == lang},
                    {"URL", "/admin/traducoes?idioma=" + code}});
  }
  json sectionTabs = json::array();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const translationSection& sec = sections[i];
    sectionTabs.push_back({{"ID", sec.ID},
                           {"Title", sec.Title},
                           {"Done", std::to_string(sec.Done)},
                           {"Total", std::to_string(sec.Total)},
                           {"Current", i == current},
                           {"URL", pageURL(lang, sec.ID, onlyMissing)}});
  }
  json rows = json::array();
  for (const translationRow& row : cur.Rows) {
    rows.push_back({{"Name", row.Name},
                    {"Where", row.Where},
                    {"Label", row.Label},
                    {"Source", row.Source},
                    {"Value", row.Value},
                    {"Placeholder", row.Placeholder},
                    {"State", row.State},
                    {"Badge", stateBadge(row.State)},
                    {"Long", row.Long},
                    {"Lang", lang},
                    {"Max", std::to_string(store::MaxTranslationLength)}});
  }
  // FilterURL holds the opposite of the present filter, so one link switches it on and off.
  // EmptyText depends on the filter as well, since an empty list then means that the work is done
  // and not that the section has no texts.
  json data{
      {"Lang", lang},
      {"LangName", langNamePT(lang)},
      {"Tabs", tabs},
      {"Sections", sectionTabs},
      {"Current",
       {{"ID", cur.ID}, {"Title", cur.Title}, {"Help", cur.Help}, {"Rows", rows}, {"HasRows", !rows.empty()}}},
      {"Done", std::to_string(done)},
      {"Total", std::to_string(total)},
      {"OnlyMissing", onlyMissing},
      {"Message", message},
      {"Error", errorText},
      {"Offered", offers(settings, lang)},
      {"Max", std::to_string(store::MaxTranslationLength)},
      {"IsAdmin", user->Role == store::RoleAdmin},
      {"FilterURL", pageURL(lang, cur.ID, !onlyMissing)},
      {"EmptyText", onlyMissing ? "Nada falta traduzir nesta parte." : "Não há textos nesta parte do cadastro."},
      {"XLSXURL", "/admin/traducoes/planilha.xlsx?idioma=" + lang},
      {"CSVURL", "/admin/traducoes/planilha.csv?idioma=" + lang},
  };
  c.core.render(w, r, status, "admin/traducoes", "Traduções do cardápio", data);
}

void translationsPage(const translationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Settings settings = c.est.Settings(auth::User(r)->EstablishmentID);
  std::string message;
  // Set by the redirect that follows a save; the count has to travel in the URL because the save
  // itself draws no page.
  if (r.Query().Has("gravadas")) message = "Traduções salvas: " + std::string(r.Query().Get("gravadas")) + ".";
  renderTranslations(c, w, r, 200, translationLang(r, settings), r.Query().Get("secao"), message, "");
}

// Saves the posted section and answers with a 303, so that reloading the page repeats the GET and
// not the save. A TranslationError from the store is not caught here: the error table built in
// registerTranslations turns it into the form with a message.
void saveTranslationsForm(const translationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!parseLimitedForm(r, kMaxSaveForm)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  const std::string lang(r.PostForm().Get("idioma"));
  // Must come before the save: the redirect and the error table's page both use this form value as
  // a language code.
  if (!store::ValidExtraLanguage(lang)) {
    httpd::Error(w, "Idioma inválido.", 400);
    return;
  }
  const std::string section(r.PostForm().Get("secao"));
  std::vector<store::TranslationChange> changes;
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, value] : r.PostForm().Pairs()) {
    if (!seen.insert(name).second) continue;  // the first value of each field
    std::optional<store::TranslationField> field = translationFieldFrom(name);
    // Skips the inputs that are not translations, such as idioma and secao, whose names lack the
    // "t_" prefix.
    if (!field) continue;
    store::TranslationChange change;
    // Assigns only the part that identifies the field, through the base class; the text goes into
    // Value on the next line. An empty text is passed on as well, unlike in the import.
    static_cast<store::TranslationField&>(change) = std::move(*field);
    change.Value = value;
    changes.push_back(std::move(change));
  }
  const store::TranslationStats stats = c.translations.SaveTranslations(auth::User(r)->EstablishmentID, lang, changes);
  httpd::Values q;
  // Removed translations count as saved: 3 written and 1 removed are shown as 4.
  q.Add("gravadas", std::to_string(stats.Saved + stats.Removed));
  q.Add("idioma", lang);
  q.Add("secao", section);
  httpd::Redirect(w, r, "/admin/traducoes?" + q.Encode(), 303);
}

// Serves both sheet routes, with the end of the path choosing the format. It writes the rows of
// every section, translated or not, whichever section was open on the page.
void exportTranslations(const translationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  std::string lang;
  std::vector<translationSection> sections;
  lang = translationLang(r, c.est.Settings(est));
  sections = translationSections(c, est, lang);
  // translationColumns finds the columns by these names, so renaming Tipo, Id, Campo, Grupo, Opção
  // or Tradução here breaks the reading of exported sheets. The remaining columns only help the
  // translator and are ignored on import.
  std::vector<std::vector<std::string>> rows = {
      {"Tipo", "Id", "Campo", "Grupo", "Opção", "Onde aparece", "Português", "Tradução (" + lang + ")", "Situação"}};
  for (const translationSection& sec : sections) {
    for (const translationRow& row : sec.Rows) {
      rows.push_back({row.Field.Kind, std::to_string(row.Field.ID), row.Field.Field, row.Field.Group, row.Field.Option,
                      row.Where + " · " + row.Label, row.Source, row.Value, stateLabel(row.State)});
    }
  }
  // The header is left out of the count: 121 rows are recorded as 120 campos.
  c.core.audit(r, "settings.update", "/admin/traducoes/planilha",
          "exportação " + lang + ": " + std::to_string(rows.size() - 1) + " campos");
  const std::string name = "traducoes-" + lang;
  std::string body;
  if (r.path.ends_with(".xlsx")) {
    // One width for each of the nine columns of the header row, in the same order.
    spreadsheet::Sheet sheet{.Name = "Planilha", .Widths = {10, 8, 14, 18, 18, 36, 48, 48, 24}};
    for (auto& row : rows) {
      spreadsheet::Row cells;
      // The texts are moved out, so rows must not be read after this loop; the CSV branch, which
      // needs them, is never taken together with this one.
      for (auto& cell : row) cells.emplace_back(std::move(cell));
      sheet.Rows.push_back(std::move(cells));
    }
    try {
      // The whole file is gathered in memory first, so a failure throws before any header or byte
      // of the answer has been written.
      spreadsheet::WriteSheets([&body](std::string_view bytes) { body.append(bytes); }, {sheet});
    } catch (const std::exception& e) {
      throw InternalError(e, "Falha ao exportar as traduções", {{"error", e.what()}});
    }
    w.Headers().Set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    w.Headers().Set("Content-Disposition", "attachment; filename=\"" + name + ".xlsx\"");
  } else {
    body = translationSheetCSV(rows);
    w.Headers().Set("Content-Type", "text/csv; charset=utf-8");
    w.Headers().Set("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
  }
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(body);
}

// The roles of the sheet's columns, from its header row.
struct sheetColumns {
  // -1 marks a column that the header lacks. Group and option may stay at -1: complete() does not
  // ask for them, and the importer then reads them as empty.
  int kind = -1, id = -1, field = -1, group = -1, option = -1, translation = -1;
  bool complete() const { return kind >= 0 && id >= 0 && field >= 0 && translation >= 0; }
};

// Looks columns up by folded name, so their order is free and unknown ones do no harm. If a name
// occurs twice, the later column wins.
sheetColumns translationColumns(const std::vector<std::string>& header) {
  sheetColumns c;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string folded = store::FoldLabel(header[i]);
    const int at = static_cast<int>(i);
    if (folded == "tipo") c.kind = at;
    if (folded == "id") c.id = at;
    if (folded == "campo") c.field = at;
    if (folded == "grupo") c.group = at;
    if (folded == "opcao") c.option = at;
    // Only the beginning is compared, because the export adds the language, as in "Tradução (es)".
    // The code in brackets is not read; the language comes from the form.
    if (folded.starts_with("traducao")) c.translation = at;
  }
  return c;
}

// At most `limit` bytes of the uploaded file; nothing when it cannot be read.
std::optional<std::string> readUpload(const env::Files& files, const httpd::FormFile& f, std::size_t limit) {
  // Without a temporary file the upload is held in memory; otherwise no more than limit bytes are
  // read from disk.
  if (f.temp_path.empty()) return f.data.substr(0, limit);
  return files.readPrefix(f.temp_path, limit);
}

// Reads the sheet, turns its filled lines into changes and saves them with a single call. The
// checks on the file, the header and the ids all come before that call, so one bad id on the last
// line stops the import before anything reaches the store.
void importTranslations(const translationsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string lang = r.PostFormValue("idioma");
  if (!store::ValidExtraLanguage(lang)) {
    httpd::Error(w, "Idioma inválido.", 400);
    return;
  }
  // Redraws the page with status 400 and the reason. It returns nothing, which lets the checks
  // below leave the handler with "return refuse(...)".
  const auto refuse = [&](const std::string& text) { renderTranslations(c, w, r, 400, lang, "", "", text); };
  const httpd::FormFile* file = r.Multipart() ? r.Multipart()->File("file") : nullptr;
  if (!file) return refuse("Selecione a planilha (CSV ou XLSX) exportada por esta tela.");
  // One byte past the limit on purpose: a larger file arrives as 1048577 bytes and fails the size
  // test of readTranslationSheet. Reading exactly the limit would import a cut file without
  // notice.
  const std::optional<std::string> data = readUpload(c.core.Env().files, *file, kMaxUpload + 1);
  if (!data) return refuse("Não foi possível ler o arquivo.");

  std::vector<std::vector<std::string>> rows;
  try {
    rows = readTranslationSheet(*data, file->filename);
  } catch (const sheetError& e) {
    return refuse(e.what());
  }
  // A single row is just the header, with no lines to import.
  if (rows.size() < 2) return refuse("A planilha está vazia.");
  const sheetColumns col = translationColumns(rows[0]);
  if (!col.complete()) {
    return refuse(
        "A planilha precisa das colunas Tipo, Id, Campo e Tradução (use a planilha exportada por esta tela).");
  }
  std::vector<store::TranslationChange> changes;
  // Remembers which sheet line gave each field key, so that an error from the store, which names
  // only the key, can be reported by line.
  std::map<std::string, int, std::less<>> lines;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    const int line = static_cast<int>(i) + 1;
    // Trimmed, and without the apostrophe of the CSV export's formula guard.
    const auto cell = [&](int at) {
      // Covers a column that the header lacks and a row shorter than the header; both read as
      // empty.
      if (at < 0 || static_cast<std::size_t>(at) >= row.size()) return std::string();
      return std::string(spreadsheet::UnguardFormula(netutil::TrimSpace(row[static_cast<std::size_t>(at)])));
    };
    store::TranslationChange change;
    // Read before the id, so a line left untranslated is skipped even when its other cells are
    // damaged.
    change.Value = cell(col.translation);
    if (change.Value.empty()) continue;  // an import never removes a translation
    // Zero is allowed because the house texts are exported with id 0. cell has already trimmed the
    // text, so the parser need not; a negative number or a leading plus is refused.
    const std::optional<std::int64_t> id =
        netutil::ParseIntField(cell(col.id), 0, INT64_MAX, {.trimSpace = false, .allowPlus = false});
    if (!id) {
      return refuse("Linha " + std::to_string(line) + ": o Id precisa ser um número." + kNothingSaved);
    }
    change.Kind = cell(col.kind);
    change.ID = *id;
    change.Field = cell(col.field);
    change.Group = cell(col.group);
    change.Option = cell(col.option);
    lines[change.Key()] = line;
    changes.push_back(std::move(change));
  }
  if (changes.empty()) return refuse("Nenhuma tradução preenchida na planilha.");

  store::TranslationStats stats;
  try {
    stats = c.translations.SaveTranslations(auth::User(r)->EstablishmentID, lang, changes);
  } catch (const store::TranslationError& e) {
    return refuse(translationErrorText(e, lines));
  }
  renderTranslations(c, w, r, 200, lang, "", "Planilha importada: " + std::to_string(stats.Saved) +
                                                  " traduções gravadas, " + std::to_string(stats.Unchanged) +
                                                  " sem mudança.", "");
}

}  // namespace

// Packs the five parts into one input name. The JSON array keeps the parts apart whatever
// characters a group or option contains, and the URL alphabet without padding keeps the name
// plain. translationFieldFrom expects the same prefix, order and count, so the two must change
// together.
std::string translationFieldName(const store::TranslationField& f) {
  const json arr = json::array({f.Kind, f.ID, f.Field, f.Group, f.Option});
  return "t_" + codec::EncodeBase64(arr.dump(), codec::Base64Alphabet::URL, codec::Base64Padding::Without);
}

// Undoes translationFieldName. The name comes from the browser, so anything that cannot be decoded
// into five parts gives nullopt rather than an exception, and a part that should be text but is
// not becomes empty.
std::optional<store::TranslationField> translationFieldFrom(std::string_view name) {
  if (!name.starts_with("t_")) return std::nullopt;
  const std::optional<std::string> raw =
      codec::DecodeBase64Unpadded(name.substr(2), {.alphabet = codec::Base64Alphabet::URL});
  if (!raw) return std::nullopt;
  // With exceptions switched off, bad JSON yields a discarded value; that is no array, so the next
  // test rejects it.
  const json arr = json::parse(*raw, nullptr, false);
  if (!arr.is_array() || arr.size() != 5) return std::nullopt;
  const auto text = [&](std::size_t i) { return arr[i].is_string() ? arr[i].get<std::string>() : std::string(); };
  store::TranslationField f;
  f.Kind = text(0);
  if (arr[1].is_number_integer()) {
    // is_number_integer is also true for unsigned numbers. One above INT64_MAX, such as
    // 9223372036854775808, becomes 0 instead of turning negative.
    f.ID = arr[1].is_number_unsigned() && arr[1].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
               ? 0
               : arr[1].get<std::int64_t>();
  } else if (arr[1].is_number_float()) {
    const double d = arr[1].get<double>();
    // The bound lies just under 2^63, about 9.223e18, so the cast stays in range; outside it the
    // result would be undefined. 12.7 becomes 12 and 1e19 becomes 0.
    f.ID = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  f.Field = text(2);
  f.Group = text(3);
  f.Option = text(4);
  // Group and option may be empty, as they are for a category or a tag, and the id may be 0, as it
  // is for the house texts.
  if (f.Kind.empty() || f.Field.empty()) return std::nullopt;
  return f;
}

// Chooses the language of a request: the query first, then the posted form, then the settings. An
// invalid code is passed over and not refused, so a mistyped address still opens the page.
std::string translationLang(httpd::Request& r, const store::Settings& settings) {
  if (auto q = r.Query().All("idioma"); !q.empty() && store::ValidExtraLanguage(q.front())) return std::string(q.front());
  if (auto p = r.PostForm().All("idioma"); !p.empty() && store::ValidExtraLanguage(p.front())) {
    return std::string(p.front());
  }
  const std::vector<std::string> offered = settings.OfferedLanguages();
  // The first offered entry is skipped, so a list of one falls through to the first extra
  // language.
  if (offered.size() > 1) return offered[1];
  return store::ExtraLanguages().front();
}

// Collects the translatable texts of one establishment, each with its stored translation and its
// state in lang. The sections come back in the order of sectionList, and one without texts is
// still present with Total 0, which is why the page can always take sections[0].
std::vector<translationSection> translationSections(const translationsContext& c, std::int64_t establishmentID,
                                                    const std::string& lang) {
  const store::Translations tr = c.translations.Translations(establishmentID, lang);
  const std::vector<store::MenuSection> menu = c.menu.Menu(establishmentID);
  std::vector<translationSection> sections;
  for (const sectionInfo& info : sectionList()) sections.push_back({info.id, info.title, info.help, {}, 0, 0});
  enum { pratos, opcoes, categorias, etiquetas, botoes, textos };

  const auto add = [&](int section, std::string where, std::string label, const std::string& source, bool isLong,
                       store::TranslationField field, std::string placeholder = {}) {
    if (netutil::TrimSpace(source).empty()) return;  // nothing to translate
    translationRow row;
    const store::Translation* stored = tr.Find(field.Key());
    row.Value = stored ? stored->Value : "";
    // Without a stored value the row is missing, or default when a placeholder offers a ready
    // text. Otherwise the Portuguese kept with the translation is compared with today's: saved for
    // "Pão" and now "Pão de queijo" makes it outdated. A translation stored without its source
    // counts as ok.
    if (row.Value.empty()) {
      row.State = placeholder.empty() ? "missing" : "default";
    } else {
      row.State = stored && !stored->Source.empty() && stored->Source != source ? "outdated" : "ok";
    }
    // The name, like the key lookup above, needs field whole, so both come before the move on the
    // next line.
    row.Name = translationFieldName(field);
    row.Field = std::move(field);
    row.Where = std::move(where);
    row.Label = std::move(label);
    row.Source = source;
    row.Placeholder = std::move(placeholder);
    row.Long = isLong;
    translationSection& sec = sections[static_cast<std::size_t>(section)];
    ++sec.Total;
    if (row.State == "ok" || row.State == "default") ++sec.Done;
    sec.Rows.push_back(std::move(row));
  };

  for (const store::MenuSection& ms : menu) {
    const store::MenuCategory& cat = ms.Category;
    add(categorias, "Categoria", "Nome", cat.Name, false, {"category", cat.ID, "name", "", ""});
    for (const store::MenuItem& item : ms.Items) {
      add(pratos, cat.Name, "Nome", item.Name, false, {"item", item.ID, "name", "", ""});
      add(pratos, cat.Name + " › " + item.Name, "Descrição", item.Description, true,
          {"item", item.ID, "description", "", ""});
      // Options form a flat list that repeats the group name, and the sets give one row per
      // distinct name. Tamanho/P and Tamanho/G make one group row and two option rows. Options are
      // compared together with their group, so the same name in two groups keeps two rows.
      std::set<std::string> groups;
      std::set<std::pair<std::string, std::string>> options;
      for (const store::MenuOption& o : item.Options) {
        if (groups.insert(o.GroupName).second) {
          add(opcoes, item.Name, "Grupo", o.GroupName, false, {"option", item.ID, "group", o.GroupName, ""});
        }
        if (options.emplace(o.GroupName, o.Name).second) {
          add(opcoes, item.Name + " › " + o.GroupName, "Opção", o.Name, false,
              {"option", item.ID, "option", o.GroupName, o.Name});
        }
      }
    }
  }
  for (const store::MenuTag& tag : c.menuExtras.MenuTags(establishmentID)) {
    add(etiquetas, "Etiqueta", "Nome", tag.Name, false, {"tag", tag.ID, "name", "", ""});
  }
  for (const store::CallButton& b : c.buttons.Buttons(establishmentID)) {
    const defaultButtonText* defaults = defaultButtonTextsOf(b.Kind);
    // The built-in translation applies only while the text is still exactly the default; once the
    // house edits it, the placeholder is empty and the row counts as missing. A kind without
    // default texts gives a null pointer and no placeholder either.
    const std::string labelDefault =
        defaults && b.Label == defaults->label ? i18n::T(lang, "button." + b.Kind + ".label") : "";
    const std::string subtitleDefault =
        defaults && b.Subtitle == defaults->subtitle ? i18n::T(lang, "button." + b.Kind + ".subtitle") : "";
    add(botoes, b.Label, "Rótulo", b.Label, false, {"button", b.ID, "label", "", ""}, labelDefault);
    add(botoes, b.Label, "Subtítulo", b.Subtitle, false, {"button", b.ID, "subtitle", "", ""}, subtitleDefault);
  }
  const auto texts = store::EstablishmentTexts(c.est.Establishment(establishmentID), c.est.Settings(establishmentID));
  const auto& labels = shared::translatableTexts();
  for (const std::string& key : store::EstablishmentTextKeys()) {
    // at throws for an absent key, so a key added to EstablishmentTextKeys needs an entry both in
    // EstablishmentTexts and in translatableTexts.
    const std::string& source = texts.at(key);
    std::string placeholder;
    // Follows the rule of the buttons: a couvert name chosen by the house gets no ready
    // translation.
    if (key == "couvert_label" && source == "Couvert artístico") placeholder = i18n::T(lang, "charges.couvert_default");
    add(textos, "Estabelecimento", labels.at(key), source, key != "couvert_label", {"text", 0, key, "", ""},
        placeholder);
  }
  return sections;
}

// Builds the message for a change that the store refused. The importer passes its map of lines;
// the form has none and passes an empty map, so its message carries no line number. An exception
// of another type gives an empty string.
std::string translationErrorText(const std::exception& e, const std::map<std::string, int, std::less<>>& lines) {
  const auto* te = dynamic_cast<const store::TranslationError*>(&e);
  if (!te) return {};
  if (auto it = lines.find(te->Key); it != lines.end() && it->second > 0) {
    return "Linha " + std::to_string(it->second) + ": " + te->Message + kNothingSaved;
  }
  return te->Message + kNothingSaved;
}

void registerTranslations(Registrar& r) {
  // A new order keeps the guest's language, inside its transaction (phases:
  // the module list).
  r.Stores().translations.JoinOrderEvents(40);
  const store::Areas& stores = r.Stores();
  // Owned by the registrar and not by this function, because the error handler below keeps a
  // reference to it after the function has returned.
  auto& c = r.Own(std::make_unique<translationsContext>(translationsContext{
      r.Core(), stores.establishments, stores.translations, stores.menu, stores.menuExtras, stores.buttons}));
  r.Provide(r.Own(std::make_unique<contentTranslations>(stores.translations)));
  r.Route("GET", "/admin/traducoes", AccessManager, handlerOf(c, translationsPage, r.Core().StoreErrors()));
  // A refused save shows the form again, on the language and section it
  // was sent from, with the store's reason.
  const ErrorTable& saveErrors = r.Errors({ErrorTable::On<store::TranslationError>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const store::TranslationError& e) {
        // Reads the form again because the failed handler's own variables are gone. The language
        // was validated before the save could throw.
        renderTranslations(c, w, req, 400, std::string(req.PostForm().Get("idioma")),
                           std::string(req.PostForm().Get("secao")), "", translationErrorText(e, {}));
      })});
  route& save =
      r.Route("POST", "/admin/traducoes", AccessManager, handlerOf(c, saveTranslationsForm, saveErrors));
  save.policy.audit = "settings.update";
  save.policy.formLimit = kMaxSaveForm;  // a whole section of texts, past the request layer's 64 KiB
  r.Route("GET", "/admin/traducoes/planilha.csv", AccessManager,
          handlerOf(c, exportTranslations, r.Core().StoreErrors()));
  r.Route("GET", "/admin/traducoes/planilha.xlsx", AccessManager,
          handlerOf(c, exportTranslations, r.Core().StoreErrors()));
  route& imp = r.Route("POST", "/admin/traducoes/importar", AccessManager,
                       handlerOf(c, importTranslations, r.Core().StoreErrors()));
  imp.policy.audit = "settings.update";
  // Bounds the whole request; the sheet inside it is held to kMaxUpload by the importer.
  imp.policy.uploadLimit = kMaxImportRequest;
  r.Page("admin/traducoes");
}

}  // namespace corvanel::web::translations
