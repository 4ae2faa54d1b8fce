#pragma once
// Menu administration (/admin/cardapio): the menu page with its categories,
// items, tags, presentation and notices; the item editor with its photo,
// video and pairings; and the posts that change them. Every post holds the
// uploads folder's media lock; item posts (and the identity form of the
// settings) are parsed by the multipart guard before the CSRF check.

#include <optional>
#include <string_view>

#include "httpd/http.h"
#include "store/menu_store.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::menu {

// Registers the routes, pages, flash texts and dialogs of the menu
// administration, and puts the multipart guard on the identity form
// (registered by the settings module before this one).
void registerMenu(Registrar& r);

}  // namespace corvanel::web::menu
