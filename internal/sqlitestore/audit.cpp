// The audit trail: writing one entry and listing an establishment's entries
// page by page.

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

void AuditArea::InsertAudit(const audit::Entry& entry) {
  withStep("insert audit", [&] {
    // Every audited action writes one entry: they share the writer's group
    // commits.
    ctx_.Grouped([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      st->bind(1, entry.EstablishmentID);
      if (entry.UserID) {
        st->bind(2, *entry.UserID);
      } else {
        st->bind(2);  // NULL: an entry made by the system
      }
      st->bind(3, entry.UserName);
      st->bind(4, entry.Action);
      st->bind(5, entry.Target);
      st->bind(6, entry.Detail);
      st->bind(7, entry.IP);
      st->bind(8, stamp(entry.CreatedAt));
      st->exec();
    });
  });
}

namespace {

// The WHERE clause of a listing and the binds of its values, in order. The
// conditions are fixed SQL; every value the caller gave is bound. The action
// is a prefix compared with substr, so "%" or "_" in it are plain characters.
struct auditWhere {
  std::string where;
  std::vector<std::function<void(SQLite::Statement&, int)>> binds;

  void bindAll(SQLite::Statement& st) const {
    for (std::size_t i = 0; i < binds.size(); ++i) binds[i](st, static_cast<int>(i + 1));
  }
};

// The conditions both listings share: the establishment, the user, the
// action prefix and the period's start (each listing bounds the end itself).
auditWhere auditFilterWhere(std::int64_t establishmentID, const audit::Filter& filter) {
  auditWhere w;
  w.where = " WHERE establishment_id = ?";
  w.binds.push_back([establishmentID](SQLite::Statement& st, int i) { st.bind(i, establishmentID); });
  if (filter.UserID) {
    w.where += " AND user_id = ?";
    w.binds.push_back([id = *filter.UserID](SQLite::Statement& st, int i) { st.bind(i, id); });
  }
  if (!filter.Action.empty()) {
    w.where += " AND substr(action, 1, length(?)) = ?";
    w.binds.push_back([a = filter.Action](SQLite::Statement& st, int i) { st.bind(i, a); });
    w.binds.push_back([a = filter.Action](SQLite::Statement& st, int i) { st.bind(i, a); });
  }
  if (filter.From != Time{}) {
    w.where += " AND created_at >= ?";
    w.binds.push_back([t = stamp(filter.From)](SQLite::Statement& st, int i) { st.bind(i, t); });
  }
  return w;
}

constexpr const char* kAuditColumns =
    "SELECT id, establishment_id, user_id, user_name, action, target, detail, ip, created_at FROM audit_log";

// One row of kAuditColumns.
audit::Entry scanAuditEntry(SQLite::Statement& st) {
  audit::Entry e;
  e.ID = st.getColumn(0).getInt64();
  e.EstablishmentID = st.getColumn(1).getInt64();
  if (!st.getColumn(2).isNull()) e.UserID = st.getColumn(2).getInt64();
  e.UserName = st.getColumn(3).getString();
  e.Action = st.getColumn(4).getString();
  e.Target = st.getColumn(5).getString();
  e.Detail = st.getColumn(6).getString();
  e.IP = st.getColumn(7).getString();
  e.CreatedAt = parseTime(st.getColumn(8).getString());
  return e;
}

}  // namespace

std::vector<audit::Entry> AuditArea::ListAuditAfter(std::int64_t establishmentID, const audit::Filter& filter,
                                                    const std::optional<Cursor>& cursor, std::int64_t limit) {
  if (limit < 1) limit = PageSize;
  auditWhere w = auditFilterWhere(establishmentID, filter);
  // The upper bound of the index range: the cursor's stamp (ties broken by
  // id), else the filter's exclusive end.
  const std::string to = filter.To == Time{} ? "" : stamp(filter.To);
  std::string upper = cursor ? stamp(cursor->CreatedAt) : to;
  std::int64_t below = cursor ? cursor->ID : -1;  // -1 keeps the end exclusive
  if (cursor && !to.empty() && upper >= to) {
    upper = to;
    below = -1;
  }
  if (!upper.empty()) {
    w.where += " AND created_at <= ? AND (created_at < ? OR id < ?)";
    w.binds.push_back([upper](SQLite::Statement& st, int i) { st.bind(i, upper); });
    w.binds.push_back([upper](SQLite::Statement& st, int i) { st.bind(i, upper); });
    w.binds.push_back([below](SQLite::Statement& st, int i) { st.bind(i, below); });
  }
  std::vector<audit::Entry> out;
  try {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(kAuditColumns + w.where + " ORDER BY created_at DESC, id DESC LIMIT ?");
    w.bindAll(*st);
    st->bind(static_cast<int>(w.binds.size() + 1), limit);
    while (st->executeStep()) out.push_back(scanAuditEntry(*st));
  } catch (...) {
    passError();
  }
  return out;
}

AuditArea::Page AuditArea::ListAudit(std::int64_t establishmentID, const audit::Filter& filter) {
  auditWhere w = auditFilterWhere(establishmentID, filter);
  if (filter.To != Time{}) {
    w.where += " AND created_at < ?";
    w.binds.push_back([t = stamp(filter.To)](SQLite::Statement& st, int i) { st.bind(i, t); });
  }

  const std::int64_t page = filter.Page < 1 ? 1 : filter.Page;
  Page out;
  try {
    StoreConn conn = ctx_.Read();
    auto count = conn.Prepare("SELECT COUNT(*) FROM audit_log" + w.where);
    w.bindAll(*count);
    count->executeStep();
    out.Total = count->getColumn(0).getInt64();
    count->reset();

    auto st = conn.Prepare(kAuditColumns + w.where + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
    w.bindAll(*st);
    st->bind(static_cast<int>(w.binds.size() + 1), static_cast<std::int64_t>(PageSize));
    st->bind(static_cast<int>(w.binds.size() + 2), (page - 1) * PageSize);
    while (st->executeStep()) out.Entries.push_back(scanAuditEntry(*st));
  } catch (...) {
    passError();
  }
  return out;
}

}  // namespace corvanel::store::sqlite
