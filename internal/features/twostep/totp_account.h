#pragma once
// The section "Verificação em duas etapas" of the account page "Minha senha":
// an administrator or manager starts an enrolment (current password), scans
// the QR code or types the key into an authenticator app and confirms with
// the first code; ten recovery codes are then shown once, with a text
// download. Later, with the current password and a code (app or recovery),
// the person generates new recovery codes or disables the verification.
//
// A started enrolment writes nothing: the new secret travels only inside the
// page, sealed under the person's enrolment label, for 15 minutes. The
// account page takes the section through its point accountTwoStep
// (account.h).

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/records_store.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::twostep {

// What the page template receives under "TOTP".
struct totpView {
  bool Show = false;       // the person may enrol, or is enrolled
  bool CanEnable = false;  // the person is an administrator or a manager
  bool Enabled = false;
  bool Required = false;   // the policy requires it and the person may enrol
  std::string EnabledAt;   // "dd/mm/yyyy hh:mm" in the establishment's zone
  int RecoveryLeft = 0;
  std::string Step;        // "", "setup" or "codes"
  std::string Error;
  std::string QR;          // "data:image/svg+xml;base64,…" of the key URI's QR code
  std::string URI;         // the otpauth:// key URI
  std::string Secret;      // the key in groups of four
  std::string Account;     // the person's e-mail as stored
  std::string Issuer;
  std::string Setup;       // the sealed enrolment, posted back as setup_confirmation
  std::vector<std::string> Codes;  // recovery codes in their shown form
  std::string CodesFile;   // the codes file as a data URL
  bool Regenerated = false;
  std::string ServerClock;
  std::string ClockJSON;   // the ClockCheck island's props

  // The template's data. Besides the fields: SetupStep and CodesStep (Step as
  // flags), RecoveryLow (fewer than 3 codes left), Clock (the props as an
  // object), and QRImage, URILink and CodesLink: the <img> and <a> elements of
  // the three URLs, built here with escaped attributes, because the page
  // filter lets only http(s), mailto and tel URLs into templates.
  nlohmann::json data() const;
};

// The recovery codes file as a data URL: "data:text/plain;charset=utf-8,"
// and the path-segment escape of three lines, an empty line and one line per
// code, each ended by CR LF.
std::string recoveryCodesFile(std::string_view email, const std::vector<std::string>& codes);

// Validity of a started enrolment.
inline constexpr std::chrono::minutes kTOTPSetupLife{15};

// Plugs the two-step section into the account page (totp_account.cpp).
void registerTwoStepAccount(Registrar& r);

}  // namespace corvanel::web::twostep
