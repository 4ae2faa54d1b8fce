// The administrators' compliance page /admin/conformidade: the nine
// compliance texts of the settings, the links to the public pages, the
// default texts that apply while a field is empty, the charge notices the
// guests see now and the menu-view figures. A save cleans and checks the
// texts in the form's order and stores only them, inside the settings'
// write transaction, so any other setting saved meanwhile stays as stored.

#include <map>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "features/chargenotices/charge_notices.h"
#include "features/privacy/privacy.h"
#include "features/publicmenu/menu_clock.h"
#include "netutil/text.h"
#include "store/store_store.h"
#include "web/render.h"
#include "web/responses.h"

namespace corvanel::web::privacy {

namespace {

using json = nlohmann::json;

constexpr std::size_t kLineMax = 160;
constexpr std::size_t kTextMax = 2000;
constexpr std::size_t kNoticeMax = 600;
constexpr std::size_t kPaymentMax = 240;

// One editable text: its form field (and settings key), the label of its
// error message, its limit in characters, whether it keeps line breaks and
// its field of the settings.
struct complianceField {
  const char* name;
  const char* label;
  std::size_t max;
  bool multiline;
  std::string store::ComplianceSettings::*setting;
};

// In the order the form is read and checked.
constexpr complianceField complianceFields[] = {
    {"privacy_controller", "Responsável pelos dados", kLineMax, false, &store::ComplianceSettings::PrivacyController},
    {"privacy_contact", "Contato para dúvidas e pedidos", kLineMax, false, &store::ComplianceSettings::PrivacyContact},
    {"privacy_rights", "Seus direitos e como pedir", kTextMax, true, &store::ComplianceSettings::PrivacyRights},
    {"privacy_extra", "Texto adicional de privacidade", kTextMax, true, &store::ComplianceSettings::PrivacyExtra},
    {"accessibility_contact", "Contato de acessibilidade", kLineMax, false,
     &store::ComplianceSettings::AccessibilityContact},
    {"accessibility_help", "Como pedir ajuda", kTextMax, true, &store::ComplianceSettings::AccessibilityHelp},
    {"accessibility_extra", "Texto adicional de acessibilidade", kTextMax, true,
     &store::ComplianceSettings::AccessibilityExtra},
    {"menu_print_notice", "Aviso do cardápio impresso", kNoticeMax, true, &store::ComplianceSettings::MenuPrintNotice},
    {"payment_notice", "Formas de pagamento aceitas", kPaymentMax, false, &store::ComplianceSettings::PaymentNotice},
};

using fieldTexts = std::map<std::string, std::string>;

json summaryJSON(const menuViewSummary& s) {
  json days = json::array();
  for (const menuViewDay& d : s.Days) {
    days.push_back({{"Date", d.Date}, {"Weekday", d.Weekday}, {"Table", d.Table}, {"Link", d.Link}, {"Total", d.Total}});
  }
  return {{"Available", s.Available}, {"Today", s.Today}, {"Week", s.Week}, {"Month", s.Month}, {"Days", days}};
}

// Renders the page: the stored texts, or `fields` after a refused save
// (then status 400 with `error`).
void renderCompliance(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r, const std::string& error,
                      const std::optional<fieldTexts>& fields) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  const store::Establishment e = c.establishments.Establishment(est);
  const store::Settings settings = c.establishments.Settings(est);
  fieldTexts shown;
  if (fields) {
    shown = *fields;
  } else {
    for (const complianceField& f : complianceFields) shown[f.name] = settings.*f.setting;
  }
  const menuViewSummary views = menuViewSummaryFor(c, est, c.menu.now(), settings);
  const privacyContext ctx = privacyContextFor(c, e);
  w.Headers().Set("Cache-Control", "no-store");
  const std::string defaultRights = privacyView(c, ctx).DefaultRights;

  const std::string base = c.core.publicBaseURL(r);
  const std::string privacyPath = "/privacidade/" + e.Slug, accessibilityPath = "/acessibilidade/" + e.Slug;
  const ChargeNotices notices = chargenotices::chargeNoticesFor(settings);
  json data{{"Establishment", establishmentData(e)},
            {"Fields", shown},
            {"Error", error},
            {"Flash", flash(r)},
            {"PublicBaseURL", base},
            {"PrivacyPathURL", privacyPath},
            {"PrivacyURL", base + privacyPath},
            {"AccessibilityPathURL", accessibilityPath},
            {"AccessibilityURL", base + accessibilityPath},
            {"MenuViews", summaryJSON(views)},
            {"DefaultRights", defaultRights},
            {"DefaultHelp", defaultAccessibilityHelp},
            {"LineMax", kLineMax},
            {"TextMax", kTextMax},
            {"NoticeMax", kNoticeMax},
            {"PaymentMax", kPaymentMax},
            {"ChargeNotices", notices.notices},
            {"HasChargeNotices", !notices.notices.empty()},
            {"MenuViewDays", store::kMenuViewKeepDays},
            {"Form", json::object()},
            {"OpenModal", ""}};
  c.core.render(w, r, error.empty() ? 200 : 400, "admin/conformidade", "Conformidade", std::move(data));
}

}  // namespace

void compliancePage(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderCompliance(c, w, r, "", std::nullopt);
}

void complianceSave(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  fieldTexts fields;
  store::ComplianceSettings next;
  std::string error;
  for (const complianceField& f : complianceFields) {
    std::string text = store::CleanComplianceText(r.PostFormValue(f.name), f.multiline);
    if (error.empty() && netutil::RuneCount(text) > f.max) {
      error = std::string("O campo «") + f.label + "» aceita até " + std::to_string(f.max) + " caracteres.";
    }
    next.*f.setting = text;
    fields[f.name] = std::move(text);
  }
  if (!error.empty()) return renderCompliance(c, w, r, error, fields);

  // Only the nine texts change; everything else keeps what is stored when
  // the write runs.
  c.establishments.UpdateSettings(est, [&next](store::Settings& s) {
    for (const complianceField& f : complianceFields) s.*f.setting = next.*f.setting;
  });
  httpd::Redirect(w, r, "/admin/conformidade?ok=salvo", 303);
}

}  // namespace corvanel::web::privacy
