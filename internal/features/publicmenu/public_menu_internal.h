#pragma once
// Shared inside the public menu module: what its handler uses.

#include <cstdint>

#include "features/publicmenu/page_cache.h"
#include "features/publicmenu/public_menu.h"
#include "features/publicmenu/public_menu_app.h"
#include "store/menu_store.h"
#include "store/menu_extras_store.h"
#include "store/menu_page_versions_store.h"
#include "store/store_store.h"
#include "store/tables_store.h"
#include "store/translations.h"
#include "store/unit_of_work.h"

namespace corvanel::web::publicmenu {

// What the guest's menu page uses.
struct publicMenuContext {
  Core& core;                            // answers, HTTPS, URLs, configuration, clock
  store::TableStore& tables;             // the table of a QR link
  store::EstablishmentStore& est;        // the establishment and its settings
  store::MenuStore& menu;                // the catalogue
  store::MenuExtrasStore& menuExtras;    // the tags
  store::MenuPairingStore& menuPairings;  // the app's pairings
  store::TranslationStore& translations;  // the content locale
  publicMenu& state;                     // the menu clock
  menuPageCache& pages;                  // the rendered pages (page_cache.h)
  store::MenuPageVersionStore& versions;  // the change counters the kept pages are keyed by
  store::UnitOfWork& work;               // one snapshot for a page's reads
  menuAnswerMemo& answers;               // the last answer to each request (page_cache.h)
};

// menuPairings from the module's context.
menuPairingMap menuPairings(const publicMenuContext& c, std::int64_t establishmentID);

}  // namespace corvanel::web::publicmenu
