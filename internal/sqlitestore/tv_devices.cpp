// Device sessions of link-opened screens and the call transitions of TV
// boards.

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "store/tv.h"

namespace corvanel::store::sqlite {

void TVDeviceArea::IssueTVSession(std::string_view deviceToken, std::string_view linkToken,
                                  std::optional<std::int64_t> userID, Time expires) {
  // Only the hash of the device token is stored, so TVSession and EndTVSession must hash it the
  // same way to find the row.
  const std::string hash = presenceHash(deviceToken);
  withStep("issue tv session", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES (?, ?, ?, ?)");
      st->bind(1, hash);
      st->bind(2, std::string(linkToken));
      // A session without a user is stored with NULL; DeleteRoomSessions later selects on that.
      bindOptional(*st, 3, userID);
      st->bind(4, stamp(expires));
      st->exec();
    });
  });
}

std::optional<std::int64_t> TVDeviceArea::TVSession(std::string_view deviceToken, std::string_view linkToken,
                                                    Time now) {
  const std::string hash = presenceHash(deviceToken);
  // The outer optional tells whether a session matched, the inner one whether it has a user.
  // Flattening them would make a valid session without a user look like no session.
  std::optional<std::optional<std::int64_t>> found;
  withStep("find tv session", [&] {
    StoreConn conn = ctx_.Read();
    // Instants compared as Julian day numbers; a waiter's session counts only
    // while that user is an active waiter.
    auto st = conn.Prepare(
        "SELECT d.user_id FROM tv_device_sessions d LEFT JOIN users u ON u.id = d.user_id "
        "WHERE d.token_hash = ? AND d.tv_token = ? AND julianday(d.expires_at) > julianday(?) "
        "AND (d.user_id IS NULL OR (u.active = 1 AND u.role = 'waiter'))");
    st->bind(1, hash);
    st->bind(2, std::string(linkToken));
    st->bind(3, stamp(now));
    if (st->executeStep()) found = optionalID(st->getColumn(0));
  });
  // An unknown token, a different link, an expired session and a user who is no longer an active
  // waiter all end in the same NotFound.
  if (!found) NotFound().ThrowWithStep("find tv session");
  return *found;
}

void TVDeviceArea::TVTransition(std::int64_t establishmentID, std::int64_t callID,
                                std::optional<std::int64_t> userID, std::string_view actor, bool complete, Time at) {
  // Both statements use the same six numbered parameters, so one set of binds serves either. The
  // condition sits in the UPDATE itself, so no other write can slip between check and change. When
  // completing, the passive actor may take a pending call or one it acknowledged itself without a
  // user. If user 7 acknowledged the call, its update changes no row; another actor's would
  // succeed.
  const char* sql =
      complete ? "UPDATE calls SET status = 'done', completed_at = ?1, completed_by = ?2, tv_completed_actor = ?3 "
                 "WHERE establishment_id = ?4 AND id = ?5 AND status IN ('pending', 'acknowledged') "
                 "AND (?3 <> ?6 OR status = 'pending' "
                 "OR (acknowledged_by IS NULL AND tv_actor = ?6))"
               : "UPDATE calls SET status = 'acknowledged', acknowledged_at = ?1, acknowledged_by = ?2, tv_actor = ?3 "
                 "WHERE establishment_id = ?4 AND id = ?5 AND status = 'pending' "
                 "AND (?3 <> ?6 OR status = 'pending' "
                 "OR (acknowledged_by IS NULL AND tv_actor = ?6))";
  const int changed = withStep("tv transition", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare(sql);
    st->bind(1, stamp(at));
    bindOptional(*st, 2, userID);
    st->bind(3, std::string(actor));
    st->bind(4, establishmentID);
    st->bind(5, callID);
    st->bind(6, std::string(PassiveTVActor));
    return st->exec();
  });
  // No changed row means the call is unknown, belongs to another establishment or is not in a
  // permitted state; the caller cannot tell which.
  if (changed == 0) throw Conflict();
}

std::vector<std::int64_t> TVDeviceArea::PassiveEstablishments() {
  return withStep("list passive establishments", [&] {
    StoreConn conn = ctx_.Read();
    // json_extract raises an error on malformed JSON, hence the json_valid test. A JSON true is
    // extracted as 1, and a missing key gives NULL, which IS 1 treats as false.
    auto st = conn.Prepare(
        "SELECT id FROM establishments WHERE tv_token IS NOT NULL AND json_valid(settings_json) "
        "AND json_extract(settings_json, '$.tv_passive_mode') IS 1 ORDER BY id");
    std::vector<std::int64_t> out;
    while (st->executeStep()) out.push_back(st->getColumn(0).getInt64());
    return out;
  });
}

void TVDeviceArea::DeleteRoomSessions(std::int64_t establishmentID) {
  withStep("delete room sessions", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // Sessions with a user are kept. The rest are matched through the establishment's current TV
      // and KDS tokens, so this has to run before a token is replaced: sessions under the old one
      // would no longer match.
      auto st = conn.Prepare(
          "DELETE FROM tv_device_sessions WHERE user_id IS NULL AND tv_token IN "
          "(SELECT tv_token FROM establishments WHERE id = ?1 AND tv_token IS NOT NULL "
          " UNION SELECT kds_token FROM establishments WHERE id = ?1 AND kds_token IS NOT NULL)");
      st->bind(1, establishmentID);
      st->exec();
    });
  });
}

bool TVDeviceArea::EndTVSession(std::string_view deviceToken, std::string_view linkToken) {
  const std::string hash = presenceHash(deviceToken);
  return withStep("end device session", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare("DELETE FROM tv_device_sessions WHERE token_hash = ? AND tv_token = ?");
    st->bind(1, hash);
    st->bind(2, std::string(linkToken));
    // False means that no session matched both tokens, so ending the same session twice gives true
    // and then false.
    return st->exec() > 0;
  });
}

}  // namespace corvanel::store::sqlite
