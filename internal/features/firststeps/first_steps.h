#pragma once
// The first-steps guide of a new installation (/admin/primeiros-passos):
// check that phones on the shop's network reach the server, create a first
// table, build a first menu category and item, and review a checklist. The
// same checklist feeds the admin dashboard. The guide keeps no state: every
// step is computed from the store on each view.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/menu_store.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::firststeps {

struct firstStepsContext;  // first_steps.cpp

// The checklist, fields in display order.
struct firstSteps {
  int Tables = 0;          // tables the table store lists
  int ActiveTables = 0;    // of these, the active ones
  int Items = 0;           // the establishment's menu items (counted by the store)
  int AvailableItems = 0;  // of these, the available ones
  bool TablesDone = false;  // Tables > 0
  bool MenuDone = false;    // Items > 0
  bool TVDone = false;      // the TV board has been opened at least once
  bool CallDone = false;    // the establishment has at least one call
};

// The extension point of the menu step's list of sections and items, filled
// by the menu feature. None: the step lists nothing. (The tables come from
// the table store, and the checklist's item counts from the store's count.)
struct onboardingSection {
  std::string Name;
  std::vector<store::MenuItem> Items;
};
struct onboardingMenu {
  using Value = std::function<std::vector<onboardingSection>(std::int64_t establishmentID)>;
};

// True only for a POST by a user whose role is exactly admin with the query
// value guia exactly "1": the guide's forms post to the ordinary routes with
// "?guia=1" and are answered on the guide.
bool onboardingForm(httpd::Request& r);

// GET /admin/primeiros-passos?etapa=: an empty step is "rede"; an unknown
// one is a plain 404.
void onboardingPage(const firstStepsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// What the first steps offer the start page and the pages the guide steps
// through (tables, menu): registerFirstSteps provides it.
class onboardingGuide {
 public:
  explicit onboardingGuide(const firstStepsContext& c) : c_(c) {}

  // The checklist of an establishment; the first store failure is thrown.
  // TVDone and CallDone stay false when the store value cannot tell them.
  firstSteps firstStepsOf(std::int64_t establishmentID) const;

  // Renders the guide at `step` ("rede", "mesas", "cardapio", "concluir"):
  // 400 with a message, else 200; never cached. Store failures take the
  // store-error answer.
  void renderOnboarding(httpd::ResponseWriter& w, httpd::Request& r, std::string_view step,
                        std::string_view message) const;

 private:
  const firstStepsContext& c_;
};

// Appends the first-steps guide (first_steps.cpp).
void registerFirstSteps(Registrar& r);

}  // namespace corvanel::web::firststeps
