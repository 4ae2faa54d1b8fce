#pragma once
// What the core features tell the privacy page (privacy_facts.cpp): the
// visitor and survey cookies, the table cart and the waitlist sound switch
// kept in the browser, and the facts about the visitor code, calls, orders,
// presence, the survey, the logs, menu views, bills, the waitlist and staff
// two-step verification. Each provider reads only its context and the
// configuration (development mode, cookie namespace) and keeps no state.

#include <string_view>
#include <vector>

#include "web/privacy_providers.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::privacy {

// The visitor cookie (with the survey's), and the table cart's storage key.
privacyStorage builtinPrivacyCookies(Core& core, const privacyContext& ctx);
// The same for a configuration: development mode names the visitor cookie
// "corvanel_client" and lists no survey cookie; `cookieSuffix` ("_" and the
// cookie namespace, or "") follows every cookie name.
privacyStorage builtinPrivacyCookiesFor(bool dev, std::string_view cookieSuffix, const privacyContext& ctx);
// The waitlist's sound switch, when the waitlist is on.
privacyStorage waitlistPrivacyDevice(Core& core, const privacyContext& ctx);

// "visitor", "calls", "orders", "presence", "survey", "logs" and
// "menu-views", in that order, each when it applies.
std::vector<privacyFact> builtinPrivacyFacts(Core& core, const privacyContext& ctx);
// "bills", when bills are on.
std::vector<privacyFact> billPrivacyFacts(Core& core, const privacyContext& ctx);
// "waitlist", when the waitlist is on.
std::vector<privacyFact> waitlistPrivacyFacts(Core& core, const privacyContext& ctx);
// "staff-2fa", when staff two-step verification is required or in use.
std::vector<privacyFact> staffPrivacyFacts(Core& core, const privacyContext& ctx);

// Adds the providers above to the core's registry at their ranks.
void registerBuiltinPrivacy(privacyProviders& registry);

}  // namespace corvanel::web::privacy
