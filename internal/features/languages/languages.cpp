// The languages page of the administration.

#include "features/languages/languages.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/views/renderer.h"
#include "web/lang.h"
#include "web/responses.h"

namespace corvanel::web::languages {
namespace {

using nlohmann::json;

// Any code other than "en" and "es" gets the Portuguese label, so a further extra language needs
// its own branch here.
std::string PortugueseName(std::string_view code) {
  if (code == "en") return "Inglês";
  if (code == "es") return "Espanhol";
  return "Português";
}

}  // namespace

// What the languages page's handlers use.
struct languagesContext {
  // Both members are references, so the core and the store must outlive this context.
  Core& core;                       // answers
  store::EstablishmentStore& est;   // the establishment and its settings
};

namespace {

// The page data: "View" (Choices with Code, Name, Label and Selected per
// extra language; Selector; Error; PublicURL "/cardapio/<slug>") and
// "Notice" (the flash message). Throws the store's error.
json LanguagesData(const languagesContext& c, httpd::Request& r, std::string_view error,
                   const store::Settings& settings) {
  // The signed-in user is dereferenced without a check, so this runs only for routes that demand a
  // login; both routes below are registered with AccessAdmin. The establishment is read for its
  // slug alone.
  const store::Establishment est = c.est.Establishment(auth::User(r)->EstablishmentID);
  json choices = json::array();
  for (const auto& code : store::ExtraLanguages()) {
    // The tick comes from the settings passed in. After a refused form the page therefore shows
    // the saved choice again, not the one just posted.
    const bool selected = std::find(settings.Languages.begin(), settings.Languages.end(), code) != settings.Languages.end();
    choices.push_back(json{{"Code", code},
                           {"Name", langName(code)},
                           {"Label", PortugueseName(code)},
                           {"Selected", selected},
                           {"ID", "lang-" + code}});
  }
  json view{{"Choices", std::move(choices)},
            {"Selector", settings.LanguageSelector},
            {"Error", error},
            {"PublicURL", "/cardapio/" + est.Slug}};
  return json{{"View", std::move(view)}, {"Notice", flash(r)}};
}

}  // namespace

void languagesPage(const languagesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  json data = LanguagesData(c, r, "", c.est.Settings(auth::User(r)->EstablishmentID));
  c.core.render(w, r, 200, "admin/idiomas", "Idiomas", data);
}

void saveLanguages(const languagesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!parseLimitedForm(r, kSmallForm)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  // Read before the values are checked because a refusal draws the page again from these settings.
  store::Settings current = c.est.Settings(estID);
  std::vector<std::string> languages;
  for (std::string_view v : r.PostForm().All("languages")) {
    std::string code(netutil::TrimSpace(v));
    // The first bad value ends the request before UpdateSettings, so good values ahead of it are
    // not saved either.
    if (!store::ValidExtraLanguage(code)) {
      json data = LanguagesData(c, r, "Escolha entre os idiomas da lista.", current);
      c.core.render(w, r, 400, "admin/idiomas", "Idiomas", data);
      return;
    }
    languages.push_back(std::move(code));
  }
  // Browsers leave an unticked checkbox out of the form, so a missing field means off. In the same
  // way, no "languages" field at all saves an empty list.
  const bool selector = r.PostForm().Get("language_selector") == "on";
  // The callback changes two fields and leaves the other settings as it finds them. It copies the
  // list instead of moving it, so running it again would give the same result.
  c.est.UpdateSettings(estID, [&](store::Settings& st) {
    st.Languages = languages;
    st.LanguageSelector = selector;
  });
  // With 303 the browser fetches the page by GET, so a reload does not post the form again. The
  // "ok" value matches the flash key registered below.
  httpd::Redirect(w, r, "/admin/idiomas?ok=idiomas", 303);
}

void registerLanguages(Registrar& r) {
  // The handlers need the context after this function returns, so it is handed to the registrar
  // instead of being a local.
  auto& c = r.Own(std::make_unique<languagesContext>(languagesContext{r.Core(), r.Stores().establishments}));
  r.Route("GET", "/admin/idiomas", AccessAdmin, handlerOf(c, languagesPage, r.Core().StoreErrors()));
  r.Route("POST", "/admin/idiomas", AccessAdmin, handlerOf(c, saveLanguages, r.Core().StoreErrors())).policy.audit =
      "settings.update";
  // The name must equal the one both handlers give to render.
  r.Page("admin/idiomas");
  r.Flash("idiomas", "Idiomas salvos.");
}

}  // namespace corvanel::web::languages
