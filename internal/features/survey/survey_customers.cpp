// The survey customers page /admin/clientes: guests who left a phone with
// consent, filtered, erased on request and exported as a CSV file that
// spreadsheet programs open without running formulas.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/middleware.h"
#include "features/survey/survey.h"
#include "features/survey/survey_internal.h"
#include "logging/logging.h"
#include "store/errors.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::survey {

using nlohmann::json;

namespace {

// Serves the admin's customer list along with the deletion and CSV export it links to. Page and
// export take the same path: check the filter, fetch that filter's customers for the user's
// establishment, then render rows or write a file. The establishment comes from the request's
// authenticated user, not from a request field, and that user is dereferenced unchecked, so the
// routes need a signed-in user. Deletion and export write their audit entry last, once the outcome
// is known.
std::int64_t customersEstablishment(const httpd::Request& r) { return auth::User(r)->EstablishmentID; }

// The filters the store knows; anything else is the client's mistake.
bool knownFilter(std::string_view filter) {
  // These codes must match the ones customersPage offers as filters; a code added only there would
  // lead to a 400.
  static const std::set<std::string_view> known = {"",           "all",   "promoters", "neutral",
                                                   "detractors", "promo", "birthday"};
  return known.contains(filter);
}

// The birthday as the guest typed it, day first: the stored "03-15" reads
// "15/03" and "1990-03-15" reads "15/03/1990"; anything else as stored.
std::string birthdayText(std::string_view stored) {
  // Empty text does not count as digits, which matters because all_of-style checks would otherwise
  // accept it.
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The size test comes first so that the index and substr calls stay in range. Only shape is
  // checked, not the calendar: "99-99" would read "99/99".
  if (stored.size() == 5 && stored[2] == '-' && digits(stored.substr(0, 2)) && digits(stored.substr(3))) {
    return std::string(stored.substr(3)) + "/" + std::string(stored.substr(0, 2));
  }
  if (stored.size() == 10 && stored[4] == '-' && stored[7] == '-' && digits(stored.substr(0, 4)) &&
      digits(stored.substr(5, 2)) && digits(stored.substr(8))) {
    return std::string(stored.substr(8)) + "/" + std::string(stored.substr(5, 2)) + "/" + std::string(stored.substr(0, 4));
  }
  return std::string(stored);
}

// Writes the export file with its headers; false when writing it failed.
// A format other than "", "csv" or "xlsx" is the store's invalid data.
bool exportCustomers(httpd::ResponseWriter& w, const std::vector<store::Customer>& customers, std::string_view format) {
  if (format != "" && format != "csv" && format != "xlsx") throw store::SurveyData();
  // Built whole before any header is set, so an exception here leaves the response untouched.
  const std::string file = customersCSV(customers);
  w.Headers().Set("Content-Type", "text/csv; charset=utf-8");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"clientes.csv\"");
  w.Headers().Set("Cache-Control", "no-store");
  // From here the status is settled; a failed write can only be reported through the return value.
  w.WriteHeader(200);
  return w.Write(file);
}

}  // namespace

void customersPage(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string filter(r.Query().Get("filtro"));
  if (!knownFilter(filter)) return httpd::Error(w, "Filtro inválido.", 400);
  // An exception from the store leaves before anything is written to the response.
  const std::vector<store::Customer> customers = c.survey.Customers(customersEstablishment(r), filter);
  const store::Session* session = auth::Session(r);
  const std::string csrf = session ? session->CSRFToken : "";

  json filters = json::array();
  for (const auto& [code, label] : {std::pair{"all", "Todos"},
                                    {"promoters", "Promotores 9–10"},
                                    {"neutral", "Neutros 7–8"},
                                    {"detractors", "Detratores 0–6"},
                                    {"promo", "Aceitam promoções"},
                                    {"birthday", "Aniversariantes do mês"}}) {
    const bool active = filter == code || (filter.empty() && std::string_view(code) == "all");
    filters.push_back({{"Code", code}, {"Label", label}, {"Active", active}});
  }
  json rows = json::array();
  for (const store::Customer& cu : customers) {
    // Serves both the delete dialog and the plain DeleteURL, and leads to customerDelete.
    const std::string action = "/admin/clientes/" + std::to_string(cu.ID) + "/excluir";
    std::string current = cu.Prize;
    // Prize "Sobremesa" with voucher "RES-000042" gives "Sobremesa · RES-000042"; with no prize
    // the voucher stands alone, without the separator.
    if (!cu.Voucher.empty()) current += (current.empty() ? "" : " · ") + cu.Voucher;
    // LastNPS is optional, so a score of 0 shows as "0" and only a missing one as a dash. The
    // "confirm" field in DeleteProps is what customerDelete insists on.
    rows.push_back({{"ID", std::to_string(cu.ID)},
                    {"Name", cu.Name},
                    {"Phone", cu.Phone},
                    {"MaskedPhone", cu.MaskedPhone},
                    {"Visits", std::to_string(cu.Visits)},
                    {"LastNPS", cu.LastNPS ? std::to_string(*cu.LastNPS) : "—"},
                    {"Current", current},
                    {"Birthday", birthdayText(cu.Birthday)},
                    {"WhatsAppURL", views::SafeURL(std::string(store::WhatsAppBase) + "55" + cu.Phone)},
                    {"BirthdayURL", views::SafeURL(cu.BirthdayURL)},
                    {"DeleteProps", views::VueProps(json{{"action", action},
                                                         {"csrf", csrf},
                                                         {"title", "Excluir contato"},
                                                         {"text", "Excluir o contato " + cu.MaskedPhone + "?"},
                                                         {"fields", {{"confirm", "yes"}}},
                                                         {"button", "Excluir"}})},
                    {"DeleteURL", action}});
  }
  // The export link repeats the current filter, so the file covers the same selection as the page.
  // rows and filters are moved from and must not be used below.
  json data{{"Customers", std::move(rows)},
            {"Filter", filter},
            {"Filters", std::move(filters)},
            {"ExportURL", "/admin/clientes/export?format=csv&filtro=" + store::QueryEscape(filter)},
            {"Flash", flash(r)},
            {"Accounts", nullptr}};
  // The accounts section is optional: without a view callback "Accounts" stays null.
  if (const CustomerAccountsSection& accounts = c.core.Extension<customersAccountSection>(); accounts.view) {
    data["Accounts"] = accounts.view(r);
  }
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "admin/customers", "Clientes", data);
}

void customerDelete(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Checked before the store is called, so a request lacking the confirmation deletes nothing.
  if (r.FormValue("confirm") != "yes") return httpd::Error(w, "Confirme a exclusão.", 400);
  c.survey.DeleteCustomer(customersEstablishment(r), pathID(r));
  // Runs after the deletion, so an exception from the store leaves no entry claiming a contact was
  // erased.
  c.core.audit(r, "survey.customer.delete", r.PathValue("id"), "");
  // 303 makes the browser fetch the list with GET, so reloading it does not post the deletion
  // again.
  httpd::Redirect(w, r, "/admin/clientes?ok=excluido", 303);
}

void customersExport(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string format(r.Query().Get("format"));
  if (format != "" && format != "csv" && format != "xlsx") return httpd::Error(w, "Formato inválido.", 400);
  const std::string filter(r.Query().Get("filtro"));
  if (!knownFilter(filter)) return httpd::Error(w, "Filtro inválido.", 400);
  const std::vector<store::Customer> customers = c.survey.Customers(customersEstablishment(r), filter);
  const bool complete = exportCustomers(w, customers, format);
  // The 200 has already gone out, so an interrupted download is logged and audited instead of
  // answered with an error.
  if (!complete) {
    c.core.logAt(logging::Level::Error, "Exportação de clientes interrompida",
                 {{"error", "write response: connection closed"}});
  }
  // Counts the customers selected, not those received, for example "Filtro: promoters · 12
  // clientes · interrompida".
  std::string detail = "Filtro: " + (filter.empty() ? std::string("all") : filter) + " · " +
                       std::to_string(customers.size()) + " clientes";
  if (!complete) detail += " · interrompida";
  c.core.audit(r, "customers.export", "clientes.csv", detail);
}

}  // namespace corvanel::web::survey
