// The content locale: the establishment's translations applied to the
// records of one guest request.

#include "features/translations/translation_content.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "features/translations/translations_internal.h"
#include "i18n/i18n.h"
#include "web/core.h"
#include "web/lang.h"
#include "web/views/labels.h"

namespace corvanel::web::translations {

// Replaces the Portuguese texts of menu records, establishment texts and call buttons with the
// establishment's translations and remembers which ones stayed Portuguese. One locale is loaded
// per request; the overlays then write into the caller's records and mark display keys in it. The
// functions that return a text's language read those marks, so they must run after the overlays.
// Translations are looked up under the Portuguese names, but groups and options are marked under
// the names shown. Buttons don't use the marks: their result carries the languages itself.
bool contentLocale::Untranslated(std::string_view key) const { return untranslated_.find(key) != untranslated_.end(); }

std::shared_ptr<contentLocale> loadContentLocale(store::TranslationStore& translations, std::int64_t establishmentID,
                                                 const std::string& lang) {
  auto l = std::make_shared<contentLocale>();
  l->lang = lang;
  // In Portuguese tr keeps its empty default, so it can be read without a null check.
  if (!l->portuguese()) l->tr = translations.SharedTranslations(establishmentID, lang);
  return l;
}

bool untranslated(const contentLocale* l, std::string_view key) { return !l || l->Untranslated(key); }

namespace {

// Tests for null first, so callers can use l->tr freely once this is true.
bool translating(const contentLocale* l) { return l && !l->portuguese(); }

}  // namespace

std::string apply(contentLocale* l, const std::string& portuguese, std::string displayKey,
                  const store::TranslationField& field) {
  if (!translating(l) || portuguese.empty()) return portuguese;
  // A stored translation with an empty value counts as missing: the Portuguese is shown and
  // marked.
  if (const store::Translation* t = l->tr->Find(field.Key()); t && !t->Value.empty()) return t->Value;
  l->mark(std::move(displayKey));
  return portuguese;
}

namespace {

// apply for the texts whose display key is their translation key
// (categories, tags, items, establishment texts): the key is built once.
void applySame(contentLocale* l, std::string& text, std::string_view kind, std::int64_t id, std::string_view field) {
  // An empty text gets no mark, because there is nothing on the page whose language could be
  // declared.
  if (!translating(l) || text.empty()) return;
  std::string key = store::TranslationKey(kind, id, field);
  if (const store::Translation* t = l->tr->Find(key); t && !t->Value.empty()) {
    text = t->Value;
    return;
  }
  l->mark(std::move(key));
}

// "kind:id:" and the escaped parts joined by ":", as views::ContentKey
// writes it, without the vector of parts.
std::string displayKey(std::string_view kind, std::int64_t id, std::string_view a, std::string_view b = {},
                       bool two = false) {
  std::string key;
  // The 24 extra bytes hold up to three colons and the at most 20 characters of a 64-bit number.
  // Escaping can lengthen the parts, and then the string simply grows.
  key.reserve(kind.size() + a.size() + b.size() + 24);
  key += kind;
  key += ':';
  key += std::to_string(id);
  key += ':';
  store::AppendKeyPart(key, a);
  // The flag, not an empty b, decides whether there is a second part, so an option with an empty
  // name gives "option:12:Size:" and stays distinct from a key with one part.
  if (two) {
    key += ':';
    store::AppendKeyPart(key, b);
  }
  return key;
}

}  // namespace

std::string itemNameKey(std::int64_t itemID) { return store::TranslationKey("item", itemID, "name"); }

void overlayCategory(contentLocale* l, store::MenuSection& section) {
  applySame(l, section.Category.Name, "category", section.Category.ID, "name");
}

void overlayTag(contentLocale* l, store::MenuTag& tag) { applySame(l, tag.Name, "tag", tag.ID, "name"); }

void overlayItem(contentLocale* l, store::MenuItem& item) {
  const std::int64_t id = item.ID;
  applySame(l, item.Name, "item", id, "name");
  applySame(l, item.Description, "item", id, "description");
  for (store::MenuTag& t : item.Tags) overlayTag(l, t);
  // applySame checks the locale itself, but the loop below reads l->tr directly and needs this
  // guard.
  if (!translating(l)) return;
  for (store::MenuOption& o : item.Options) {
    // Both lookups use the Portuguese group and option names, so they must come before either name
    // is replaced.
    const store::Translation* groupTr = l->tr->Find(store::TranslationKey("option", id, "group", o.GroupName));
    const store::Translation* optionTr = l->tr->Find(store::TranslationKey("option", id, "option", o.GroupName, o.Name));
    const bool groupShown = groupTr && !groupTr->Value.empty();
    const bool optionShown = optionTr && !optionTr->Value.empty();
    const std::string& group = groupShown ? groupTr->Value : o.GroupName;
    const std::string& name = optionShown ? optionTr->Value : o.Name;
    // Marks use the names as shown: with Tamanho translated to Size and Pequeno left alone, the
    // key is option:12:Size:Pequeno. They are set before the assignments below, because group and
    // name may refer to the record's own strings and the comparisons need the Portuguese.
    if (group == o.GroupName) l->mark(displayKey("group", id, group));
    if (name == o.Name) l->mark(displayKey("option", id, group, name, true));
    if (groupShown) o.GroupName = groupTr->Value;
    if (optionShown) o.Name = optionTr->Value;
  }
}

void overlayMenu(contentLocale* l, std::vector<store::MenuSection>& menu) {
  if (!translating(l)) return;
  for (store::MenuSection& section : menu) {
    overlayCategory(l, section);
    for (store::MenuItem& item : section.Items) overlayItem(l, item);
  }
}

void overlayTags(contentLocale* l, std::vector<store::MenuTag>& tags) {
  if (!translating(l)) return;
  for (store::MenuTag& t : tags) overlayTag(l, t);
}

std::string localText(contentLocale* l, std::string_view key, const std::string& portuguese) {
  // applySame writes in place, so it works on a copy and the caller's Portuguese stays unchanged.
  std::string text = portuguese;
  applySame(l, text, "text", 0, key);
  return text;
}

bool textTranslated(const contentLocale* l, std::string_view key) {
  return translating(l) && !l->tr->Text("text", 0, key).empty();
}

namespace {

std::string markedAs(const contentLocale* l, const std::string& key) {
  // Checked first because a null locale can't be asked for its marks, and Portuguese pages need no
  // lang attribute.
  if (!translating(l)) return {};
  return l->Untranslated(key) ? "pt-BR" : "";
}

}  // namespace

std::string itemNameLang(const contentLocale* l, std::int64_t itemID) { return markedAs(l, itemNameKey(itemID)); }

std::string groupLang(const contentLocale* l, std::int64_t itemID, std::string_view group) {
  return markedAs(l, displayKey("group", itemID, group));
}

std::string optionLang(const contentLocale* l, std::int64_t itemID, std::string_view group, std::string_view option) {
  return markedAs(l, displayKey("option", itemID, group, option, true));
}

const std::vector<defaultButtonText>& defaultButtonTexts() {
  // The list is built once and never changed, so the pointers defaultButtonTextsOf returns into it
  // stay valid.
  static const std::vector<defaultButtonText> list = {
      {"waiter", "Chamar garçom", "Um atendente vem até você"},
      {"bill", "Pedir a conta", "Pagamento na mesa"},
      {"menu", "Ver cardápio", "Explore os sabores da casa"},
      {"survey", "Avalie e ganhe", "Sua opinião ajuda a melhorar"},
  };
  return list;
}

const defaultButtonText* defaultButtonTextsOf(std::string_view kind) {
  const auto& list = defaultButtonTexts();
  auto it = std::find_if(list.begin(), list.end(), [&](const defaultButtonText& d) { return d.kind == kind; });
  return it == list.end() ? nullptr : &*it;
}

void to_json(nlohmann::ordered_json& j, const localButton& b) {
  // This assignment replaces the whole of j, so the language fields can only be added after it.
  j = b.button;
  if (!b.Lang.empty()) j["lang"] = b.Lang;
  if (!b.SubtitleLang.empty()) j["subtitleLang"] = b.SubtitleLang;
}

localButton localizeButton(const contentLocale* l, const store::CallButton& b) {
  localButton out{b, "", ""};
  if (!translating(l)) return out;
  const defaultButtonText* defaults = defaultButtonTextsOf(b.Kind);
  std::string label = l->tr->Text("button", b.ID, "label");
  // The locale file's text is used only while the label is exactly the default. A waiter button
  // renamed to "Chame-nos" keeps that text and is marked Portuguese.
  if (label.empty() && defaults && b.Label == defaults->label) {
    label = i18n::T(l->lang, "button." + b.Kind + ".label");
  }
  std::string subtitle = l->tr->Text("button", b.ID, "subtitle");
  if (subtitle.empty() && defaults && b.Subtitle == defaults->subtitle) {
    subtitle = i18n::T(l->lang, "button." + b.Kind + ".subtitle");
  }
  if (!label.empty()) {
    out.button.Label = std::move(label);
  } else {
    out.Lang = "pt-BR";
  }
  if (!subtitle.empty()) {
    // Unlike the label, a subtitle may be absent, and then it gets no language.
    out.button.Subtitle = std::move(subtitle);
  } else if (!b.Subtitle.empty()) {
    out.SubtitleLang = "pt-BR";
  }
  return out;
}

std::string quoteLang(httpd::Request& r, const store::Settings& settings) {
  const std::string lang = clientLang(r);
  if (lang.empty() || lang == "pt-BR") return {};
  // A language the establishment doesn't offer leaves the quote in Portuguese, whatever the client
  // asks for.
  const std::vector<std::string> offered = settings.OfferedLanguages();
  if (std::find(offered.begin(), offered.end(), lang) == offered.end()) return {};
  return lang;
}

}  // namespace corvanel::web::translations
