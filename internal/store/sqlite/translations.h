#pragma once
// The SQLite area of the content translations (translations.cpp) and the
// order-creation step that records the guest's page language on a new order
// (translations_orders.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/translations.h"
#include "store/sqlite/context.h"

namespace corvanel::store::sqlite {

class EstablishmentArea;

class TranslationArea : protected Area, public store::TranslationStore {
 public:
  TranslationArea(Context& ctx, EstablishmentArea& establishments) : Area(ctx), establishments_(establishments) {}

  // TranslationStore
  TranslationStats SaveTranslations(std::int64_t establishmentID, std::string_view lang,
                                    const std::vector<TranslationChange>& changes) override;
  store::Translations Translations(std::int64_t establishmentID, std::string_view lang) override;

 private:
  EstablishmentArea& establishments_;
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

class OrderHookRegistry;
// Appends orderClientLang to the order-created hooks: the language comes
// from the order's context (ClientLang, and WebAccept when a web order is
// being accepted).
void registerTranslationOrderHooks(OrderHookRegistry& hooks);

}  // namespace corvanel::store::sqlite
