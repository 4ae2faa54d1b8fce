#pragma once
// What the cash register module's files share.

#include <cstdint>
#include <optional>

#include "features/cash/cash_module.h"
#include "httpd/http.h"
#include "store/cash.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "web/core.h"

namespace corvanel::web::cash {

// What the cash register's handlers use.
struct cashContext {
  Core& core;
  store::CashStore& cash;
  store::EstablishmentStore& est;
};

// An establishment's settings with its time zone (UTC when the settings'
// zone does not load or is empty). Throws the settings read's failure.
struct cashPlace {
  timezone::Zone Location = timezone::Zone::UTC();
  store::Settings Settings;
};
cashPlace cashLocationOf(const cashContext& c, std::int64_t establishmentID);

// CashShifts::cashLoad over the module's context.
cashView cashLoadOf(const cashContext& c, const httpd::Request& r);

}  // namespace corvanel::web::cash
