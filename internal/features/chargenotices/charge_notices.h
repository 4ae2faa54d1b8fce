#pragma once
// Charge notices: the guest's table page and the public menu tell, in the
// guest's language and without scripts, that the service charge is optional,
// what the cover charge per person is and which payment methods are
// accepted. The public layout writes an empty hidden mark in its footer; a
// wrapper around the three page routes puts the notices of the page's
// establishment in place of the mark.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/settings.h"
#include "web/lang.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::chargenotices {

// The mark the public layout writes where the notices go.
inline constexpr std::string_view kChargeNoticeMark = "<div id=\"avisos-cobranca\" hidden></div>";

// Money in the notices' Portuguese form: "R$", a no-break space, the reais
// with a point every three digits, a comma and two cent digits. For positive
// amounts.
std::string chargeMoney(std::int64_t cents);

// The Portuguese notices: the service charge ("A taxa de serviço de 10% é
// opcional. …") and the cover charge ("Couvert: R$ 15,00 por pessoa.") when
// bills are on, and the settings' payment notice; no prefix.
ChargeNotices chargeNoticesFor(const store::Settings& settings);

// The notices as HTML (every line escaped, in <p>), inside an aside; empty
// without notices and payment notice. In script-free mode the charge lines
// stand inside <noscript> and only the payment line shows to every browser.
std::string chargeNoticeHTML(const ChargeNotices& notices, bool scriptFree);

// A table found by its public token, for the notices of the table pages.
struct ChargeNoticeTable {
  std::int64_t establishmentID = 0;
  bool active = false;
};
// The extension point that finds a table by its public token; nothing (or
// a throw) when there is none. For the tables feature to fill; while none
// does, the table pages carry no notices.
struct chargeNoticeTableLookup {
  using Value = std::function<std::optional<ChargeNoticeTable>(std::string_view token)>;
};

struct chargeNoticesContext;

// The charge notices as a route wrapper and as data, provided by the module
// as ChargeNoticeSource (Core::Service<ChargeNoticeSource>()).
class ChargeNoticeSource {
 public:
  explicit ChargeNoticeSource(const chargeNoticesContext& c) : c_(c) {}

  // The route wrapper: replaces the first mark of the handler's body with
  // the notices (only for status 200; with nothing otherwise). The body
  // passes on as it is written, searched on the way; a handler that set a
  // Content-Length has its body held and the length dropped when the mark
  // is found. The notices are also offered on the request
  // (web/body_splice.h), so that a handler writing kept bytes puts them in
  // place itself and nothing is searched.
  RouteHandler Wrap(RouteHandler next) const;

  // The notices in the guest's language (publicLang): the Portuguese ones
  // of chargeNoticesFor for "pt-BR"; else built from the locale's texts and
  // the establishment's content translations (loadContentLocale). Throws
  // when the translations cannot be loaded.
  ChargeNotices In(httpd::Request& r, std::int64_t establishmentID, const store::Settings& settings) const;

 private:
  const chargeNoticesContext& c_;
};

// Declares chargeNoticeTableLookup and wraps the guest pages
// (RoutePolicy::guestPage) through the core's guestPageWrap point
// (charge_notices.cpp).
void registerChargeNotices(Registrar& r);

}  // namespace corvanel::web::chargenotices
