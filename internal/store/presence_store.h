#pragma once
// Guest presence sessions: a browser that opened a public page receives a
// random client token (cookie); only the token's SHA-256 is kept, with the
// time it was issued. A session proves only that this browser received the
// token at that time, so the table has no establishment or table.

#include <string_view>

#include "store/records_store.h"

namespace corvanel::store {

class PresenceStore {
 public:
  virtual ~PresenceStore() = default;

  // Records the token's hash issued at `issuedAt`; a hash already recorded
  // is left as it is (never an error).
  virtual void IssueClient(std::string_view token, Time issuedAt) = 0;

  // True when the token was issued at or after `since`.
  virtual bool ValidClient(std::string_view token, Time since) = 0;
};

}  // namespace corvanel::store
