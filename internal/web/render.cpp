// Page rendering: `render` completes the layout record of a page and writes
// the whole page, or a plain 500 when the template fails.

#include "web/render.h"

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "mail/mail_sender.h"
#include "store/checks.h"
#include "store/registries.h"
#include "web/forms.h"
#include "web/lang.h"
#include "web/response_log.h"
#include "web/server.h"
#include "web/views/renderer.h"

namespace corvanel::web {
namespace {

using nlohmann::json;

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json establishmentData(const store::Establishment& e) {
  const store::Branding& b = e.Branding;
  return json{{"ID", e.ID},
              {"Name", e.Name},
              {"Slug", e.Slug},
              {"Branding", json{{"Color", b.Color},
                                {"LogoPath", b.LogoPath},
                                {"CoverPath", b.CoverPath},
                                {"WelcomeTitle", b.WelcomeTitle},
                                {"WelcomeSubtitle", b.WelcomeSubtitle},
                                {"CoverPreset", b.CoverPreset},
                                {"LogoPreset", b.LogoPreset}}}};
}

std::optional<store::Establishment> pageEstablishment(const json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("Establishment");
  if (it == data.end() || !it->is_object()) return std::nullopt;
  auto id = it->find("ID");
  auto brand = it->find("Branding");
  if (id == it->end() || !id->is_number_integer() || brand == it->end() || !brand->is_object()) return std::nullopt;
  store::Establishment e;
  e.ID = id->get<std::int64_t>();
  e.Name = Text(*it, "Name");
  e.Slug = Text(*it, "Slug");
  e.Branding = store::Branding{Text(*brand, "Color"),        Text(*brand, "LogoPath"),
                               Text(*brand, "CoverPath"),    Text(*brand, "WelcomeTitle"),
                               Text(*brand, "WelcomeSubtitle"), Text(*brand, "CoverPreset"),
                               Text(*brand, "LogoPreset")};
  return e;
}

std::string coverURL(const store::Branding& b) { return store::CoverURL(b); }

void Server::render(httpd::ResponseWriter& w, httpd::Request& r, int status, std::string_view page,
                    std::string_view title, const json& data) {
  render(w, r, status, page, title, json(data));
}

void Server::render(httpd::ResponseWriter& w, httpd::Request& r, int status, std::string_view page,
                    std::string_view title, json&& data) {
  auto pageData = std::make_shared<json>(std::move(data));
  json& pd = *pageData;
  const bool isMap = pd.is_object();
  const bool post = r.method == "POST";
  const std::string error = isMap ? Text(pd, "Error") : std::string();

  // 1. Form echo.
  const bool handlerForm = isMap && pd.contains("Form");
  if (isMap && post) {
    if (!pd.contains("Form")) {
      pd["Form"] = safeForm(r);
      pd["FormValues"] = safeFormValues(r);
    }
    if (!error.empty()) {
      pd["ErrorField"] = errorField(r, error, registry.forms);
      // The same as a set, for templates that mark the field themselves.
      const std::string field = pd["ErrorField"].get<std::string>();
      if (!field.empty()) pd["Invalid"] = json{{field, true}};
    }
  }

  views::Data d;
  // 2. The signed-in user and session.
  const store::User* user = auth::User(r);
  if (user) d.User = *user;
  if (const store::Session* s = auth::Session(r)) d.CSRFToken = s->CSRFToken;

  // 3. The brand of a guest page's establishment.
  const std::optional<store::Establishment> pageEst = pageEstablishment(pd);
  if (pageEst) d.Brand = pageEst->Branding;

  // 4. The signed-in user's establishment: name, brand and settings.
  if (user) {
    try {
      store::Establishment own = est->Establishment(user->EstablishmentID);
      d.EstablishmentName = own.Name;
      d.Brand = own.Branding;
      json settings = json::parse(own.SettingsJSON, nullptr, false);
      if (settings.is_discarded()) settings = nullptr;
      d.Settings = std::make_shared<const json>(std::move(settings));
    } catch (const std::exception& e) {
      logAt(logging::Level::Error, "Falha ao consultar estabelecimento do layout",
            {{"error", e.what()}, {"ip", clientIP(r)}, {"user_id", requestUserID(r)}});
    }
  }
  // 5. A brand colour that is not valid is dropped; the rest stays.
  if (d.Brand && !store::ValidColor(d.Brand->Color)) d.Brand->Color.clear();

  // 6. The cover of the page's establishment for the page scripts.
  if (pageEst) {
    auto props = pd.find("Props");
    if (props != pd.end() && props->is_object()) {
      auto brand = props->find("brand");
      if (brand != props->end() && brand->is_object()) (*brand)["coverUrl"] = coverURL(pageEst->Branding);
    }
  }

  // 7. Form recovery after a failed post.
  if (isMap && post && !error.empty()) {
    d.RecoveryForm = safeFormValues(r);
    d.RecoveryField = Text(pd, "ErrorField");
    if (!pd.contains("OpenModal")) {
      // A Form the handler gave stays what the page refills.
      std::optional<json> own;
      if (handlerForm) own = pd["Form"];
      cadastroState(r, pd, error, registry.forms);
      if (own) pd["Form"] = std::move(*own);
    }
  }

  // 8. The side menu starts collapsed by its cookie.
  auto sidebar = auth::ReadCookie(r, "corvanel-sidebar");
  if (!sidebar) sidebar = auth::ReadCookie(r, "zev-sidebar");
  d.SidebarCollapsed = sidebar && sidebar->Value == "collapsed";

  // 9. Network addresses for administrators and managers.
  if (user && (user->Role == store::RoleAdmin || user->Role == store::RoleManager)) {
    try {
      config::URLs urls = config.CurrentURLs();
      d.NetworkPublicURL = urls.Public;
      d.NetworkStaffURL = urls.Staff;
      d.NetworkStaffLocalAuthority = urls.StaffLocalAuthority;
    } catch (const std::exception&) {
      // No address to show.
    }
  }

  // 10. The page language (may add Vary).
  d.Lang = renderLang(*this, w, r, page, pd);

  // 11. The layout record.
  d.Rules = &registry.layouts;
  d.Path = r.path;
  d.RecoveryAction = r.path;
  d.Title = std::string(title);
  d.Dev = config.Dev;
  d.Data = std::move(pageData);

  // 12. The whole page, or a plain 500.
  std::string html;
  try {
    html = views->Render(page, d);
  } catch (const std::exception& e) {
    // The failure's one line: it names the request and its route too.
    logAt(logging::Level::Error, "Falha ao renderizar página",
          {{"error", e.what()},
           {"ip", clientIP(r)},
           {"user_id", requestUserID(r)},
           {"req_id", logging::Clip(w.Headers().Get("X-Request-Id"))},
           {"route", logging::Clip(logPath(r.pattern, r.path, redactedPrefixes))}});
    httpd::Error(w, "Não foi possível concluir a solicitação.", 500);
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(html);
}

}  // namespace corvanel::web
