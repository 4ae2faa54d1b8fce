#include "sqlitestore/context.h"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "db/db.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"

namespace corvanel::store::sqlite {

namespace {

// The units of work open on this thread, innermost first: each holds the
// writer connection of its database for the whole unit.
struct OpenUnit {
  db::Writer* writer;
  db::Conn* conn;
  OpenUnit* outer;
  // What runs once the unit commits (AfterCommit), in the order queued;
  // nested units of the same writer queue here too.
  std::vector<std::function<void()>> after;
  // The clock's reading once the unit's transaction had begun (the writer
  // held): the earliest instant its writes store (Context::WriteInstant).
  Time instant{};
};
thread_local OpenUnit* openUnits = nullptr;

// The unit open on this thread over `writer`, or null.
OpenUnit* openUnit(const db::Writer& writer) {
  for (OpenUnit* u = openUnits; u != nullptr; u = u->outer) {
    if (u->writer == &writer) return u;
  }
  return nullptr;
}

// The connection of the unit open on this thread over `writer`, or null.
db::Conn* joinedConn(const db::Writer& writer) {
  OpenUnit* u = openUnit(writer);
  return u != nullptr ? u->conn : nullptr;
}

// The snapshots open on this thread (UnitOfWork::Snapshot), innermost
// first: each holds a reader connection of its database in one read
// transaction.
struct OpenSnapshot {
  const db::Reader* reader;
  db::Conn* conn;
  OpenSnapshot* outer;
};
thread_local OpenSnapshot* openSnapshots = nullptr;

// The connection of the snapshot open on this thread over `reader`, or null.
db::Conn* snapshotConn(const db::Reader& reader) {
  for (OpenSnapshot* s = openSnapshots; s != nullptr; s = s->outer) {
    if (s->reader == &reader) return s->conn;
  }
  return nullptr;
}

// Every savepoint of an operation or nested unit takes this name; SQLite
// releases or rolls back the innermost of equal names first.
constexpr const char* kSavepoint = "SAVEPOINT store_op";
constexpr const char* kRelease = "RELEASE store_op";

}  // namespace

// ---- StoreConn ----

StoreConn::StoreConn(db::Conn* joined, bool unit) : conn_(joined), unit_(unit) {}
StoreConn::StoreConn(db::Conn&& owned) : owned_(std::move(owned)), conn_(&*owned_) {}
StoreConn::StoreConn(StoreConn&& other) noexcept : conn_(other.conn_), unit_(other.unit_) {
  if (other.owned_) {
    owned_.emplace(std::move(*other.owned_));
    conn_ = &*owned_;
    other.owned_.reset();
  }
  other.conn_ = nullptr;
}
StoreConn::~StoreConn() = default;

SQLite::Database& StoreConn::operator*() const { return **conn_; }
SQLite::Database* StoreConn::operator->() const { return conn_->operator->(); }
db::Stmt StoreConn::Prepare(std::string_view sql) { return conn_->Prepare(sql); }
void StoreConn::Exec(const char* sql) { conn_->Exec(sql); }

// ---- WriteTx ----

WriteTx::WriteTx(StoreConn& conn) {
  if (conn.Joined()) {
    db::Conn& c = conn;
    c.Exec(kSavepoint);
    savepoint_ = &c;
  } else {
    tx_ = new db::Tx(conn);
  }
}

WriteTx::~WriteTx() {
  if (savepoint_ && !done_) {
    // A failed statement may already have ended the unit's transaction.
    sqlite3* handle = (*savepoint_)->getHandle();
    if (sqlite3_get_autocommit(handle) == 0) {
      sqlite3_exec(handle, "ROLLBACK TO store_op", nullptr, nullptr, nullptr);
      sqlite3_exec(handle, kRelease, nullptr, nullptr, nullptr);
    }
  }
  delete tx_;
}

void WriteTx::Commit() {
  if (savepoint_) {
    savepoint_->Exec(kRelease);
  } else {
    tx_->Commit();
  }
  done_ = true;
}

// ---- Context ----

Context::Context(db::Writer& w, db::Reader& r, Clock now)
    : writer(w), reader(r), now_(std::move(now)), orderHooks_(std::make_unique<OrderHookRegistry>()) {}

Context::~Context() = default;

Time Context::Now() const { return now_(); }

Time Context::WriteInstant(Time given) const {
  const OpenUnit* unit = openUnit(writer);
  return std::max(given, unit != nullptr ? unit->instant : Now());
}

bool Context::joined() const { return joinedConn(writer) != nullptr; }

StoreConn Context::Write() {
  if (db::Conn* c = joinedConn(writer)) return StoreConn(c, true);
  return StoreConn(writer.Acquire());
}

StoreConn Context::Read() {
  if (db::Conn* c = joinedConn(writer)) return StoreConn(c, true);
  if (db::Conn* c = snapshotConn(reader)) return StoreConn(c, false);
  return StoreConn(reader.Acquire());
}

void Context::UnitOfWork::Execute(const std::function<void()>& fn) {
  if (OpenUnit* open = openUnit(ctx_.writer)) {
    // Nested: a savepoint of the open unit. What it queued to run after the
    // commit goes with its writes when it fails.
    const std::size_t queued = open->after.size();
    try {
      StoreConn conn = ctx_.Write();
      WriteTx tx(conn);
      fn();
      tx.Commit();
    } catch (...) {
      open->after.resize(queued);
      throw;
    }
    return;
  }
  std::vector<std::function<void()>> after;
  {
    db::Conn conn = ctx_.writer.Acquire();
    std::optional<db::Tx> tx;
    try {
      tx.emplace(conn);
    } catch (...) {
      passError();
    }
    OpenUnit unit{&ctx_.writer, &conn, openUnits, {}, ctx_.Now()};
    openUnits = &unit;
    struct Close {
      OpenUnit& unit;
      ~Close() { openUnits = unit.outer; }
    };
    {
      Close close{unit};
      fn();
    }
    try {
      tx->Commit();
    } catch (...) {
      passError();
    }
    after = std::move(unit.after);
  }
  // Committed, and the writer is handed back: what runs now reads and
  // writes like any caller outside the unit (an audit row, another unit).
  for (const std::function<void()>& done : after) done();
}

void Context::UnitOfWork::AfterCommit(std::function<void()> fn) {
  if (OpenUnit* open = openUnit(ctx_.writer)) {
    open->after.push_back(std::move(fn));
    return;
  }
  fn();
}

void Context::UnitOfWork::Snapshot(const std::function<void()>& fn) {
  if (ctx_.joined() || snapshotConn(ctx_.reader) != nullptr) return fn();
  db::Conn conn = ctx_.reader.Acquire();
  // A deferred BEGIN: the read transaction, and with it the snapshot, starts
  // at the first read. The reads' own BEGIN and COMMIT are skipped, since the
  // connection is lent to them as a joined one.
  try {
    conn.Exec("BEGIN");
  } catch (...) {
    passError();
  }
  OpenSnapshot snapshot{&ctx_.reader, &conn, openSnapshots};
  openSnapshots = &snapshot;
  struct Close {
    OpenSnapshot& snapshot;
    ~Close() { openSnapshots = snapshot.outer; }
  };
  {
    Close close{snapshot};
    fn();
  }
  // Ends the read transaction; the connection's destructor rolls back one
  // that a throw left open.
  try {
    conn.Exec("COMMIT");
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
