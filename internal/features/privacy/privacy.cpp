// The privacy and compliance module's registration (what it owns:
// privacy.h).

#include <memory>

#include "features/privacy/privacy.h"
#include "features/privacy/privacy_facts.h"
#include "features/publicmenu/public_menu.h"
#include "features/shared/admin_layout.h"
#include "store/areas.h"
#include "web/core.h"
#include "web/module.h"

namespace corvanel::web::privacy {

namespace {

// The compliance retention's hourly job and the erased data's log
// truncation (a minute job).
void registerComplianceRetention(Registrar& r) {
  Core& core = r.Core();
  const store::Areas& st = r.Stores();
  // Capturing these local references by reference binds to the objects they name, not to this
  // function's locals, so the jobs may run after it returns as long as the Core and the Areas
  // outlive them.
  r.HourlyJob(60, [&core, &st](std::stop_token stop, std::chrono::system_clock::time_point tick) {
    complianceRetention(core, st.menuViews, st.compliance, stop, tick);
  });
  r.MinuteJob(80, [&core, &st](std::stop_token stop, std::chrono::system_clock::time_point) {
    truncateLogAfterErasure(core, st.compliance, stop);
  });
}

}  // namespace

void registerPrivacy(Registrar& r) {
  // The publicMenu service is taken from the core a few lines below, so the module providing it
  // has to register first.
  r.Needs<publicmenu::publicMenu>("cardápio do cliente");
  registerComplianceRetention(r);
  Core& core = r.Core();
  const store::Areas& st = r.Stores();
  // The braces fill privacyModule's members in declaration order, so a member added there needs
  // its value at the same position here; cap is left out and starts with its defaults. The
  // handlers below hold c by reference, so they rely on the registrar keeping the module alive.
  const privacyModule& c = r.Own(std::unique_ptr<privacyModule>(
      new privacyModule{core, st.establishments, st.buttons, st.tables, st.waitlist, st.survey, st.totp, st.menuViews,
                        st.compliance, core.Service<privacyProviders>(), core.Service<publicmenu::publicMenu>()}));
  registerBuiltinPrivacy(c.providers);

  r.Extend<guestPageWrap>(20, [&c](RouteHandler next) { return countMenuViews(c, std::move(next)); });
  // Shares c, and so one cap, with the wrapper above: a slot taken here for a request is the one
  // countMenuViews then uses.
  r.Extend<guestPageInline>(20, [&c](httpd::Request& req, std::string_view route) {
    return menuViewsLetInline(c, req, route);
  });

  const ErrorTable& errors = core.StoreErrors();
  // Only the four public routes use this table; the admin page keeps the core's store errors.
  const ErrorTable& pages = r.Errors({ErrorTable::OnNotFound(
      [&c](httpd::ResponseWriter& w, httpd::Request& req) { privacyUnavailable(c, w, req); })});
  r.Route("GET", "/privacidade", AccessPublic, handlerOf(c, privacyPage, pages));
  r.Route("GET", "/privacidade/{slug}", AccessPublic, handlerOf(c, privacyPage, pages));
  r.Route("GET", "/acessibilidade", AccessPublic, handlerOf(c, accessibilityPage, pages));
  r.Route("GET", "/acessibilidade/{slug}", AccessPublic, handlerOf(c, accessibilityPage, pages));
  r.Page(views::PageOptions{.Name = "public/privacidade"});
  r.Page(views::PageOptions{.Name = "public/acessibilidade"});
  r.GuestPages({.Prefix = "/privacidade", .ClientAssets = true, .Footer = true});
  r.GuestPages({.Prefix = "/acessibilidade", .ClientAssets = true, .Footer = true});

  r.MenuSection(shared::modulesSection());
  r.MenuEntry({.Section = shared::kModulesSection,
               .Label = "Conformidade",
               .Path = "/admin/conformidade",
               .Icon = "law",
               .Hint = "Gerencie privacidade e retenção de dados",
               .Order = 70,
               .Roles = views::MenuRoles::Admins});
  r.Route("GET", "/admin/conformidade", AccessAdmin, handlerOf(c, compliancePage, errors));
  // Only the save carries an audit action, set on the policy of the route just added; viewing the
  // page by GET sets none.
  r.Route("POST", "/admin/conformidade", AccessAdmin, handlerOf(c, complianceSave, errors)).policy.audit =
      "settings.update";
  r.Page("admin/conformidade");
}

}  // namespace corvanel::web::privacy
