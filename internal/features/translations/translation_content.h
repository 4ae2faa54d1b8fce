#pragma once
// The content locale of one guest request: the establishment's translations
// in the page language, and the display keys of the texts that the overlays
// of this request left in Portuguese, so that pages can mark them
// lang="pt-BR". Load it once per request (loadContentLocale), overlay the
// records the answer shows, then read the marks. A null locale is valid
// everywhere and translates nothing.
//
// Costs: one small store read per locale while the establishment's
// translations are unchanged (the store keeps them between requests), a full
// read after a change; every lookup afterwards is a hash-map read; overlays
// change the caller's records in place.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "httpd/http.h"
#include "store/menu_store.h"
#include "store/registries.h"
#include "store/settings.h"
#include "store/translations.h"
#include "web/views/data.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::translations {

class contentLocale final : public views::ContentLocale {
 public:
  std::string lang;  // the page's language
  // The translations in lang (none for "pt-BR"), shared with other requests:
  // read only. Never null.
  std::shared_ptr<const store::Translations> tr = std::make_shared<const store::Translations>();

  // Whether the overlays marked the display key as left in Portuguese.
  bool Untranslated(std::string_view key) const override;
  bool portuguese() const { return lang == "pt-BR"; }
  void mark(std::string key) { untranslated_.insert(std::move(key)); }

 private:
  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, keyHash, std::equal_to<>> untranslated_;
};

// The locale of establishment `establishmentID` in `lang`, which the caller
// has settled (the guest's negotiated language). "pt-BR" reads nothing.
// Throws the store's failure.
std::shared_ptr<contentLocale> loadContentLocale(store::TranslationStore& translations, std::int64_t establishmentID,
                                                 const std::string& lang);

// Untranslated of the locale; true for every key without one.
bool untranslated(const contentLocale* l, std::string_view key);

// The step every overlay shares: the translation of `field` when there is
// one; else the Portuguese text, with `displayKey` marked. Without a locale,
// in Portuguese, or for an empty text: the text unchanged and no mark.
std::string apply(contentLocale* l, const std::string& portuguese, std::string displayKey,
                  const store::TranslationField& field);

// Overlays of menu records, in place: names and descriptions; an item's
// tags; an item's option groups and options (judged by equality with their
// Portuguese: a group or option "translated" into its own Portuguese text
// is marked). A whole menu or tag list is left alone without a locale or in
// Portuguese.
void overlayCategory(contentLocale* l, store::MenuSection& section);
void overlayTag(contentLocale* l, store::MenuTag& tag);
void overlayItem(contentLocale* l, store::MenuItem& item);
void overlayMenu(contentLocale* l, std::vector<store::MenuSection>& menu);
void overlayTags(contentLocale* l, std::vector<store::MenuTag>& tags);

// An establishment text (a key of store::EstablishmentTextKeys) in the
// page's language, marked text:0:KEY when left in Portuguese.
std::string localText(contentLocale* l, std::string_view key, const std::string& portuguese);
// Whether the establishment translated the text (false without a locale or
// in Portuguese): callers choose between it and a built-in default.
bool textTranslated(const contentLocale* l, std::string_view key);

// "pt-BR" when the item name, option group or option (names as shown after
// the overlay) was marked; empty otherwise, and always without a locale or
// in Portuguese.
std::string itemNameLang(const contentLocale* l, std::int64_t itemID);
std::string groupLang(const contentLocale* l, std::int64_t itemID, std::string_view group);
std::string optionLang(const contentLocale* l, std::int64_t itemID, std::string_view group, std::string_view option);

// The Portuguese default texts of a standard call-button kind.
struct defaultButtonText {
  std::string_view kind, label, subtitle;
};
// "waiter", "bill", "menu" and "survey", in this order.
const std::vector<defaultButtonText>& defaultButtonTexts();
// The kind's defaults, or null for a kind without them.
const defaultButtonText* defaultButtonTextsOf(std::string_view kind);

// A call button as guests see it: Lang and SubtitleLang are "pt-BR" when
// that text is shown in Portuguese (JSON "lang" and "subtitleLang", left out
// when empty).
struct localButton {
  store::CallButton button;
  std::string Lang;
  std::string SubtitleLang;
};
void to_json(nlohmann::ordered_json& j, const localButton& b);

// The button in the page's language: a stored translation; else, for a
// standard button whose text is still its kind's default, the locale file's
// text (button.<kind>.label / .subtitle); else the Portuguese, marked. Marks
// nothing in the locale.
localButton localizeButton(const contentLocale* l, const store::CallButton& b);

// The display key item:N:name.
std::string itemNameKey(std::int64_t itemID);

// The quote lines of a web order in the guest's language (localizeQuote):
// a line's Name through apply (NameLang "pt-BR" when it stayed Portuguese)
// and its Options replaced by translated copies. Lines need ItemID, Name,
// NameLang and Options (with GroupName and Name).
template <class Line>
void localizeQuoteLines(contentLocale* l, std::vector<Line>& lines) {
  if (!l || l->portuguese()) return;
  for (Line& line : lines) {
    const std::string portuguese = line.Name;
    line.Name = apply(l, portuguese, itemNameKey(line.ItemID), {"item", line.ItemID, "name", "", ""});
    if (line.Name == portuguese) line.NameLang = "pt-BR";
    auto options = line.Options;
    for (auto& o : options) {
      const std::string group = o.GroupName;
      if (std::string t = l->tr->Text("option", line.ItemID, "group", group); !t.empty()) o.GroupName = t;
      if (std::string t = l->tr->Text("option", line.ItemID, "option", group, o.Name); !t.empty()) o.Name = t;
    }
    line.Options = std::move(options);
  }
}

// The language contentTranslations::localizeQuote uses: empty when the
// quote stays Portuguese.
std::string quoteLang(httpd::Request& r, const store::Settings& settings);

// What the translations module offers the modules that show content in the
// guest's language without a translations store of their own (the web
// orders' quote): registerTranslations provides it.
class contentTranslations {
 public:
  explicit contentTranslations(store::TranslationStore& translations) : translations_(translations) {}

  // loadContentLocale over the module's store.
  std::shared_ptr<contentLocale> loadContentLocale(std::int64_t establishmentID, const std::string& lang) const {
    return translations::loadContentLocale(translations_, establishmentID, lang);
  }

  // Applies the guest's language to a web-order quote: the client language
  // of the request (clientLang), only when the establishment offers it and
  // it is not Portuguese; otherwise the quote stays as it is. Throws the
  // store's failure, leaving the quote unchanged.
  template <class Quote>
  void localizeQuote(httpd::Request& r, std::int64_t establishmentID, Quote& quote,
                     const store::Settings& settings) const {
    const std::string lang = quoteLang(r, settings);
    if (lang.empty()) return;
    const std::shared_ptr<contentLocale> l = loadContentLocale(establishmentID, lang);
    localizeQuoteLines(l.get(), quote.Lines);
  }

 private:
  store::TranslationStore& translations_;
};

}  // namespace corvanel::web::translations
