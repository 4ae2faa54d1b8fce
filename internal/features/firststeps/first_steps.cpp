// The first-steps guide and its checklist.

#include "features/firststeps/first_steps.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "store/areas.h"
#include "store/onboarding_store.h"
#include "store/tables_store.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/responses.h"
#include "features/network/server_address.h"
#include "web/views/renderer.h"

namespace corvanel::web::firststeps {

// What the first-steps guide uses.
struct firstStepsContext {
  Core& core;                                // answers, the public base URL, the menu step's point
  store::TableStore& tables;                 // the tables step and the checklist
  store::OnboardingStatusStore& onboarding;  // the checklist's counts
};

namespace {

using nlohmann::json;

// Both the tables step and FirstStepsOf read through here, so the list shown and the counts on the
// checklist come from the same query.
std::vector<store::Table> Tables(const firstStepsContext& c, std::int64_t est) { return c.tables.Tables(est); }

// Extension yields a std::function that is empty when nothing has filled the point; calling an
// empty one would throw, so the step gets an empty list instead and MenuReady stays false.
std::vector<onboardingSection> Menu(const firstStepsContext& c, std::int64_t est) {
  const auto& fn = c.core.Extension<onboardingMenu>();
  return fn ? fn(est) : std::vector<onboardingSection>{};
}

// Only onboardingPage checks this; RenderOnboarding takes its step as given. The four names recur
// in the Step_ loop there, so a new step has to be added in both places, plus a branch if it needs
// data of its own.
bool KnownStep(std::string_view step) {
  return step == "rede" || step == "mesas" || step == "cardapio" || step == "concluir";
}

firstSteps FirstStepsOf(const firstStepsContext& c, std::int64_t establishmentID) {
  firstSteps f;
  for (const store::Table& t : Tables(c, establishmentID)) {
    ++f.Tables;
    if (t.Active) ++f.ActiveTables;
  }
  // Inactive tables count as done: three tables, all inactive, give Tables 3, ActiveTables 0 and
  // TablesDone true. The template receives both counts and can tell the cases apart.
  f.TablesDone = f.Tables > 0;
  const store::OnboardingState st = c.onboarding.OnboardingStatus(establishmentID);
  f.Items = st.MenuItems;
  f.AvailableItems = st.AvailableMenuItems;
  f.MenuDone = f.Items > 0;
  f.TVDone = st.TVOpened;
  f.CallDone = st.AnyCall;
  return f;
}

void RenderOnboarding(const firstStepsContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view step,
                      std::string_view message);

}  // namespace

firstSteps onboardingGuide::firstStepsOf(std::int64_t establishmentID) const {
  return FirstStepsOf(c_, establishmentID);
}

bool onboardingForm(httpd::Request& r) {
  const store::User* user = auth::User(r);
  return r.method == "POST" && user && user->Role == store::RoleAdmin && r.Query().Get("guia") == "1";
}

namespace {

void RenderOnboarding(const firstStepsContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view step,
                      std::string_view message) {
  const store::User* user = auth::User(r);
  // The renderer is also reachable through onboardingGuide from other features' handlers, so it
  // checks the user itself before EstablishmentID is used.
  if (!user) throw InternalError("no signed-in user");
  const network::serverNetworkState net = network::networkState(c.core);
  json form = json::object();
  // Posted fields go back to the template so that a form refused with a message can be shown
  // filled in; on a GET the object stays empty.
  if (r.method == "POST") {
    for (const auto& [k, v] : safeForm(r)) form[k] = v;
  }
  json data{{"Step", std::string(step)},
            {"Network", network::networkStateJSON(net)},
            {"CanShare", !net.PublicURL.empty() && !net.LocalOnly},
            {"Error", std::string(message)},
            {"Flash", flash(r)},
            {"Form", form}};
  for (const char* st : {"rede", "mesas", "cardapio", "concluir"}) data["Step_" + std::string(st)] = step == st;
  if (step == "mesas") {
    const auto tables = Tables(c, user->EstablishmentID);
    // The count covers inactive tables too, while the loop below picks the first active one in
    // store order. With no active table the "Table" key is absent, not null.
    data["Tables"] = std::to_string(tables.size());
    for (const store::Table& t : tables) {
      if (!t.Active) continue;
      data["Table"] = json{
          {"ID", std::to_string(t.ID)}, {"Label", t.Label}, {"URL", c.core.publicBaseURL(r) + "/m/" + t.PublicToken}};
      break;
    }
  } else if (step == "cardapio") {
    json sections = json::array();
    bool ready = false;
    for (const onboardingSection& section : Menu(c, user->EstablishmentID)) {
      json items = json::array();
      for (const store::MenuItem& item : section.Items) {
        items.push_back(json{{"ID", std::to_string(item.ID)}, {"Name", item.Name}, {"Available", item.Available}});
      }
      // One item in one section is enough, even if it is unavailable; sections without items are
      // still listed but do not make the menu ready.
      ready = ready || !section.Items.empty();
      sections.push_back(json{{"Name", section.Name}, {"Items", items}});
    }
    data["Menu"] = sections;
    data["MenuReady"] = ready;
  } else if (step == "concluir") {
    const firstSteps f = FirstStepsOf(c, user->EstablishmentID);
    data["Checklist"] = json{{"Tables", std::to_string(f.Tables)},
                             {"ActiveTables", std::to_string(f.ActiveTables)},
                             {"Items", std::to_string(f.Items)},
                             {"AvailableItems", std::to_string(f.AvailableItems)},
                             {"TablesDone", f.TablesDone},
                             {"MenuDone", f.MenuDone},
                             {"TVDone", f.TVDone},
                             {"CallDone", f.CallDone}};
  }
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, message.empty() ? 200 : 400, "admin/onboarding", "Primeiros passos", data);
}

}  // namespace

void onboardingGuide::renderOnboarding(httpd::ResponseWriter& w, httpd::Request& r, std::string_view step,
                                       std::string_view message) const {
  RenderOnboarding(c_, w, r, step, message);
}

void onboardingPage(const firstStepsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string step(r.Query().Get("etapa"));
  if (step.empty()) step = "rede";
  // Refused before the renderer runs, so an unknown step costs no store read.
  if (!KnownStep(step)) return httpd::Error(w, "404 page not found", 404);
  RenderOnboarding(c, w, r, step, "");
}

void registerFirstSteps(Registrar& r) {
  r.Declare<onboardingMenu>("first steps' menu");
  // The guide and the route handler below keep references to this context, so the registrar has to
  // own it; a local object would leave them dangling once registration returns.
  auto& c = r.Own(std::make_unique<firstStepsContext>(firstStepsContext{
      r.Core(), r.Stores().tables, r.Stores().onboarding}));
  r.Provide(r.Own(std::make_unique<onboardingGuide>(c)));
  r.Route("GET", "/admin/primeiros-passos", AccessAdmin, handlerOf(c, onboardingPage, r.Core().StoreErrors()));
  r.Page("admin/onboarding");
}

}  // namespace corvanel::web::firststeps
