// Privacy and compliance.
//
// The public privacy page (/privacidade, /privacidade/{slug}) and
// accessibility statement (/acessibilidade, /acessibilidade/{slug}),
// Portuguese only, rebuilt on every request and never cached (no-store).
// Without a slug the page is the installation's only establishment's;
// with several, the one of the referring page (a same-host Referer of at
// most 2,048 bytes naming an active table's page, a menu, a privacy page or
// a waitlist page; 303 to base + "/" + its slug with Vary: Referer), else
// the generic page describing every feature. The privacy page lists what
// the providers of the core's privacyProviders say for the establishment's
// settings; this module adds the built-in ones (privacy_facts.cpp) at ranks
// 30 to 60. The establishment's nine compliance texts are edited by
// administrators on /admin/conformidade (side menu "Conformidade"), which
// also shows the menu-view figures; a save changes only those texts.
//
// Menu views: the guest-page wrapper of phase 20 (outside the charge
// notices) counts each 200 answer to a GET of the two guest menu routes,
// for no staff session and no prefetch, at most 50 per wall-clock second
// over the whole server, into hourly rows of menu_views by source (QR table
// or menu link), after the page is flushed and under a 2-second deadline of
// its own; it reads only the route's path value and the clock, never a
// cookie, address or device. It wraps the route whether the page was built
// or came from the public menu's page cache.
//
// Its jobs: the hourly retention (menu counts older than 400 days and
// visitor presence sessions older than 31 days, before the two-step purge)
// and the minute job after the waitlist and web-order ticks that truncates
// the write-ahead log once personal data was erased, so the erased bytes do
// not stay on disk in it. It registers after the public menu, whose clock
// it counts with.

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
  r.HourlyJob(60, [&core, &st](std::stop_token stop, std::chrono::system_clock::time_point tick) {
    complianceRetention(core, st.menuViews, st.compliance, stop, tick);
  });
  r.MinuteJob(80, [&core, &st](std::stop_token stop, std::chrono::system_clock::time_point) {
    truncateLogAfterErasure(core, st.compliance, stop);
  });
}

}  // namespace

void registerPrivacy(Registrar& r) {
  r.Needs<publicmenu::publicMenu>("cardápio do cliente");
  registerComplianceRetention(r);
  Core& core = r.Core();
  const store::Areas& st = r.Stores();
  const privacyModule& c = r.Own(std::unique_ptr<privacyModule>(
      new privacyModule{core, st.establishments, st.buttons, st.tables, st.waitlist, st.survey, st.totp, st.menuViews,
                        st.compliance, core.Service<privacyProviders>(), core.Service<publicmenu::publicMenu>()}));
  registerBuiltinPrivacy(c.providers);

  r.Extend<guestPageWrap>(20, [&c](RouteHandler next) { return countMenuViews(c, std::move(next)); });
  r.Extend<guestPageInline>(20, [&c](httpd::Request& req, std::string_view route) {
    return menuViewsLetInline(c, req, route);
  });

  const ErrorTable& errors = core.StoreErrors();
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
  r.Route("POST", "/admin/conformidade", AccessAdmin, handlerOf(c, complianceSave, errors)).policy.audit =
      "settings.update";
  r.Page("admin/conformidade");
}

}  // namespace corvanel::web::privacy
