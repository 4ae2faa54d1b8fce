#pragma once
// Shared inside the translations module: what its handlers use.

#include <cstdint>
#include <string>
#include <vector>

#include "features/translations/translations.h"
#include "store/menu_store.h"
#include "store/menu_extras_store.h"
#include "store/registries.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/translations.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::translations {

// What the translations editor and the content locale use.
struct translationsContext {
  Core& core;                            // answers, audit, log
  store::EstablishmentStore& est;        // the establishment's texts and settings
  store::TranslationStore& translations;  // the translations themselves
  store::MenuStore& menu;                // the dishes, options and categories to translate
  store::MenuExtrasStore& menuExtras;    // the tags
  store::ButtonStore& buttons;           // the call buttons
};

// translationSections from the module's context.
std::vector<translationSection> translationSections(const translationsContext& c, std::int64_t establishmentID,
                                                    const std::string& lang);

}  // namespace corvanel::web::translations
