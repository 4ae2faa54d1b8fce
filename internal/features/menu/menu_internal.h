#pragma once
// Shared inside the menu module: the answers common to its handlers.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "features/menu/menu.h"
#include "httpd/http.h"
#include "store/menu.h"

namespace corvanel::web {

class Server;

inline constexpr const char* kMenuPath = "/admin/cardapio";
inline constexpr const char* kImageTooLarge = "Imagem muito grande (máximo 1 MB).";
inline constexpr const char* kBadForm = "Formulário inválido.";
inline constexpr const char* kBadMove = "Movimento inválido.";

// The establishment of the signed-in user (the routes are manager routes).
std::int64_t menuEstablishment(const httpd::Request& r);

// A store error of a menu form: Duplicate and Conflict re-render with their
// messages, anything else takes the store-error answer.
void menuError(Server& s, httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e,
               const std::optional<store::MenuItem>& item);

// Removes an upload; none does nothing; a failure is logged ("Falha ao
// remover imagem") and never fails the request.
void removeImage(Server& s, const std::optional<std::string>& path, const httpd::Request& r);

// The item routes' handlers (menu_items.cpp).
void itemPage(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void saveItem(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void toggleItem(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void moveItem(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void deleteItem(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void saveMenuTag(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void deleteMenuTag(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void featureMenuItem(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void duplicateMenuItem(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

// The quick stock form and the category hours (menu_data.cpp).
void setItemStock(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void setCategorySchedule(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

// The sheet routes: export, template, import page (menu_import.cpp).
void registerMenuSheet(Registrar& r);

// The multipart guard around a route: a multipart body is capped at
// `limit` bytes and parsed (1 MiB in memory, the rest in temporary files
// removed when the request ends); a failure is answered by `refuse` with
// "Imagem muito grande (máximo 1 MB)." past the cap, else "Formulário
// inválido.", and the route does not run.
using guardRefusal = void (*)(Server&, httpd::ResponseWriter&, httpd::Request&, std::string_view message);
httpd::Handler multipartGuard(Server& s, std::int64_t limit, guardRefusal refuse, httpd::Handler next);
void itemGuardRefusal(Server& s, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message);

}  // namespace corvanel::web
