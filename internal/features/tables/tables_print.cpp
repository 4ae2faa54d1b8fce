// A table's QR code as an SVG file, and the printable QR sheets.

#include <nlohmann/json.hpp>
#include <vector>

#include "auth/middleware.h"
#include "config/config.h"
#include "features/tables/tables.h"
#include "features/tables/tables_internal.h"
#include "qr/qr.h"
#include "store/tables_store.h"
#include "web/core.h"
#include "web/module.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::tables {
namespace {

using nlohmann::json;

// Produces what is printed for tables: one table's QR code as an SVG, and a sheet with a card for
// each active table. Both handlers first refuse with 409 while networkBlocked holds, since a phone
// could not open a link that only this computer reaches. They then load the signed-in user's own
// establishment data. The code holds the public base URL, "/m/" and the table's token, the same
// link the tables page lists.
constexpr int kQRModuleSize = 8;
constexpr const char* kBadFormat = "Formato de impressão inválido.";

// The first letter of the establishment's name, in capitals when ASCII.
std::string Initial(std::string_view name) {
  // Only plain spaces are skipped; a name that is empty or all spaces gives an empty initial.
  std::size_t at = 0;
  while (at < name.size() && name[at] == ' ') ++at;
  if (at == name.size()) return "";
  // Takes in the UTF-8 continuation bytes, so a multi-byte letter is not cut in half. "bar" gives
  // "B", while "água" gives "á", two bytes long and therefore left in lower case.
  std::size_t end = at + 1;
  while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
  std::string out(name.substr(at, end - at));
  if (out.size() == 1 && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// What every card shows of the establishment: name, logo (the uploaded one,
// else a preset shape with the initial), cover and welcome line.
json CardBrand(const store::Establishment& e) {
  const store::Branding& b = e.Branding;
  std::string preset = "circulo";
  // The stored preset is used only when it is a listed one; otherwise "circulo" stays, so the logo
  // path names a known shape.
  for (const std::string& p : views::LogoPresets()) {
    if (p == b.LogoPreset) preset = p;
  }
  return json{{"Name", e.Name},
              {"LogoURL", b.LogoPath.empty() ? "" : "/uploads/" + b.LogoPath},
              {"PresetLogoURL", "/static/presets/logos/" + preset + ".svg"},
              {"Initial", Initial(e.Name)},
              {"CoverURL", coverURL(b)},
              {"Welcome", b.WelcomeTitle.empty() ? "Precisa de algo? É só tocar." : b.WelcomeTitle}};
}

}  // namespace

void tableQR(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (networkBlocked(c)) return httpd::Error(w, kTablesNetworkBlocked, 409);
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  store::Table table = c.tables.Table(user->EstablishmentID, pathID(r));
  std::string svg;
  try {
    svg = qr::SVG(c.core.publicBaseURL(r) + "/m/" + table.PublicToken, kQRModuleSize);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  const bool download = r.Query().Get("download") == "1";
  httpd::Header& h = w.Headers();
  h.Set("Content-Type", "image/svg+xml");
  // The image's address holds the table's id, not its token, so it stays the same after re-keying.
  // A cached copy would go on showing the old link.
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Disposition", std::string(download ? "attachment" : "inline") + "; filename=\"" +
                                   tableQRFileName(table.Label) + "\"");
  // The headers must be set before this call, which sends them.
  w.WriteHeader(200);
  w.Write(svg);
}

void printTables(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (networkBlocked(c)) return c.core.render(w, r, 409, "error", "Conecte a rede local", kTablesNetworkBlocked);
  std::string format(r.Query().Get("formato"));
  // The default is filled in before the check, because tablePrintFormat refuses an empty format.
  if (format.empty()) format = "a4";
  if (!tablePrintFormat(format)) return httpd::Error(w, kBadFormat, 400);
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  std::vector<store::Table> tables;
  store::Establishment est;
  tables = c.tables.Tables(user->EstablishmentID);
  est = c.est.Establishment(user->EstablishmentID);
  json cards = json::array();
  for (const store::Table& t : tables) {
    // Inactive tables get no card; with none active the sheet still renders, with an empty list.
    if (t.Active) cards.push_back(json{{"ID", std::to_string(t.ID)}, {"Label", t.Label}});
  }
  const bool thermal = format == "termica58" || format == "termica80";
  json data{{"Tables", std::move(cards)},
            {"Format", format},
            {"Card", format == "cartao"},
            {"Thermal", thermal},
            {"Cover", format == "a4"},  // only the A4 sheet carries the cover strip
            {"Welcome", !thermal},
            {"Brand", CardBrand(est)},
            {"PublicBaseURL", c.core.publicBaseURL(r)},
            {"AutomaticAddress", c.core.Config().PublicURL == "auto"}};
  // Sets one flag per format, false ones included: "cartao" makes Format_cartao true and the other
  // three false.
  for (const char* f : {"a4", "cartao", "termica58", "termica80"}) data["Format_" + std::string(f)] = format == f;
  c.core.render(w, r, 200, "admin/print", "Imprimir QR Codes", data);
}

}  // namespace corvanel::web::tables
