#pragma once
// The establishment's name, time zone and operational day start
// (administrators only). The name is also edited on the identity tab of the
// settings page and the zone and day start on its "fuso" tab; both forms of
// the establishment page land there after saving. The zone is one of a fixed
// list (timezone::Allowed) and always loads from the zone data the program
// carries.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::establishment {

struct establishmentContext;  // establishment.cpp

// Whether `name` is one of the allowed zones, exactly (letter case
// included), and loads.
bool allowedTimezone(std::string_view name);

// The zone select's options in the fixed order: [{"Name", "Selected"}].
nlohmann::json timezoneOptions(std::string_view selected);

// GET /admin/estabelecimento: 301 to the identity tab of the settings page.
void establishmentPage(const establishmentContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/estabelecimento (name): a name of 2 to 80 characters after
// trimming, else the page with "Informe um nome de 2 a 80 caracteres.";
// saves it and redirects (303) to /admin/estabelecimento?ok=salvo.
void updateEstablishment(const establishmentContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/fuso and /admin/estabelecimento/fuso (timezone,
// day_start_hour): an allowed zone, else the establishment page with
// "Selecione um fuso horário válido."; an empty day_start_hour keeps the
// stored one, else it must be 0 to 23 (plain-text 400 "Hora do dia
// operacional inválida (0 a 23)."). Saves through UpdateSettings and
// redirects (303) to /admin/configuracoes?aba=fuso&ok=salvo.
void updateTimezone(const establishmentContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Appends the establishment page and the name and time-zone forms
// (establishment.cpp).
void registerEstablishment(Registrar& r);

}  // namespace corvanel::web::establishment
