#pragma once
// Staff administration on accounts: listing, changing, re-crediting and
// deleting staff, beside the core reads and CreateUser of UserStore
// (store/store_store.h). The rules hold inside each operation's write transaction:
// an establishment never loses its last active administrator, a change that
// alters what a person may do ends that person's sessions, a person's own
// credential change is bound to the session that asked for it, and deleting
// a person who left traces in the history anonymises the account.
//
// Every read and change is scoped by the establishment id and ignores
// archived (deleted) accounts: those are NotFound here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records_store.h"

namespace corvanel::store {

class StaffUserStore {
 public:
  virtual ~StaffUserStore() = default;

  // Every non-archived account of the establishment, active or not, with its
  // PIN hash, ordered by name in byte order. Failures read "list users: …".
  virtual std::vector<store::User> Users(std::int64_t establishmentID) = 0;

  // Sets name, role and active, and the e-mail when one is given. Ends the
  // person's staff and TV device sessions when `active` is false or the role
  // moves into or out of "courier". LastActiveAdmin when no active
  // administrator would remain; Duplicate when the e-mail belongs to another
  // account; NotFound when the account is absent.
  virtual void UpdateUser(std::int64_t establishmentID, std::int64_t userID, std::string_view name,
                          std::string_view role, bool active, std::optional<std::string> email = std::nullopt) = 0;

  // Sets the password hash and ends the person's sessions.
  virtual void SetPassword(std::int64_t establishmentID, std::int64_t userID, std::string_view passwordHash) = 0;

  // Sets a waiter's PIN hash (an empty hash clears it) and ends the person's
  // sessions; NotFound for an account that is not a waiter.
  virtual void SetPIN(std::int64_t establishmentID, std::int64_t userID, std::string_view pinHash) = 0;

  // A person's own credential change: sets the new password hash (and the PIN
  // hash when given; empty stores none) only while the stored hash is still
  // `oldPasswordHash`, the account is active and the session `sessionHash` of
  // this person exists; then ends the person's other staff sessions and TV
  // device sessions. Conflict otherwise, changing nothing.
  virtual void UpdateCredentials(std::int64_t establishmentID, std::int64_t userID, std::string_view oldPasswordHash,
                                 std::string_view newPasswordHash, std::optional<std::string> pinHash,
                                 std::string_view sessionHash) = 0;

  // The one active waiter whose whole name, or first word of the name, is
  // `name` (Unicode simple case folding); NotFound for none or for two.
  virtual store::User WaiterByName(std::int64_t establishmentID, std::string_view name) = 0;

  // The first names of the active waiters in name order, each spelling once
  // (compared in lower case), for the PIN login page.
  virtual std::vector<std::string> WaiterNames(std::int64_t establishmentID) = 0;

  // Deletes an account, or anonymises it when the person left traces in the
  // history (audit entries or rows that keep a reference to the person):
  // inactive, deleted_at now, e-mail "<old>+deleted-<id>", no password, no
  // PIN; the name stays. The person's sessions, TV device sessions, push
  // subscriptions, invitations and password resets go in both cases.
  // Conflict when `actingUserID` is the account itself; LastActiveAdmin for
  // the last active administrator; NotFound when absent.
  virtual void DeleteUser(std::int64_t establishmentID, std::int64_t userID, std::int64_t actingUserID) = 0;
};

}  // namespace corvanel::store
