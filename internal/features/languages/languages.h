#pragma once
// The languages page of the administration (/admin/idiomas): which extra
// languages (English, Spanish) the guest pages offer beside Portuguese, and
// whether they show the language switch.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "httpd/http.h"
#include "store/settings.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::languages {

struct languagesContext;  // languages.cpp

// GET /admin/idiomas.
void languagesPage(const languagesContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/idiomas: at most 16384 bytes of form; every "languages" value
// must be "en" or "es" (else the page again with 400 "Escolha entre os
// idiomas da lista." and nothing saved); the switch is on exactly with
// "language_selector" = "on". Redirects (303) to /admin/idiomas?ok=idiomas.
void saveLanguages(const languagesContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Appends the languages page, its route records and flash message
// (languages.cpp).
void registerLanguages(Registrar& r);

}  // namespace corvanel::web::languages
