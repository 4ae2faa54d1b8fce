#pragma once
// The database context every SQLite store area works on: the writer, the
// reader pool and the clock of one opened database, and the unit of work
// over them. Area write operations take the writer through Write(): inside a
// unit of work open on the calling thread they get that unit's connection
// (the thread already holds the writer) and their transactions become
// savepoints of the unit's transaction; outside one they take the writer as
// before. Reads through Read() likewise use the unit's connection inside a
// unit, so that they see what the unit wrote, and a reader otherwise. Used by
// the package's .cpp files and by whoever builds areas.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "db/db.h"
#include "store/records_store.h"
#include "store/unit_of_work.h"

namespace SQLite {
class Database;
}

namespace corvanel::store::sqlite {

class OrderHookRegistry;  // order_hooks.h

// The connection of one operation: either taken from a pool for this
// operation (given back when destroyed) or borrowed from the unit of work or
// the read snapshot open on this thread. Offers what db::Conn offers.
class StoreConn {
 public:
  StoreConn(StoreConn&& other) noexcept;
  StoreConn& operator=(StoreConn&&) = delete;
  ~StoreConn();

  SQLite::Database& operator*() const;
  SQLite::Database* operator->() const;
  db::Stmt Prepare(std::string_view sql);
  void Exec(const char* sql);
  operator db::Conn&() const { return *conn_; }

  // Whether the connection belongs to the unit of work or the read snapshot
  // open on this thread: its transaction is open already.
  bool Joined() const { return !owned_; }
  // Whether it belongs to the unit of work open on this thread: its reads
  // may see writes that the unit later rolls back.
  bool InUnit() const { return unit_; }

 private:
  friend class Context;
  StoreConn(db::Conn* joined, bool unit);      // borrowed from the unit or the snapshot
  explicit StoreConn(db::Conn&& owned);        // taken for this operation

  std::optional<db::Conn> owned_;  // the taken connection; empty when borrowed
  db::Conn* conn_;                 // owned_'s, the unit's or the snapshot's
  bool unit_ = false;              // borrowed from the unit of work
};

// A write transaction on a StoreConn from Write(): BEGIN IMMEDIATE when the connection was
// taken for the operation, a savepoint when it belongs to a unit of work.
// Rolled back (to the savepoint) when destroyed without Commit.
class WriteTx {
 public:
  explicit WriteTx(StoreConn& conn);  // throws when BEGIN (or SAVEPOINT) fails
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  ~WriteTx();

  void Commit();  // throws when COMMIT (or RELEASE) fails; the destructor then rolls back

 private:
  db::Tx* tx_ = nullptr;      // the own transaction; null inside a unit
  db::Conn* savepoint_ = nullptr;  // the unit's connection holding our savepoint
  bool done_ = false;
};

class Context {
 public:
  // `writer` and `reader` must outlive the context; `now` is the clock of
  // every area over it (the environment's).
  Context(db::Writer& writer, db::Reader& reader, Clock now);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  db::Writer& writer;
  db::Reader& reader;

  // The injected clock's time, or the system time.
  Time Now() const;

  // The instant a write stores, for an operation inside the write
  // transaction open on this thread (called once that transaction has
  // begun): the caller's `given`, but never earlier than the clock once the
  // writer was held: the reading the unit of work open on this thread took
  // when its transaction began, else (an operation's own transaction) the
  // clock now. A caller reads its instant before it waits for the writer, so
  // without this a write that waited stored an instant earlier than one
  // that committed before it (a bill closed before its last payment); with
  // it, stored instants follow the commit order.
  Time WriteInstant(Time given) const;

  // The writer connection for one operation (see StoreConn).
  StoreConn Write();

  // A connection for one operation's reads: a reader, the connection of
  // the unit of work open on this thread, or the reader of the snapshot open
  // on this thread (UnitOfWork::Snapshot). Code that opens a read transaction
  // on it skips BEGIN and COMMIT when it is Joined (the unit's transaction
  // already gives one snapshot).
  StoreConn Read();

  // Runs `fn(db::Conn&)` in one write transaction of its own, or in a
  // savepoint of the unit of work open on this thread; commits when fn
  // returns, rolls back and rethrows when it throws. Returns what fn returns.
  template <class F>
  decltype(auto) Transaction(F&& fn) {
    StoreConn conn = Write();
    WriteTx tx(conn);
    db::Conn& c = conn;
    if constexpr (std::is_void_v<std::invoke_result_t<F&, db::Conn&>>) {
      fn(c);
      tx.Commit();
    } else {
      auto result = fn(c);
      tx.Commit();
      return result;
    }
  }

  // Runs `fn(db::Conn&)` as one member of the writer's group commit
  // (db::Writer::Grouped): for short writes that many requests make at once.
  // Inside a unit of work open on this thread it runs in a savepoint of the
  // unit instead. fn may run on another thread: it must use only the
  // connection it is given and what the caller's frame owns.
  template <class F>
  decltype(auto) Grouped(F&& fn) {
    if (joined()) return Transaction(std::forward<F>(fn));
    return writer.Grouped(std::forward<F>(fn));
  }

  // The unit of work over this context's writer.
  store::UnitOfWork& Work() { return work_; }

  // The order hooks every area's order operations run (order_hooks.h).
  OrderHookRegistry& OrderHooks() { return *orderHooks_; }

  // Erased personal data still sits in the write-ahead log until the log is
  // checkpointed and truncated. An area operation that erased something
  // calls NoteErasure once its transaction has committed; TakeErasure
  // answers whether one did since it last answered, and clears the mark (the
  // log truncation puts it back when it could not finish). Any thread.
  void NoteErasure() { erased_.store(true); }
  bool TakeErasure() { return erased_.exchange(false); }

 private:
  class UnitOfWork final : public store::UnitOfWork {
   public:
    explicit UnitOfWork(Context& ctx) : ctx_(ctx) {}
    void Execute(const std::function<void()>& fn) override;
    void AfterCommit(std::function<void()> fn) override;
    void Snapshot(const std::function<void()>& fn) override;

   private:
    Context& ctx_;
  };

  bool joined() const;  // a unit of work over this writer is open on this thread

  Clock now_;  // never empty
  std::atomic<bool> erased_{false};  // an erasure committed since the last TakeErasure
  UnitOfWork work_{*this};
  std::unique_ptr<OrderHookRegistry> orderHooks_;
};

// The base of every area: the shared context.
class Area {
 protected:
  explicit Area(Context& ctx) : ctx_(ctx) {}
  Context& ctx_;
};

}  // namespace corvanel::store::sqlite
