// The menu page and its category posts, the page builder every failed menu
// form re-renders through, the presentation and pairing data of the menu and
// item pages, the presentation, notices and pairing posts, and the module's
// registration.
//
// The menu sheet lives beside it: menu_sheet.h reads and writes the CSV or
// XLSX rows, menu_import.cpp serves the export, the template and the import
// (a 2 MiB upload), and MenuStore::ImportMenu applies a confirmed import in
// one write transaction.

#include "features/menu/menu.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "auth/middleware.h"
#include "features/firststeps/first_steps.h"
#include "features/menu/item_form.h"
#include "features/menu/menu_internal.h"
#include "features/settings/admin_settings.h"
#include "features/shared/admin_layout.h"
#include "features/shared/admin_shared.h"
#include "features/stations/station_helpers.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/menu_extras_store.h"
#include "store/menu_rules.h"
#include "store/settings.h"
#include "uploads/uploads.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/views/crud.h"
#include "web/views/format.h"

namespace corvanel::web::menu {
namespace {

using nlohmann::json;

// Serves the menu administration page and the small posts around it. A post handler checks its
// form, changes the store for the signed-in user's establishment and answers with a redirect whose
// ok value selects the notice shown next. Input it refuses goes to renderMenu with a message
// instead, which rebuilds the whole page from the store and answers 400. Store exceptions take the
// same way back through the error tables built in registerMenu. That function also creates the one
// menuContext the handlers share, so it must run before any route can answer.
constexpr const char* kBadName = "Informe um nome de 1 a 80 caracteres.";
constexpr const char* kDuplicate = "Já existe um registro com esse nome na categoria ou no cardápio.";
constexpr const char* kCategoryHasItems =
    "A categoria possui itens. Exclua ou mova os itens antes de excluir a categoria.";
constexpr const char* kBadStyle = "Escolha uma das apresentações do cardápio.";
constexpr const char* kBadPair = "Prato inválido na lista de sugestões.";
constexpr const char* kBadNotice = "O aviso pode ter até 300 caracteres.";

// Ids and counts go into the page model as decimal strings, so 12 becomes "12".
std::string Text(std::int64_t n) { return std::to_string(n); }

// A missing path and an empty one both give "", so the page never gets a bare "/uploads/" link.
// The path "a.jpg" gives "/uploads/a.jpg".
std::string UploadURL(const std::optional<std::string>& path) {
  return path && !path->empty() ? "/uploads/" + *path : "";
}

// The option rows of one kind, for the item form.
json OptionRows(const store::MenuItem& item, std::string_view kind) {
  json rows = json::array();
  for (const store::MenuOption& o : item.Options) {
    if (o.Kind != kind) continue;
    // The sign is written here and PriceInput gets the positive amount: a delta of -250 cents
    // becomes "-" followed by PriceInput(250).
    const std::string price =
        o.PriceDeltaCents < 0 ? "-" + views::PriceInput(-o.PriceDeltaCents) : views::PriceInput(o.PriceDeltaCents);
    rows.push_back(json{{"Group", o.GroupName}, {"Name", o.Name}, {"Price", price}});
  }
  return rows;
}

// Builds the form values of one item, saved or not. The sections supply the category choices, and
// the one whose id equals the item's CategoryID is marked as selected.
json ItemModel(const store::MenuItem& item, const std::vector<store::MenuSection>& sections) {
  json categories = json::array();
  for (const store::MenuSection& sec : sections) {
    categories.push_back(json{
        {"ID", Text(sec.Category.ID)}, {"Name", sec.Category.Name}, {"Selected", sec.Category.ID == item.CategoryID}});
  }
  // An ID of 0 means an item not saved yet, and it is sent as "". Price follows the same idea: a
  // new item with 0 cents shows an empty field, while a saved item that costs 0 shows its zero.
  // The description count is in characters rather than bytes, so "Pão" counts 3 although it takes
  // 4 bytes in UTF-8.
  return json{{"ID", item.ID ? Text(item.ID) : ""},
              {"Name", item.Name},
              {"Description", item.Description},
              {"DescriptionCount", Text(static_cast<std::int64_t>(netutil::RuneCount(item.Description)))},
              {"CategoryID", Text(item.CategoryID)},
              {"Categories", std::move(categories)},
              {"Price", item.ID || item.PriceCents ? views::PriceInput(item.PriceCents) : ""},
              {"ImageURL", UploadURL(item.ImagePath)},
              {"VideoURL", UploadURL(item.VideoPath)},
              {"Available", item.Available},
              {"Featured", item.Featured},
              {"ImageAlt", item.ImageAlt},
              {"Kcal", item.KcalInput()},
              {"PrepMinutes", item.PrepInput()},
              {"Serving", item.Serving},
              {"Stock", item.StockInput()},
              {"PromoPrice", item.PromoPriceCents ? views::PriceInput(*item.PromoPriceCents) : ""},
              {"Variations", OptionRows(item, store::OptionVariation)},
              {"Addons", OptionRows(item, store::OptionAddon)}};
}

// The presentation and pairing data of the menu and item pages.
void MenuAppAdminData(const menuContext& c, httpd::Request& r, json& data, const std::optional<store::MenuItem>& item,
                      const std::vector<store::MenuSection>& sections, const store::Settings& settings) {
  const std::int64_t est = menuEstablishment(r);
  // Any stored value other than "app" is shown as classic, so the page has exactly one style
  // active.
  data["MenuStyle"] = settings.MenuStyle == "app" ? "app" : "classic";
  const store::Establishment e = c.est.Establishment(est);
  data["MenuPreviewClassic"] = "/cardapio/" + e.Slug + "?previa=classic";
  data["MenuPreviewApp"] = "/cardapio/" + e.Slug + "?previa=app";
  data["MenuOrdersEnabled"] = settings.OrdersEnabled;
  data["WebOrdersEnabled"] = settings.WebOrdersEnabled;
  // A refused style post reports its message on the page itself, with no dialog opened over it.
  if (r.path.ends_with("/apresentacao")) data["OpenModal"] = "";
  // Pairings belong to a saved item. On the menu page, or for an item with ID 0, the function
  // stops here and the Pairing keys stay out of the model.
  if (!item || item->ID == 0) return;

  const auto pairings = c.menuPairings.MenuPairings(est);
  std::set<std::int64_t> selected;
  // After a refused pairings post the ticks come from what was submitted, not from the store, so
  // the user's choices survive the error. Values that are not numbers are skipped here, because
  // SaveItemPairings has already refused them and this only redraws the list.
  if (r.method == "POST" && r.path.ends_with("/combina")) {
    for (std::string_view v : r.Form().All("pairs")) {
      if (auto id = netutil::ParseIntField(v, INT64_MIN, INT64_MAX)) selected.insert(*id);
    }
  } else if (auto it = pairings.find(item->ID); it != pairings.end()) {
    selected.insert(it->second.begin(), it->second.end());
  }
  json groups = json::array();
  for (const store::MenuSection& sec : sections) {
    json choices = json::array();
    for (const store::MenuItem& other : sec.Items) {
      // An item cannot be suggested with itself, so it is left out of its own choices.
      if (other.ID == item->ID) continue;
      choices.push_back(json{{"ID", Text(other.ID)}, {"Name", other.Name}, {"Selected", selected.contains(other.ID)}});
    }
    // A category whose only item is the one being edited has no choices left, and its heading is
    // dropped too.
    if (!choices.empty()) groups.push_back(json{{"Category", sec.Category.Name}, {"Items", std::move(choices)}});
  }
  data["PairingGroups"] = std::move(groups);
  data["PairingMax"] = Text(store::MaxItemPairings);
  // True just for the page reached through the redirect at the end of SaveItemPairings.
  data["PairingSaved"] = r.method == "GET" && r.Query().Get("ok") == "combina";
}

// The days and hours dialog's values for a category: every day ticked and
// both times empty when it has no schedule.
std::string ScheduleValues(const store::MenuCategory& c) {
  json v{{"opens", c.ScheduleOpens()}, {"closes", c.ScheduleCloses()}};
  // An unticked day must be the empty string: setCategorySchedule takes any non-empty day_0 to
  // day_6 value as ticked. Both sides number the days 0 to 6 in the same way.
  for (int d = 0; d < 7; ++d) v["day_" + std::to_string(d)] = c.DayOn(d) ? "on" : "";
  return views::VueProps(v);
}

// Status 303 makes the browser fetch the target with GET, so reloading the page after a save does
// not send the form again.
void Redirect(httpd::ResponseWriter& w, httpd::Request& r, const std::string& target) {
  httpd::Redirect(w, r, target, 303);
}

// With no message and no item, renderMenu answers 200 with the blank new-item form.
void MenuPage(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderMenu(c, w, r, "", std::nullopt);
}

// Creates a category and then gives it the station chosen in the form, if any. A Duplicate from
// the store is not caught here; the route's error table turns it into the kDuplicate message.
void CreateCategory(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  const std::string name(netutil::TrimSpace(r.FormValue("name")));
  const std::size_t n = netutil::RuneCount(name);
  // The length is taken after trimming and in characters, so a name made of spaces counts 0 and is
  // refused, and 80 accented letters still fit.
  if (n < 1 || n > 80) return renderMenu(c, w, r, kBadName, std::nullopt);
  std::optional<std::int64_t> station = stations::categoryStation(r, c.stations, est);
  const store::MenuCategory cat = c.menu.CreateCategory(est, name);
  // The station is set in a second store call because it needs the id of the category just
  // created. With no station, that call is skipped.
  if (station) {
    c.stations.SetCategoryStation(est, cat.ID, station);
  }
  // The same form is used by the first-steps guide, and a save made from there returns to the
  // guide's menu step.
  if (firststeps::onboardingForm(r)) return Redirect(w, r, "/admin/primeiros-passos?etapa=cardapio&ok=cat");
  Redirect(w, r, "/admin/cardapio?ok=cat");
}

// Serves two kinds of form at one address: a non-empty move field shifts the category by one
// place, and without it the name is required and the category is renamed. A move therefore ignores
// the name field.
void UpdateCategory(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  const std::int64_t id = pathID(r);
  std::optional<std::int64_t> station = stations::categoryStation(r, c.stations, est);
  const std::string move = r.FormValue("move");
  if (!move.empty()) {
    if (move != "up" && move != "down") return renderMenu(c, w, r, kBadMove, std::nullopt);
    // "up" is passed as -1 and "down" as 1. Any other word has been refused above, which is why
    // the second case needs no test.
    c.menu.MoveCategory(est, id, move == "up" ? -1 : 1);
  } else {
    const std::string name(netutil::TrimSpace(r.FormValue("name")));
    const std::size_t n = netutil::RuneCount(name);
    if (n < 1 || n > 80) return renderMenu(c, w, r, kBadName, std::nullopt);
    c.menu.RenameCategory(est, id, name);
  }
  // Reached after either a move or a rename. No station from the form means no change to the
  // stored one, and a refused name or move returns before this point, so nothing is half applied
  // by it.
  if (station) {
    c.stations.SetCategoryStation(est, id, station);
  }
  Redirect(w, r, "/admin/cardapio?ok=cat");
}

// Has no check of its own for remaining items. A Conflict thrown by the store is answered with
// kCategoryHasItems by the table this route is registered with.
void DeleteCategory(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  c.menu.DeleteCategory(menuEstablishment(r), pathID(r));
  Redirect(w, r, "/admin/cardapio?ok=excluido");
}

void SaveMenuStyle(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string style = r.FormValue("menu_style");
  // Only these two words may reach the settings; MenuAppAdminData would show anything else as
  // classic.
  if (style != "classic" && style != "app") return renderMenu(c, w, r, kBadStyle, std::nullopt);
  // The callback changes one field of the settings it is handed, leaving the others as they are.
  c.est.UpdateSettings(menuEstablishment(r), [&](store::Settings& st) { st.MenuStyle = style; });
  Redirect(w, r, "/admin/cardapio?ok=apresentacao");
}

void SaveMenuNotices(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  c.est.Settings(est);
  const std::string notice(netutil::TrimSpace(r.FormValue("allergen_notice")));
  // There is no lower limit: an empty notice is accepted and clears the stored one. 300 characters
  // pass and 301 are refused.
  if (netutil::RuneCount(notice) > 300) return renderMenu(c, w, r, kBadNotice, std::nullopt);
  // Browsers leave an unticked checkbox out of the form, so a missing field reads as off.
  const bool prep = r.FormValue("menu_show_prep_time") == "on";
  // Both fields are changed in one update, after the notice has passed its check, so a refused
  // notice leaves the preparation time setting alone as well.
  c.est.UpdateSettings(est, [&](store::Settings& st) {
    st.AllergenNotice = notice;
    st.MenuShowPrepTime = prep;
  });
  Redirect(w, r, "/admin/cardapio?ok=avisos");
}

// Replaces the suggestions of one item. The item is read first because every refusal below needs
// it to show the item's editor again instead of the menu page.
void SaveItemPairings(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  store::MenuItem item = c.menu.Item(est, pathID(r));
  std::vector<std::int64_t> ids;
  r.FormValue("pairs");  // parses the form
  for (std::string_view v : r.Form().All("pairs")) {
    auto id = netutil::ParseIntField(v, 1, INT64_MAX);
    // One bad id refuses the whole list. Ids start at 1, so "0", "-3" and "abc" all end here
    // before anything is stored.
    if (!id) return renderMenu(c, w, r, kBadPair, item);
    ids.push_back(*id);
  }
  // The store's own cleaning: the item itself and repeats go, order stays.
  std::vector<std::int64_t> cleaned;
  std::set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    // insert reports whether the id was new, which drops repeats while keeping the first position.
    // For item 7 and the posted ids 3, 7, 3, 5 the result is 3, 5.
    if (id != item.ID && seen.insert(id).second) cleaned.push_back(id);
  }
  // The limit applies to the cleaned list, so repeats and the item itself do not count towards it.
  // An empty list is within the limit and goes on to the store.
  if (cleaned.size() > store::MaxItemPairings) {
    return renderMenu(c, w, r, "Escolha até " + Text(store::MaxItemPairings) + " pratos para sugerir.", item);
  }
  try {
    c.menuPairings.SetItemPairings(est, item.ID, cleaned);
  } catch (const store::NotFound&) {
    // The store's NotFound here is said as a bad list on the item's page;
    // the item missing at its read above is the route's 404.
    throw menuFormRefused(kBadPair, item);
  }
  Redirect(w, r, "/admin/cardapio/itens/" + Text(item.ID) + "?ok=combina#combina");
}

}  // namespace

// Gives the establishment of the signed-in user, or 0 when the request carries none. The handlers
// pass it to the store calls, which is what ties each change to the user's own menu.
std::int64_t menuEstablishment(const httpd::Request& r) {
  const store::User* u = auth::User(r);
  return u ? u->EstablishmentID : 0;
}

// Must be called from inside a catch block: the bare throw raises the exception being handled, and
// with none active the program terminates. Duplicate and Conflict become a menuFormRefused that
// carries the submitted item; any other exception leaves unchanged.
void rethrowMenuSaveError(const std::optional<store::MenuItem>& item) {
  try {
    throw;
  } catch (const store::Duplicate&) {
    throw menuFormRefused(kDuplicate, item);
  } catch (const store::Conflict&) {
    throw menuFormRefused(kCategoryHasItems, item);
  }
}

// A failed removal is logged and swallowed, so it cannot turn the caller's request into an error.
// The file may then remain in the uploads folder. An absent or empty path is a no-op.
void removeImage(const menuContext& c, const std::optional<std::string>& path, const httpd::Request& r) {
  if (!path || path->empty()) return;
  try {
    c.uploads.Remove(*path);
  } catch (const std::exception& e) {
    c.core.logAt(logging::Level::Error, "Falha ao remover imagem",
            {{"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}, {"error", e.what()}});
  }
}

// Builds the full model and renders either the menu page or the item editor. An empty message
// means a normal view with status 200, and any other text is an error answered with 400. The item,
// when given, fills the form with what was submitted; if it also has an ID, the editor page is
// used.
void renderMenu(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message,
                const std::optional<store::MenuItem>& item) {
  // A create form sent from the first-steps guide is answered by the guide, with the same message.
  // This applies just to the two create addresses, and it returns before the menu is read.
  if (firststeps::onboardingForm(r) && (r.path == "/admin/cardapio/categorias" || r.path == "/admin/cardapio/itens")) {
    return c.core.Service<firststeps::onboardingGuide>().renderOnboarding(w, r, "cardapio", message);
  }
  const std::int64_t est = menuEstablishment(r);
  const std::vector<store::MenuSection> sections = c.menu.Menu(est);
  const bool editor = item && item->ID != 0;
  store::MenuItem shown;
  if (item) {
    shown = *item;
  } else {
    // The blank form for a new item starts with the item available.
    shown.Available = true;
  }

  std::vector<store::MenuTag> tags = c.menuExtras.MenuTags(est);
  std::set<std::int64_t> carried;
  // The ticked tags are those of the shown item, so after a refused save they follow the submitted
  // item rather than the stored one.
  for (const store::MenuTag& t : shown.Tags) carried.insert(t.ID);
  json tagRows = json::array();
  // The loop variable is a non-const reference because Selected is written on the tag itself.
  for (store::MenuTag& t : tags) {
    t.Selected = carried.contains(t.ID);
    tagRows.push_back(json{
        {"ID", Text(t.ID)},
        {"Name", t.Name},
        {"Color", t.Color},
        {"Position", Text(t.Position)},
        {"Selected", t.Selected},
        {"EditValues", views::VueProps(json{{"name", t.Name}, {"color", t.Color}, {"position", Text(t.Position)}})}});
  }

  const store::Settings settings = c.est.Settings(est);
  json stations = json::array();
  for (const store::Station& st : stations::activeStations(c.stations, est)) {
    stations.push_back(json{{"ID", Text(st.ID)}, {"Name", st.Name}});
  }
  // Names are looked up in the full station list, while the choices above come from
  // activeStations. A category assigned to a station missing from the choices can still show its
  // name.
  std::map<std::int64_t, std::string> stationName;
  for (const store::Station& st : c.stations.Stations(est)) stationName[st.ID] = st.Name;
  json stationNames = json::object();
  for (const store::MenuSection& sec : sections) {
    if (sec.Category.StationID) {
      auto it = stationName.find(*sec.Category.StationID);
      // A station id with no match adds no entry, and the row below then shows an empty station
      // name.
      if (it != stationName.end()) stationNames[Text(sec.Category.ID)] = it->second;
    }
  }

  json sectionRows = json::array();
  for (const store::MenuSection& sec : sections) {
    const std::string catID = Text(sec.Category.ID);
    const std::string label = sec.Category.ScheduleLabel();
    json items = json::array();
    for (const store::MenuItem& it : sec.Items) {
      items.push_back(json{{"ID", Text(it.ID)},
                           {"Name", it.Name},
                           {"Price", views::Money(it.PriceCents)},
                           {"ImageURL", UploadURL(it.ImagePath)},
                           {"Available", it.Available},
                           {"Featured", it.Featured},
                           {"SoldOut", it.SoldOut()},
                           {"Stock", it.StockInput()},
                           {"NameValues", views::VueProps(json{{"name", it.Name}})}});
    }
    std::string station;
    // The contains test matters: indexing a JSON object with a missing key would add a null, and
    // get<std::string>() throws on null.
    if (stationNames.contains(catID)) station = stationNames[catID].get<std::string>();
    sectionRows.push_back(
        json{{"Category",
              json{{"ID", catID},
                   {"Name", sec.Category.Name},
                   {"StationName", station},
                   {"ItemCount", Text(static_cast<std::int64_t>(sec.Items.size()))},
                   {"Availability", label.empty() ? "Sempre" : label},
                   {"Empty", sec.Items.empty()},
                   {"EditValues",
                    views::VueProps(json{{"name", sec.Category.Name},
                                         {"station_id", sec.Category.StationID ? Text(*sec.Category.StationID) : ""}})},
                   {"NameValues", views::VueProps(json{{"name", sec.Category.Name}})},
                   {"ScheduleValues", ScheduleValues(sec.Category)}}},
             {"Items", std::move(items)}});
  }

  json allergens = json::array();
  for (const store::Allergen& a : store::Allergens()) {
    // Levels are read from the shown item, and the two flags are both false when it has neither
    // level for this allergen.
    const std::string level = shown.AllergenLevel(a.Code);
    allergens.push_back(json{{"Code", a.Code},
                             {"Name", a.Name},
                             {"Level", level},
                             {"Contains", level == store::AllergenContains},
                             {"MayContain", level == store::AllergenMayContain}});
  }

  // StockBefore is the stock the form was opened with. When a submitted form is shown again, the
  // item may already hold the newly typed stock, so the original value is taken from the form's
  // own field. Opened at 10 and changed to 8, the field stays at 10.
  std::string stockBefore = shown.StockInput();
  if (r.method == "POST" && !r.FormValue("menu_data").empty()) {
    stockBefore = std::string(netutil::TrimSpace(r.FormValue("stock_before")));
  }

  json data{{"Sections", std::move(sectionRows)},
            {"Item", ItemModel(shown, sections)},
            {"Error", std::string(message)},
            {"Flash", flash(r)},
            {"OptionKinds", json::array({"variation", "addon"})},
            {"TagModes", json::array({"novo", "editar"})},
            {"Tags", std::move(tagRows)},
            {"Stations", std::move(stations)},
            {"StationNames", std::move(stationNames)},
            {"Timezone", settings.Timezone},
            {"AllergenChoices", std::move(allergens)},
            {"StockBefore", stockBefore},
            {"AllergenNotice", settings.AllergenNotice},
            {"ShowPrepTime", settings.MenuShowPrepTime},
            {"HasCategories", !sections.empty()}};
  // Promotion times are converted to the establishment's timezone for the form. If the zone does
  // not load or a time does not convert, the key is left out and the rest of the page still
  // renders.
  if (auto zone = timezone::Zone::Load(settings.Timezone)) {
    if (shown.PromoFrom) {
      if (auto local = rfc3339ToLocal(*shown.PromoFrom, *zone)) data["PromoFrom"] = *local;
    }
    if (shown.PromoUntil) {
      if (auto local = rfc3339ToLocal(*shown.PromoUntil, *zone)) data["PromoUntil"] = *local;
    }
  }

  // A photo the item form refused in the browser: named again on the page
  // that answers the post, or on the menu page the save redirected to.
  const std::string refused =
      refusedPhotoName(r.method == "POST" ? r.FormValue(kRefusedPhotoField) : r.Query().Get(kRefusedPhotoQuery));
  data["ImageRefused"] = refused;
  data["ImageRefusedText"] = refusedPhotoText(refused);

  // Runs before the path checks below, so the OpenModal they set replaces whatever value was
  // there.
  cadastroState(r, data, message, c.core.Forms());
  if (!message.empty()) {
    const std::string& p = r.path;
    if (p.find("/etiquetas") != std::string::npos) {
      // The path's id tells which dialog the refused tag came from: with none it was a new tag.
      data["OpenModal"] = r.PathValue("id").empty() ? "#modal-tag-novo" : "#modal-tag-editar";
    } else if (p.ends_with("/horario")) {
      data["OpenModal"] = "#modal-horario";
    } else if (p.ends_with("/estoque") || p.ends_with("/avisos") || p.ends_with("/mover") || p.ends_with("/duplicar") ||
               p.ends_with("/disponivel")) {
      // The item actions of the table rows have no dialog: the message
      // shows on the page.
      data["OpenModal"] = "";
    }
  }
  // Must come before the lines below, which read MenuStyle and the two preview addresses that it
  // puts in the model.
  MenuAppAdminData(c, r, data, item, sections, settings);
  data["StyleApp"] = data["MenuStyle"] == "app";
  data["StyleClassic"] = !data["StyleApp"].get<bool>();
  data["HasTags"] = !data["Tags"].empty();
  data["PreviewClassicURL"] = views::SafeURL(data["MenuPreviewClassic"].get<std::string>());
  data["PreviewAppURL"] = views::SafeURL(data["MenuPreviewApp"].get<std::string>());

  json modals = json::object();
  const std::pair<const char*, views::CrudModal> dialogs[] = {
      {"Novo", {"novo", "Nova categoria", "/admin/cardapio/categorias", "Salvar"}},
      {"Editar", {"editar", "Editar categoria", "/admin/cardapio/categorias", "Salvar"}},
      {"Excluir", {"excluir", "Excluir", "/admin/cardapio", "Excluir", true}},
      {"Item", {"item", "Novo item", "/admin/cardapio/itens", "Salvar"}},
      {"TagNovo", {"tag-novo", "Nova etiqueta", "/admin/cardapio/etiquetas", "Salvar"}},
      {"TagEditar", {"tag-editar", "Editar etiqueta", "/admin/cardapio/etiquetas", "Salvar"}},
      {"Horario", {"horario", "Dias e horários", "/admin/cardapio", "Salvar"}},
  };
  // Each dialog is built from data, so this loop has to stay after everything the dialogs may
  // show. They are gathered in a separate object and added once complete, which keeps data
  // unchanged during the loop.
  for (const auto& [key, modal] : dialogs) modals[key] = views::CrudModalModel(modal, data);
  data["Modals"] = std::move(modals);

  const int status = message.empty() ? 200 : 400;
  // An item with an ID was being edited, so its error appears on its own page. A refused new item
  // has ID 0 and goes to the menu page.
  if (editor) return c.core.render(w, r, status, "admin/menu_item", "Editar item", data);
  c.core.render(w, r, status, "admin/menu", "Cardápio", data);
}

void registerMenu(Registrar& r) {
  // Orders check the category hours and stock, take and return stock and
  // mark kitchen steps inside their transactions (phases: the module list).
  r.Stores().menuData.JoinOrderEvents(20);
  const store::Areas& stores = r.Stores();
  // The registrar takes ownership of the context. The handlers and error tables below capture it
  // by reference and run long after this function has returned, so it must not be a local object.
  auto& c = r.Own(std::make_unique<menuContext>(menuContext{r.Core(), stores.establishments, stores.menu,
                                                            stores.menuExtras, stores.menuPairings, stores.menuData,
                                                            stores.stations, r.Uploads()}));
  shared::deleteDialog(r);
  r.MenuSection(shared::recordsSection());
  r.MenuEntry({.Section = shared::kRecordsSection,
               .Label = "Cardápio",
               .Path = "/admin/cardapio",
               .Icon = "book",
               .Hint = "Organize categorias, produtos e preços",
               .Order = 70,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  const RoutePolicy post{.mediaLock = true};
  // Makes a body guard with a given size limit and refusal answer. The inner lambda copies both,
  // since it is called after this one has returned; the context is captured by reference.
  auto guarded = [&c](std::int64_t limit, guardRefusal refuse) {
    return [&c, limit, refuse](httpd::Handler next) { return multipartGuard(c, limit, refuse, std::move(next)); };
  };
  // Item routes take the post policy, media lock included, and add the multipart guard. Routes
  // whose forms may carry a photo or video need this policy for its larger body limit.
  RoutePolicy item = post;
  item.bodyGuard = guarded(28311552, itemGuardRefusal);  // 27 MiB
  // The category, tag and duplication posts answer a name already taken, or
  // a category that still has items, on the menu page.
  const ErrorTable& refused = r.Errors({
      ErrorTable::On<store::Duplicate>([&c](httpd::ResponseWriter& w, httpd::Request& req, const store::Duplicate&) {
        renderMenu(c, w, req, kDuplicate, std::nullopt);
      }),
      ErrorTable::On<store::Conflict>([&c](httpd::ResponseWriter& w, httpd::Request& req, const store::Conflict&) {
        renderMenu(c, w, req, kCategoryHasItems, std::nullopt);
      }),
  });
  // The item's save and its pairings answer a form refused after reading
  // (menuFormRefused) on the page with the submitted item.
  const ErrorTable& itemForm = r.Errors({ErrorTable::On<menuFormRefused>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const menuFormRefused& e) {
        renderMenu(c, w, req, e.what(), e.item);
      })});
  using handler = void (*)(const menuContext&, httpd::ResponseWriter&, httpd::Request&);
  // Registers one manager route and returns its policy. With no error table given, the core's
  // StoreErrors answers exceptions, so a handler that throws menuFormRefused or relies on the
  // kDuplicate page must be passed the matching table.
  auto add = [&r, &c](const char* method, std::string pattern, handler h, const RoutePolicy& policy,
                      std::string audit = "", const ErrorTable* errors = nullptr) -> RoutePolicy& {
    RoutePolicy& p = r.Route(method, std::move(pattern), AccessManager,
                             handlerOf(c, h, errors ? *errors : r.Core().StoreErrors()), policy)
                         .policy;
    p.audit = std::move(audit);
    return p;
  };
  add("GET", "/admin/cardapio", MenuPage, {});
  add("POST", "/admin/cardapio/categorias", CreateCategory, post, "menu.category.create", &refused);
  add("POST", "/admin/cardapio/categorias/{id}", UpdateCategory, post, "menu.category.update", &refused);
  add("POST", "/admin/cardapio/categorias/{id}/excluir", DeleteCategory, post, "menu.category.delete", &refused);
  add("GET", "/admin/cardapio/itens/{id}", itemPage, {});
  // Create and update share saveItem and differ in the address, which has no id here, and in the
  // audit name.
  add("POST", "/admin/cardapio/itens", saveItem, item, "menu.item.create", &itemForm);
  add("POST", "/admin/cardapio/itens/{id}", saveItem, item, "menu.item.update", &itemForm);
  add("POST", "/admin/cardapio/itens/{id}/disponivel", toggleItem, item, "menu.item.update");
  add("POST", "/admin/cardapio/itens/{id}/mover", moveItem, item, "menu.item.update");
  add("POST", "/admin/cardapio/itens/{id}/excluir", deleteItem, item, "menu.item.delete");
  // The tag posts write their own audit entries (menu.tag.*); featuring and
  // duplicating add theirs to the adapter's menu.item.update.
  add("POST", "/admin/cardapio/etiquetas", saveMenuTag, post, "", &refused);
  add("POST", "/admin/cardapio/etiquetas/{id}", saveMenuTag, post, "", &refused);
  add("POST", "/admin/cardapio/etiquetas/{id}/excluir", deleteMenuTag, post);
  add("POST", "/admin/cardapio/itens/{id}/duplicar", duplicateMenuItem, item, "menu.item.update", &refused);
  add("POST", "/admin/cardapio/itens/{id}/destaque", featureMenuItem, item, "menu.item.update");
  add("POST", "/admin/cardapio/itens/{id}/combina", SaveItemPairings, item, "menu.item.update", &itemForm);
  add("POST", "/admin/cardapio/itens/{id}/estoque", setItemStock, item, "menu.item.update");
  add("POST", "/admin/cardapio/categorias/{id}/horario", setCategorySchedule, post, "menu.category.update");
  add("POST", "/admin/cardapio/apresentacao", SaveMenuStyle, post);
  add("POST", "/admin/cardapio/avisos", SaveMenuNotices, post);
  registerMenuSheet(r, c);

  // The item form is a partial of both pages: in a dialog on the menu page and as the editor on
  // the other.
  for (const char* page : {"admin/menu", "admin/menu_item"}) {
    r.Page(views::PageOptions{.Name = page, .Partials = {{"partials/menu_item.html", "item_form"}}});
  }
  // The keys are the ok values of the redirects: setItemStock goes to ?ok=estoque, which shows
  // this text. Renaming one side alone loses the notice.
  r.Flash("estoque", "Estoque atualizado.");
  r.Flash("horario", "Horário da categoria salvo.");
  r.Flash("avisos", "Avisos do cardápio salvos.");
  r.Flash("apresentacao", "Apresentação do cardápio salva.");
  r.Flash("combina", "Sugestões do prato salvas.");
  r.Dialog({"/admin/cardapio/itens", true, "#modal-item"});

  // The identity form of the settings takes the same guard with its own cap;
  // its refusals show on the settings page's identity tab.
  r.Extend<settings::identityFormGuard>(guarded(
      3145728, [](const menuContext& m, httpd::ResponseWriter& w, httpd::Request& req, std::string_view message) {
        // The settings page is reached through an extension, so this module does not call it
        // directly. If none is set, the message goes out as a plain 400.
        if (const auto& page = m.core.Extension<shared::settingsErrorPage>()) return page(w, req, "identidade", message);
        httpd::Error(w, message, 400);
      }));

  // The first-steps guide lists the menu as it stands.
  r.Extend<firststeps::onboardingMenu>([&c](std::int64_t est) {
    std::vector<firststeps::onboardingSection> out;
    // The items are moved out of the list read for this call, which is discarded afterwards, so
    // they are not copied.
    for (store::MenuSection& sec : c.menu.Menu(est)) out.push_back({sec.Category.Name, std::move(sec.Items)});
    return out;
  });
}

}  // namespace corvanel::web::menu
