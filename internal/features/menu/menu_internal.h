#pragma once
// Shared inside the menu module: the answers common to its handlers.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "features/menu/menu.h"
#include "httpd/http.h"
#include "store/menu_store.h"
#include "store/menu_data_store.h"
#include "store/menu_extras_store.h"
#include "store/stations.h"
#include "store/store_store.h"

namespace corvanel::uploads {
class Service;
}

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::menu {

// What the menu administration's handlers use.
struct menuContext {
  Core& core;                             // answers, audit, log, the settings page's point
  store::EstablishmentStore& est;         // the establishment and its settings
  store::MenuStore& menu;                 // categories and items
  store::MenuExtrasStore& menuExtras;     // tags
  store::MenuPairingStore& menuPairings;  // suggested pairings
  store::MenuDataStore& menuData;         // stock counts and category hours
  store::StationStore& stations;          // the categories' production stations
  uploads::Service& uploads;              // photos and videos
};

// The menu page, or the item editor for an item with an id, with `message`
// (400 when not empty, else 200); a form posted from the first-steps guide
// to the category or new-item route is answered on the guide's menu step.
void renderMenu(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message,
                const std::optional<store::MenuItem>& item);

inline constexpr const char* kMenuPath = "/admin/cardapio";
inline constexpr const char* kImageTooLarge = "Imagem muito grande (máximo 1 MB).";
inline constexpr const char* kBadForm = "Formulário inválido.";
inline constexpr const char* kBadMove = "Movimento inválido.";

// A photo the item form refused in the browser travels by name: in the form
// as `image_refused`, and after the save to the menu page as the query value
// `foto_recusada`, so that the page that says the item was saved also says
// which photo stayed out and why.
inline constexpr const char* kRefusedPhotoField = "image_refused";
inline constexpr const char* kRefusedPhotoQuery = "foto_recusada";
// The refused photo's name as shown: trimmed and cut to 120 characters;
// empty when there is none or it is not UTF-8 text.
std::string refusedPhotoName(std::string_view raw);
// "A foto «name» não foi enviada: Imagem muito grande (máximo 1 MB).", or
// empty for an empty name.
std::string refusedPhotoText(std::string_view name);

// The establishment of the signed-in user (the routes are manager routes).
std::int64_t menuEstablishment(const httpd::Request& r);

// A menu form refused after its values were read: the item routes' error
// table answers it with the menu page (or the item editor) showing the
// message beside the submitted item, as renderMenu does.
class menuFormRefused : public std::runtime_error {
 public:
  menuFormRefused(const std::string& message, std::optional<store::MenuItem> item)
      : std::runtime_error(message), item(std::move(item)) {}
  std::optional<store::MenuItem> item;
};

// Inside a catch block of a menu form's save: rethrows a Duplicate or a
// Conflict of the store as a menuFormRefused with its message and `item`,
// anything else as it is.
[[noreturn]] void rethrowMenuSaveError(const std::optional<store::MenuItem>& item);

// Removes an upload; none does nothing; a failure is logged ("Falha ao
// remover imagem") and never fails the request.
void removeImage(const menuContext& c, const std::optional<std::string>& path, const httpd::Request& r);

// The item routes' handlers (menu_items.cpp).
void itemPage(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void saveItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void toggleItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void moveItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void deleteItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void saveMenuTag(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void deleteMenuTag(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void featureMenuItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void duplicateMenuItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The quick stock form and the category hours (menu_data.cpp).
void setItemStock(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void setCategorySchedule(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The sheet routes: export, template, import page (menu_import.cpp).
void registerMenuSheet(Registrar& r, const menuContext& c);

// The multipart guard around a route: a multipart body is capped at
// `limit` bytes and parsed (1 MiB in memory, the rest in temporary files
// removed when the request ends); a failure is answered by `refuse` with
// "Imagem muito grande (máximo 1 MB)." past the cap, else "Formulário
// inválido.", and the route does not run.
using guardRefusal = void (*)(const menuContext&, httpd::ResponseWriter&, httpd::Request&, std::string_view message);
httpd::Handler multipartGuard(const menuContext& c, std::int64_t limit, guardRefusal refuse, httpd::Handler next);
void itemGuardRefusal(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message);

}  // namespace corvanel::web::menu
