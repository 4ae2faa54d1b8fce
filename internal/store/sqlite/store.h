#pragma once
// The SQLite store: the one value that implements every store interface.
// Methods that only read use the reader pool; every write, and every read
// that decides a write, runs in an immediate transaction on the writer. The
// store keeps no state between calls and is shared by all threads.

#include <cstdint>
#include <string_view>
#include <utility>

#include "audit/audit.h"
#include "push/store.h"
#include "store/idempotency.h"
#include "store/push.h"
#include "store/retention.h"
#include "store/store.h"

namespace corvanel::db {
class Writer;
class Reader;
}  // namespace corvanel::db

namespace corvanel::store::sqlite {

class Store final : public store::EstablishmentStore,
                    public store::UserStore,
                    public store::SessionStore,
                    public store::AuditStore,
                    public store::HealthStore,
                    public store::HistoryRetention,
                    public store::IdempotencyStore,
                    public push::Store,
                    public store::LatePushCallStore {
 public:
  // `writer` and `reader` (the pools of one opened database) must outlive the
  // store. `now`, when given, replaces the system clock for every decision
  // that depends on the current time.
  Store(db::Writer& writer, db::Reader& reader, Clock now = {});

  // HealthStore: checks that a reader connection answers "SELECT 1"; throws
  // its failure.
  void CheckHealth() override;

  // The writer pool, for first-run setup's own transaction.
  db::Writer& SetupDB() { return *writer_; }

  // EstablishmentStore (establishments.cpp)
  store::Establishment CreateEstablishment(std::string_view name, std::string_view slug) override;
  store::Establishment Establishment(std::int64_t id) override;
  store::Establishment EstablishmentBySlug(std::string_view slug) override;
  // (settings.cpp)
  store::Settings Settings(std::int64_t establishmentID) override;
  void UpdateSettings(std::int64_t establishmentID, const SettingsEdit& edit) override;

  // UserStore (users.cpp)
  void CreateUser(store::User& user) override;
  store::User User(std::int64_t establishmentID, std::int64_t userID) override;
  store::User UserByEmail(std::string_view email) override;

  // SessionStore (sessions.cpp)
  void CreateSession(const store::Session& session) override;
  void DeleteSession(std::string_view tokenHash) override;
  void PurgeSessions(Time now) override;
  void RevokeOtherSessions(std::int64_t userID, std::string_view keepTokenHash) override;
  std::pair<store::Session, store::User> Session(std::string_view tokenHash) override;
  void TouchSession(std::string_view tokenHash, Time at) override;

  // Two-step reset (totp_reset.cpp): in one write transaction removes the
  // user's two-step enrolment and, when there was one, the recovery codes,
  // pending login challenges, sessions and TV device sessions. Returns
  // whether anything was removed; a missing or archived user is NotFound
  // ("find user: …").
  bool ResetTOTP(std::int64_t establishmentID, std::int64_t userID);

  // AuditStore (audit.cpp): inserts the entry, created_at from its
  // CreatedAt; lists an establishment's entries page by page.
  void InsertAudit(const audit::Entry& entry) override;
  Page ListAudit(std::int64_t establishmentID, const audit::Filter& filter) override;

  // HistoryRetention (retention.cpp)
  void MaintainHistory(Time now) override;

  // IdempotencyStore (idempotency.cpp)
  store::IdempotencyRecord IdempotencyRecord(std::int64_t establishmentID, std::string_view scope,
                                             std::string_view keyHash, Time now) override;
  void SaveIdempotencyRecord(std::int64_t establishmentID, const store::IdempotencyRecord& record) override;
  std::int64_t PurgeIdempotencyRecords(Time now) override;

  // push::Store and LatePushCallStore (push.cpp)
  void PushResult(std::int64_t subscriptionID, int status, bool ok, Time at) override;
  void Subscribe(const push::Subscription& sub, std::string_view userAgent) override;
  std::vector<push::Subscription> Subscriptions(std::int64_t establishmentID) override;
  void Unsubscribe(std::int64_t establishmentID, std::int64_t userID, std::string_view endpoint) override;
  std::vector<PushCall> LatePushCalls(Time now) override;

 private:
  Time now() const;  // the injected clock's time, or the system time

  db::Writer* writer_;  // the single write connection
  db::Reader* reader_;  // the read-only pool
  Clock now_;           // optional
};

}  // namespace corvanel::store::sqlite
