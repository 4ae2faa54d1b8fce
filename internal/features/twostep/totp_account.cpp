// The two-step section of the account page: enrolment with its QR code,
// recovery codes shown once, new codes and disabling.

#include "features/twostep/totp_account.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "auth/totp.h"
#include "codec/base64.h"
#include "netutil/text.h"
#include "qr/qr.h"
#include "store/areas.h"
#include "store/store_store.h"
#include "store/totp_store.h"
#include "timezone/timezone.h"
#include "features/account/account.h"
#include "features/signin/login.h"
#include "features/signin/twostep.h"
#include "web/core.h"
#include "web/request_facts.h"
#include "web/views/format.h"

namespace corvanel::web::twostep {

// What the account page's two-step section uses.
struct totpAccountContext {
  Core& core;
  signin::totpState& state;
  const signin::twoStep& ops;              // the enrolment, the second factor and the clock
  auth::Service& auth;             // the current-password check
  store::EstablishmentStore& est;  // the issuer's name and the dates' zone
  signin::signInLimits& limits;            // the account limiter of the current-password check
};

// Declared ahead because the functions of the unnamed namespace below call them, while their
// definitions follow after it.
totpView accountView(const totpAccountContext& c, httpd::Request& r);
void renderTOTP(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                const totpView& view);
// Gives the answer at once, with the message on a freshly read account view. Callers must return
// afterwards, since the response has been written.
void totpFail(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
              std::string_view message);
// Builds the exception and leaves throwing it to the caller, for use where a failure should pass
// through the route's error table.
account::accountPageRefused totpRefused(const totpAccountContext& c, httpd::Request& r, int status, std::string_view message);
std::string totpIssuer(const totpAccountContext& c, std::int64_t establishmentID);

namespace {

using nlohmann::json;

constexpr const char* kAccessDenied = "Acesso negado.";
constexpr const char* kTooManyPasswords = "Muitas tentativas. Tente novamente em 15 minutos.";
constexpr const char* kTooManyCodes = "Muitas tentativas. Tente novamente mais tarde.";
constexpr const char* kWrongPassword = "Senha atual inválida.";
constexpr const char* kAlreadyEnabled = "A verificação em duas etapas já está ativa.";
constexpr const char* kNotEnabled = "A verificação em duas etapas não está ativa.";
constexpr const char* kExpired = "A ativação expirou. Comece de novo.";
constexpr const char* kWrongFirstCode =
    "Código inválido. Confira a hora do aparelho e digite o código que o aplicativo mostra agora.";
constexpr const char* kEnableRefused =
    "Não foi possível ativar: a verificação já está ativa ou este acesso foi encerrado.";
constexpr const char* kWrongCode = "Código inválido ou já utilizado. Confira a hora do aparelho e use o código atual.";
constexpr const char* kCodesFileName = "corvanel-codigos-de-recuperacao.txt";
constexpr int kRecoveryCount = 10;
constexpr int kQRModule = 5;

// The six ASCII blanks, compared directly so that the result does not depend on a locale and a
// negative char is harmless.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Authenticator apps often show codes in groups, so "123 456" typed as seen becomes "123456"
// before it is checked.
std::string WithoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!Space(c)) out.push_back(c);
  }
  return out;
}

// Standard base64 with padding.
std::string Base64(std::string_view bytes) {
  return codec::EncodeBase64(bytes, codec::Base64Alphabet::Standard, codec::Base64Padding::With);
}

// Percent-encoding of a URL path segment: letters, digits and - . _ ~ $ & +
// : = @ stay; every other byte becomes %XX.
std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  // Read as unsigned, because the bytes of UTF-8 letters lie above 127 and would otherwise be
  // formatted as negative numbers. "ó" becomes %C3%B3.
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                      c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // Two digits with a leading zero: a carriage return becomes %0D, not %D.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::int64_t UnixSeconds(store::Time t) {
  // Fractions of a second are cut off, so an expiry that went through the blob can be up to a
  // second earlier than the one it was made from.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Failures that end in the internal-error answer are logged here in the
// module's words, then go on to the route's error table.
[[noreturn]] void Internal(const totpAccountContext& c, httpd::Request& r, const std::exception& e) {
  // Callers use this in a catch block and go on to read what the try block assigned, so it must
  // not return.
  throw InternalError(e, "Falha na verificação em duas etapas da conta",
                      {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
}

// The zone of the account page's dates: the establishment's, else UTC.
timezone::Zone accountLocation(const totpAccountContext& c, const store::User& user) {
  try {
    // A zone name that cannot be loaded gives an empty result, not an exception, and ends in UTC
    // as well.
    if (auto zone = timezone::Zone::Load(c.est.Settings(user.EstablishmentID).Timezone)) return *zone;
  } catch (const std::exception&) {
    // Unreadable settings show the dates in UTC.
  }
  return timezone::Zone::UTC();
}

// The current-password check of the start, new-codes and disable actions,
// under the same limiter key as the password change. False when it answered.
bool accountPassword(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Needs a signed-in person; the callers have already used the user before they come here.
  const store::User* user = auth::User(r);
  // Person and client address together form the key, so failed attempts from one address do not
  // shut the person out at another.
  const std::string key = "password:" + std::to_string(user->ID) + "|" + c.core.clientIP(r);
  // Asked before the password is checked, so an exhausted limit costs no password comparison. The
  // 900 seconds sent below are the 15 minutes of the message.
  if (!c.limits.accounts.allow(key)) {
    w.Headers().Set("Retry-After", "900");
    totpFail(c, w, r, 429, kTooManyPasswords);
    return false;
  }
  const auto found = c.auth.Authenticate(user->Email, r.FormValue("current_password"));
  // The password must belong to the person of this session, so the ID found by e-mail is compared
  // as well.
  if (found && found->ID == user->ID) {
    // A correct password clears the earlier failures, so occasional typing errors do not add up to
    // a lockout.
    c.limits.accounts.reset(key);
    return true;
  }
  totpFail(c, w, r, 400, kWrongPassword);
  return false;
}

// The enrolment blob: user, expiry (Unix seconds) and the base32 secret.
std::string sealSetup(const totpAccountContext& c, std::int64_t userID, std::string_view secret,
                      store::Time expires) {
  // The unfinished enrolment is kept in this blob, which travels through the setup form and back;
  // EnableTOTP writes to the store only once a code was confirmed. The expiry inside it therefore
  // comes back with the secret.
  nlohmann::ordered_json blob{{"u", userID}, {"e", UnixSeconds(expires)}, {"s", auth::EncodeBase32(secret)}};
  // The label contains the user's ID and has to be the one openTOTPSetup passes, or the blob will
  // not open. A key is created here if there is none yet.
  return c.state.open(true).Seal(blob.dump(), auth::TOTPSetupLabel(userID));
}

struct totpSetup {
  std::string secret;
  store::Time expires;
};

// The enrolment of a posted blob; nothing when it is unreadable under the
// existing key, belongs to another person, has expired or holds no 20-byte
// secret.
std::optional<totpSetup> openTOTPSetup(const totpAccountContext& c, const store::User& user, std::string_view blob) {
  try {
    // With false no key is created: without an existing key no blob can have been sealed, so there
    // is nothing to open.
    const std::string plain = c.state.open(false).Open(blob, auth::TOTPSetupLabel(user.ID));
    const json doc = json::parse(plain);
    // A missing field or one of the wrong type throws, and the catch below turns that into the
    // same empty result as a failed decryption.
    const std::int64_t owner = doc.at("u").get<std::int64_t>();
    const std::int64_t expiry = doc.at("e").get<std::int64_t>();
    const auto secret = auth::DecodeBase32(doc.at("s").get<std::string>());
    const store::Time expires = store::Time{} + std::chrono::seconds(expiry);
    // The expiry is exclusive: at exactly that second the blob is already void. The owner is
    // checked inside the blob too, in addition to the label it was opened with.
    if (owner != user.ID || !(c.state.now() < expires) || !secret || secret->size() != 20) return std::nullopt;
    return totpSetup{*secret, expires};
  } catch (const std::exception&) {
    // The cause is not passed on; totpConfirm tells the person to start again whatever went wrong.
    return std::nullopt;
  }
}

// Used for a new secret and again after a wrong first code. In the second case it gets the old
// secret and the old expiry, so the entry already scanned into the app stays valid and a failed
// attempt does not extend the time.
void renderTOTPSetup(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                     std::string_view secret, store::Time expires, std::string_view error) {
  const store::User* user = auth::User(r);
  try {
    // Opened ahead of the sealing, in a try block of its own, so that trouble with the key file is
    // logged in its own words. The result itself is not needed here.
    c.state.open(true);  // the installation's first enrolment creates totp.key
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha ao preparar a chave local da verificação em duas etapas",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", user->ID}});
  }
  totpView view = accountView(c, r);
  try {
    // Sealed anew each time the page is shown; the expiry passed in decides how long it is good
    // for.
    view.Setup = sealSetup(c, user->ID, secret, expires);
    view.Issuer = totpIssuer(c, user->EstablishmentID);
    // The issuer is set before the URI that contains it, and the QR code is drawn from the URI, so
    // the link and the picture enrol the same secret.
    view.URI = auth::TOTPURI(view.Issuer, user->Email, secret);
    view.QR = "data:image/svg+xml;base64," + Base64(qr::SVG(view.URI, kQRModule));
  } catch (const std::exception& e) {
    Internal(c, r, e);
  }
  view.Step = "setup";
  view.Error = std::string(error);
  // The secret in groups, for people who type it instead of scanning the code.
  view.Secret = auth::TOTPSecretGroups(secret);
  view.Account = user->Email;
  // The codes depend on the time, so the page shows the server's clock for comparison with the
  // device's.
  const signin::serverClockView clock = c.ops.serverClock(user->EstablishmentID, c.state.now());
  view.ServerClock = clock.text;
  view.ClockJSON = views::VueProps(signin::clockProps(clock));
  renderTOTP(c, w, r, status, view);
}

// Ten recovery codes in their shown form and their hashes, in the same order.
struct recoveryCodes {
  // Plain text, for the one page that shows them; the store receives the hashes.
  std::vector<std::string> shown;
  std::vector<std::string> hashes;
};
recoveryCodes newRecoveryCodes(const totpAccountContext& c) {
  recoveryCodes out;
  out.shown = auth::NewRecoveryCodes(kRecoveryCount);
  for (const std::string& code : out.shown) {
    // The hash is taken of the normalized form, not of the shown one, so a code has to be
    // normalized the same way before it is compared.
    const auto normalized = auth::NormalizeRecoveryCode(code);
    // A code that cannot be normalized could not be redeemed later, so the whole set is given up
    // instead of handing out nine usable codes.
    if (!normalized) throw std::runtime_error("código de recuperação gerado inválido");
    out.hashes.push_back(auth::HashRecoveryCode(*normalized, c.state.recoveryCost));
  }
  return out;
}

void renderRecoveryCodes(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                         std::vector<std::string> codes, bool regenerated) {
  totpView view = accountView(c, r);
  view.Step = "codes";
  // Built before the next line moves the codes into the view and leaves the vector without them.
  view.CodesFile = recoveryCodesFile(auth::User(r)->Email, codes);
  view.Codes = std::move(codes);
  view.Regenerated = regenerated;
  // The one time these codes are shown in plain text; a reload cannot bring them back, because the
  // store holds hashes.
  renderTOTP(c, w, r, 200, view);
}

void totpStart(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  // Comes before the first use of `*user`: eligibility is asked with the pointer, everything after
  // it dereferences.
  if (!signin::totpEligible(user)) return httpd::Error(w, kAccessDenied, 403);
  // Checked before the password, so a pointless request does not use up an attempt of the password
  // limit.
  if (c.ops.loadTOTP(*user)) return totpFail(c, w, r, 400, kAlreadyEnabled);
  if (!accountPassword(c, w, r)) return;
  std::string secret;
  try {
    secret = auth::NewTOTPSecret();
  } catch (const std::exception& e) {
    Internal(c, r, e);
  }
  // Nothing has been stored at this point; leaving the page simply abandons the enrolment.
  renderTOTPSetup(c, w, r, 200, secret, c.state.now() + kTOTPSetupLife, "");
}

void totpConfirm(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  if (!signin::totpEligible(user)) return httpd::Error(w, kAccessDenied, 403);
  // The blob renderTOTPSetup placed in the form comes back here. The password is not asked again:
  // a blob that opens for this person was issued after totpStart had checked it.
  const auto setup = openTOTPSetup(c, *user, r.FormValue("setup_confirmation"));
  if (!setup) return totpFail(c, w, r, 400, kExpired);

  // One reading of the clock serves both the code check and the stored time of enrolment.
  const store::Time now = c.state.now();
  // No attempt limit here: the blob's 15 minutes bound the attempts.
  const auto step = auth::VerifyTOTP(setup->secret, WithoutSpace(r.FormValue("one_time_password")), now, 0);
  // The same secret and expiry go back on the page, so the person can try the next code without
  // scanning again.
  if (!step) return renderTOTPSetup(c, w, r, 400, setup->secret, setup->expires, kWrongFirstCode);

  std::string sealed;
  recoveryCodes codes;
  try {
    // The bare secret is sealed again under the label for stored secrets; the posted blob, with
    // its owner and expiry, is not what gets stored.
    sealed = c.state.open(true).Seal(setup->secret, auth::TOTPSecretLabel(user->ID));
    // Hashing the codes may fail, so it is done before the store is touched; an error here leaves
    // the account as it was.
    codes = newRecoveryCodes(c);
  } catch (const std::exception& e) {
    Internal(c, r, e);
  }
  const store::Session* session = auth::Session(r);
  try {
    // The matched step is stored, so the confirming code cannot log in again.
    c.state.store->EnableTOTP(user->EstablishmentID, user->ID, sealed, *step, codes.hashes, session->TokenHash, now);
  } catch (const store::Conflict&) {
    // EnableTOTP reports a conflict when the verification is already active or this session has
    // ended, for example when the form was sent from two tabs. No event, audit entry or recovery
    // codes follow.
    throw totpRefused(c, r, 400, kEnableRefused);
  }
  // Announced after the store has accepted the change. It names the current session, whereas
  // disabling under the policy passes an empty hash to reach all of the person's pages.
  account::publishSessionRevoked(c.core, user->EstablishmentID, user->ID, session->TokenHash);
  c.core.audit(r, "totp.enable", std::to_string(user->ID), "");
  renderRecoveryCodes(c, w, r, std::move(codes.shown), false);
}

// Reached through totpProtected alone, which has checked the password and the second factor; it
// must not be called without them.
void totpNewCodes(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  recoveryCodes codes;
  try {
    codes = newRecoveryCodes(c);
  } catch (const std::exception& e) {
    Internal(c, r, e);
  }
  // The new hashes are complete by now, so a failure while making them leaves the earlier codes in
  // force.
  c.state.store->ReplaceRecoveryCodes(user->EstablishmentID, user->ID, codes.hashes, c.state.now());
  c.core.audit(r, "totp.recovery_codes", std::to_string(user->ID), "");
  renderRecoveryCodes(c, w, r, std::move(codes.shown), true);
}

// "totp_codes" and "totp_disable": the current password and a second factor
// (app code or recovery code) first.
void totpProtected(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                   const std::string& action) {
  const store::User* user = auth::User(r);
  // The enrolment is read first: it answers the case where nothing is active and supplies what the
  // second factor is checked against.
  std::optional<store::TOTP> enrolment = c.ops.loadTOTP(*user);
  if (!enrolment) return totpFail(c, w, r, 400, kNotEnabled);
  if (!accountPassword(c, w, r)) return;
  // A separate limit from the password's, counted by person alone, so changing the address gives
  // no further attempts at the code.
  if (!c.ops.allowSecondFactor(user->ID)) {
    w.Headers().Set("Retry-After", "900");
    return totpFail(c, w, r, 429, kTooManyCodes);
  }

  // Stays false for a wrong code and also for a right one that could not be consumed, such as one
  // already used. Both get the same answer.
  bool consumed = false;
  const signin::secondFactor f = c.ops.checkSecondFactor(r, *enrolment, r.FormValue("one_time_password"));
  // Checking and consuming are two steps, and the second decides: a code that passes the check but
  // was spent by another request in between is refused.
  if (f.ok) consumed = c.ops.consumeSecondFactor(*enrolment, f.step, f.recoveryCodeID);
  if (!consumed) {
    c.core.logAt(logging::Level::Warn, "Código de duas etapas recusado na página da conta",
                 {{"action", action}, {"ip", c.core.clientIP(r)}, {"user_id", user->ID}});
    return totpFail(c, w, r, 400, kWrongCode);
  }
  // Comes after the consumption, so a code that was merely correct but already spent does not
  // count as a success.
  c.ops.secondFactorPassed(user->ID);

  // From here on the action is authorized, and the code is spent even if the action itself fails.
  if (action == "totp_codes") return totpNewCodes(c, w, r);

  try {
    c.state.store->DisableTOTP(user->EstablishmentID, user->ID);
  } catch (const store::NotFound&) {
    // Removed meanwhile (an administrator's reset): the outcome is the same.
  }
  // Also written when the enrolment had already been removed, because the person's request was
  // carried through all the same.
  c.core.audit(r, "totp.disable", std::to_string(user->ID), "");
  try {
    // Under the policy, every open page of the person loses its stream; the
    // gate then sends them back here to enrol again.
    if (c.ops.totpStatus(*user).Required && signin::totpEligible(user)) {
      // The empty hash spares no session, not even the one that made this request.
      account::publishSessionRevoked(c.core, user->EstablishmentID, user->ID, "");
    }
  } catch (const std::exception&) {
    // Without the policy there is nothing to end.
  }
  // A redirect instead of a page, so that a reload does not send the form, with its spent code, a
  // second time.
  httpd::Redirect(w, r, r.path + "?ok=2fa-desativada", 303);
}

std::string FormatMinute(const timezone::LocalTime& t) {
  // Day before month, with leading zeros: 9 March 2025, 8:05 becomes "09/03/2025 08:05".
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", t.Day, t.Month, t.Year, t.Hour, t.Minute);
}

}  // namespace

json totpView::data() const {
  json codes = json::array();
  for (const std::string& c : Codes) codes.push_back(c);
  // RecoveryLow warns at two codes or fewer and only while the verification is active; three left
  // is not yet low. Clock is ClockJSON parsed again, and becomes an empty object when there is
  // none, since parsing an empty text would throw.
  json out{{"Show", Show},
           {"CanEnable", CanEnable},
           {"Enabled", Enabled},
           {"Required", Required},
           {"EnabledAt", EnabledAt},
           {"RecoveryLeft", RecoveryLeft},
           {"RecoveryLow", Enabled && RecoveryLeft < 3},
           {"Step", Step},
           {"SetupStep", Step == "setup"},
           {"CodesStep", Step == "codes"},
           {"Error", Error},
           {"QR", QR},
           {"URI", URI},
           {"Secret", Secret},
           {"Account", Account},
           {"Issuer", Issuer},
           {"Setup", Setup},
           {"Codes", std::move(codes)},
           {"CodesFile", CodesFile},
           {"Regenerated", Regenerated},
           {"ServerClock", ServerClock},
           {"ClockJSON", ClockJSON},
           {"Clock", ClockJSON.empty() ? json::object() : json::parse(ClockJSON)}};
  // The three URLs use schemes the page filter refuses (data:, otpauth:), so
  // their elements are built here, every attribute escaped.
  if (!QR.empty()) {
    // The escaping is needed here because this markup is handed over ready-made; a quote inside
    // the value would otherwise end the attribute.
    out["QRImage"] = "<img class=\"totp-qr\" src=\"" + views::HTMLEscape(QR) +
                     "\" alt=\"QR Code para o aplicativo autenticador\">";
  }
  // The URI joins its parameters with "&", which has to be escaped inside the attribute.
  if (!URI.empty()) {
    out["URILink"] = "<a href=\"" + views::HTMLEscape(URI) + "\">Abrir no aplicativo deste celular</a>";
  }
  if (!CodesFile.empty()) {
    // The file name is a constant of this source and goes in as it is; the address holds the
    // person's e-mail and the codes and is escaped.
    out["CodesLink"] = "<a class=\"ui primary button\" href=\"" + views::HTMLEscape(CodesFile) + "\" download=\"" +
                       kCodesFileName + "\">Baixar os códigos (.txt)</a>";
  }
  return out;
}

std::string totpIssuer(const totpAccountContext& c, std::int64_t establishmentID) {
  try {
    const std::string name(netutil::TrimSpace(c.est.Establishment(establishmentID).Name));
    // A name of nothing but blanks is empty after trimming and falls through to the product name,
    // so no issuer ends in a bare dash.
    if (!name.empty()) return "Corvanel - " + name;
  } catch (const std::exception&) {
    // An unreadable establishment leaves the product name alone.
  }
  return "Corvanel";
}

std::string recoveryCodesFile(std::string_view email, const std::vector<std::string>& codes) {
  // Lines end with a carriage return and a line feed, so that simple Windows editors also show
  // them as separate lines.
  std::string text = "Corvanel - códigos de recuperação da verificação em duas etapas\r\n";
  text += "Conta: " + std::string(email) + "\r\n";
  text += "Cada código vale uma única vez. Guarde fora do celular.\r\n";
  text += "\r\n";
  for (const std::string& c : codes) text += c + "\r\n";
  // The whole file sits inside the link, so downloading it needs no second request and no plain
  // codes kept on the server.
  return "data:text/plain;charset=utf-8," + PathSegmentEscape(text);
}

totpView accountView(const totpAccountContext& c, httpd::Request& r) {
  totpView view;
  const store::User* user = auth::User(r);
  view.CanEnable = signin::totpEligible(user);
  // Without a person or a store there is no state to read, and the view goes back with little more
  // than its defaults.
  if (!user || !c.state.store) return view;
  store::TOTPStatus status;
  std::optional<store::TOTP> enrolment;
  try {
    // Both reads finish before the view takes anything from them, so a failure in either cannot
    // leave it half filled. It is logged, and the rest of the account page can still be shown.
    status = c.ops.totpStatus(*user);
    enrolment = c.ops.loadTOTP(*user);
  } catch (const std::exception& e) {
    c.core.logAt(logging::Level::Error, "Falha ao consultar a verificação em duas etapas",
                 {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", user->ID}});
    return view;
  }
  // The policy counts only for those who may enrol; others are not told to do something the
  // section denies them.
  view.Required = status.Required && view.CanEnable;
  if (enrolment) {
    view.Enabled = true;
    view.RecoveryLeft = enrolment->RecoveryLeft;
    view.EnabledAt = FormatMinute(accountLocation(c, *user).ToLocal(enrolment->EnabledAt));
  }
  // An active enrolment is shown even to someone who is no longer eligible. totpProtected does not
  // ask for eligibility either, so they can still turn it off.
  view.Show = view.CanEnable || view.Enabled;
  return view;
}

void renderTOTP(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                const totpView& view) {
  // The page may hold the secret or the recovery codes, so browsers and proxies must not keep a
  // copy.
  w.Headers().Set("Cache-Control", "no-store");
  account::renderAccount(c.core, w, r, status, nlohmann::json{{"TOTP", view.data()}, {"Form", nlohmann::json::object()}});
}

void totpFail(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
              std::string_view message) {
  // The view is read anew, so the error appears beside the current state. Its Step is not set
  // here, which means a failed confirmation returns to the section's start.
  totpView view = accountView(c, r);
  view.Error = std::string(message);
  renderTOTP(c, w, r, status, view);
}

// The same answer, left for the account page's error table to give.
account::accountPageRefused totpRefused(const totpAccountContext& c, httpd::Request& r, int status, std::string_view message) {
  totpView view = accountView(c, r);
  view.Error = std::string(message);
  return account::accountPageRefused(std::string(message), status,
                            nlohmann::json{{"TOTP", view.data()}, {"Form", nlohmann::json::object()}}, true);
}

// The account page's "totp_" actions, for the context.
static void totpAction(const totpAccountContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                       const std::string& action) {
  // Without a store none of the actions can work, so they answer as if they did not exist. The
  // handlers below rely on this and use the store unchecked.
  if (!c.state.store) return httpd::NotFound(w, r);
  if (action == "totp_start") return totpStart(c, w, r);
  if (action == "totp_confirm") return totpConfirm(c, w, r);
  // One entry for both, so that neither can be reached without the password and the second factor.
  if (action == "totp_codes" || action == "totp_disable") return totpProtected(c, w, r, action);
  totpFail(c, w, r, 400, "Ação inválida.");
}

void registerTwoStepAccount(Registrar& r) {
  // States the dependency before the service is fetched two lines below.
  r.Needs<signin::twoStep>("two-step verification");
  Core& s = r.Core();
  const signin::twoStep& ops = s.Service<signin::twoStep>();
  // The registrar owns the context because both callbacks below capture it by reference and run
  // long after this function has returned; a local variable would be gone by then.
  const totpAccountContext& c = r.Own(std::make_unique<totpAccountContext>(totpAccountContext{
      .core = s,
      .state = ops.state(),
      .ops = ops,
      .auth = r.Accounts(),
      .est = r.Stores().establishments,
      .limits = s.Service<signin::signInLimits>(),
  }));
  // The account page reaches this section through these two callbacks: one supplies the data for
  // display, the other handles the posted actions.
  r.Extend<account::accountTwoStep>(account::AccountTwoStep{
      .view = [&c](httpd::Request& r) { return accountView(c, r).data(); },
      .action = [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string& action) {
        totpAction(c, w, r, action);
      },
  });
}

}  // namespace corvanel::web::twostep
