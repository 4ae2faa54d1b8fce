#pragma once
// The account page "Minha senha" of every signed-in person, at
// /admin/minha-senha (administrators and managers) and /painel/minha-senha
// (anyone): the own password change, a waiter's own PIN, and the ending of
// the person's other sessions. Each form posts back to the path it was shown
// on. The page's two-step section comes through the point accountTwoStep.
//
// Every change here ends sessions of the person and then publishes
// "session_revoked", so that their other open event streams end at once.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::account {

struct accountContext;

// GET: the page, with Saved ("ok" is "salvo"), SessionsRevoked ("ok" is
// "sessoes") and Flash (the registered text of "2fa-desativada", else "").
void passwordPage(const accountContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST: a form whose "action" begins with "totp_" goes to the two-step
// section. Otherwise the own credential change (auth::Service::
// UpdatePassword) under the account limiter's key "password:<user id>|<client
// address>": refused, 429 with Retry-After 900; a failed rule, 400 with the
// message (the attempt stays counted); success clears the key, publishes
// session_revoked sparing this session, audits "self.credentials" and
// redirects (303) to the own path with "?ok=salvo".
void passwordUpdate(const accountContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/sessoes/encerrar and /painel/sessoes/encerrar: ends every other
// staff session and every TV device session of the person (store failure:
// the store error), publishes session_revoked sparing this session, audits
// "session.revoke_all" and redirects (303) to /admin/minha-senha for
// administrators, /painel/minha-senha for everyone else, with "?ok=sessoes".
void revokeOtherSessions(const accountContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Renders pages/password.html titled "Minha senha" with `status`; when
// `data` has no "TOTP" the two-step section's view is added under it.
void renderAccount(Core& core, httpd::ResponseWriter& w, httpd::Request& r, int status, nlohmann::json data);

// A form post of the page refused: the error table of the page's POST
// routes renders the page again (renderAccount) with `status` and `data`,
// and "Cache-Control: no-store" when `noStore`. Thrown by the own credential
// change and by the two-step section.
struct accountPageRefused : std::runtime_error {
  accountPageRefused(std::string message, int status, nlohmann::json data, bool noStore = false)
      : std::runtime_error(std::move(message)), status(status), data(std::move(data)), noStore(noStore) {}
  int status;
  nlohmann::json data;
  bool noStore;
};

// Publishes "session_revoked" for the user on the hub: every open staff
// event stream of the user ends except that of `exceptSessionHash` (none
// when empty).
void publishSessionRevoked(Core& core, std::int64_t establishmentID, std::int64_t userID,
                           std::string exceptSessionHash);

// The page's two-step section (enrolment, recovery codes, disabling),
// contributed through the point accountTwoStep by the feature that owns it.
struct AccountTwoStep {
  // The section's view for the request, placed under "TOTP" in the page
  // data. Unset: the page has no two-step section.
  std::function<nlohmann::json(httpd::Request&)> view;
  // Answers a form post whose "action" begins with "totp_" completely, or
  // throws accountPageRefused for the page's POST table to answer.
  // Unset: 404 "404 page not found".
  std::function<void(httpd::ResponseWriter&, httpd::Request&, const std::string& action)> action;
};
struct accountTwoStep {
  using Value = AccountTwoStep;
};

// Appends the account page routes ("Minha senha", ending the other
// sessions) to the built-in table, ahead of the manager upgrade, and the
// page (account.cpp).
void registerAccount(Registrar& r);

}  // namespace corvanel::web::account
