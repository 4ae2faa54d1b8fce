#pragma once
// What web ordering tells the privacy page (weborders_privacy.cpp): the
// one fact of the data a web order keeps and the three entries of the
// visitor's browser storage, registered by registerWebOrders into the core's
// privacyProviders.

#include <vector>

#include "web/privacy_providers.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::weborders {

// The web-order fact ("web-orders", order 55) for the generic page and for
// an establishment that takes web orders; nothing otherwise. Its Keep and
// Rights follow the context's web_orders_erase_hours and history_months (the
// generic page describes the defaults and limits instead).
std::vector<privacyFact> webOrderPrivacyFacts(Core& core, const privacyContext& ctx);

// Web ordering sets no cookie; its device-storage entries (the cart, the last
// order's tracking link and the tracking page's sound) appear on the generic
// page and for an establishment that takes web orders.
privacyStorage webOrderPrivacyDevice(Core& core, const privacyContext& ctx);

}  // namespace corvanel::web::weborders
