#pragma once
// What the survey module's sources share: its context, the signed form key,
// the submission built from a posted form, the customers' export file and
// the handlers of each page.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/cookies.h"
#include "calls/service.h"
#include "httpd/http.h"
#include "store/registries.h"
#include "store/survey.h"
#include "web/core.h"

namespace corvanel::store {
class EstablishmentStore;
}

namespace corvanel::web::survey {

// ---- The form key ----

// Signs and checks the guest survey's form tokens "<unix>.<nonce>.<mac>":
// the issue time in Unix seconds, 24 random bytes as 48 lower-case hex
// digits, and the HMAC-SHA256 (64 lower-case hex digits) over the table
// token, "\n", the client id, "\n" and "<unix>.<nonce>". The 32-byte key is
// drawn from `keySource` on the first signing and never leaves the object;
// a failed draw is remembered and fails every later signing. So a form is
// bound to its table, its device, its hour and the process that made it.
// Thread-safe.
class surveyFormKey {
 public:
  using Source = std::function<void(std::span<std::uint8_t>)>;

  // `keySource` fills the key (throws on failure); `nonceSource` draws the
  // nonces.
  surveyFormKey(Source keySource, Source nonceSource)
      : keySource_(std::move(keySource)), nonceSource_(std::move(nonceSource)) {}
  surveyFormKey(const surveyFormKey&) = delete;
  surveyFormKey& operator=(const surveyFormKey&) = delete;

  // The form token for `issue`: with no "." in it (the issue time) a new
  // nonce is drawn and appended; with one (a token under check) it is used
  // as it stands. Throws std::runtime_error when the key or the nonce cannot
  // be drawn.
  std::string Sign(std::string_view tableToken, std::string_view clientID, std::string_view issue) const;

  // Whether `formToken` is one this key made for the table and client that
  // is still usable at `nowUnix`: three parts, a nonce of exactly 48
  // characters (checked before any MAC is computed), an issue time at most
  // 30 s ahead and at most 3600 s behind, and the same bytes as the token
  // signed again (equal length, constant-time comparison). A signing failure
  // gives false.
  bool Valid(std::string_view formToken, std::string_view tableToken, std::string_view clientID,
             std::int64_t nowUnix) const;

 private:
  Source keySource_;
  Source nonceSource_;
  mutable std::once_flag once_;
  mutable std::array<std::uint8_t, 32> key_{};
  mutable bool failed_ = false;  // written once under once_
};

// The nonce part of a form token that passed Valid.
std::string_view surveyFormNonce(std::string_view formToken);

// The nonces of the forms whose submission was audited in the last hour, so
// that a form posted again (which the store answers with its first result)
// is not audited twice. A form's token is good only in the process that made
// it, so a repeat always meets this record. Holds at most `limit` nonces, the
// oldest going first. Thread-safe.
class surveyAuditedForms {
 public:
  surveyAuditedForms(std::size_t limit = 100000) : limit_(limit) {}
  // True the first time `nonce` is seen within an hour of `now`.
  bool First(std::string_view nonce, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::size_t limit_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> seen_;  // nonce → first seen
  std::deque<std::string> order_;                                                // oldest first
};

// ---- The posted survey ----

// What a posted survey form gives: the store's submission (without the
// nonce, table and client, which the handler adds), or the message of the
// first field that cannot be read.
struct surveyPosted {
  store::SurveySubmission submission;
  std::string error;  // "" when the form reads
};

// Reads the posted fields (body only): phone and name trimmed, the birthday
// "dd/mm" as "mm-dd" ("Aniversário inválido. Use dia/mês." when "/" does not
// split it into two parts of two bytes; any text without "/" as it stands),
// the two consent boxes ("on"), and every "q_<id>" field as the answers of
// question id ("Pergunta inválida." for an id that is not a decimal of 1 or
// more).
surveyPosted readSurveyForm(const httpd::Values& post);

// ---- The customers' export ----

// The customers' CSV: the byte-order mark, the title line and one line per
// customer, ";" between fields, "\n" after each line, every cell whose
// trimmed text begins with "=", "+", "-" or "@" behind an apostrophe.
std::string customersCSV(const std::vector<store::Customer>& customers);

// A cell of the export behind the apostrophe when its text, white space
// trimmed, begins with "=", "+", "-" or "@".
std::string guardCell(std::string_view text);

// ---- The module ----

// What the survey's handlers and jobs use.
struct surveyContext {
  Core& core;
  store::SurveyStore& survey;
  store::BirthdayGifts& birthdays;
  store::EstablishmentStore& establishments;
  store::ButtonStore& buttons;  // whether a survey button is on, for the admin page
  corvanel::calls::Service& calls;  // the active table of a path token
  // The survey client of the guest's device: the valid cookie's value or a
  // new one set as the cookie (throws when none can be drawn), and the
  // cookie as posted.
  std::function<std::string(httpd::ResponseWriter&, const httpd::Request&)> surveyClient;
  std::function<std::optional<auth::Cookie>(const httpd::Request&)> surveyCookie;
  surveyFormKey formKey;  // this process's form key
  mutable surveyAuditedForms audited;
};

// The guest's survey: GET and POST /p/{token}/avaliar (survey_guest.cpp).
void surveyPage(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void surveySubmit(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// The submission's refusal by the store: the form again, 422 "Revise as
// respostas, o WhatsApp e o consentimento para guardar o contato.", with
// every posted value.
ErrorTable::Rules surveySubmitErrors(const surveyContext& c);

// The survey admin page and its forms (survey_admin.cpp).
void surveyAdmin(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void surveyFeed(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void surveyRules(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void surveyQuestion(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void surveyPrize(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void surveyRedeem(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// Loads and renders the survey admin page on `tab` for the period of `days`
// with `status`, `message` and the voucher looked up, if any.
void renderSurveyAdmin(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                       std::string_view message, const std::optional<store::Voucher>& voucher, std::string_view tab,
                       int days);
// The editing forms' refusals: the store's invalid data shows the form's tab
// again with 400 "Revise os campos informados." over a period of 1 day.
ErrorTable::Rules surveyFormErrors(const surveyContext& c);
// The redemption's refusals: an expired or redeemed voucher with its own
// text, an unknown code with "Código inválido.", each 400 on the tab.
ErrorTable::Rules surveyRedeemErrors(const surveyContext& c);
// The period of the query value "dias": 7 or 30, else 1.
int surveyDays(httpd::Request& r);

// The customers page, its deletion and export (survey_customers.cpp).
void customersPage(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void customerDelete(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void customersExport(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace corvanel::web::survey
