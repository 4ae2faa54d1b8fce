#pragma once
// Texts in the page's language: translated keys, money, known Portuguese
// titles and messages, marks for establishment content shown untranslated,
// the client language element, and the labels of menu items and category
// schedules. Portuguese pages keep the menu rules' own lines word for word.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"
#include "store/menu_store.h"
#include "web/views/data.h"

namespace corvanel::web::views {

// Where a translated function takes its language from: the Lang of a page's
// Data, a PageLang, or a code. Anything but a non-empty code of the page, or
// exactly "pt-BR", "en" or "es", reads as "pt-BR".
class Scope {
 public:
  Scope(const Data& d);       // NOLINT: implicit on purpose
  Scope(const Data* d);       // NOLINT
  Scope(const PageLang& l);   // NOLINT
  Scope(std::string_view code);  // NOLINT
  Scope(const char* code) : Scope(std::string_view(code ? code : "")) {}  // NOLINT
  Scope(const std::string& code) : Scope(std::string_view(code)) {}      // NOLINT

  const std::string& Lang() const { return lang_; }

 private:
  std::string lang_;
};

// i18n::T in the scope's language.
std::string T(const Scope& scope, std::string_view key, const i18n::Args& args = {});
// The scope's language code (the template function pageLang).
std::string PageLangCode(const Scope& scope);
// Money in the scope's language: the Brazilian form, or R$1,234.56 in English.
std::string MoneyIn(const Scope& scope, std::int64_t cents);
// Empty in Portuguese, otherwise ` lang="pt-BR"` (an attribute, with its
// leading space) for Portuguese text inside the page.
std::string PtLang(const Scope& scope);
// The text HTML-escaped; outside Portuguese wrapped in <span lang="pt-BR">.
std::string PtText(const Scope& scope, std::string_view text);
// The translation of one of the known Portuguese titles and messages that
// handlers pass as plain text ("Cardápio" → "Menu"); other texts, and every
// text in Portuguese, unchanged. The match is exact.
std::string KnownText(const Scope& scope, std::string_view text);

// The key of an establishment text: kind:id:part:part… ("item:12:name",
// "option:12:Tamanho:Grande"); with no parts it ends in ":". Inside the kind
// and each part "\" is written "\\" and ":" "\:", as in the translation
// keys, so that names holding ":" never share a key.
std::string ContentKey(std::string_view kind, std::int64_t id, const std::vector<std::string>& parts = {});
// ` lang="pt-BR"` when the page is not in Portuguese and the page's content
// locale lacks a translation of `key` (or there is no locale); else empty.
std::string ContentLangAttr(std::string_view key, const Data& data);
std::string ContentLang(std::string_view kind, std::int64_t id, std::string_view field, const Data& data);
std::string GroupLang(std::int64_t itemID, std::string_view group, const Data& data);
std::string OptionLang(std::int64_t itemID, std::string_view group, std::string_view option, const Data& data);
// The option name HTML-escaped, in a span marked Portuguese when untranslated.
std::string OptionText(std::int64_t itemID, std::string_view group, std::string_view option, const Data& data);

// The client language element: a <script type="application/json"
// id="corvanel-i18n"> with the page's language, offered codes, selector flag
// and browser messages; empty for a Portuguese page offering one language.
std::string I18nData(const Data& data);

// Allergen names: the translation of allergen.<code>, else the catalogue's
// Portuguese name; empty for a code outside the catalogue.
std::string AllergenName(const Scope& scope, std::string_view code);
std::vector<std::string> AllergenNames(const Scope& scope, std::string_view level, const store::MenuItem& item);
std::string ContainsLine(const Scope& scope, const store::MenuItem& item);
std::string MayContainLine(const Scope& scope, const store::MenuItem& item);
std::string AllergenLine(const Scope& scope, const store::MenuItem& item);
std::string StatusLabel(const Scope& scope, const store::MenuItem& item);
std::string NutritionLine(const Scope& scope, const store::MenuItem& item);
std::string PrepLine(const Scope& scope, const store::MenuItem& item);
// "obrigatório, escolha 1", "opcional" or "opcional, escolha até {n}", in every language.
std::string GroupHint(const Scope& scope, bool required, int maximum);

// The seven weekday names, Sunday first, of form "long" or "short".
std::array<std::string, 7> WeekdayNames(const Scope& scope, std::string_view form);

// How the days of a schedule read: every day, one run (which may wrap past
// Saturday) of at least three days, or a list Monday first.
struct ScheduleRunResult {
  bool EveryDay = false;
  int First = -1;         // a run's first and last weekday (0 = Sunday); -1 for a list
  int Last = -1;
  std::vector<int> Days;  // a list's days, Monday first, Sunday last
};
ScheduleRunResult ScheduleRun(int days);

// "Available Monday to Friday, 11:00 to 15:00"; the menu rules' label in
// Portuguese; empty without a schedule.
std::string ScheduleLabel(const Scope& scope, const std::optional<store::MenuSchedule>& schedule);
// "seg a sex · 11:00–15:00" from the short names, in every language; empty
// without a schedule or without any part.
std::string ShortSchedule(const Scope& scope, const std::optional<store::MenuSchedule>& schedule);
// The given Portuguese label in Portuguese; ScheduleLabel otherwise.
std::string ScheduleText(const Scope& scope, const std::optional<store::MenuSchedule>& schedule,
                         std::string_view portugueseLabel);

}  // namespace corvanel::web::views
