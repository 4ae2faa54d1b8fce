#pragma once
// Idempotency records: the kept outcome of the first successful submission
// of a keyed request, per establishment, scope and key hash, for 24 hours.
// The client's key is never stored, only its SHA-256 hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/records_store.h"

namespace corvanel::store {

// One kept outcome.
struct IdempotencyRecord {
  std::string Scope;        // the route's scope name, 1 to 40 characters
  std::string KeyHash;      // 64 lower-case hex digits
  std::string RequestHash;  // 64 lower-case hex digits: method, path and content
  std::string Outcome;      // "done" (the answer is kept) or "unknown" (a server error that may have written)
  int Status = 0;           // the answer's status, 200 to 299, for "done"; 0 for "unknown"
  std::string ContentType;  // may be empty
  std::string Body;         // the answer's bytes; empty for "unknown"
  Time CreatedAt{};
  Time ExpiresAt{};
  // The customer account the key is bound to, if any: erasing the account
  // removes the record with it.
  std::optional<std::int64_t> CustomerAccountID;

  bool operator==(const IdempotencyRecord&) const = default;
};

class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;

  // The record of that establishment, scope and key hash whose expiry lies
  // after `now`. NotFound when there is none ("find idempotency key: …");
  // an unreadable time stamp fails with "parse idempotency time: …".
  virtual store::IdempotencyRecord IdempotencyRecord(std::int64_t establishmentID, std::string_view scope,
                                                     std::string_view keyHash, Time now) = 0;

  // Inserts the record (a status only for "done"). An existing row of the
  // same establishment, scope and key hash is replaced only when its expiry
  // is at or before the new record's CreatedAt; when nothing was inserted or
  // replaced the result is Conflict. A record bound to an account that is no
  // longer there is refused (the foreign key). Errors: "save idempotency
  // key: …".
  virtual void SaveIdempotencyRecord(std::int64_t establishmentID, const store::IdempotencyRecord& record) = 0;

  // Deletes every record whose expiry is at or before `now`; returns how
  // many. Errors: "purge idempotency keys: …".
  virtual std::int64_t PurgeIdempotencyRecords(Time now) = 0;
};

}  // namespace corvanel::store
