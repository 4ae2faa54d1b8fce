#pragma once
#include <mutex>
#include <memory>
#include <map>
// The SQLite area of the content translations (translations.cpp) and the
// order-creation step that records the guest's page language on a new order
// (translations_orders.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/translations.h"

namespace corvanel::store::sqlite {

class EstablishmentArea;

class TranslationArea : protected Area, public store::TranslationStore {
 public:
  TranslationArea(Context& ctx, EstablishmentArea& establishments) : Area(ctx), establishments_(establishments) {}

  void JoinOrderEvents(int phase) override;

  // TranslationStore
  TranslationStats SaveTranslations(std::int64_t establishmentID, std::string_view lang,
                                    const std::vector<TranslationChange>& changes) override;
  store::Translations Translations(std::int64_t establishmentID, std::string_view lang) override;
  std::shared_ptr<const store::Translations> SharedTranslations(std::int64_t establishmentID,
                                                                std::string_view lang) override;

 private:
  store::Translations read(StoreConn& conn, std::int64_t establishmentID, std::string_view lang);

  EstablishmentArea& establishments_;

  // (establishment, language) → the translations read at a version of the
  // establishment's counter. At most kSharedLimit entries; an insertion
  // that finds it full starts again from an empty map.
  struct shared {
    std::int64_t version = 0;
    std::shared_ptr<const store::Translations> translations;
  };
  static constexpr std::size_t kSharedLimit = 256;
  std::mutex sharedMu_;
  std::map<std::pair<std::int64_t, std::string>, shared, std::less<>> shared_;
};

// The Portuguese text of one field inside an open transaction on `conn`:
// nothing when the field's record is not the establishment's or the kind and
// field are not a valid pair. Kind and field only choose one of the fixed
// statements; ids and names are bound. `texts` are the establishment texts
// (EstablishmentTexts). Failures are "translation source: …".
std::optional<std::string> translationSource(db::Conn& conn, std::int64_t establishmentID,
                                             const std::unordered_map<std::string, std::string>& texts,
                                             const TranslationField& field);

// Sets `client_lang` of a new order inside its creating transaction. The
// language is the guest page's (`pageLang`), or, when the order is being
// created by accepting a web order, that web order's `client_lang`; either
// is kept only when it is "pt-BR", "en" or "es", and an empty result writes
// nothing. A missing web order throws NotFound labelled "web order
// language", so that the order's creation fails; a failing write is labelled
// "order language". The column is outside the orders' change-sequence
// trigger, so the order gets no further version.
void orderClientLang(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view pageLang,
                     std::optional<std::int64_t> acceptedWebOrderID);

class OrderHookSubscription;
// Appends orderClientLang to the order-created hooks: the language comes
// from the order's context (ClientLang, and WebAccept when a web order is
// being accepted).
void registerTranslationOrderHooks(OrderHookSubscription& hooks);

}  // namespace corvanel::store::sqlite
