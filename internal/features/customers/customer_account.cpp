// The account and check-in page: GET and POST /cliente/{slug} and
// /m/{token}/check-in, one handler. A failed action renders the page again
// with its status and message and refills no field.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "env/env.h"
#include "features/customers/customers.h"
#include "features/guest/presence.h"
#include "features/publicmenu/public_menu.h"
#include "features/weborders/weborders_context.h"
#include "logging/logging.h"
#include "store/errors.h"
#include "store/settings_sections_guest.h"
#include "token/token.h"
#include "web/forms.h"
#include "web/render.h"
#include "weborders/rules.h"

namespace corvanel::web::customers {
namespace {

using nlohmann::json;

constexpr std::int64_t kFormLimit = 8192;
constexpr const char* kExpired = "A página expirou. Tente novamente.";
constexpr const char* kBadCredentials = "Telefone ou senha inválidos.";

// The page of one request: what it found and what it renders.
struct accountPage {
  store::Establishment establishment;
  std::optional<store::Table> table;
  std::optional<store::CustomerSession> session;
  std::string sessionToken;  // the valid session cookie's value, or ""
  std::string formToken;
  std::string action, continueURL;
  store::Time now{};
};

void render(const customersContext& c, httpd::ResponseWriter& w, httpd::Request& r, const accountPage& p, int status,
            std::string_view error) {
  const store::Establishment& e = p.establishment;
  json data{{"Establishment", establishmentData(e)},
            {"Action", p.action},
            {"ActionURL", p.action},  // the same, under the name the URL filter checks
            {"ContinueURL", p.continueURL},
            {"AccountURL", "/cliente/" + e.Slug},
            {"PrivacyURL", "/privacidade/" + e.Slug},
            {"Customer", nullptr},
            {"Table", nullptr},
            {"CSRF", p.formToken},
            {"Error", std::string(error)},
            {"CheckedIn", p.table && customerCheckedIn(p.session, p.table->ID, p.now)},
            {"Heading", p.table ? "Check-in na mesa" : "Minha conta"}};
  if (p.session) data["Customer"] = json{{"Name", p.session->Account.Name}, {"Phone", corvanel::weborders::PhoneDisplay(p.session->Account.Phone)}};
  if (p.table) data["Table"] = json{{"Label", p.table->Label}};
  // The table's menu waits for the check-in, looking at it does not: until
  // then the page offers the table's menu to look at, without ordering.
  data["MenuURL"] =
      p.table && !data["CheckedIn"].get<bool>() ? publicmenu::tableMenuToLookURL(p.table->PublicToken) : "";
  c.core.render(w, r, status, "public/customer_account", "Conta de cliente", data);
}

// An action the store refused: the route's error table renders the page of
// `page` again with the status and message.
struct accountRefused : std::runtime_error {
  accountRefused(const accountPage& page, int status, const char* message)
      : std::runtime_error(message), page(page), status(status) {}
  accountPage page;
  int status;
};

// A new form token, set as its cookie.
std::string freshFormToken(const customersContext& c, httpd::ResponseWriter& w, const httpd::Request& r) {
  std::string t = customerRandomToken(c.core);
  setCustomerCookie(c.core, w, r, kCustomerFormCookie, t, kCustomerFormSeconds);
  return t;
}

void checkIn(const customersContext& c, httpd::ResponseWriter& w, httpd::Request& r, accountPage& p,
             const store::Settings& st) {
  if (!p.table || !p.session) return render(c, w, r, p, 403, "Entre na sua conta para fazer check-in na mesa.");
  if (!st.PresenceMode.empty() && st.PresenceMode != "basic" &&
      !c.core.Service<guest::GuestGate>().PresenceOK(r, p.establishment.ID)) {
    return render(c, w, r, p, 403, "Conecte-se ao Wi-Fi do estabelecimento para fazer check-in.");
  }
  const store::Time end = std::min(p.now + kCheckInHours, p.session->ExpiresAt);
  try {
    c.accounts.CheckInCustomerSession(p.establishment.ID, customerTokenHash(p.sessionToken), p.table->ID, end, p.now);
  } catch (const store::NotFound&) {
    // Not the route's 404 of a missing table or establishment.
    throw accountRefused(p, 409, "Sessão ou mesa indisponível. Leia o QR novamente.");
  }
  httpd::Redirect(w, r, p.continueURL, 303);
}

void signIn(const customersContext& c, httpd::ResponseWriter& w, httpd::Request& r, accountPage& p, bool registering,
            bool toCheckout) {
  if (p.session) return render(c, w, r, p, 409, "Saia da conta atual para entrar com outro telefone.");
  const std::optional<std::string> phone = corvanel::weborders::NormalizePhone(r.PostFormValue("phone"));
  bool allowed = c.byAddress.allow(c.core.clientIP(r));
  if (allowed && phone) {
    allowed = c.byPhone.allow(customerTokenHash(std::to_string(p.establishment.ID) + ":" + *phone));
  }
  if (!allowed) {
    w.Headers().Set("Retry-After", "600");
    return render(c, w, r, p, 429, "Muitas tentativas. Tente novamente em alguns minutos.");
  }
  const std::string password = r.PostFormValue("password");
  bool valid = phone.has_value();
  if (valid) {
    try {
      auth::ValidatePassword(*phone, password);
    } catch (const std::exception&) {
      valid = false;
    }
  }
  if (!valid) {
    return render(c, w, r, p, 400, "Informe um telefone com DDD e uma senha de 8 a 72 bytes, diferente do telefone.");
  }

  std::int64_t accountID = 0;
  if (registering) {
    const std::string name = store::WebOrderText(r.PostFormValue("name"), 80);
    if (name.empty()) return render(c, w, r, p, 400, "Informe o seu nome.");
    const std::string hash = c.auth.Hash(password);
    try {
      accountID = c.accounts.CreateCustomerAccount(p.establishment.ID, name, *phone, hash, p.now).ID;
    } catch (const store::Conflict&) {
      throw accountRefused(p, 409, "Já existe uma conta com este telefone. Entre com sua senha.");
    }
  } else {
    std::optional<store::CustomerAccount> account;
    try {
      account = c.accounts.CustomerAccountByPhone(p.establishment.ID, *phone);
    } catch (const store::NotFound&) {
      c.auth.Dummy(password);  // an unknown phone costs what a wrong password costs
      throw accountRefused(p, 401, kBadCredentials);
    }
    if (!auth::CheckPassword(account->PasswordHash, password)) return render(c, w, r, p, 401, kBadCredentials);
    accountID = account->ID;
  }

  const std::string token = customerRandomToken(c.core);
  c.accounts.CreateCustomerSession(p.establishment.ID, accountID, customerTokenHash(token),
                                   p.now + std::chrono::seconds(kCustomerSessionSeconds), p.now);
  setCustomerCookie(c.core, w, r, kCustomerCookie, token, kCustomerSessionSeconds);
  httpd::Redirect(w, r, toCheckout ? p.continueURL : p.action, 303);
}

}  // namespace

ErrorTable::Rules customerAccountRules(const customersContext& c) {
  return {ErrorTable::On<accountRefused>([&c](httpd::ResponseWriter& w, httpd::Request& r, const accountRefused& e) {
    render(c, w, r, e.page, e.status, e.what());
  })};
}

void customerAccount(const customersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // 1, 2. Never cached, never a referrer; HTTPS outside development mode.
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Referrer-Policy", "no-referrer");
  if (!c.core.requireHTTPS(w, r)) return;

  // 3, 4. The establishment (and table); the page exists only while
  // accounts (and, for a table, orders) are on.
  accountPage p;
  // A missing table or establishment is the error table's 404.
  const std::string tok = r.PathValue("token");
  if (!tok.empty() || r.PathValue("slug").empty()) {
    if (!token::Valid(tok)) return httpd::NotFound(w, r);
    p.table = c.tables.TableByToken(tok);
    if (!p.table->Active) return httpd::NotFound(w, r);
    p.establishment = c.establishments.Establishment(p.table->EstablishmentID);
  } else {
    p.establishment = c.web.webEstablishment(r);
  }
  const store::Settings st = c.establishments.Settings(p.establishment.ID);
  if (!st.CustomerAccountsEnabled || (p.table && !st.OrdersEnabled)) return httpd::NotFound(w, r);

  // 5, 6. The session and the page's addresses.
  p.now = c.core.Env().now();
  p.session = lookupCustomer(c, r, p.establishment.ID);
  if (p.session) p.sessionToken = customerCookieValue(c.core, r, kCustomerCookie);
  const bool toCheckout = !p.table && r.Query().Get("destino") == "pedido";
  if (p.table) {
    p.action = "/m/" + tok + "/check-in";
    p.continueURL = "/m/" + tok + "/cardapio";
  } else {
    const std::string slug = p.establishment.Slug;
    p.action = "/cliente/" + slug + (toCheckout ? "?destino=pedido" : "");
    p.continueURL = toCheckout ? "/pedido/" + slug : "/cardapio/" + slug;
  }

  // 7. The form token.
  p.formToken = customerCookieValue(c.core, r, kCustomerFormCookie);
  if (p.formToken.empty()) p.formToken = freshFormToken(c, w, r);

  // 8. The page.
  if (r.method != "POST") return render(c, w, r, p, 200, "");

  // 9. An action: a form of this page, posted with its token.
  if (!parseLimitedForm(r, kFormLimit) || !auth::ConstantTimeEqual(r.PostFormValue("csrf_token"), p.formToken)) {
    p.formToken = freshFormToken(c, w, r);
    return render(c, w, r, p, 403, kExpired);
  }
  const std::string action = r.PostFormValue("action");
  if (action == "logout") {
    if (p.session) {
      c.accounts.DeleteCustomerSession(p.establishment.ID, customerTokenHash(p.sessionToken));
      setCustomerCookie(c.core, w, r, kCustomerCookie, "", 0);
    }
    return httpd::Redirect(w, r, p.action, 303);
  }
  if (action == "check_in") return checkIn(c, w, r, p, st);
  if (action == "login" || action == "register") return signIn(c, w, r, p, action == "register", toCheckout);
  render(c, w, r, p, 400, "Ação inválida.");
}

}  // namespace corvanel::web::customers
