#pragma once
// The two-step store: who has enrolled in two-step verification (with the
// sealed secret and the last accepted time step), their recovery codes, and
// the short-lived login challenges between a correct password and the second
// step. The store knows nothing of codes or cryptography; it keeps what the
// callers made (sealed secrets, bcrypt hashes, token hashes) and enforces the
// conditions that must hold atomically: one enrolment per person, a step that
// only moves forward, a recovery code or a challenge used at most once, and
// sessions ended with an enrolment or a reset.
//
// The web layer finds the interface with dynamic_cast on the store value;
// without it, two-step verification is off.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records_store.h"

namespace corvanel::store {

// A person's enrolment.
struct TOTP {
  std::int64_t UserID = 0;
  std::int64_t EstablishmentID = 0;
  std::string SecretEnc;  // the secret sealed under the person's secret label
  Time EnabledAt{};
  std::int64_t LastStep = 0;  // the last accepted time step; only ever raised
  int RecoveryLeft = 0;       // recovery codes not yet used

  bool operator==(const TOTP&) const = default;
};

// A recovery code not yet used.
struct RecoveryCode {
  std::int64_t ID = 0;  // also the order of creation
  std::string Hash;     // bcrypt of the normalised code

  bool operator==(const RecoveryCode&) const = default;
};

// A valid login challenge.
struct LoginChallenge {
  std::int64_t UserID = 0;
  std::int64_t EstablishmentID = 0;  // the user's
  std::string Next;                  // the page to open after the login, already safe
  int Attempts = 0;                  // wrong second-step attempts so far
  Time ExpiresAt{};

  bool operator==(const LoginChallenge&) const = default;
};

// The establishment's two-step policy for one person.
struct TOTPStatus {
  bool Required = false;  // the settings require two-step verification of administrators and managers
  bool Enrolled = false;  // the person has an enrolment

  bool operator==(const TOTPStatus&) const = default;
};

class TOTPStore {
 public:
  virtual ~TOTPStore() = default;

  // Raises the enrolment's last step to `step` when it is lower. True when it
  // moved; false for a step already taken (or no enrolment).
  virtual bool AcceptTOTPStep(std::int64_t establishmentID, std::int64_t userID, std::int64_t step) = 0;

  // In one transaction: deletes every expired challenge (of every user), keeps
  // only the user's 2 newest challenges, and stores the new one, so a person
  // holds at most 3.
  virtual void CreateLoginChallenge(std::string_view tokenHash, std::int64_t userID, std::string_view next, Time now,
                                    Time expires) = 0;

  // Deletes the challenge; deleting nothing is no error.
  virtual void DeleteLoginChallenge(std::string_view tokenHash) = 0;

  // Removes the enrolment with the person's recovery codes and challenges;
  // sessions stay. NotFound when the person has no enrolment.
  virtual void DisableTOTP(std::int64_t establishmentID, std::int64_t userID) = 0;

  // Confirms an enrolment in one transaction: stores the sealed secret with
  // last step `step` only while the person is active, not archived, not yet
  // enrolled and still holds the session `sessionHash` (else Conflict and
  // nothing changes); replaces their recovery codes with `codeHashes` (in
  // that order); deletes their challenges and every other session.
  virtual void EnableTOTP(std::int64_t establishmentID, std::int64_t userID, std::string_view secretEnc,
                          std::int64_t step, const std::vector<std::string>& codeHashes,
                          std::string_view sessionHash, Time now) = 0;

  // Counts one wrong attempt on the challenge and returns the attempts left
  // of `maxAttempts`; at 0 the challenge is deleted. 0 for a challenge that
  // does not exist.
  virtual int FailLoginChallenge(std::string_view tokenHash, int maxAttempts) = 0;

  // The successful second step, in one transaction: the valid challenge of
  // that user (active, not archived) is deleted and, with it, the step is
  // taken (recoveryCodeID 0 or less: raises last_step to `step`) or the
  // recovery code is marked used. False, with nothing changed, when the
  // challenge is gone or the step or code was taken meanwhile.
  virtual bool FinishLoginChallenge(std::string_view tokenHash, std::int64_t userID, std::int64_t step,
                                    std::int64_t recoveryCodeID, Time now) = 0;

  // The challenge, valid at `now` and of an active, non-archived user;
  // NotFound otherwise.
  virtual store::LoginChallenge LoginChallenge(std::string_view tokenHash, Time now) = 0;

  // Deletes every challenge expired at `now`.
  virtual void PurgeLoginChallenges(Time now) = 0;

  // The person's recovery codes not yet used, in creation order.
  virtual std::vector<RecoveryCode> RecoveryCodes(std::int64_t establishmentID, std::int64_t userID) = 0;

  // Replaces all of the person's recovery codes (used ones too) with
  // `codeHashes`; NotFound without enrolment, keeping the old codes.
  virtual void ReplaceRecoveryCodes(std::int64_t establishmentID, std::int64_t userID,
                                    const std::vector<std::string>& codeHashes, Time now) = 0;

  // An administrator's reset of a person (inactive ones included): removes the
  // enrolment and, when there was one, the recovery codes, challenges,
  // sessions and TV device sessions, in one transaction. False when there
  // was nothing to remove (then nothing changes); NotFound ("find user: …")
  // for a person missing from the establishment or archived.
  virtual bool ResetTOTP(std::int64_t establishmentID, std::int64_t userID) = 0;

  // The person's enrolment with the count of valid recovery codes; NotFound
  // when not enrolled.
  virtual store::TOTP TOTP(std::int64_t establishmentID, std::int64_t userID) = 0;

  // Whether the establishment's settings require two-step verification
  // (read as the settings reader reads the document) and whether the person
  // is enrolled. NotFound without establishment.
  virtual TOTPStatus TOTPPolicy(std::int64_t establishmentID, std::int64_t userID) = 0;

  // The ids of every enrolled person of the establishment.
  virtual std::set<std::int64_t> TOTPUsers(std::int64_t establishmentID) = 0;

  // Marks the person's valid recovery code `codeID` as used. True when it was
  // still valid.
  virtual bool UseRecoveryCode(std::int64_t establishmentID, std::int64_t userID, std::int64_t codeID, Time now) = 0;
};

}  // namespace corvanel::store
