// The erasure of a customer account by an administrator, for a guest who
// asks for it: the customers page (/admin/clientes, the survey module's)
// takes this module's section through its point customersAccountSection, a
// look-up by the account's phone (query "conta") with the found account's
// deletion, and POST /admin/clientes/contas/{id}/excluir erases the account
// with its sessions. Orders placed under it keep their rows without the
// link. Audited as "customer.account.delete" with the account id, never
// the name or phone.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/middleware.h"
#include "features/customers/customers.h"
#include "store/errors.h"
#include "web/responses.h"
#include "web/views/format.h"
#include "weborders/rules.h"

namespace corvanel::web::customers {

using nlohmann::json;

json customerAccountSection(const customersContext& c, httpd::Request& r) {
  const std::string typed(r.Query().Get("conta"));
  json out{{"Phone", typed}, {"Invalid", false}, {"Missing", false}, {"Found", nullptr}};
  if (typed.empty()) return out;
  const std::optional<std::string> phone = corvanel::weborders::NormalizePhone(typed);
  if (!phone) {
    out["Invalid"] = true;
    return out;
  }
  store::CustomerAccount account;
  try {
    account = c.accounts.CustomerAccountByPhone(auth::User(r)->EstablishmentID, *phone);
  } catch (const store::NotFound&) {
    out["Missing"] = true;
    return out;
  }
  const store::Session* session = auth::Session(r);
  const std::string action = "/admin/clientes/contas/" + std::to_string(account.ID) + "/excluir";
  const std::string phoneText = corvanel::weborders::PhoneDisplay(account.Phone);
  const std::string text = "Excluir a conta do telefone " + phoneText +
                           "? O cadastro e as sessões são apagados; os pedidos ficam sem o vínculo com a conta.";
  out["Found"] = json{{"Name", account.Name},
                      {"Phone", phoneText},
                      {"DeleteURL", action},
                      {"DeleteText", text},
                      {"DeleteProps", views::VueProps(json{{"action", action},
                                                           {"csrf", session ? session->CSRFToken : ""},
                                                           {"title", "Excluir conta de cliente"},
                                                           {"text", text},
                                                           {"fields", {{"confirm", "yes"}}},
                                                           {"button", "Excluir"}})}};
  return out;
}

void customerAccountDelete(const customersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.FormValue("confirm") != "yes") return httpd::Error(w, "Confirme a exclusão.", 400);
  c.accounts.DeleteCustomerAccount(auth::User(r)->EstablishmentID, pathID(r));
  c.core.audit(r, "customer.account.delete", r.PathValue("id"), "");
  httpd::Redirect(w, r, "/admin/clientes?ok=excluido", 303);
}

}  // namespace corvanel::web::customers
