#pragma once
// The program's one SQLite database, opened as two pools of connections: a
// writer with exactly one connection, through which every write and every
// read-then-write passes in an immediate transaction, and up to eight
// read-only connections for queries. Every connection runs in WAL mode with
// foreign keys on, a 5000 ms busy timeout and synchronous NORMAL; readers are
// also query_only, and the writer runs secure_delete=FAST, so erased personal
// data does not linger in freed pages. Readers never wait for the writer.
//
// Code that runs statements includes <SQLiteCpp/SQLiteCpp.h> in its .cpp file;
// this header only names the SQLiteCpp types.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace corvanel::db {

class DB;
class Pool;        // a set of connections with a limit (db.cpp)
struct Connection;  // one connection and its statement cache (db.cpp)
struct WriteGroup;  // the queue of grouped writes (db.cpp)
struct GroupWait;   // how a queued writer waits for its group (db.cpp)

std::unique_ptr<DB> Open(std::string_view path);

// A statement prepared on a borrowed connection, taken from that connection's
// cache. Destroying the handle resets the statement and clears its bindings,
// so a finished read never keeps a snapshot open (nor blocks a DROP). It must
// not outlive the Conn it came from.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  SQLite::Statement& operator*() const { return *stmt_; }
  SQLite::Statement* operator->() const { return stmt_; }

 private:
  friend class Conn;
  Stmt(SQLite::Statement* stmt, bool* busy, std::unique_ptr<SQLite::Statement> owned);

  SQLite::Statement* stmt_;                  // the statement in use
  bool* busy_;                               // the cache slot's in-use flag; null when not cached
  std::unique_ptr<SQLite::Statement> owned_;  // set when the statement is not cached
};

// One connection borrowed from a pool; given back when destroyed. Use it from
// one thread at a time. A connection handed back inside a transaction is
// rolled back first.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  ~Conn();

  SQLite::Database& operator*() const;
  SQLite::Database* operator->() const;

  // Returns the statement for `sql`, prepared once per connection and reused
  // (pass fixed texts; never build `sql` from outside input — bind values).
  // Throws SQLite::Exception when the text does not prepare.
  Stmt Prepare(std::string_view sql);

  // Runs `sql` (one or more statements without parameters; rows are ignored).
  void Exec(const char* sql);

 private:
  friend class Pool;
  Conn(Pool* pool, Connection* conn) : pool_(pool), conn_(conn) {}
  static Stmt uncached(std::unique_ptr<SQLite::Statement> stmt);  // a statement for one use

  Pool* pool_;
  Connection* conn_;
};

// An immediate transaction on a writer connection: BEGIN IMMEDIATE when made,
// ROLLBACK when destroyed without Commit (on any early exit or exception).
class Tx {
 public:
  explicit Tx(Conn& conn);  // throws when BEGIN fails
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  void Commit();  // throws when COMMIT fails; the destructor then rolls back

 private:
  Conn& conn_;
  bool done_ = false;
};

// The writer pool: one connection, shared by every thread in turn.
class Writer {
 public:
  ~Writer();

  // Takes the writer connection, waiting while another thread holds it. Do not
  // call it again on a thread that already holds the connection.
  Conn Acquire();

  // Runs `fn(Conn&)` in one immediate transaction and commits; rolls back and
  // rethrows when fn throws. Returns what fn returns.
  template <class F>
  decltype(auto) Transaction(F&& fn) {
    Conn conn = Acquire();
    Tx tx(conn);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Conn&>>) {
      fn(conn);
      tx.Commit();
    } else {
      auto result = fn(conn);
      tx.Commit();
      return result;
    }
  }

  // Runs `fn(Conn&)` as one member of a group commit and returns what it
  // returns once its writes are committed. While one thread holds the writer
  // for a group, the work that other threads hand in meanwhile is queued and
  // run by that thread, each in a savepoint of one immediate transaction, and
  // one COMMIT makes the whole group durable. Under load this runs queued
  // writes back to back instead of handing the connection from thread to
  // thread and committing each apart.
  //
  // `fn` may run on another thread than the caller's, so it must touch only
  // the connection and what the caller's frame owns, must not take the writer
  // itself and must have no effect outside the database. When fn throws, its
  // savepoint is rolled back, the others stay, and its exception is rethrown
  // here; when the COMMIT fails, every member of the group gets that error.
  template <class F>
  auto Grouped(F&& fn) -> std::invoke_result_t<F&, Conn&> {
    using R = std::invoke_result_t<F&, Conn&>;
    if constexpr (std::is_void_v<R>) {
      GroupJob job{[](void* f, Conn& c) { (*static_cast<std::remove_reference_t<F>*>(f))(c); }, &fn};
      runGrouped(job);
    } else {
      struct Frame {
        std::remove_reference_t<F>* fn;
        std::optional<R> result;
      } frame{&fn, std::nullopt};
      GroupJob job{[](void* f, Conn& c) {
                     auto* fr = static_cast<Frame*>(f);
                     fr->result.emplace((*fr->fn)(c));
                   },
                   &frame};
      runGrouped(job);
      return std::move(*frame.result);
    }
  }

  // How many commits the writer connection has made since the database was
  // opened (transactions, groups and single statements alike). It advances
  // once a commit is visible to readers, so a reader that takes the count
  // before it starts reading sees at least what the count says. Writes that
  // another program makes to the file do not move it.
  std::uint64_t Commits() const;

  // One piece of grouped work (see Grouped); public only for db.cpp.
  struct GroupJob {
    void (*run)(void*, Conn&);
    void* arg;
    std::exception_ptr error{};
    GroupWait* wait = nullptr;  // set by runGrouped
  };

 private:
  friend class DB;
  friend std::unique_ptr<DB> Open(std::string_view path);
  explicit Writer(std::unique_ptr<Pool> pool);
  void runGrouped(GroupJob& job);  // runs or queues job; rethrows its error
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<WriteGroup> group_;  // the queue of grouped work
};

// The reader pool: up to eight query_only connections, opened on first use.
class Reader {
 public:
  ~Reader();

  // Takes an idle reader connection, opening one while fewer than eight exist
  // and waiting otherwise.
  Conn Acquire();

 private:
  friend class DB;
  friend std::unique_ptr<DB> Open(std::string_view path);
  explicit Reader(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// The opened database. Not copyable; the store keeps references to its pools.
class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();  // closes what Close has not closed

  db::Writer& Writer() { return *writer_; }
  db::Reader& Reader() { return *reader_; }

  // The absolute path of the database file.
  const std::string& Path() const { return path_; }

  // Gives back the memory SQLite holds for the connections of both pools that
  // no one has borrowed: their cached statements (prepared again on their
  // next use) and their page caches (read again from the file). Each is taken
  // out of its pool while it is released, so no request can borrow it
  // meanwhile (one that asks waits or opens another reader); a connection
  // borrowed now is left as it is. Any thread may call it, but never while
  // Close runs.
  void ReleaseIdleMemory();

  // Closes the reader pool, then the writer pool. No connection may be in use.
  // SQLite defers closing while statements are alive, so closing cannot fail.
  void Close();

 private:
  friend std::unique_ptr<DB> Open(std::string_view path);
  DB(std::string path, std::unique_ptr<db::Writer> writer, std::unique_ptr<db::Reader> reader);

  std::string path_;
  std::unique_ptr<db::Writer> writer_;
  std::unique_ptr<db::Reader> reader_;
};

// Opens the database file at `path` (relative paths resolve against the
// working directory), creating missing folders (mode 0700) and a missing file
// (mode 0600), and checks the writer connection. Throws std::runtime_error
// with the failing step: "create database directory: …", "resolve database
// path: …", "open writer: …", "open reader: …" or "ping database: …".
std::unique_ptr<DB> Open(std::string_view path);

}  // namespace corvanel::db
