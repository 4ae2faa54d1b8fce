#pragma once
// The satisfaction survey module (survey.cpp).

#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "httpd/http.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::survey {

// The customers page's section of customer accounts (/admin/clientes), given
// by the feature that owns the accounts through the point
// customersAccountSection.
struct CustomerAccountsSection {
  // The section's view for the request, placed under "Accounts" in the page
  // data. Unset: the page has no such section.
  std::function<nlohmann::json(httpd::Request&)> view;
};
struct customersAccountSection {
  using Value = CustomerAccountsSection;
};

// Registers the guest's survey, the survey admin and customers pages, and
// the hourly birthday gifts.
void registerSurvey(Registrar& r);

}  // namespace corvanel::web::survey
