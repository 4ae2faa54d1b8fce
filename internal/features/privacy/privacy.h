#pragma once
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
//
// This header holds the module's context and the functions its routes, jobs
// and tests share (privacy.cpp registers them):
// - menu_views.cpp: the anonymous menu-view count around the two guest menu
//   routes, its per-second cap, the hourly retention and the admin summary;
// - privacy_pages.cpp: the privacy and accessibility pages, their choice of
//   establishment and the privacy view built from the providers;
// - compliance_admin.cpp: the administrators' compliance page.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "features/privacy/privacy_text.h"
#include "httpd/http.h"
#include "store/menu_views_store.h"
#include "store/records_store.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/privacy_providers.h"

namespace corvanel::store {
class EstablishmentStore;
class ButtonStore;
class TableStore;
class WaitlistStore;
class SurveyStore;
class TOTPStore;
}  // namespace corvanel::store

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::publicmenu {
struct publicMenu;  // features/publicmenu/menu_clock.h
}  // namespace corvanel::web::publicmenu

namespace corvanel::web::privacy {

// At most kMenuViewsPerSecond views are counted per wall-clock second over
// the whole server, all establishments together; the rest are dropped.
inline constexpr int kMenuViewsPerSecond = 50;

// The cap of menu-view counts: the current wall-clock second and the views
// counted in it.
class menuViewCap {
 public:
  // Whether one more view may be counted at `now` (and counts it).
  bool Allow(store::Time now);

 private:
  std::mutex mu_;
  std::int64_t window_ = 0;  // Unix second
  int count_ = 0;
};

// What the module's handlers and jobs use; built while the module registers.
struct privacyModule {
  Core& core;
  store::EstablishmentStore& establishments;
  store::ButtonStore& buttons;
  store::TableStore& tables;
  store::WaitlistStore& waitlist;
  store::SurveyStore& survey;
  store::TOTPStore& totp;
  store::MenuViewStore& menuViews;
  store::ComplianceStore& compliance;
  privacyProviders& providers;
  const publicmenu::publicMenu& menu;  // the menu clock
  mutable menuViewCap cap;
};

// ---- Menu views (menu_views.cpp) ----

// Serves the request through `inner`, then counts the view when the answer
// was 200 to a GET of a guest menu route (the route patterns of
// countedMenuPages), nobody of the staff is signed in, neither Sec-Purpose
// nor Purpose holds "prefetch" and the cap allows it. The answer is flushed
// first; the count runs under a 2-second deadline of its own (not the
// request's) at the menu clock, and a failure is only logged.
RouteHandler countMenuViews(const privacyModule& c, RouteHandler inner);

// Whether a request to `route` ("GET /cardapio/{slug}") may run on the
// connection's thread as far as the count goes (guestPageInline): the
// count's write may not. A request that would not be counted may; for one
// that would, the cap is asked now: a view it allows goes to a handler
// thread to be counted, one past the cap may run inline. The cap's answer
// goes with the request, and countMenuViews takes it instead of asking
// again.
bool menuViewsLetInline(const privacyModule& c, httpd::Request& r, std::string_view route);

// The hourly retention: menu counts older than kMenuViewKeepDays and
// visitor presence sessions older than kVisitorPresenceKeepDays go. Failures
// are logged, unless the job was stopped.
void complianceRetention(Core& core, store::MenuViewStore& views, store::ComplianceStore& compliance,
                         std::stop_token stop, store::Time tick);

// The minute job after the erasures: when personal data was erased since the
// last run, the write-ahead log is copied into the database file and
// truncated, so the erased bytes leave the disk. A log still in use by
// readers is logged at warn level and tried again the next minute; a
// failure is logged at error level; nothing is logged once stopped.
void truncateLogAfterErasure(Core& core, store::ComplianceStore& compliance, std::stop_token stop);

// One operational day of the summary.
struct menuViewDay {
  std::string Date;     // "01/03/2025"
  std::string Weekday;  // "domingo" … "sábado"
  std::int64_t Table = 0;
  std::int64_t Link = 0;
  std::int64_t Total = 0;
};
struct menuViewSummary {
  bool Available = false;
  std::int64_t Today = 0;
  std::int64_t Week = 0;   // the last 7 operational days, today included
  std::int64_t Month = 0;  // the last 30
  std::vector<menuViewDay> Days;  // the last 14, newest first
};

// The counts of the establishment's last 30 operational days at `now`, in
// the settings' zone (UTC when it does not load) and day start (0 outside
// 0..23). Store failures are thrown.
menuViewSummary menuViewSummaryFor(const privacyModule& c, std::int64_t establishmentID, store::Time now,
                                   const store::Settings& settings);

// ---- The public pages (privacy_pages.cpp) ----

// The establishment a page at `base` ("/privacidade" or "/acessibilidade")
// is about: the path's slug; without one the only establishment, else the
// one of the referring page (answered with a 303 to base + "/" + slug), else
// none (the generic page). `proceed` is false once it has answered.
struct complianceChoice {
  bool proceed = false;
  std::optional<store::Establishment> establishment;
};
complianceChoice complianceEstablishment(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r,
                                         std::string_view base);

// The slug of the establishment whose page the Referer names, or "".
std::string refererSlug(const privacyModule& c, const httpd::Request& r);

// The context the providers receive: the establishment's settings and
// flags, or the generic context. Store failures are thrown.
privacyContext privacyContextFor(const privacyModule& c, const std::optional<store::Establishment>& e);

// The privacy page's view.
struct privacyPageView {
  std::string Name, Slug, Controller, Contact;
  bool Generic = false;
  std::vector<std::string> Summary;
  std::vector<privacyCookie> Cookies, Device;
  std::vector<privacyFact> Facts;  // sorted
  std::vector<std::string> Places;
  std::vector<complianceParagraph> Rights, Extra;
  std::string DefaultRights;  // the default rights text for the context
};
privacyPageView privacyView(const privacyModule& c, const privacyContext& ctx);

// The paragraphs on where the data are kept.
std::vector<std::string> privacyPlaces(const privacyModule& c, const privacyContext& ctx);

// The default rights text (two paragraphs) for the sorted facts.
std::string privacyRightsDefault(const std::vector<privacyFact>& facts, const privacyContext& ctx);

// The default help text of the accessibility page.
extern const char* const defaultAccessibilityHelp;

// Paragraphs as the templates place them: {"Lines": [{"Text", "Break"}]},
// Break set on every line but the first.
nlohmann::json paragraphsJSON(const std::vector<complianceParagraph>& paragraphs);

// The public pages' answer to an unknown establishment.
void privacyUnavailable(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r);
void privacyPage(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r);
void accessibilityPage(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r);

// ---- The compliance page (compliance_admin.cpp) ----

void compliancePage(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r);
void complianceSave(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r);

// ---- Registration (privacy.cpp) ----

// The pages, the menu-view count, the built-in privacy providers, the
// compliance retention's hourly job and the erased data's log truncation.
void registerPrivacy(Registrar& r);

}  // namespace corvanel::web::privacy
