// The menu data forms of the menu page: the quick stock field of an item and
// the days and hours of a category. (The notices form, which only touches
// the settings, is in menu.cpp.)

#include "store/menu_data_store.h"

#include <nlohmann/json.hpp>

#include "features/menu/item_form.h"
#include "features/menu/menu_internal.h"
#include "netutil/text.h"
#include "store/menu_rules.h"
#include "web/core.h"
#include "web/responses.h"

namespace corvanel::web::menu {
namespace {

// Checks and stores two small forms of the menu page: an item's stock and a category's weekly
// schedule. Each handler validates every field first, and a bad one returns through renderMenu
// before the store is touched. Good input is written once and answered with a redirect.
constexpr const char* kBadStock =
    "Informe o estoque com um número inteiro de 0 a 99999, ou deixe em branco para não controlar.";
constexpr const char* kNoDay = "Marque pelo menos um dia da semana.";
constexpr const char* kOneTime = "Informe o início e o término, ou deixe os dois em branco para o dia inteiro.";
constexpr const char* kBadTime = "Horário inválido. Use o formato 11:00.";
constexpr const char* kSameTimes = "Início e término iguais. Deixe os dois em branco para o dia inteiro.";

}  // namespace

void setItemStock(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Two levels of optional: the outer one is empty for invalid text, the inner one for a blank
  // field, which turns stock control off. Thus "0" stores zero, while "" stores no stock.
  const auto stock = optionalInt(r.FormValue("stock"), 0, store::MaxStockQty);
  if (!stock) return renderMenu(c, w, r, kBadStock, std::nullopt);
  const std::int64_t id = pathID(r);
  c.menuData.SetItemStock(menuEstablishment(r), id,
                          *stock ? std::optional<int>(static_cast<int>(**stock)) : std::nullopt);
  httpd::Redirect(w, r, "/admin/cardapio?ok=estoque#item-" + std::to_string(id), 303);
}

void setCategorySchedule(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string opens(netutil::TrimSpace(r.FormValue("opens")));
  const std::string closes(netutil::TrimSpace(r.FormValue("closes")));
  int days = 0;
  for (int d = 0; d < 7; ++d) {
    // Day d sets bit d: days 0 and 2 give 1 + 4 = 5, and all seven give 127.
    if (!r.FormValue("day_" + std::to_string(d)).empty()) days |= 1 << d;
  }
  if (days == 0) return renderMenu(c, w, r, kNoDay, std::nullopt);
  if (opens.empty() != closes.empty()) return renderMenu(c, w, r, kOneTime, std::nullopt);
  if (!opens.empty()) {
    if (!store::ScheduleMinutes(opens) || !store::ScheduleMinutes(closes)) {
      return renderMenu(c, w, r, kBadTime, std::nullopt);
    }
    // Only equality is refused. A closing time earlier than the opening one, such as 18:00 to
    // 02:00, passes.
    if (opens == closes) return renderMenu(c, w, r, kSameTimes, std::nullopt);
  }
  c.menuData.SetCategorySchedule(menuEstablishment(r), pathID(r), store::MenuSchedule{days, opens, closes});
  httpd::Redirect(w, r, "/admin/cardapio?ok=horario", 303);
}

}  // namespace corvanel::web::menu
