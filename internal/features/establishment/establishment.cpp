// The establishment page: name, time zone and operational day start.

#include "features/establishment/establishment.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/middleware.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/views/renderer.h"

namespace corvanel::web::establishment {
namespace {

using nlohmann::json;

// Lets administrators change an establishment's name, time zone and operational day start. Each
// form handler finishes its checks before it writes to the store, then answers with a 303 so that
// a reload does not post again. A refused name or zone goes through RenderEstablishment, which
// rebuilds the page from stored values, while a refused hour gets plain text. The handlers share
// one context, created and bound to the routes by registerEstablishment.
constexpr const char* kPage = "/admin/estabelecimento";
constexpr const char* kBadName = "Informe um nome de 2 a 80 caracteres.";
constexpr const char* kBadZone = "Selecione um fuso horário válido.";
constexpr const char* kBadHour = "Hora do dia operacional inválida (0 a 23).";

// An hour of the day, 0 to 23, as a decimal integer (a sign allowed).
std::optional<std::int64_t> DayHour(std::string_view text) { return netutil::ParseIntField(text, 0, 23); }

}  // namespace

// What the establishment page's handlers use.
struct establishmentContext {
  Core& core;                      // answers, the public base URL
  store::EstablishmentStore& est;  // the establishment and its settings
};

// The list is searched first, so Load runs only for a listed name.
bool allowedTimezone(std::string_view name) {
  const auto& zones = timezone::Allowed();
  return std::find(zones.begin(), zones.end(), name) != zones.end() && timezone::Zone::Load(name).has_value();
}

// When `selected` is not in the list, no option is marked.
json timezoneOptions(std::string_view selected) {
  json out = json::array();
  for (const std::string& zone : timezone::Allowed()) out.push_back(json{{"Name", zone}, {"Selected", zone == selected}});
  return out;
}

namespace {

// Reads the settings afresh, so a refused zone shows the stored one selected. A non-empty
// `message` makes the answer a 400.
void RenderEstablishment(const establishmentContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                         std::string_view message) {
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  store::Establishment e;
  store::Settings settings;
  e = c.est.Establishment(user->EstablishmentID);
  settings = c.est.Settings(user->EstablishmentID);
  const std::string base = c.core.publicBaseURL(r);
  // A failed name form shows what was typed.
  const bool nameForm = r.method == "POST" && r.path == kPage;
  // NameValue echoes the form only for a POST to kPage itself; a zone form posted to
  // /admin/estabelecimento/fuso gets e.Name. TVURL stays empty without a token.
  json data{{"Establishment", establishmentData(e)},
            {"NameValue", nameForm ? r.FormValue("name") : e.Name},
            {"Settings", json{{"Timezone", settings.Timezone}, {"DayStartHour", settings.DayStartHour}}},
            {"Timezones", timezoneOptions(settings.Timezone)},
            {"Error", std::string(message)},
            {"Flash", flash(r)},
            {"PublicBaseURL", base},
            {"TVURL", e.TVToken ? base + "/tv/" + *e.TVToken : std::string()}};
  c.core.render(w, r, message.empty() ? 200 : 400, "admin/establishment", "Estabelecimento", data);
}

}  // namespace

// The 303 that updateEstablishment sends to kPage also arrives here.
void establishmentPage(const establishmentContext&, httpd::ResponseWriter& w, httpd::Request& r) {
  httpd::Redirect(w, r, "/admin/configuracoes?aba=identidade", 301);
}

void updateEstablishment(const establishmentContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string name(netutil::TrimSpace(r.FormValue("name")));
  // Counts characters, not bytes: "é" 80 times is 160 bytes in UTF-8 and still fits. Trimming came
  // first, so "   B   " counts as 1 and is refused.
  const std::size_t chars = netutil::RuneCount(name);
  if (chars < 2 || chars > 80) return RenderEstablishment(c, w, r, kBadName);
  c.est.UpdateEstablishmentName(auth::User(r)->EstablishmentID, name);
  httpd::Redirect(w, r, std::string(kPage) + "?ok=salvo", 303);
}

void updateTimezone(const establishmentContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string zone = r.FormValue("timezone");
  if (!allowedTimezone(zone)) return RenderEstablishment(c, w, r, kBadZone);
  const std::string hourText = r.FormValue("day_start_hour");
  // The optional keeps "no hour sent" apart from "0", which is a real hour: `if (hour)` below
  // tests presence, not the number.
  std::optional<std::int64_t> hour;
  if (!hourText.empty()) {
    hour = DayHour(hourText);
    if (!hour) return httpd::Error(w, kBadHour, 400);
  }
  // One update after both checks, so a bad hour cannot leave a new zone saved.
  c.est.UpdateSettings(auth::User(r)->EstablishmentID, [&](store::Settings& settings) {
    settings.Timezone = zone;
    if (hour) settings.DayStartHour = *hour;
  });
  httpd::Redirect(w, r, "/admin/configuracoes?aba=fuso&ok=salvo", 303);
}

void registerEstablishment(Registrar& r) {
  // The registrar owns the context because the handlers need it after this function returns. It
  // holds references, so the core and the stores must outlive it.
  auto& c = r.Own(
      std::make_unique<establishmentContext>(establishmentContext{r.Core(), r.Stores().establishments}));
  r.Route("GET", kPage, AccessAdmin, handlerOf(c, establishmentPage, r.Core().StoreErrors()));
  r.Route("POST", kPage, AccessAdmin, handlerOf(c, updateEstablishment, r.Core().StoreErrors())).policy.audit =
      "settings.update";
  r.Route("POST", "/admin/configuracoes/fuso", AccessAdmin, handlerOf(c, updateTimezone, r.Core().StoreErrors()))
      .policy.audit = "settings.timezone";
  r.Route("POST", "/admin/estabelecimento/fuso", AccessAdmin, handlerOf(c, updateTimezone, r.Core().StoreErrors()))
      .policy.audit = "settings.timezone";
  // Must stay the same name that RenderEstablishment passes to render.
  r.Page("admin/establishment");
}

}  // namespace corvanel::web::establishment
