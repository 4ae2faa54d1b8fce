#pragma once
// The web layer's shared machinery of two-step verification: the state the
// server holds (the two-step store, the key file's path, the clock, the
// daily attempt limiter and the lazily opened cipher), the operations the
// login challenge, the account page, the staff administration and the
// password login share, and the enrolment gate of the middleware chain.
//
// Two-step verification is off when the store value given to the server
// does not implement store::TOTPStore: then no challenge is issued, the gate
// lets every request pass and nobody counts as enrolled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/totp.h"
#include "httpd/http.h"
#include "store/records_store.h"
#include "store/totp_store.h"
#include "web/limiter.h"
#include "web/module.h"

namespace corvanel::config {
struct Config;
}
namespace corvanel::httpd {
class ServeMux;
}
namespace corvanel::store {
class EstablishmentStore;
}

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::signin {

struct signInLimits;

// One per server, made with it and never replaced.
struct totpState {
  store::TOTPStore* store = nullptr;  // nullptr: two-step verification is off
  std::string keyPath;                // "totp.key" in the database file's folder
  store::Clock now;                   // the current time: the server's clock
  std::unique_ptr<limiter> daily;     // 20 second-factor attempts per user in any 24 hours
  int recoveryCost = 10;              // bcrypt cost of recovery codes

  // The sealing cipher, loaded from keyPath on first success and kept for
  // the server's life. `create` makes the key file when it is missing; only
  // the start of an enrolment asks for that, readers of stored secrets never
  // do. A failure keeps nothing, so the next call tries again.
  const auth::TOTPCipher& open(bool create);

  totpState();
  ~totpState();

 private:
  std::mutex mu_;                           // guards the loading of cipher_
  std::optional<auth::TOTPCipher> cipher_;  // set once, then only read
};

// The state for a store value and the configuration (DB gives the key file's
// folder).
std::unique_ptr<totpState> newTOTPState(store::TOTPStore& st, const config::Config& cfg, store::Clock now);
// Administrators and managers may (and under the policy must) enrol.
bool totpEligible(const store::User* user);

// The outcome of twoStep::checkSecondFactor.
struct secondFactor {
  std::int64_t step = 0;            // the matched time step (TOTP code)
  std::int64_t recoveryCodeID = 0;  // the matched recovery code, 0 for a TOTP code
  bool ok = false;
};

// The server clock as the two-step pages show it: the text
// "dd/mm/yyyy hh:mm:ss (Zone)" in the establishment's zone (UTC when its
// settings cannot be read or name no loadable zone) and the props of the
// ClockCheck island.
struct serverClockView {
  std::string text;
  std::int64_t serverTimeMs = 0;
  int limitSeconds = 30;
  std::string timeZone;
};
// {"serverTimeMs", "limitSeconds", "timeZone"} of the island.
nlohmann::json clockProps(const serverClockView& clock);

// What two-step verification offers the login, the account page's two-step
// section, the staff administration and the staff list (registerTwoStep
// provides it).
class twoStep {
 public:
  twoStep(totpState& state, signInLimits& limits, store::EstablishmentStore& est, Core& core)
      : state_(state), limits_(limits), est_(est), core_(core) {}

  // The store, the sealing cipher, the clock and the daily attempt limiter.
  totpState& state() const { return state_; }

  // The establishment's policy and the person's enrolment (TOTPPolicy);
  // {false, false} without the two-step store. Store errors are thrown.
  store::TOTPStatus totpStatus(const store::User& user) const;

  // The enrolled people of the signed-in user's establishment; empty without
  // the store, without a user, or when the store fails (logged "Falha ao
  // consultar a verificação em duas etapas da equipe").
  std::set<std::int64_t> totpUsers(const httpd::Request& r) const;

  // The person's enrolment, or nothing when not enrolled or without the
  // store. Store errors other than NotFound are thrown.
  std::optional<store::TOTP> loadTOTP(const store::User& user) const;

  // The enrolment's secret, opened with the existing key file (never
  // creating one). Throws when the key file is missing or invalid or the
  // secret is unreadable.
  std::string totpSecret(const store::TOTP& enrolment) const;

  // Checks a typed second factor, nothing consumed. With all white space
  // removed, 6 ASCII digits are a TOTP code (checked against the enrolment's
  // last step); an unreadable secret refuses the code and logs "Verificação
  // em duas etapas: segredo ilegível com a chave local; …". Anything else is
  // tried as a recovery code against every valid code by bcrypt (all are
  // compared); the lowest matching id wins. Store errors are thrown.
  secondFactor checkSecondFactor(const httpd::Request& r, const store::TOTP& enrolment, std::string_view typed) const;

  // Consumes what checkSecondFactor matched: the step (AcceptTOTPStep) or
  // the recovery code (UseRecoveryCode). False when it was taken meanwhile.
  bool consumeSecondFactor(const store::TOTP& enrolment, std::int64_t step, std::int64_t recoveryCodeID) const;

  // Whether one more second-factor attempt of the person is allowed: 5 per
  // 15 minutes ("totp:<id>" in the server's accounts limiter), then 20 per
  // day. An allowed attempt is recorded in both.
  bool allowSecondFactor(std::int64_t userID) const;

  // After a successful second factor: the 15-minute count is cleared and the
  // day's attempt is given back.
  void secondFactorPassed(std::int64_t userID) const;

  // The server clock in the establishment's zone (serverClockView).
  serverClockView serverClock(std::int64_t establishmentID, store::Time now) const;

 private:
  totpState& state_;
  signInLimits& limits_;
  store::EstablishmentStore& est_;
  Core& core_;
};

// Appends the login challenge routes, its page, the two-step flash texts and
// the hourly purge of expired login challenges (twostep.cpp).
void registerTwoStep(Registrar& r);

}  // namespace corvanel::web::signin
