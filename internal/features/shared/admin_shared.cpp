/*
 * Gives the administration forms a common ending and turns stored records into values for pages. A
 * saved form ends in a redirect, while a duplicate raised by the save goes through the rules to
 * the settings error page or to plain text. Both paths ask the same test whether a section has a
 * page of its own, so they agree on where it lives.
 */
#include "features/shared/admin_shared.h"

#include <nlohmann/json.hpp>

#include "netutil/text.h"
#include "store/checks.h"
#include "store/errors.h"
#include "web/core.h"

namespace corvanel::web::shared {
namespace {

bool registrySection(std::string_view section) {
  return section == "redes" || section == "botoes" || section == "setores";
}

void duplicateEntry(Core& s, httpd::ResponseWriter& w, httpd::Request& r, std::string_view section) {
  if (registrySection(section)) {
    // The hook may be empty, and then control falls through to the plain text. Returning here
    // keeps a second answer from being written.
    if (const auto& page = s.Extension<settingsErrorPage>()) return page(w, r, section, kDuplicateEntry);
  }
  httpd::Error(w, kDuplicateEntry, 400);
}

}  // namespace

void settingsResult(httpd::ResponseWriter& w, httpd::Request& r, std::string_view section) {
  const std::string target = registrySection(section)
                                 ? "/admin/" + std::string(section) + "?ok=salvo"
                                 : "/admin/configuracoes?aba=" + std::string(section) + "&ok=salvo";
  httpd::Redirect(w, r, target, 303);
}

ErrorTable::Rules settingsSaveRules(Core& s, std::string section) {
  return {ErrorTable::On<store::Duplicate>(
      [&s, section = std::move(section)](httpd::ResponseWriter& w, httpd::Request& r, const store::Duplicate&) {
        duplicateEntry(s, w, r, section);
      })};
}

std::map<std::string, std::string> brandProps(const store::Establishment& e) {
  const store::Branding& b = e.Branding;
  // A stored colour that fails the check is sent as empty text.
  return {{"color", store::ValidColor(b.Color) ? b.Color : ""},
          {"logoUrl", b.LogoPath.empty() ? "" : "/uploads/" + b.LogoPath},
          {"coverUrl", b.CoverPath.empty() ? "" : "/uploads/" + b.CoverPath},
          {"name", e.Name}};
}

sectorParamError::sectorParamError() : std::invalid_argument("Setor inválido.") {}

std::optional<std::int64_t> sectorParam(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto id = netutil::ParseIntField(text, 1, INT64_MAX);
  if (!id) throw sectorParamError();
  return id;
}

nlohmann::json sectorOptions(const std::vector<store::Sector>& sectors) {
  nlohmann::json out = nlohmann::json::array();
  for (const store::Sector& sector : sectors) {
    out.push_back(nlohmann::json{{"ID", std::to_string(sector.ID)}, {"Name", sector.Name}});
  }
  return out;
}

}  // namespace corvanel::web::shared
