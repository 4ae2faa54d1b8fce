#pragma once
// Small functions shared by the settings and registry pages and by other
// administration and guest pages: the common ending of a settings form, the
// brand of an establishment for page scripts, the optional sector of a form,
// and the establishment's registry stores. (Re-opening a form dialog after a
// failed post is cadastroState, web/forms.h.) They hold no state.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/records_store.h"
#include "web/error_table.h"
#include "store/registries.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::shared {

// The common ending of every settings form whose save succeeded: 303 to
// "/admin/<section>?ok=salvo" for the registry sections "redes", "botoes"
// and "setores", else to "/admin/configuracoes?aba=<section>&ok=salvo".
void settingsResult(httpd::ResponseWriter& w, httpd::Request& r, std::string_view section);

// The error rules of the routes of a settings form of `section`, whose save
// leaves its failure as an exception:
//   - Duplicate: "Já existe um registro com esses dados." — for a registry
//     section on its page re-rendered with status 400 and the dialog
//     re-opened (the settings error page of twostep_admin.h, with `section`
//     as the tab), else, or while no settings page is installed, as plain
//     text with 400;
//   - the table's own answers cover a missing record (plain-text 404 "404
//     page not found") and the rest (the store-error answer, logged 500).
ErrorTable::Rules settingsSaveRules(Core& s, std::string section);

// The message for a duplicate registry entry.
inline constexpr std::string_view kDuplicateEntry = "Já existe um registro com esses dados.";

// The brand of an establishment for page scripts (their "brand" property):
// exactly "color" (the brand colour when valid, else ""), "logoUrl" and
// "coverUrl" ("/uploads/" and the uploaded path, or ""), and "name". The page
// renderer replaces coverUrl by the cover URL of the page's establishment,
// which also covers a cover preset.
std::map<std::string, std::string> brandProps(const store::Establishment& e);

// The refusal of sectorParam; its text is "Setor inválido.".
class sectorParamError : public std::invalid_argument {
 public:
  sectorParamError();
};

// The optional sector of a form field: nothing for the empty text; otherwise
// a decimal 64-bit integer above 0 ("+" sign allowed), else sectorParamError.
std::optional<std::int64_t> sectorParam(std::string_view text);

// The options of a sector select, in the given order: [{"ID": "<id>",
// "Name": name}] (ids as text, for the templates).
nlohmann::json sectorOptions(const std::vector<store::Sector>& sectors);

// The extension point of the settings page on the tab `tab` with `message`
// (status 400), declared and filled by the settings pages. None: the message
// as plain text, 400.
struct settingsErrorPage {
  using Value =
      std::function<void(httpd::ResponseWriter&, httpd::Request&, std::string_view tab, std::string_view message)>;
};

}  // namespace corvanel::web::shared
