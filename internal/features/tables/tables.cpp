// Table administration: the tables page and its forms. The writes that end
// what a table's followers see are the commands of tables_commands.cpp; the
// QR image and the print sheets are in tables_print.cpp.

#include "features/tables/tables.h"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "auth/middleware.h"
#include "calls/service.h"
#include "config/config.h"
#include "features/calls/calls.h"
#include "features/firststeps/first_steps.h"
#include "features/network/server_address.h"
#include "features/orders/orders.h"
#include "features/settings/admin_settings.h"
#include "features/shared/admin_layout.h"
#include "features/shared/admin_shared.h"
#include "features/tables/tables_internal.h"
#include "netutil/text.h"
#include "events/bus.h"
#include "realtime/hub.h"
#include "store/areas.h"
#include "store/errors.h"
#include "store/tables_store.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/views/crud.h"
#include "web/views/format.h"

namespace corvanel::web::tables {
namespace {

using nlohmann::json;

// Serves the tables page and its create, edit, re-key and delete forms, and registers them with
// the server. Each form handler takes the establishment from the signed-in user, not from the
// form, runs its write and answers with a redirect back to a page. A refused label redraws the
// page through renderTablesOf, and a duplicate label or bad sector arrives there as an exception,
// by way of the error table built in registerTables. The handlers share one tablesContext of
// references, which the registrar owns.
constexpr const char* kTablesPath = "/admin/mesas";
constexpr const char* kBadLabel = "Informe um nome de mesa com 1 a 40 caracteres.";
constexpr const char* kDuplicateLabel = "Já existe uma mesa com esse nome.";
constexpr const char* kBadSector = "Setor inválido.";

// The code goes into the query string unescaped, so pass only URL-ready words such as
// "mesa-excluida". Status 303 makes the browser follow with a GET, so reloading the page does not
// post the form again.
void RedirectTables(httpd::ResponseWriter& w, httpd::Request& r, std::string_view code) {
  httpd::Redirect(w, r, std::string(kTablesPath) + "?ok=" + std::string(code), 303);
}

// The trimmed label field, when it has 1 to 40 characters.
std::optional<std::string> FormLabel(httpd::Request& r) {
  std::string label(netutil::TrimSpace(r.FormValue("label")));
  // The limit applies after trimming, so a label of spaces alone counts 0 and is refused.
  const std::size_t n = charCount(label);
  if (n < 1 || n > 40) return std::nullopt;
  return label;
}

void tablesPage(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) { renderTablesOf(c, w, r, ""); }

void createTable(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  // A form from the guide is held to the public address check on any server, while other forms are
  // held to it only in managed-network mode. The check stands before the label's, so its message
  // wins when both would fail.
  const bool guide = firststeps::onboardingForm(r);
  if ((guide || managedNetwork(c)) && publicAddressLocal(c)) return renderTablesOf(c, w, r, kTablesNetworkBlocked);
  const auto label = FormLabel(r);
  if (!label) return renderTablesOf(c, w, r, kBadLabel);
  // A taken label leaves here as store::Duplicate, which skips the redirect; the route's error
  // table redraws the page.
  c.tables.CreateTable(user->EstablishmentID, *label);
  if (guide) return httpd::Redirect(w, r, "/admin/primeiros-passos?etapa=mesas&ok=criada", 303);
  RedirectTables(w, r, "criada");
}

void updateTable(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  const std::int64_t est = user->EstablishmentID;
  const std::int64_t id = pathID(r);
  // The returned table is not used. The lookup stands before the form checks, so an error it
  // throws for this id comes ahead of a bad label or sector.
  c.tables.Table(est, id);
  const auto label = FormLabel(r);
  if (!label) return renderTablesOf(c, w, r, kBadLabel);
  const std::optional<std::int64_t> sector = shared::sectorParam(r.FormValue("sector_id"));
  // Browsers leave an unticked checkbox out of the form, so a missing field means inactive. Saving
  // then also closes the table's orders and calls and ends its guest streams.
  const bool active = r.FormValue("active") == "on";
  // The sector is always passed: an empty field removes it.
  tableUpdate(c, est, id, *label, active, store::SectorChange(sector));
  RedirectTables(w, r, "salvo");
}

void regenerateTable(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  const std::int64_t id = pathID(r);
  // QR codes already printed hold the old token, so they have to be printed again after this.
  tableRegenerateToken(c, user->EstablishmentID, id);
  RedirectTables(w, r, "token");
}

void deleteTable(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  const std::int64_t est = user->EstablishmentID;
  const std::int64_t id = pathID(r);
  // Open orders and calls do not block the deletion: they are closed in the same unit of work and
  // announced once it commits.
  tableDelete(c, est, id);
  RedirectTables(w, r, "mesa-excluida");
}

}  // namespace

// The flag is a reference to the listener's own, which is set after the context is built. Read it
// on each request; a copy taken at registration could keep the early value.
bool managedNetwork(const tablesContext& c) { return c.loopbackTLS; }

// Does not look at managed-network mode, which lets createTable apply it to guide forms on any
// server.
bool publicAddressLocal(const tablesContext& c) {
  const network::serverNetworkState net = network::networkState(c.core);
  return net.PublicURL.empty() || net.LocalOnly;
}

bool networkBlocked(const tablesContext& c) { return managedNetwork(c) && publicAddressLocal(c); }

// Works by code point, not byte, so an accented letter gives one dash: "Mesa é" becomes
// "mesa-Mesa--.svg". An empty label gives "mesa-.svg", and different labels can share a name, as
// "1/A" and "1-A" do. tableQR puts the result between quotes in a header, so the kept set must not
// grow to include quotes or line breaks.
std::string tableQRFileName(std::string_view label) {
  std::string out = "mesa-";
  const auto n = static_cast<std::int32_t>(label.size());
  // The loop has no step of its own because U8_NEXT moves i past the bytes it reads, malformed
  // ones included.
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(label.data(), i, n, c);  // a malformed byte reads as one negative c
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // The cast loses nothing, since keep is true only for ASCII values.
    out += keep ? static_cast<char>(c) : '-';
  }
  return out + ".svg";
}

// The match is exact and case-sensitive, and an empty format is refused. A new format must also
// join the list at the end of printTables, or the print page gets no Format_ flag for it.
bool tablePrintFormat(std::string_view format) {
  return format == "a4" || format == "cartao" || format == "termica58" || format == "termica80";
}

void renderTablesOf(const tablesContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message) {
  // The guide draws its own step, so a form posted from it must leave before the tables page is
  // built.
  if (firststeps::onboardingForm(r)) return c.core.Service<firststeps::onboardingGuide>().renderOnboarding(w, r, "mesas", message);
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  const std::int64_t est = user->EstablishmentID;
  std::vector<store::Table> tables;
  json sectors;
  tables = c.tables.Tables(est);
  sectors = shared::sectorOptions(c.sectors.Sectors(est));
  const std::string base = c.core.publicBaseURL(r);
  json rows = json::array();
  for (const store::Table& t : tables) {
    const std::string id = std::to_string(t.ID);
    // These are form values, not table data: "on" or "" is what updateTable compares the active
    // field with, and an empty sector_id is how the form says no sector. The numeric sector id
    // becomes text for the same reason.
    json edit{{"label", t.Label},
              {"sector_id", t.SectorID ? std::to_string(*t.SectorID) : ""},
              {"active", t.Active ? "on" : ""}};
    rows.push_back(json{{"ID", id},
                        {"Label", t.Label},
                        {"SectorName", t.SectorName},
                        {"Active", t.Active},
                        {"ActiveLabel", t.Active ? "Ativa" : "Inativa"},
                        {"URL", base + "/m/" + t.PublicToken},
                        {"EditValues", views::VueProps(edit)},
                        {"NameValues", views::VueProps(json{{"label", t.Label}})}});
  }
  // The typed label is put back only after a POST; a plain visit starts with an empty field.
  json data{{"Sectors", std::move(sectors)},
            {"Tables", std::move(rows)},
            {"PublicBaseURL", base},
            {"AutomaticAddress", c.core.Config().PublicURL == "auto"},
            {"ManagedNetwork", managedNetwork(c)},
            {"NetworkBlocked", networkBlocked(c)},
            {"Error", std::string(message)},
            {"Flash", flash(r)},
            {"Label", r.method == "POST" ? r.FormValue("label") : std::string()},
            {"PrintMenu", json{{"Label", "Imprimir"}}}};
  // The form state and the error field must be in data before the dialogs are built, because each
  // dialog model is made from data.
  cadastroState(r, data, message, c.core.Forms());
  if (!message.empty()) data["ErrorField"] = errorField(r, message, c.core.Forms());

  json modals = json::object();
  const std::pair<const char*, views::CrudModal> dialogs[] = {
      {"Novo", {"novo", "Nova mesa", kTablesPath, "Criar mesa"}},
      {"Editar", {"editar", "Editar mesa", kTablesPath, "Salvar"}},
      {"Lote", {"lote", "Criar mesas em lote", "/admin/mesas/lote", "Criar mesas"}},
      {"Token", {"token", "Regenerar QR Code", kTablesPath, "Regenerar", true}},
      {"Excluir", {"excluir", "Excluir mesa", kTablesPath, "Excluir", true}},
  };
  for (const auto& [key, modal] : dialogs) modals[key] = views::CrudModalModel(modal, data);
  // Attached only after the loop, so no dialog model is built from data that already holds the
  // others.
  data["Modals"] = std::move(modals);

  c.core.render(w, r, message.empty() ? 200 : 400, "admin/tables", "Mesas", data);
}

void registerTables(Registrar& r) {
  r.Dialog({.pathWord = "/lote", .modal = "#modal-lote", .suffix = true});
  shared::deleteDialog(r);
  r.MenuSection(shared::recordsSection());
  r.MenuEntry({.Section = shared::kRecordsSection,
               .Label = "Mesas",
               .Path = "/admin/mesas",
               .Icon = "table",
               .Hint = "Cadastre mesas e prepare os QR Codes",
               .Order = 10,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  // The commands only publish TableGone on the bus; this relay turns it into the hub event that
  // reaches the table's followers. Without it a disabled or re-keyed table would keep its guest
  // streams open.
  relayToHub<TableGone>(r, "tables.realtime", [](const TableGone& e) {
    realtime::Event ev;
    ev.Kind = "table_gone";
    ev.TableID = e.tableID;
    return hubEvent{.establishmentID = e.establishmentID, .event = std::move(ev)};
  });
  Core& core = r.Core();
  // The handlers and the lambdas below keep a reference to this context and run long after this
  // function returns, so the registrar has to own it; a local object would leave them dangling.
  const tablesContext& c =
      r.Own(std::make_unique<tablesContext>(tablesContext{.core = core,
                                                          .tables = r.Stores().tables,
                                                          .tableDeleter = r.Stores().tableDeleter,
                                                          .sectors = r.Stores().sectors,
                                                          .est = r.Stores().establishments,
                                                          .work = r.Stores().work,
                                                          .orders = core.Service<corvanel::orders::Service>(),
                                                          .calls = core.Service<corvanel::calls::Service>(),
                                                          .loopbackTLS = r.StaffListener().loopback}));
  r.Route("GET", kTablesPath, AccessManager, handlerOf(c, tablesPage, r.Core().StoreErrors()));
  // The table forms answer a taken label and an unknown sector on the page.
  const ErrorTable& forms = r.Errors({
      ErrorTable::On<store::Duplicate>([&c](httpd::ResponseWriter& w, httpd::Request& req, const store::Duplicate&) {
        // The non-empty message makes this a 400 page with the form's values, or the guide's step
        // when the form came from there.
        renderTablesOf(c, w, req, kDuplicateLabel);
      }),
      ErrorTable::On<shared::sectorParamError>([&c](httpd::ResponseWriter& w, httpd::Request& req, const shared::sectorParamError&) {
        renderTablesOf(c, w, req, kBadSector);
      }),
  });
  // Only the create and update routes use the forms table, as they are the ones that read a label
  // or a sector; the module's other routes keep the store's general error answers.
  r.Route("POST", kTablesPath, AccessManager, handlerOf(c, createTable, forms)).policy.audit = "table.create";
  r.Route("GET", "/admin/mesas/imprimir", AccessManager, handlerOf(c, printTables, r.Core().StoreErrors()));
  r.Route("POST", "/admin/mesas/{id}", AccessManager, handlerOf(c, updateTable, forms)).policy.audit = "table.update";
  r.Route("POST", "/admin/mesas/{id}/token", AccessManager, handlerOf(c, regenerateTable, r.Core().StoreErrors()))
      .policy.audit = "table.token";
  r.Route("GET", "/admin/mesas/{id}/qr.svg", AccessManager, handlerOf(c, tableQR, r.Core().StoreErrors()));
  // The table's deletion route, ahead of the person's on the staff page.
  r.Route("POST", "/admin/mesas/{id}/excluir", AccessManager, handlerOf(c, deleteTable, r.Core().StoreErrors()))
      .policy.audit = "table.delete";
  r.Page("admin/tables");
  r.Page(views::PageOptions{.Name = "admin/print", .PublicLayout = true});
  // The batch form of the settings module shows its refusals on this page.
  r.Extend<settings::tablesErrorPage>([&c](httpd::ResponseWriter& w, httpd::Request& req, std::string_view message) {
    renderTablesOf(c, w, req, message);
  });
}

}  // namespace corvanel::web::tables
