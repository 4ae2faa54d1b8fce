// Guest presence sessions: the token's hash and its issue time.

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "db/db.h"
#include "store/sqlite/foundation.h"
#include "store/sqlite/areas.h"

namespace corvanel::store::sqlite {

std::string presenceHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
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
