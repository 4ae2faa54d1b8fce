// The daily history retention: old finished calls, audit entries and closed
// orders go, each purge that deleted rows leaves an audit entry of its own,
// and SQLite refreshes its statistics and truncates its write-ahead log.

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"

namespace corvanel::store::sqlite {

namespace {

// A retention period counts only from 1 to 120 months.
bool validMonths(std::int64_t months) { return months >= 1 && months <= 120; }

// Finished calls before the cutoff; ?1 the establishment, ?2 the cutoff.
constexpr const char* kDeleteCalls =
    "DELETE FROM calls WHERE establishment_id = ?1 AND status = 'done' "
    "AND julianday(completed_at) < julianday(?2)";

// Audit entries of the establishment written before the cutoff.
int deleteAuditBefore(db::Conn& conn, std::int64_t establishmentID, Time cutoff) {
  db::Stmt st =
      conn.Prepare("DELETE FROM audit_log WHERE establishment_id = ?1 AND julianday(created_at) < julianday(?2)");
  st->bind(1, establishmentID);
  st->bind(2, stamp(cutoff));
  return st->exec();
}

// The failures a run collects, thrown together at its end.
class Failures {
 public:
  // Runs fn; a failure is kept and the run goes on.
  template <class F>
  void Collect(F&& fn) {
    try {
      try {
        fn();
      } catch (...) {
        passError();  // database failures become DatabaseError
      }
    } catch (...) {
      errors_.push_back(std::current_exception());
    }
  }

  // One failure is thrown as it is; several as one error whose text joins
  // theirs with line feeds.
  void ThrowIfAny() const {
    if (errors_.empty()) return;
    if (errors_.size() == 1) std::rethrow_exception(errors_.front());
    std::string text;
    for (const auto& e : errors_) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        if (!text.empty()) text += '\n';
        text += ex.what();
      }
    }
    throw std::runtime_error(text);
  }

 private:
  std::vector<std::exception_ptr> errors_;
};

}  // namespace

void RetentionArea::MaintainHistory(Time now) {
  struct Est {
    std::int64_t id;
    std::int64_t historyMonths;
  };
  std::vector<Est> ests;
  try {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare("SELECT id, history_months FROM establishments ORDER BY id");
    while (st->executeStep()) ests.push_back({st->getColumn(0).getInt64(), st->getColumn(1).getInt64()});
  } catch (...) {
    passError();
  }

  // Finished calls: the first failure ends the run.
  for (const Est& e : ests) {
    if (e.historyMonths <= 0) continue;
    try {
      StoreConn conn = ctx_.Write();
      auto st = conn.Prepare(kDeleteCalls);
      st->bind(1, e.id);
      st->bind(2, stamp(monthsBefore(now, e.historyMonths)));
      st->exec();
    } catch (...) {
      passError();
    }
  }

  Failures failures;

  // Deletes with `remove` the rows of `gone` older than `months`, and records
  // the purge on `recipient` when rows went.
  using Remove = int (*)(db::Conn&, std::int64_t, Time);
  auto purge = [&](std::int64_t gone, std::int64_t recipient, const std::string& table, Remove remove,
                   std::int64_t months) {
    const Time cutoff = monthsBefore(now, months);
    StoreConn conn = ctx_.Write();
    const int deleted = withStep("retenção de " + table + " do estabelecimento " + std::to_string(gone),
                                 [&] { return remove(conn, gone, cutoff); });
    if (deleted == 0) return;
    std::string detail = "quantidade apagada: " + std::to_string(deleted) + "; anteriores a " +
                         stamp(cutoff).substr(0, 10) + "; prazo: " + std::to_string(months) + " meses";
    if (gone != recipient) detail += "; tentativas de acesso sem estabelecimento";
    withStep("registro da retenção de " + table, [&] {
      auto st = conn.Prepare(
          "INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) "
          "VALUES (?, NULL, 'Sistema', 'retention.purge', ?, ?, '', ?)");
      st->bind(1, recipient);
      st->bind(2, table);
      st->bind(3, detail);
      st->bind(4, stamp(now));
      st->exec();
    });
  };

  // Audit entries and closed orders, by each establishment's security
  // settings. Entries without an establishment (failed logins of unknown
  // e-mails) go only when every establishment keeps its entries for a valid
  // period, and then by the longest of them.
  bool purgeOrphans = true;
  std::int64_t longestAudit = 0;
  for (const Est& e : ests) {
    store::Settings s;
    try {
      s = establishments_.Settings(e.id);
    } catch (...) {
      failures.Collect([&] { RethrowWithStep("retenção do estabelecimento " + std::to_string(e.id)); });
      purgeOrphans = false;
      continue;
    }
    if (validMonths(s.AuditRetentionMonths)) {
      failures.Collect([&] { purge(e.id, e.id, "audit_log", deleteAuditBefore, s.AuditRetentionMonths); });
      longestAudit = std::max(longestAudit, s.AuditRetentionMonths);
    } else {
      purgeOrphans = false;
    }
    if (validMonths(s.OrdersRetentionMonths)) {
      failures.Collect([&] { purge(e.id, e.id, "orders", orderrows::deleteClosedBefore, s.OrdersRetentionMonths); });
    }
  }
  if (purgeOrphans && longestAudit > 0) {
    failures.Collect([&] { purge(0, ests.front().id, "audit_log", deleteAuditBefore, longestAudit); });
  }

  bool optimized = false;
  failures.Collect([&] {
    ctx_.Write().Exec("PRAGMA optimize");
    optimized = true;
  });
  if (!optimized) failures.ThrowIfAny();

  failures.Collect([&] {
    StoreConn conn = ctx_.Write();
    if (!truncateLog(*conn)) throw std::runtime_error("checkpoint ocupado");
  });
  failures.ThrowIfAny();
}

}  // namespace corvanel::store::sqlite
