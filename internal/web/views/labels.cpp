/*
 * Produces the texts and lang attributes of a page in the visitor's language. A Scope reduces the
 * page data or a code to one language code, and most label functions branch on it: Portuguese
 * takes the wording of the store types or of the caller, while other languages fill messages
 * looked up by key in i18n. Content typed in by the establishment follows another path: its kind,
 * id and parts form a key, and the page's locale tells whether that key still lacks a translation
 * and needs marking as Portuguese. The functions keep no changing state, so calls need no order.
 */
#include "web/views/labels.h"

#include "store/translations.h"

#include <nlohmann/json.hpp>

#include "store/menu_rules.h"
#include "web/views/format.h"

namespace corvanel::web::views {
namespace {

// The leading space lets callers append the attribute straight after a tag name, as in "<span" +
// attr + ">".
constexpr std::string_view kPtAttr = " lang=\"pt-BR\"";

bool IsPortuguese(const Scope& s) { return s.Lang() == "pt-BR"; }

// A code outside the three listed falls back to Portuguese. The constructors that take page data
// don't pass through here: they replace only an empty code.
std::string ScopeOfCode(std::string_view code) {
  if (code == "pt-BR" || code == "en" || code == "es") return std::string(code);
  return "pt-BR";
}

// Opens and Closes read as an hour when both have five characters with ":"
// third, and they differ.
bool ShowHours(const store::MenuSchedule& s) {
  // The size test comes first, so t[2] is read only from a text of five characters.
  auto shaped = [](const std::string& t) { return t.size() == 5 && t[2] == ':'; };
  return shaped(s.Opens) && shaped(s.Closes) && s.Opens != s.Closes;
}

// The early return matters: for an empty or blank text b is npos, and substr would throw on it.
std::string TrimSpaces(std::string s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Entries whose code the catalogue doesn't know are not counted, because AllergenNames leaves them
// out as well. MayContainLine relies on this to choose its wording.
bool HasCatalogueContains(const store::MenuItem& item) {
  for (const auto& a : item.Allergens) {
    if (a.Level == store::AllergenContains && store::AllergenName(a.Code)) return true;
  }
  return false;
}

}  // namespace

Scope::Scope(const Data& d) : lang_(d.Lang.Code.empty() ? "pt-BR" : d.Lang.Code) {}
// A null pointer is accepted and counts as a Portuguese page.
Scope::Scope(const Data* d) : lang_(d && !d->Lang.Code.empty() ? d->Lang.Code : "pt-BR") {}
Scope::Scope(const PageLang& l) : lang_(l.Code.empty() ? "pt-BR" : l.Code) {}
Scope::Scope(std::string_view code) : lang_(ScopeOfCode(code)) {}

std::string T(const Scope& scope, std::string_view key, const i18n::Args& args) {
  return i18n::T(scope.Lang(), key, args);
}

std::string PageLangCode(const Scope& scope) { return scope.Lang(); }

std::string MoneyIn(const Scope& scope, std::int64_t cents) {
  if (IsPortuguese(scope)) return Money(cents);
  return i18n::Money(scope.Lang(), cents);
}

std::string PtLang(const Scope& scope) { return IsPortuguese(scope) ? "" : std::string(kPtAttr); }

// Returns markup: the text is escaped before the span goes around it, so the caller must place the
// result without escaping it again.
std::string PtText(const Scope& scope, std::string_view text) {
  std::string escaped = HTMLEscape(text);
  if (IsPortuguese(scope)) return escaped;
  return "<span lang=\"pt-BR\">" + escaped + "</span>";
}

// Translates fixed Portuguese titles and messages by comparing the whole text. A title and its
// sentence can differ by a final period alone and still have separate keys, so rewording a message
// where it is produced means changing it here too; otherwise it stays in Portuguese. The result is
// not escaped.
std::string KnownText(const Scope& scope, std::string_view text) {
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"Cardápio", "title.menu"},
      {"Cardápio indisponível", "title.menu_unavailable"},
      {"Cardápio indisponível.", "error.menu_unavailable"},
      {"Mesa indisponível", "title.table_unavailable"},
      {"Mesa indisponível. Chame um atendente.", "error.table_unavailable"},
      {"Fila de espera", "title.waitlist"},
      {"Fila indisponível", "title.waitlist_unavailable"},
      {"Senha indisponível", "title.ticket_unavailable"},
      {"Fila de espera indisponível. Fale com a recepção.", "error.waitlist_unavailable"},
      {"Senha não encontrada ou já encerrada. Fale com a recepção.", "error.ticket_missing"},
      {"Pedido indisponível", "title.web_order_unavailable"},
      {"Pedido pela web indisponível.", "error.web_order_unavailable"},
      {"Este estabelecimento não está recebendo pedidos pela web.", "error.web_orders_off"},
      {"Para pedir pela web é preciso o endereço seguro (HTTPS) do estabelecimento. Fale com a equipe.",
       "error.web_order_https"},
      {"Pedido não encontrado. Confira o link ou fale com o estabelecimento.", "error.web_order_missing"},
      {"Página indisponível", "title.page_unavailable"},
      {"Página indisponível.", "error.page_unavailable"},
      {"Pesquisa indisponível", "title.survey_unavailable"},
      {"Privacidade e cookies", "title.privacy"},
      {"Acessibilidade", "title.accessibility"},
  };
  if (IsPortuguese(scope)) return std::string(text);
  for (const auto& [pt, key] : known) {
    if (pt == text) return i18n::T(scope.Lang(), key);
  }
  return std::string(text);
}

// Joins kind, id and parts with colons, passing the kind and each part through
// store::AppendKeyPart. The order of the parts belongs to the key, and with no parts the key ends
// in a colon. The result must equal the key the locale knows the text by, or the lookup misses.
std::string ContentKey(std::string_view kind, std::int64_t id, const std::vector<std::string>& parts) {
  std::string key;
  store::AppendKeyPart(key, kind);
  key += ':';
  key += std::to_string(id);
  key += ':';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) key += ':';
    store::AppendKeyPart(key, parts[i]);
  }
  return key;
}

// Empty on a Portuguese page, and empty when the locale has a translation for the key. Without a
// locale nothing can have been translated, so the text is marked as Portuguese.
std::string ContentLangAttr(std::string_view key, const Data& data) {
  if (data.Lang.Code.empty() || data.Lang.Code == "pt-BR") return "";
  if (data.Locale && !data.Locale->Untranslated(key)) return "";
  return std::string(kPtAttr);
}

std::string ContentLang(std::string_view kind, std::int64_t id, std::string_view field, const Data& data) {
  return ContentLangAttr(ContentKey(kind, id, {std::string(field)}), data);
}

std::string GroupLang(std::int64_t itemID, std::string_view group, const Data& data) {
  return ContentLangAttr(ContentKey("group", itemID, {std::string(group)}), data);
}

// The group goes into the key before the option, so equally named options in two groups of one
// item keep separate keys.
std::string OptionLang(std::int64_t itemID, std::string_view group, std::string_view option, const Data& data) {
  return ContentLangAttr(ContentKey("option", itemID, {std::string(group), std::string(option)}), data);
}

std::string OptionText(std::int64_t itemID, std::string_view group, std::string_view option, const Data& data) {
  std::string attr = OptionLang(itemID, group, option, data);
  std::string escaped = HTMLEscape(option);
  if (attr.empty()) return escaped;
  return "<span" + attr + ">" + escaped + "</span>";
}

// Builds the JSON script element that carries the language, the offered codes and the messages to
// the browser. VueProps escapes "<", so a message containing a closing script tag cannot end the
// element early.
std::string I18nData(const Data& data) {
  const PageLang& lang = data.Lang;
  bool portuguese = lang.Code.empty() || lang.Code == "pt-BR";
  // A page with no choice of language and Portuguese text needs no client data. One in English
  // gets the element even with a single option.
  if (lang.Options.size() <= 1 && portuguese) return "";
  std::string code = lang.Lang();
  nlohmann::ordered_json client;
  client["lang"] = code;
  if (!lang.Options.empty()) {
    auto offered = nlohmann::ordered_json::array();
    for (const auto& o : lang.Options) offered.push_back(o.Code);
    client["offered"] = std::move(offered);
  }
  if (lang.Selector) client["selector"] = true;
  auto messages = i18n::Client(code);
  if (!messages.empty()) {
    auto m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : messages) m[k] = v;  // sorted: the map is ordered
    client["messages"] = std::move(m);
  }
  return "<script type=\"application/json\" id=\"corvanel-i18n\">" + VueProps(client) + "</script>";
}

// An unknown code gives an empty text. A known one falls back to its Portuguese name when the
// language has no message for it, so an allergen is not dropped for want of a translation.
std::string AllergenName(const Scope& scope, std::string_view code) {
  auto pt = store::AllergenName(code);
  if (!pt) return "";
  std::string key = "allergen." + std::string(code);
  if (!IsPortuguese(scope) && i18n::Has(scope.Lang(), key)) return i18n::T(scope.Lang(), key);
  return std::string(*pt);
}

// The outer loop walks the catalogue, so names come out in catalogue order whatever the item's own
// order. The break keeps a code that the item repeats at the same level from being named twice.
std::vector<std::string> AllergenNames(const Scope& scope, std::string_view level, const store::MenuItem& item) {
  std::vector<std::string> out;
  for (const auto& entry : store::Allergens()) {
    for (const auto& a : item.Allergens) {
      if (a.Code == entry.Code && a.Level == level) {
        out.push_back(AllergenName(scope, entry.Code));
        break;
      }
    }
  }
  return out;
}

std::string ContainsLine(const Scope& scope, const store::MenuItem& item) {
  if (IsPortuguese(scope)) return item.ContainsLine();
  auto names = AllergenNames(scope, store::AllergenContains, item);
  if (names.empty()) return "";
  return T(scope, "menu.allergens.contains", {{"names", i18n::JoinList(scope.Lang(), names)}});
}

std::string MayContainLine(const Scope& scope, const store::MenuItem& item) {
  if (IsPortuguese(scope)) return item.MayContainLine();
  auto names = AllergenNames(scope, store::AllergenMayContain, item);
  if (names.empty()) return "";
  // The wording depends on whether a "contains" line comes before this one, as AllergenLine joins
  // the two.
  const char* key = HasCatalogueContains(item) ? "menu.allergens.may_contain" : "menu.allergens.only_may_contain";
  return T(scope, key, {{"names", i18n::JoinList(scope.Lang(), names)}});
}

std::string AllergenLine(const Scope& scope, const store::MenuItem& item) {
  // Either line may be empty; trimming removes the joining space that would then be left at one
  // end.
  return TrimSpaces(ContainsLine(scope, item) + " " + MayContainLine(scope, item));
}

// The first state that applies wins, so an unavailable item that is also sold out reads as
// unavailable.
std::string StatusLabel(const Scope& scope, const store::MenuItem& item) {
  if (IsPortuguese(scope)) return item.StatusLabel();
  if (!item.Available) return T(scope, "menu.status.unavailable");
  if (item.SoldOut()) return T(scope, "menu.status.sold_out");
  if (item.OutOfHours) return T(scope, "menu.status.out_of_hours");
  return "";
}

std::string NutritionLine(const Scope& scope, const store::MenuItem& item) {
  if (IsPortuguese(scope)) return item.NutritionLine();
  std::string out;
  // The test is for presence, not size: a stored 0 still prints "0 kcal".
  if (item.Kcal) out = std::to_string(*item.Kcal) + " kcal";
  if (!item.Serving.empty()) {
    if (!out.empty()) out += " · ";
    out += T(scope, "menu.serving", {{"serving", item.Serving}});
  }
  return out;
}

std::string PrepLine(const Scope& scope, const store::MenuItem& item) {
  if (IsPortuguese(scope)) return item.PrepLine();
  if (!item.PrepMinutes) return "";
  return T(scope, "menu.prep", {{"minutes", *item.PrepMinutes}});
}

// Required takes precedence over the maximum. An optional group with a maximum of 1 gets the plain
// hint, and with 3 the hint that names the 3.
std::string GroupHint(const Scope& scope, bool required, int maximum) {
  if (required) return T(scope, "menu.group.required");
  if (maximum == 1) return T(scope, "menu.group.optional");
  return T(scope, "menu.group.optional_up_to", {{"n", maximum}});
}

// Splits one comma-separated message into seven names. Slot d must name the day of bit d in a
// schedule's Days, so the message has to keep that order. With fewer names the remaining slots
// stay empty, and names past the seventh are ignored.
std::array<std::string, 7> WeekdayNames(const Scope& scope, std::string_view form) {
  std::array<std::string, 7> names;
  std::string text = T(scope, "weekday." + std::string(form));
  std::size_t start = 0;
  for (std::size_t slot = 0; slot < 7 && start <= text.size(); ++slot) {
    std::size_t comma = text.find(',', start);
    names[slot] = TrimSpaces(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// Sorts a day mask into one of three forms: every day, one unbroken run, or a list. Bits above the
// seventh are ignored. Callers take First >= 0 as the sign of a run, so the other two forms must
// leave it unset.
ScheduleRunResult ScheduleRun(int days) {
  ScheduleRunResult r;
  auto on = [&](int d) { return ((days >> d) & 1) != 0; };
  if ((days & 127) == 127) {
    r.EveryDay = true;
    return r;
  }
  int count = 0, starts = 0, start = 0;
  for (int d = 0; d < 7; ++d) {
    if (!on(d)) continue;
    ++count;
    // (d + 6) % 7 is the day before d, wrapping from 0 to 6. A day that is on after one that is
    // off begins a run, so starts counts the separate runs.
    if (!on((d + 6) % 7)) {
      ++starts;
      start = d;
    }
  }
  // A run may cross the end of the week. For 97 (days 0, 5 and 6) only day 5 follows a day that is
  // off, so start is 5 and Last is (5 + 3 - 1) % 7 = 0. One or two days are listed instead.
  if (count >= 3 && starts == 1) {
    r.First = start;
    r.Last = (start + count - 1) % 7;
    return r;
  }
  // Counting from 1 to 7 puts day 0 last: the mask 9 (days 0 and 3) gives 3, 0.
  for (int i = 1; i <= 7; ++i) {
    if (on(i % 7)) r.Days.push_back(i % 7);
  }
  return r;
}

std::string ScheduleLabel(const Scope& scope, const std::optional<store::MenuSchedule>& schedule) {
  if (!schedule) return "";
  if (IsPortuguese(scope)) return schedule->Label();
  auto names = WeekdayNames(scope, "long");
  auto run = ScheduleRun(schedule->Days);
  std::string days;
  if (run.EveryDay) {
    days = T(scope, "schedule.every_day");
  } else if (run.First >= 0) {
    days = T(scope, "schedule.range", {{"from", names[static_cast<std::size_t>(run.First)]},
                                       {"to", names[static_cast<std::size_t>(run.Last)]}});
  } else {
    std::vector<std::string> listed;
    for (int d : run.Days) listed.push_back(names[static_cast<std::size_t>(d)]);
    days = T(scope, "schedule.days", {{"days", i18n::JoinList(scope.Lang(), listed)}});
  }
  if (ShowHours(*schedule)) {
    return T(scope, "schedule.label_hours", {{"days", days}, {"opens", schedule->Opens}, {"closes", schedule->Closes}});
  }
  return T(scope, "schedule.label", {{"days", days}});
}

// Unlike ScheduleLabel, this has no separate Portuguese path. A schedule for every day adds no day
// part, so it shows just its hours, or nothing when ShowHours refuses them.
std::string ShortSchedule(const Scope& scope, const std::optional<store::MenuSchedule>& schedule) {
  if (!schedule) return "";
  auto names = WeekdayNames(scope, "short");
  auto run = ScheduleRun(schedule->Days);
  std::vector<std::string> parts;
  if (run.First >= 0) {
    parts.push_back(T(scope, "schedule.short_range", {{"from", names[static_cast<std::size_t>(run.First)]},
                                                       {"to", names[static_cast<std::size_t>(run.Last)]}}));
  } else if (!run.EveryDay) {
    std::string listed;
    for (int d : run.Days) {
      if (!listed.empty()) listed += ", ";
      listed += names[static_cast<std::size_t>(d)];
    }
    parts.push_back(listed);
  }
  if (ShowHours(*schedule)) parts.push_back(schedule->Opens + "–" + schedule->Closes);
  std::string out;
  for (const auto& p : parts) {
    // Testing the text rather than the position means an empty day part, from a mask with no days,
    // leaves no stray separator before the hours.
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// On a Portuguese page the caller's label is used as it is and the schedule is not looked at; the
// label is ignored in other languages.
std::string ScheduleText(const Scope& scope, const std::optional<store::MenuSchedule>& schedule,
                         std::string_view portugueseLabel) {
  if (IsPortuguese(scope)) return std::string(portugueseLabel);
  return ScheduleLabel(scope, schedule);
}

}  // namespace corvanel::web::views
