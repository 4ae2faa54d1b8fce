#pragma once
// Customer accounts: a guest's account per establishment (a phone and a
// bcrypt password hash), its login sessions kept only as the SHA-256 of
// their cookie token, and a session's check-in at one table, which table
// orders require while the establishment asks for accounts.
//
// Personal data: an account's name and phone live only in their table, never
// in a log line or an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/records_store.h"

namespace corvanel::store {

// One account (customer_accounts). PasswordHash is filled only by
// CustomerAccountByPhone and is never written to JSON.
struct CustomerAccount {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;
  std::string Phone;  // 10 or 11 digits
  std::string PasswordHash;
};

// A live session with its account (without the password hash). TableID and
// CheckInExpiresAt are present together, and only while the check-in counts:
// its table is an active table of the establishment and its end is later
// than the time of the lookup.
struct CustomerSession {
  CustomerAccount Account;
  Time ExpiresAt{};
  std::optional<std::int64_t> TableID;
  std::optional<Time> CheckInExpiresAt;
};

// Every failure carries its step words; NotFound and Conflict keep their
// type through them.
class CustomerAccountStore {
 public:
  virtual ~CustomerAccountStore() = default;

  // Checks the live session (expires_at later than `now`) of this
  // establishment and token hash in at the table, when that table is an
  // active, undeleted table of kind "table" of the establishment: the
  // check-in ends at `end` or at the session's own end, whichever is
  // earlier. NotFound when no row changed. Step "check in customer session".
  virtual void CheckInCustomerSession(std::int64_t establishmentID, std::string_view tokenHash, std::int64_t tableID,
                                      Time end, Time now) = 0;

  // Creates an account; Conflict when the phone already has one in the
  // establishment. Step "create customer account".
  virtual CustomerAccount CreateCustomerAccount(std::int64_t establishmentID, std::string_view name,
                                                std::string_view phone, std::string_view passwordHash, Time now) = 0;

  // In one transaction: removes the establishment's sessions whose end is
  // not later than `now`, then stores the new session (no check-in).
  virtual void CreateCustomerSession(std::int64_t establishmentID, std::int64_t accountID, std::string_view tokenHash,
                                     Time expiresAt, Time now) = 0;

  // The account of the normalised phone with its password hash; NotFound
  // when there is none. Step "find customer account".
  virtual CustomerAccount CustomerAccountByPhone(std::int64_t establishmentID, std::string_view phone) = 0;

  // The live session of this establishment and token hash at `now`, with
  // its account and its check-in while that counts; NotFound when there is
  // none. Step "find customer session".
  virtual store::CustomerSession CustomerSession(std::int64_t establishmentID, std::string_view tokenHash,
                                                 Time now) = 0;

  // Deletes the session; a missing one is no error. Step "delete customer
  // session".
  virtual void DeleteCustomerSession(std::int64_t establishmentID, std::string_view tokenHash) = 0;

  // Erases the account of the establishment in one transaction: its sessions
  // and the idempotency records bound to it (their kept answers) go, then
  // its row; orders and web orders placed under it keep their rows, without
  // the link. Its id is never given to another account. NotFound when the
  // establishment has no such account. Step "delete customer account".
  virtual void DeleteCustomerAccount(std::int64_t establishmentID, std::int64_t accountID) = 0;
};

}  // namespace corvanel::store
