#pragma once
// The administrator's settings page (one page with tabs) and the three
// registry pages for sectors, call buttons and authorised networks, with the
// forms behind them: identity and branding, welcome message, call buttons,
// networks, sectors, TV and call timings, and numbered tables in a batch.
// Every handler works on the signed-in user's establishment.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web::settings {

struct settingsContext;  // admin_settings.cpp

// The icons the button dialogs offer, in their order (19 names, each a valid
// button icon).
const std::vector<std::string>& buttonIconList();
// The first invalid field of a call-button form (label, subtitle, icon,
// color), or "".
std::string buttonFormField(httpd::Request& r);

// What other modules use of the settings pages (the TV link's posts answer
// on the settings page), offered as Core::Service<SettingsPages>().
class SettingsPages {
 public:
  explicit SettingsPages(const settingsContext& c) : c_(c) {}

  // The settings page on `tab`, whatever the request's path and query, with
  // `message` (status 400 with a message, the failed dialog re-opened; 200
  // without): a form posted elsewhere re-renders its tab. Store failures
  // take the store-error answer.
  void renderSettingsTab(httpd::ResponseWriter& w, httpd::Request& r, std::string_view tab,
                         std::string_view message) const;

 private:
  const settingsContext& c_;
};

// The extension point of the tables page with `message` (status 400), for
// the refusals of the batch form; filled by the tables administration. None:
// the message as plain text, 400.
struct tablesErrorPage {
  using Value = std::function<void(httpd::ResponseWriter&, httpd::Request&, std::string_view message)>;
};

// The extension point of the identity form's body guard
// (RoutePolicy::bodyGuard of POST /admin/configuracoes/identidade), filled
// by the menu with its multipart guard. None: the body is read on demand.
struct identityFormGuard {
  using Value = std::function<httpd::Handler(httpd::Handler)>;
};

// Appends the settings page, the registry pages and their forms, and the
// batch of tables; declares the points above and the settings error page,
// which it fills (admin_settings.cpp).
void registerAdminSettings(Registrar& r);

}  // namespace corvanel::web::settings
