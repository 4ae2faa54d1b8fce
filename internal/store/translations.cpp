/*
 * Builds the keys under which translations are stored and looked up, cleans translated text and
 * gathers the house's own texts. TranslationField::Key and Translations::Text both build their
 * keys through TranslationKey, so a lookup finds an entry only if that entry's key was escaped and
 * joined the same way.
 */
#include "store/translations.h"

#include <unicode/uchar.h>

#include "netutil/text.h"
#include "store/records_store.h"
#include "store/settings.h"

namespace corvanel::store {

void AppendKeyPart(std::string& out, std::string_view part) {
  // The runs between the characters to escape go in whole: every menu page
  // builds thousands of keys.
  for (std::size_t at = part.find_first_of("\\:"); at != std::string_view::npos; at = part.find_first_of("\\:")) {
    // For "A:B" this appends "A", then "\:", and leaves "B" for the append after the loop.
    out.append(part.substr(0, at));
    out += '\\';
    out += part[at];
    part.remove_prefix(at + 1);
  }
  out.append(part);
}

std::string TranslationKey(std::string_view kind, std::int64_t id, std::string_view field, std::string_view group,
                           std::string_view option) {
  std::string key;
  // A 64-bit id takes at most 20 characters with its sign and a key has at most four colons, hence
  // 24; only escapes can outgrow the reserve.
  key.reserve(kind.size() + field.size() + group.size() + option.size() + 24);
  AppendKeyPart(key, kind);
  key += ':';
  key += std::to_string(id);
  key += ':';
  AppendKeyPart(key, field);
  if (kind == "option") {
    key += ':';
    AppendKeyPart(key, group);
    if (field == "option") {
      key += ':';
      AppendKeyPart(key, option);
    }
  }
  return key;
}

std::string TranslationField::Key() const { return TranslationKey(Kind, ID, Field, Group, Option); }

std::string CleanTranslation(std::string_view text) {
  // Code points, so that trimming can test each one.
  std::u32string runes;
  runes.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = 0;
    char32_t r = netutil::DecodeRune(text.substr(at), size);
    // Advances before the CR test, so that text[at] there is the byte after the CR.
    at += size;
    if (r == U'\r' && at < text.size() && text[at] == '\n') continue;  // CR LF: the LF stays
    // LF and tab must be tested before the control range below, which would drop them.
    if (r == U'\n') {
      runes += r;
    } else if (r == U'\t') {
      runes += U' ';
    } else if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
      continue;
    } else {
      runes += r;
    }
  }
  // Trimming follows the dropping of controls, so blanks that stood behind a control go too; if
  // only blanks remain, b meets e and the result is empty.
  std::size_t b = 0, e = runes.size();
  while (b < e && u_isUWhiteSpace(static_cast<UChar32>(runes[b]))) ++b;
  while (e > b && u_isUWhiteSpace(static_cast<UChar32>(runes[e - 1]))) --e;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = b; i < e; ++i) netutil::AppendRune(out, runes[i]);
  return out;
}

const Translation* Translations::Find(std::string_view key) const {
  auto it = ByKey.find(key);
  return it == ByKey.end() ? nullptr : &it->second;
}

std::string Translations::Text(std::string_view kind, std::int64_t id, std::string_view field, std::string_view group,
                               std::string_view option) const {
  const Translation* t = Find(TranslationKey(kind, id, field, group, option));
  // A missing entry and a stored empty value look alike here; Find tells them apart.
  return t ? t->Value : std::string();
}

const std::vector<std::string>& EstablishmentTextKeys() {
  static const std::vector<std::string> keys = {"welcome_title",   "welcome_subtitle", "closed_message",
                                                "allergen_notice", "payment_notice",   "couvert_label"};
  return keys;
}

std::unordered_map<std::string, std::string> EstablishmentTexts(const Establishment& e, const Settings& s) {
  return {{"welcome_title", e.Branding.WelcomeTitle},  {"welcome_subtitle", e.Branding.WelcomeSubtitle},
          {"closed_message", s.ClosedMessage},         {"allergen_notice", s.AllergenNotice},
          {"payment_notice", s.PaymentNotice},         {"couvert_label", s.CouvertLabel}};
}

}  // namespace corvanel::store
