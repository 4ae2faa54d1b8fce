// Web push subscriptions of staff browsers (table push_subscriptions) and the
// late-call query of the staff notices.

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {
namespace {

// Subscriptions kept per user and establishment (the newest remain).
constexpr std::int64_t kUserSubscriptions = 5;
// A new endpoint is refused once the establishment holds this many, unless
// the user's oldest makes room.
constexpr std::int64_t kEstablishmentSubscriptions = 200;

}  // namespace

// Records the outcome and then decides about removal in the same transaction, so the delete sees
// the new counter. A success resets the counter, hence only failures in a row add up. An id that
// is gone already matches no row in either statement and causes no error.
void PushArea::PushResult(std::int64_t subscriptionID, int status, bool ok, Time at) {
  withStep("record push result", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      if (ok) {
        auto st = conn.Prepare("UPDATE push_subscriptions SET failures = 0, last_ok_at = ? WHERE id = ?");
        st->bind(1, stamp(at));
        st->bind(2, subscriptionID);
        st->exec();
      } else {
        auto st = conn.Prepare("UPDATE push_subscriptions SET failures = failures + 1 WHERE id = ?");
        st->bind(1, subscriptionID);
        st->exec();
      }
      // With 4 earlier failures the update above makes 5 and the row goes now. The HTTP codes 404
      // and 410 say that the endpoint no longer exists, so they remove it at the first answer,
      // whatever the counter.
      auto del = conn.Prepare("DELETE FROM push_subscriptions WHERE id = ? AND (failures >= 5 OR ? IN (404, 410))");
      del->bind(1, subscriptionID);
      del->bind(2, status);
      del->exec();
    });
  });
}

// Stores a new endpoint or refreshes a known one, then trims the user's list. Lookup, limit, write
// and trimming share one transaction, so the counts still hold when the row is written.
void PushArea::Subscribe(const push::Subscription& sub, std::string_view userAgent) {
  withStep("subscribe push", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      std::int64_t existing = 0;
      {
        // The search spans all establishments and users. A known endpoint skips the limit and goes
        // to the update, which checks whose it is.
        auto st = conn.Prepare("SELECT COUNT(*) FROM push_subscriptions WHERE endpoint = ?");
        st->bind(1, sub.Endpoint);
        st->executeStep();
        existing = st->getColumn(0).getInt64();
      }
      if (existing == 0) {
        // The comparison gives 1 or 0 per row, so its sum is the number of rows of this user. Over
        // no rows SUM is NULL, which COALESCE turns into 0.
        auto st = conn.Prepare(
            "SELECT COUNT(*), COALESCE(SUM(user_id = ?), 0) FROM push_subscriptions WHERE establishment_id = ?");
        st->bind(1, sub.UserID);
        st->bind(2, sub.EstablishmentID);
        st->executeStep();
        const std::int64_t total = st->getColumn(0).getInt64();
        const std::int64_t mine = st->getColumn(1).getInt64();
        // At 200 rows a user with 5 may still add one: the total rises to 201 and the trimming
        // below brings it back to 200. A user with 4 would keep the new row, so the call is
        // refused.
        if (total >= kEstablishmentSubscriptions && mine < kUserSubscriptions) throw Conflict();
      }
      int changed = 0;
      if (existing == 0) {
        // Selecting from users puts the eligibility check into the insert: an inactive user,
        // another role or a wrong establishment yields no row, and changed stays 0.
        auto st = conn.Prepare(
            "INSERT INTO push_subscriptions (establishment_id, user_id, endpoint, p256dh, auth, user_agent, "
            "created_at) SELECT u.establishment_id, u.id, ?, ?, ?, ?, ? FROM users u "
            "WHERE u.id = ? AND u.establishment_id = ? AND u.active = 1 AND u.role IN ('waiter', 'admin')");
        st->bind(1, sub.Endpoint);
        st->bind(2, sub.P256DH);
        st->bind(3, sub.Auth);
        st->bind(4, std::string(userAgent));
        st->bind(5, stamp(ctx_.Now()));
        st->bind(6, sub.UserID);
        st->bind(7, sub.EstablishmentID);
        changed = st->exec();
      } else {
        // Only the owner's row matches, so nobody can take over an endpoint. created_at is left
        // alone, which means that a refresh does not make the subscription newer for the trimming.
        auto st = conn.Prepare(
            "UPDATE push_subscriptions SET p256dh = ?, auth = ?, user_agent = ?, failures = 0 "
            "WHERE endpoint = ? AND establishment_id = ? AND user_id = ? AND EXISTS (SELECT 1 FROM users u "
            "WHERE u.id = ? AND u.establishment_id = ? AND u.active = 1 AND u.role IN ('waiter', 'admin'))");
        st->bind(1, sub.P256DH);
        st->bind(2, sub.Auth);
        st->bind(3, std::string(userAgent));
        st->bind(4, sub.Endpoint);
        st->bind(5, sub.EstablishmentID);
        st->bind(6, sub.UserID);
        st->bind(7, sub.UserID);
        st->bind(8, sub.EstablishmentID);
        changed = st->exec();
      }
      // Both branches meet here: no row changed means an ineligible user or an endpoint that
      // belongs to someone else.
      if (changed == 0) throw Conflict();
      // Keeps the newest rows of this user. The id settles the order when two rows have the same
      // creation time.
      auto prune = conn.Prepare(
          "DELETE FROM push_subscriptions WHERE establishment_id = ? AND user_id = ? AND id NOT IN "
          "(SELECT id FROM push_subscriptions WHERE establishment_id = ? AND user_id = ? "
          "ORDER BY created_at DESC, id DESC LIMIT ?)");
      prune->bind(1, sub.EstablishmentID);
      prune->bind(2, sub.UserID);
      prune->bind(3, sub.EstablishmentID);
      prune->bind(4, sub.UserID);
      prune->bind(5, kUserSubscriptions);
      prune->exec();
    });
  });
}

// Role and active state are checked again on reading, because they may have changed since
// subscribing. The row of a deactivated user stays stored and is returned again once the user is
// active.
std::vector<push::Subscription> PushArea::Subscriptions(std::int64_t establishmentID) {
  return withStep("list push subscriptions", [&] {
    std::vector<push::Subscription> out;
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT p.id, p.establishment_id, p.user_id, p.endpoint, p.p256dh, p.auth FROM push_subscriptions p "
        "JOIN users u ON u.id = p.user_id AND u.establishment_id = p.establishment_id "
        "WHERE p.establishment_id = ? AND u.active = 1 AND u.role IN ('waiter', 'admin')");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      out.push_back({.ID = st->getColumn(0).getInt64(),
                     .EstablishmentID = st->getColumn(1).getInt64(),
                     .UserID = st->getColumn(2).getInt64(),
                     .Endpoint = st->getColumn(3).getString(),
                     .P256DH = st->getColumn(4).getString(),
                     .Auth = st->getColumn(5).getString()});
    }
    return out;
  });
}

// All three values must match, so a user cannot remove the subscription of another. No match is
// not an error, and repeating the call does no harm.
void PushArea::Unsubscribe(std::int64_t establishmentID, std::int64_t userID, std::string_view endpoint) {
  withStep("unsubscribe push", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "DELETE FROM push_subscriptions WHERE establishment_id = ? AND user_id = ? AND endpoint = ?");
      st->bind(1, establishmentID);
      st->bind(2, userID);
      st->bind(3, std::string(endpoint));
      st->exec();
    });
  });
}

// Reads the pending calls first and picks the late ones in C++, each against the late_minutes of
// its own establishment. The result keeps the order of the call ids.
std::vector<PushCall> PushArea::LatePushCalls(Time now) {
  // Holds the creation time as raw text next to the limit, since neither belongs in the returned
  // PushCall.
  struct row {
    PushCall call;
    std::string created;
    std::int64_t lateMinutes;
  };
  std::vector<row> rows = withStep("list late calls", [&] {
    std::vector<row> out;
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT c.id, c.establishment_id, t.label, c.button_label, c.created_at, e.late_minutes FROM calls c "
        "JOIN establishments e ON e.id = c.establishment_id JOIN tables t ON t.id = c.table_id "
        "WHERE c.status = 'pending' ORDER BY c.id");
    while (st->executeStep()) {
      out.push_back({{.ID = st->getColumn(0).getInt64(),
                      .EstablishmentID = st->getColumn(1).getInt64(),
                      .TableLabel = st->getColumn(2).getString(),
                      .ButtonLabel = st->getColumn(3).getString()},
                     st->getColumn(4).getString(),
                     st->getColumn(5).getInt64()});
    }
    return out;
  });
  // Compared as instants, so that a creation time written with another
  // precision or offset still counts right.
  std::vector<PushCall> late;
  withStep("parse call time", [&] {
    for (row& r : rows) {
      // The limit is inclusive: with 3 minutes and now at 12:00:00.000, a call of 11:57:00.000 is
      // late and one of 11:57:00.001 is not. Moving the call out is fine because rows is not read
      // again.
      if (parseTime(r.created) <= now - std::chrono::minutes(r.lateMinutes)) late.push_back(std::move(r.call));
    }
  });
  return late;
}

}  // namespace corvanel::store::sqlite
