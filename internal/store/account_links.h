#pragma once
// Single-use account links: staff invitations (7 days) and password resets
// (1 hour). The store keeps only the SHA-256 of each link token (auth's
// TokenHash), never the token. A pending invitation is one neither used nor
// cancelled, expired or not; a person has at most one.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "store/errors.h"
#include "store/records_store.h"

namespace corvanel::store {

// One link to store: whose it is, the sector chosen with an invitation, the
// token's hash and its expiry.
struct AccountLink {
  std::int64_t UserID = 0;
  std::optional<std::int64_t> SectorID;
  std::string Hash;
  Time ExpiresAt{};
};

class AccountLinkStore {
 public:
  virtual ~AccountLinkStore() = default;

  // Consumes the live link with this hash (invitation when `invite`, else
  // reset) in one conditional update, so a link works once even under
  // concurrent submissions. An invitation then sets the password hash, the
  // PIN hash (none when empty) and activates the account; a reset sets the
  // password hash only. Every other open reset of the person is used up and
  // the person's login and TV device sessions end; two-step enrolment stays.
  // NotFound when no live link has that hash.
  virtual void AcceptLink(std::string_view tokenHash, bool invite, std::string_view passwordHash,
                          std::string_view pinHash) = 0;

  // Cancels the pending invitation of an inactive person of the
  // establishment; NotFound when there is none.
  virtual void CancelInvite(std::int64_t establishmentID, std::int64_t userID) = 0;

  // Creates the invited account (inactive) and its invitation together and
  // sets user.ID. NotFound when link.SectorID names no sector of the user's
  // establishment; Duplicate ("create invite user: duplicate…") when the
  // e-mail is taken by any account.
  virtual void CreateInvite(store::User& user, const AccountLink& link) = 0;

  // Uses up the person's open resets and stores the new one, but only for an
  // existing active account (otherwise nothing is stored and nothing thrown).
  virtual void CreateReset(const AccountLink& link) = 0;

  // The person of a live link: not used, not expired; an invitation also
  // uncancelled with an inactive account, a reset with an active account.
  // NotFound otherwise.
  virtual store::User LinkUser(std::string_view tokenHash, bool invite) = 0;

  // Ids of the establishment's inactive people with a pending invitation.
  virtual std::set<std::int64_t> PendingInvites(std::int64_t establishmentID) = 0;

  // Replaces the pending invitation of an inactive person of the
  // establishment by a new one with link's hash and expiry, keeping the
  // sector (link.SectorID is ignored). NotFound without a pending invitation.
  virtual void ReplaceInvite(std::int64_t establishmentID, std::int64_t userID, const AccountLink& link) = 0;
};

}  // namespace corvanel::store
