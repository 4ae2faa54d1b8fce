// Guest presence sessions: the token's hash and its issue time.

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>
#include <string>

#include "codec/sha256.h"
#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

std::string presenceHash(std::string_view token) {
  return codec::Sha256Hex(token);
}

void PresenceArea::IssueClient(std::string_view token, Time issuedAt) {
  const std::string hash = presenceHash(token);
  const std::string at = stamp(issuedAt);
  withStep("issue client", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare("INSERT OR IGNORE INTO client_presence_sessions (token_hash, issued_at) VALUES (?, ?)");
      st->bind(1, hash);
      st->bind(2, at);
      st->exec();
    });
  });
}

bool PresenceArea::ValidClient(std::string_view token, Time since) {
  const std::string hash = presenceHash(token);
  const std::string at = stamp(since);
  return withStep("check client", [&] {
    StoreConn conn = ctx_.Read();
    // Compared as Julian day numbers, so that any stored time-stamp form
    // orders by the instant it names.
    auto st = conn.Prepare(
        "SELECT COUNT(*) FROM client_presence_sessions WHERE token_hash = ? AND julianday(issued_at) >= julianday(?)");
    st->bind(1, hash);
    st->bind(2, at);
    st->executeStep();
    return st->getColumn(0).getInt64() > 0;
  });
}

}  // namespace corvanel::store::sqlite
