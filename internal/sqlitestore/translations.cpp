// Content translations: the read of one language and the all-or-nothing save.

#include "sqlitestore/translations.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "netutil/text.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "store/settings.h"

namespace corvanel::store::sqlite {

namespace {

const char* const kLanguageInvalid = "Idioma inválido.";
const char* const kNoRecord = "O registro a traduzir não existe neste estabelecimento.";
const char* const kNoSource = "Não há texto em português para traduzir neste campo.";
// The limit is spelled out in this text but enforced through MaxTranslationLength, so the two have
// to be changed together.
const char* const kTooLong = "A tradução passa do limite de 1.000 caracteres.";

// The one statement of each valid (kind, field) pair; the caller binds the
// id as ?1 and the establishment as ?2 (and the names as ?3 and ?4).
const char* sourceQuery(const TranslationField& f) {
  // Kind and field are only compared and never become part of the SQL; the callers' values reach
  // the database as bound parameters. A pair that matches no branch gives null.
  if (f.Kind == "category" && f.Field == "name") {
    return "SELECT name FROM menu_categories WHERE id = ?1 AND establishment_id = ?2";
  }
  if (f.Kind == "item" && f.Field == "name") {
    return "SELECT name FROM menu_items WHERE id = ?1 AND establishment_id = ?2";
  }
  if (f.Kind == "item" && f.Field == "description") {
    return "SELECT description FROM menu_items WHERE id = ?1 AND establishment_id = ?2";
  }
  // A group has no id of its own: f.ID is the item's, and the group is identified by its name.
  // Option must be empty here, so one group cannot be stored under several different keys.
  if (f.Kind == "option" && f.Field == "group" && !f.Group.empty() && f.Option.empty()) {
    // Several options share a group name, and any of their rows would give the same text, so one
    // is enough. The join is what ties the option to the establishment.
    return "SELECT o.group_name FROM menu_item_options o JOIN menu_items i ON i.id = o.item_id "
           "WHERE o.item_id = ?1 AND i.establishment_id = ?2 AND o.group_name = ?3 ORDER BY o.id LIMIT 1";
  }
  if (f.Kind == "option" && f.Field == "option" && !f.Group.empty() && !f.Option.empty()) {
    return "SELECT o.name FROM menu_item_options o JOIN menu_items i ON i.id = o.item_id "
           "WHERE o.item_id = ?1 AND i.establishment_id = ?2 AND o.group_name = ?3 AND o.name = ?4 "
           "ORDER BY o.id LIMIT 1";
  }
  if (f.Kind == "tag" && f.Field == "name") {
    return "SELECT name FROM menu_tags WHERE id = ?1 AND establishment_id = ?2";
  }
  if (f.Kind == "button" && f.Field == "label") {
    // Deleted buttons are filtered out, so translating one is reported as a missing record.
    return "SELECT label FROM call_buttons WHERE id = ?1 AND establishment_id = ?2 AND deleted_at IS NULL";
  }
  if (f.Kind == "button" && f.Field == "subtitle") {
    return "SELECT subtitle FROM call_buttons WHERE id = ?1 AND establishment_id = ?2 AND deleted_at IS NULL";
  }
  return nullptr;
}

// The selection of one stored translation, shared by the read, the delete
// and (through its columns) the insert.
constexpr const char* kSelectStored =
    "SELECT value, source FROM content_translations WHERE establishment_id = ?1 AND lang = ?2 AND kind = ?3 "
    "AND COALESCE(category_id, item_id, tag_id, button_id, 0) = ?4 AND field = ?5 AND group_name = ?6 "
    "AND option_name = ?7";
// Must keep the same conditions and numbering as kSelectStored, because bindSelection fills both.
// A row has at most one of the four references set, so COALESCE yields that id, or 0 for
// establishment texts, which have none.
constexpr const char* kDeleteStored =
    "DELETE FROM content_translations WHERE establishment_id = ?1 AND lang = ?2 AND kind = ?3 "
    "AND COALESCE(category_id, item_id, tag_id, button_id, 0) = ?4 AND field = ?5 AND group_name = ?6 "
    "AND option_name = ?7";

void bindSelection(SQLite::Statement& st, std::int64_t establishmentID, std::string_view lang,
                   const TranslationField& f) {
  st.bind(1, establishmentID);
  st.bind(2, std::string(lang));
  st.bind(3, f.Kind);
  st.bind(4, f.ID);
  st.bind(5, f.Field);
  st.bind(6, f.Group);
  st.bind(7, f.Option);
}

}  // namespace

// Keeps two cases apart: no value means the field does not exist in this establishment, while an
// empty string means it exists but has no text. SaveTranslations rejects the first outright and
// the second only when there is a translation to store.
std::optional<std::string> translationSource(db::Conn& conn, std::int64_t establishmentID,
                                             const std::unordered_map<std::string, std::string>& texts,
                                             const TranslationField& f) {
  if (f.Kind == "text") {
    // Texts have no reference column, so a nonzero id would be dropped on insert and the row could
    // not be found under it again.
    if (f.ID != 0) return std::nullopt;
    auto it = texts.find(f.Field);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
  const char* sql = sourceQuery(f);
  if (!sql) return std::nullopt;
  return withStep("translation source", [&]() -> std::optional<std::string> {
    db::Stmt st = conn.Prepare(sql);
    st->bind(1, f.ID);
    st->bind(2, establishmentID);
    // Only the option statements have a third parameter, and only the one for a single option has
    // a fourth. Binding a parameter that a statement lacks is an error in SQLite.
    if (f.Kind == "option") {
      st->bind(3, f.Group);
      if (f.Field == "option") st->bind(4, f.Option);
    }
    if (!st->executeStep()) return std::nullopt;
    return st->getColumn(0).getString();
  });
}

// Applies the changes in order within one transaction and counts each as saved, removed or
// unchanged. The first invalid change throws, which also undoes the ones already applied, and the
// error carries the key of the field at fault.
TranslationStats TranslationArea::SaveTranslations(std::int64_t establishmentID, std::string_view lang,
                                                   const std::vector<TranslationChange>& changes) {
  if (!ValidExtraLanguage(lang)) throw TranslationError(0, "", kLanguageInvalid);
  // Read once, before the writer is taken, and used for every change of kind "text". The other
  // kinds are looked up inside the transaction.
  const auto texts = EstablishmentTexts(establishments_.Establishment(establishmentID),
                                        establishments_.Settings(establishmentID));

  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("begin translations", [&] { tx.emplace(conn); });
  const std::string at = stamp(ctx_.Now());
  db::Conn& c = conn;
  TranslationStats stats;
  for (const TranslationChange& change : changes) {
    // A copy, because option names are trimmed below. Lookup, stored row and error key all use the
    // trimmed names, so " Size " and "Size" are one field.
    TranslationField f = change;
    if (f.Kind == "option") {
      f.Group = std::string(netutil::TrimSpace(f.Group));
      f.Option = std::string(netutil::TrimSpace(f.Option));
    }
    const std::optional<std::string> source = translationSource(c, establishmentID, texts, f);
    if (!source) throw TranslationError(0, f.Key(), kNoRecord);
    const std::string value = CleanTranslation(change.Value);
    // Only a non-empty value needs a source text. An empty one passes, so an old translation can
    // still be removed after its Portuguese text was cleared.
    if (!value.empty() && netutil::TrimSpace(*source).empty()) throw TranslationError(0, f.Key(), kNoSource);
    // Counts characters rather than bytes, which differ in UTF-8: "ação" has 4 characters but
    // takes 6 bytes.
    if (netutil::RuneCount(value) > MaxTranslationLength) throw TranslationError(0, f.Key(), kTooLong);

    // Runs inside the transaction and so sees earlier changes of this same call. If a field occurs
    // twice, the second is compared with what the first just saved, and the last one stands.
    std::optional<Translation> stored = withStep("find translation", [&]() -> std::optional<Translation> {
      db::Stmt st = c.Prepare(kSelectStored);
      bindSelection(*st, establishmentID, lang, f);
      if (!st->executeStep()) return std::nullopt;
      return Translation{st->getColumn(0).getString(), st->getColumn(1).getString()};
    });
    const auto remove = [&](std::string_view step) {
      withStep(step, [&] {
        db::Stmt st = c.Prepare(kDeleteStored);
        bindSelection(*st, establishmentID, lang, f);
        st->exec();
      });
    };
    // An empty value is a request to remove. With nothing stored it counts as unchanged, so
    // repeating a save is harmless.
    if (value.empty()) {
      if (!stored) {
        ++stats.Unchanged;
      } else {
        remove("replace translation");
        ++stats.Removed;
      }
      continue;
    }
    // The source is compared as well as the value. If the Portuguese text has changed, saving the
    // same translation again rewrites the row with the new source and counts as saved.
    if (stored && stored->Value == value && stored->Source == *source) {
      ++stats.Unchanged;
      continue;
    }
    // An existing row is deleted and inserted anew rather than updated; the transaction keeps
    // others from seeing the moment in between.
    if (stored) remove("replace translation");
    withStep("save translation", [&] {
      db::Stmt st = c.Prepare(
          "INSERT INTO content_translations (establishment_id, lang, kind, category_id, item_id, tag_id, button_id, "
          "field, group_name, option_name, value, source, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
      st->bind(1, establishmentID);
      st->bind(2, std::string(lang));
      st->bind(3, f.Kind);
      // The id goes to the reference column of its kind; the others stay null.
      const int column = f.Kind == "category"                    ? 4
                         : f.Kind == "item" || f.Kind == "option" ? 5
                         : f.Kind == "tag"                        ? 6
                         : f.Kind == "button"                     ? 7
                                                                  : 0;
      for (int i = 4; i <= 7; ++i) {
        if (i == column) {
          st->bind(i, f.ID);
        } else {
          // bind with only an index binds NULL.
          st->bind(i);
        }
      }
      st->bind(8, f.Field);
      st->bind(9, f.Group);
      st->bind(10, f.Option);
      st->bind(11, value);
      // The source text is stored beside its translation, which is what the comparison above
      // relies on in the next save.
      st->bind(12, *source);
      st->bind(13, at);
      st->exec();
    });
    ++stats.Saved;
  }
  withStep("commit translations", [&] { tx->Commit(); });
  return stats;
}

// Reads the rows anew on each call and gives the caller its own copy; SharedTranslations is the
// variant that keeps results.
store::Translations TranslationArea::Translations(std::int64_t establishmentID, std::string_view lang) {
  StoreConn conn = ctx_.Read();
  return read(conn, establishmentID, lang);
}

// Keeps the last result per establishment and language, and hands the same read-only object to all
// callers while the version counter stands still. Only the counter is then read on a repeated
// call, not the rows.
std::shared_ptr<const store::Translations> TranslationArea::SharedTranslations(std::int64_t establishmentID,
                                                                               std::string_view lang) {
  StoreConn conn = ctx_.Read();
  // Inside a unit of work the read may see changes that are later rolled
  // back, under a counter value that a later commit reuses: read, keep
  // nothing.
  if (conn.InUnit()) return std::make_shared<const store::Translations>(read(conn, establishmentID, lang));
  // The counter and, when it moved, the rows in one read transaction (the
  // snapshot's, when one is open on this thread), so the rows kept are never
  // older than the counter they are kept under. A connection handed back
  // inside a transaction is rolled back, so an early way out ends it.
  const bool own = !conn.Joined();
  if (own) withStep("begin translations read", [&] { conn.Exec("BEGIN"); });
  const std::int64_t version = withStep("read translation version", [&] {
    db::Stmt st = conn.Prepare("SELECT version FROM content_translation_versions WHERE establishment_id = ?1");
    st->bind(1, establishmentID);
    // An establishment without a counter row is treated as version 0, so its result can be kept as
    // well.
    return st->executeStep() ? st->getColumn(0).getInt64() : std::int64_t{0};
  });
  std::pair<std::int64_t, std::string> key{establishmentID, std::string(lang)};
  {
    // The lock ends with this block and is not held while the rows are read. Two threads may
    // therefore both read the same language; each gets a correct result, and the later one is
    // kept.
    std::lock_guard lock(sharedMu_);
    // Versions are compared for equality, so an entry kept under any other value is simply read
    // again and replaced.
    if (const auto it = shared_.find(key); it != shared_.end() && it->second.version == version) {
      if (own) withStep("commit translations read", [&] { conn.Exec("COMMIT"); });
      return it->second.translations;
    }
  }
  auto fresh = std::make_shared<const store::Translations>(read(conn, establishmentID, lang));
  if (own) withStep("commit translations read", [&] { conn.Exec("COMMIT"); });
  std::lock_guard lock(sharedMu_);
  // When the limit is reached, a new key empties the whole map instead of choosing an entry to
  // drop; replacing an existing key does not. Callers still holding an older result keep it alive
  // through their shared pointer.
  if (shared_.size() >= kSharedLimit && !shared_.contains(key)) shared_.clear();
  shared_[std::move(key)] = {version, fresh};
  return fresh;
}

// Returns a row only if whatever it refers to belongs to this establishment. References that are
// null pass their check, so establishment texts, which have none, are included. A language without
// rows gives an empty map.
store::Translations TranslationArea::read(StoreConn& conn, std::int64_t establishmentID, std::string_view lang) {
  store::Translations out;
  withStep("list translations", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT t.kind, COALESCE(t.category_id, t.item_id, t.tag_id, t.button_id, 0), t.field, t.group_name, "
        "t.option_name, t.value, t.source FROM content_translations t "
        "WHERE t.establishment_id = ?1 AND t.lang = ?2 "
        "AND (t.category_id IS NULL OR EXISTS (SELECT 1 FROM menu_categories c "
        "WHERE c.id = t.category_id AND c.establishment_id = ?1)) "
        "AND (t.item_id IS NULL OR EXISTS (SELECT 1 FROM menu_items i WHERE i.id = t.item_id AND i.establishment_id = ?1)) "
        "AND (t.tag_id IS NULL OR EXISTS (SELECT 1 FROM menu_tags g WHERE g.id = t.tag_id AND g.establishment_id = ?1)) "
        "AND (t.button_id IS NULL OR EXISTS (SELECT 1 FROM call_buttons b "
        "WHERE b.id = t.button_id AND b.establishment_id = ?1))");
    st->bind(1, establishmentID);
    st->bind(2, std::string(lang));
    // The rows first, so that the map is sized once.
    std::vector<std::pair<std::string, Translation>> rows;
    rows.reserve(256);
    // The view points into SQLite's memory for the current row and is valid only until the next
    // executeStep, so the loop copies everything into strings first. The text is fetched before
    // its length, because fetching may convert the value and change the byte count.
    const auto text = [&](int col) {
      const SQLite::Column c = st->getColumn(col);
      const char* p = static_cast<const char*>(c.getText());
      return std::string_view(p, static_cast<std::size_t>(c.getBytes()));
    };
    while (st->executeStep()) {
      // The key is built from the same parts that identify a stored row: kind, reference id or 0,
      // field, group name and option name.
      std::string key = TranslationKey(text(0), st->getColumn(1).getInt64(), text(2), text(3), text(4));
      rows.emplace_back(std::move(key), Translation{std::string(text(5)), std::string(text(6))});
    }
    out.ByKey.reserve(rows.size());
    // The strings are moved out of rows, which is not used again. If two rows gave the same key,
    // the later one would win.
    for (auto& [key, t] : rows) out.ByKey.insert_or_assign(std::move(key), std::move(t));
  });
  return out;
}

}  // namespace corvanel::store::sqlite
