// Server-side login sessions: how they are stored, when a stored session still
// counts, and how stale ones are removed.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

namespace {

using namespace std::chrono_literals;

// Sessions whose lifetime (expiry minus creation) is at most this are
// idle-limited to a day; longer ones (the 30-day device sessions) to 30 days.
constexpr auto kShortLifetime = std::chrono::days{7} + 1min;
constexpr auto kShortIdle = std::chrono::days{1};
constexpr auto kLongIdle = std::chrono::days{30};

// Activity is recorded at most this often.
constexpr const char* kTouchInterval = "-5 minutes";

}  // namespace

void SessionArea::CreateSession(const store::Session& session) {
  // created_at is written from the store's clock rather than the column's
  // default, so that the lifetime (expiry minus creation) that decides the
  // idle limit is measured on one clock.
  const std::string nowText = stamp(ctx_.Now());
  withStep("create session", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "INSERT INTO sessions (token_hash, user_id, csrf_token, expires_at, created_at, last_seen_at) "
          "VALUES (?, ?, ?, ?, ?, ?)");
      st->bind(1, session.TokenHash);
      st->bind(2, session.UserID);
      st->bind(3, session.CSRFToken);
      st->bind(4, stamp(session.ExpiresAt));
      st->bind(5, nowText);
      st->bind(6, nowText);
      st->exec();
    });
  });
}

std::pair<store::Session, store::User> SessionArea::Session(std::string_view tokenHash) {
  store::Session s;
  std::int64_t establishmentID = 0;
  std::string expires, created, lastSeen;
  withStep("find session", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT s.token_hash, s.user_id, s.csrf_token, s.expires_at, s.created_at, s.last_seen_at, "
        "u.establishment_id FROM sessions s JOIN users u ON u.id = s.user_id "
        "WHERE s.token_hash = ? AND u.active = 1");
    st->bind(1, std::string(tokenHash));
    if (!st->executeStep()) throw NotFound();
    s.TokenHash = st->getColumn(0).getString();
    s.UserID = st->getColumn(1).getInt64();
    s.CSRFToken = st->getColumn(2).getString();
    expires = st->getColumn(3).getString();
    created = st->getColumn(4).getString();
    lastSeen = st->getColumn(5).getString();
    establishmentID = st->getColumn(6).getInt64();
  });

  const Time now = ctx_.Now();
  s.ExpiresAt = withStep("parse session expiry", [&] { return parseTime(expires); });
  if (s.ExpiresAt <= now) throw NotFound();
  s.CreatedAt = withStep("parse session creation time", [&] { return parseTime(created); });
  s.LastSeenAt = withStep("parse session activity", [&] { return parseTimeOrZero(lastSeen); });

  const auto idle = (s.ExpiresAt - s.CreatedAt) <= kShortLifetime ? Time::duration(kShortIdle)
                                                                   : Time::duration(kLongIdle);
  if (now - s.LastSeenAt >= idle) throw NotFound();

  // An archived user ends the session's use here ("find user").
  return {s, users_.User(establishmentID, s.UserID)};
}

void SessionArea::DeleteSession(std::string_view tokenHash) {
  withStep("delete session", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare("DELETE FROM sessions WHERE token_hash = ?");
      st->bind(1, std::string(tokenHash));
      st->exec();
    });
  });
}

void SessionArea::TouchSession(std::string_view tokenHash, Time at) {
  withStep("touch session", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "UPDATE sessions SET last_seen_at = ?1 WHERE token_hash = ?2 "
          "AND julianday(last_seen_at) <= julianday(?1, ?3)");
      st->bind(1, stamp(at));
      st->bind(2, std::string(tokenHash));
      st->bind(3, kTouchInterval);
      st->exec();
    });
  });
}

void SessionArea::RevokeOtherSessions(std::int64_t userID, std::string_view keepTokenHash) {
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      auto sessions = conn.Prepare("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?");
      sessions->bind(1, userID);
      sessions->bind(2, std::string(keepTokenHash));
      sessions->exec();
      auto devices = conn.Prepare("DELETE FROM tv_device_sessions WHERE user_id = ?");
      devices->bind(1, userID);
      devices->exec();
    });
  } catch (...) {
    passError();
  }
}

void SessionArea::PurgeSessions(Time now) {
  const std::string at = stamp(now);
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare("DELETE FROM survey_nonces WHERE julianday(expires_at) <= julianday(?)");
      st->bind(1, at);
      st->exec();
    });
  } catch (...) {
    passError();  // the sessions wait for the next run
  }
  withStep("purge sessions", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // 7.001 days: the 7-day sessions and the minute of slack they may carry.
      auto st = conn.Prepare(
          "DELETE FROM sessions WHERE julianday(expires_at) <= julianday(?1) "
          "OR julianday(last_seen_at) <= julianday(?1, CASE WHEN julianday(expires_at) - julianday(created_at) "
          "> 7.001 THEN '-30 days' ELSE '-1 day' END)");
      st->bind(1, at);
      st->exec();
    });
  });
}

}  // namespace corvanel::store::sqlite
