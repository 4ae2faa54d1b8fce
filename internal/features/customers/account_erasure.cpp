// The erasure of a customer account by an administrator, for a guest who
// asks for it: the customers page (/admin/clientes, the survey module's)
// takes this module's section through its point customersAccountSection, a
// look-up by the account's phone (query "conta") with the found account's
// deletion, and POST /admin/clientes/contas/{id}/excluir erases the account
// with its sessions and the answers kept for its keyed submissions (the id
// in the path only as the page writes it, else 404). Orders placed under it
// keep their rows without the link; its id is never given again. Audited as
// "customer.account.delete" with the account id, never the name or phone.

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "auth/middleware.h"
#include "features/customers/customers.h"
#include "store/errors.h"
#include "web/responses.h"
#include "web/views/format.h"
#include "weborders/rules.h"

namespace corvanel::web::customers {

using nlohmann::json;

namespace {

// The account id of the path as the page writes it: 1 to 19 digits without
// a leading zero, at most the largest 64-bit integer; nothing otherwise
// ("06", "+6", " 6"), so one account has one address and the audit entry
// names it by its id.
std::optional<std::int64_t> accountPathID(std::string_view text) {
  if (text.empty() || text.size() > 19 || text.front() == '0') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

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
  const std::optional<std::int64_t> id = accountPathID(r.PathValue("id"));
  if (!id) throw store::NotFound();
  c.accounts.DeleteCustomerAccount(auth::User(r)->EstablishmentID, *id);
  c.core.audit(r, "customer.account.delete", std::to_string(*id), "");
  httpd::Redirect(w, r, "/admin/clientes?ok=excluido", 303);
}

}  // namespace corvanel::web::customers
