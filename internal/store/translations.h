#pragma once
// Translations of the establishment's own texts (category, item, option group
// and option names, descriptions, tag names, call-button texts and six texts
// of the house) into the guest languages. Portuguese lives in the source
// tables and is never stored here; each translation keeps a snapshot of the
// Portuguese text it was made from, so that the editor can show which ones
// need a review after the Portuguese changed.

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/errors.h"

namespace corvanel::store {

struct Establishment;
struct Settings;

// The longest translation, in code points.
inline constexpr std::size_t MaxTranslationLength = 1000;

// One translatable field.
struct TranslationField {
  std::string Kind;    // "category", "item", "option", "tag", "button" or "text"
  std::int64_t ID = 0;  // the record's id; the item's for "option"; 0 for "text"
  std::string Field;   // "name", "description", "group", "option", "label", "subtitle" or a text key
  std::string Group;   // "option" only: the Portuguese group name
  std::string Option;  // "option" with field "option" only: the Portuguese option name

  // The key of the field in every translation map: Kind, ID in decimal and
  // Field joined with ":", then Group for kind "option", then Option for
  // field "option" ("option:12:option:Tamanho:Grande"). Inside each text part
  // "\" is written "\\" and ":" is written "\:", so that names holding ":"
  // never give two fields one key; names without either stay as they are.
  std::string Key() const;

  bool operator==(const TranslationField&) const = default;
};

// The key of a field given by its parts (TranslationField::Key).
std::string TranslationKey(std::string_view kind, std::int64_t id, std::string_view field,
                           std::string_view group = {}, std::string_view option = {});

// A text part of a key with "\" as "\\" and ":" as "\:", appended to `out`.
void AppendKeyPart(std::string& out, std::string_view part);

// The cleaning every value goes through before it is checked or stored: CR
// LF becomes LF; a tab becomes a space; every other control character
// (U+0000–U+001F but LF, U+007F–U+009F, a lone CR) is dropped; a byte that is
// not UTF-8 becomes U+FFFD; then Unicode white space is trimmed from both ends.
std::string CleanTranslation(std::string_view text);

// One stored translation.
struct Translation {
  std::string Value;   // the translated text
  std::string Source;  // the Portuguese text when it was saved
};

// The translations of one establishment in one language, by key.
struct Translations {
  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Translation, keyHash, std::equal_to<>> ByKey;

  // The translation under the key, or null.
  const Translation* Find(std::string_view key) const;
  // The value stored for the field, or empty.
  std::string Text(std::string_view kind, std::int64_t id, std::string_view field, std::string_view group = {},
                   std::string_view option = {}) const;
  std::string Text(const TranslationField& f) const { return Text(f.Kind, f.ID, f.Field, f.Group, f.Option); }
};

// One change of a save: the field and its new value; an empty value (after
// cleaning) removes the translation.
struct TranslationChange : TranslationField {
  std::string Value;
};

// A rule of the save broken by the input is a TranslationError
// (store/errors.h): Line 0, the offending field's Key (empty when the whole
// request is wrong) and the Portuguese Message, which is also its text.

// What a save did.
struct TranslationStats {
  int Saved = 0;
  int Removed = 0;
  int Unchanged = 0;
};

// The six establishment texts, in their order: "welcome_title",
// "welcome_subtitle", "closed_message", "allergen_notice", "payment_notice",
// "couvert_label".
const std::vector<std::string>& EstablishmentTextKeys();

// The Portuguese text of each establishment text: the welcome title and
// subtitle of the branding, the closed message, allergen notice, payment
// notice and couvert label of the settings.
std::unordered_map<std::string, std::string> EstablishmentTexts(const Establishment& e, const Settings& s);

class TranslationStore {
 public:
  virtual ~TranslationStore() = default;

  // Joins the order events (inside an order's write transaction) with the
  // guest's language of a new order.
  // Its module calls it while it registers, at the phase the module list
  // gives; std::logic_error when the area joined already or the events are
  // sealed.
  virtual void JoinOrderEvents(int phase) = 0;

  // Applies the changes in order in one write transaction, all or nothing.
  // The language must be one of ExtraLanguages (else TranslationError
  // "Idioma inválido." with an empty key, before anything is read). Each
  // change is cleaned (CleanTranslation); option group and option names are
  // trimmed. A field whose record is not the establishment's (a deleted
  // button, a kind or field outside the list, a text with an id other than
  // 0, an option without group) is TranslationError "O registro a traduzir
  // não existe neste estabelecimento."; a value for a blank Portuguese text
  // "Não há texto em português para traduzir neste campo."; more than
  // MaxTranslationLength code points "A tradução passa do limite de 1.000
  // caracteres." A value equal to the stored one made from the same
  // Portuguese is Unchanged; any other value replaces the row with the
  // current Portuguese as its snapshot (Saved); an empty value deletes the
  // row (Removed) or, without one, is Unchanged. NotFound for an unknown
  // establishment; other failures are store errors with step words.
  virtual TranslationStats SaveTranslations(std::int64_t establishmentID, std::string_view lang,
                                            const std::vector<TranslationChange>& changes) = 0;

  // Every translation of the establishment in the language (none for an
  // unknown code), in one read; rows whose record belongs to another
  // establishment are left out.
  virtual store::Translations Translations(std::int64_t establishmentID, std::string_view lang) = 0;

  // The same translations, shared: kept in memory after the first read and
  // read again only once the establishment's translations have changed in
  // the database (a counter that triggers advance on every change, cascades
  // from deleted records included), so every guest page after the first
  // pays one small read. Never null; the result must not be changed.
  virtual std::shared_ptr<const store::Translations> SharedTranslations(std::int64_t establishmentID,
                                                                        std::string_view lang) = 0;
};

}  // namespace corvanel::store
