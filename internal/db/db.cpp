#include "db/db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "db/read_deadline.h"

namespace corvanel::db {

namespace fs = std::filesystem;

namespace {

// Settings of every connection, in this order; readers add query_only last.
// journal_mode answers with a row, which Exec ignores.
constexpr const char* kSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=1;"
    "PRAGMA busy_timeout=5000;"
    "PRAGMA synchronous=NORMAL;";
constexpr const char* kReaderOnly = "PRAGMA query_only=1;";
// The writer overwrites the content of deleted rows and freed pages (FAST:
// without extra writes where a page is freed whole), so erased personal data
// does not linger in the file. Readers never delete.
constexpr const char* kWriterOnly = "PRAGMA secure_delete=FAST;";

constexpr std::size_t kWriterConnections = 1;

// The log size at which a commit copies the log back into the file, as
// SQLite's own hook does (wal_autocheckpoint's default).
constexpr int kAutoCheckpointFrames = 1000;

// SQLite's hook after each commit of the writer connection, once the commit
// is in the log and the write lock is released: counts the commit, then
// checkpoints as SQLite's default hook, which this one replaces, would.
int countCommit(void* commits, sqlite3* db, const char* name, int frames) {
  static_cast<std::atomic<std::uint64_t>*>(commits)->fetch_add(1, std::memory_order_release);
  if (frames >= kAutoCheckpointFrames) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}
constexpr std::size_t kReaderConnections = 8;

// Distinct statement texts kept prepared per connection. Beyond it statements
// are prepared for one use, so that texts that vary cannot grow the cache.
constexpr std::size_t kStatementCacheLimit = 256;

// Turns off SQLite's memory statistics before the library starts. They are
// kept under one process-wide mutex that every allocation and free of every
// connection takes: with the readers busy, the writer, which holds the
// database's one write lock, kept queueing on that mutex. Nothing here reads
// the statistics. Once the library has started (another part of the process
// opened a database first) the setting can no longer change and is left as it
// is.
void configureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

[[noreturn]] void fail(std::string_view step, const std::exception& cause) {
  throw std::runtime_error(std::string(step) + ": " + cause.what());
}

// Creates the missing folders of `dir`, each readable by the owner alone.
void makeDirectories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  makeDirectories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), dir.string());
  }
}

// Creates the database file empty and owner-only when it does not exist yet;
// SQLite gives its -wal and -shm files the same mode. An existing file is left
// as it is.
void createPrivateFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), path.string());
}

// The read limit of this thread (ReadDeadline), if any.
thread_local std::optional<std::chrono::steady_clock::time_point> readDeadline;

// SQLite's progress callback on reader connections: a non-zero answer
// interrupts the running statement.
int readProgress(void*) {
  return readDeadline && std::chrono::steady_clock::now() >= *readDeadline ? 1 : 0;
}

// Virtual machine steps between two looks at the read limit.
constexpr int kProgressSteps = 1000;

}  // namespace

ReadDeadline::ReadDeadline(std::chrono::steady_clock::time_point at) : previous_(readDeadline) {
  if (!readDeadline || at < *readDeadline) readDeadline = at;
}

ReadDeadline::~ReadDeadline() { readDeadline = previous_; }

// One connection and the statements prepared on it. The cache is declared
// after the database so that statements are finalised first.
struct Connection {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Cached {
    std::unique_ptr<SQLite::Statement> stmt;
    bool busy = false;
  };

  Connection(const std::string& path, bool reader, std::atomic<std::uint64_t>* commits)
      // Opened by path, never as a URI: the absolute path cannot start with
      // "file:", so no character of it is read as URI syntax.
      : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX) {
    db.exec(kSettings);
    if (reader) {
      db.exec(kReaderOnly);
      sqlite3_progress_handler(db.getHandle(), kProgressSteps, readProgress, nullptr);
    } else {
      db.exec(kWriterOnly);
      sqlite3_wal_hook(db.getHandle(), countCommit, commits);
    }
  }

  // Finalises the cached statements and frees SQLite's page cache (with no
  // statement and no transaction left, none of its pages is held). Only for a
  // connection that nobody has borrowed: none of its Stmt is alive.
  void ReleaseMemory() {
    cache.clear();
    sqlite3_db_release_memory(db.getHandle());
  }

  SQLite::Database db;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache;
};

// A set of up to `limit` connections to one file, opened on demand.
class Pool {
 public:
  Pool(std::string path, std::size_t limit, bool reader)
      : path_(std::move(path)), limit_(limit), reader_(reader) {}

  Conn Acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!idle_.empty()) {
        Connection* c = idle_.back();
        idle_.pop_back();
        return Conn(this, c);
      }
      if (all_.size() + opening_ < limit_) {
        ++opening_;
        lock.unlock();
        std::unique_ptr<Connection> fresh;
        try {
          fresh = std::make_unique<Connection>(path_, reader_, &commits_);
        } catch (...) {
          lock.lock();
          --opening_;
          cv_.notify_one();
          throw;
        }
        lock.lock();
        --opening_;
        all_.push_back(std::move(fresh));
        return Conn(this, all_.back().get());
      }
      cv_.wait(lock);
    }
  }

  void Release(Connection* c) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(c);
    }
    cv_.notify_one();
  }

  // Releases the memory of each connection idle now (Connection::ReleaseMemory),
  // one at a time and outside the lock: the connection leaves the idle list
  // while it is released and comes back as a returned one does.
  void ReleaseIdleMemory() {
    std::vector<Connection*> idle;
    {
      std::lock_guard lock(mu_);
      idle = idle_;
    }
    for (Connection* c : idle) {
      {
        std::lock_guard lock(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), c);
        if (it == idle_.end()) continue;  // borrowed since
        idle_.erase(it);
      }
      c->ReleaseMemory();
      Release(c);
    }
  }

  std::uint64_t Commits() const { return commits_.load(std::memory_order_acquire); }

  // Closes every connection; none may be borrowed.
  void Close() {
    std::lock_guard lock(mu_);
    idle_.clear();
    all_.clear();
  }

 private:
  const std::string path_;
  const std::size_t limit_;
  const bool reader_;

  std::mutex mu_;               // guards the fields below
  std::condition_variable cv_;  // signalled when a connection is given back
  std::vector<std::unique_ptr<Connection>> all_;  // every open connection
  std::vector<Connection*> idle_;                 // open and not borrowed
  std::size_t opening_ = 0;                       // being opened outside the lock
  std::atomic<std::uint64_t> commits_{0};         // the writer's commits (countCommit)
};

// ---- Stmt ----

Stmt::Stmt(SQLite::Statement* stmt, bool* busy, std::unique_ptr<SQLite::Statement> owned)
    : stmt_(stmt), busy_(busy), owned_(std::move(owned)) {}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)),
      owned_(std::move(other.owned_)) {}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  stmt_->tryReset();
  try {
    stmt_->clearBindings();
  } catch (...) {
    // sqlite3_clear_bindings cannot fail; nothing to report from a destructor.
  }
  if (busy_ != nullptr) *busy_ = false;
}

// ---- Conn ----

Conn::Conn(Conn&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::exchange(other.conn_, nullptr)) {}

Conn::~Conn() {
  if (conn_ == nullptr) return;
  if (sqlite3_get_autocommit(conn_->db.getHandle()) == 0) {
    sqlite3_exec(conn_->db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  pool_->Release(conn_);
}

SQLite::Database& Conn::operator*() const { return conn_->db; }
SQLite::Database* Conn::operator->() const { return &conn_->db; }

Stmt Conn::uncached(std::unique_ptr<SQLite::Statement> stmt) {
  SQLite::Statement* raw = stmt.get();
  return Stmt(raw, nullptr, std::move(stmt));
}

Stmt Conn::Prepare(std::string_view sql) {
  auto it = conn_->cache.find(sql);
  if (it == conn_->cache.end()) {
    auto stmt = std::make_unique<SQLite::Statement>(conn_->db, std::string(sql));
    if (conn_->cache.size() >= kStatementCacheLimit) return uncached(std::move(stmt));
    it = conn_->cache.emplace(std::string(sql), Connection::Cached{std::move(stmt), false}).first;
  } else if (it->second.busy) {
    // The same text is already in use on this connection (a nested use):
    // give this caller a statement of its own.
    return uncached(std::make_unique<SQLite::Statement>(conn_->db, std::string(sql)));
  }
  it->second.busy = true;
  return Stmt(it->second.stmt.get(), &it->second.busy, nullptr);
}

void Conn::Exec(const char* sql) { conn_->db.exec(sql); }

// ---- Tx ----

Tx::Tx(Conn& conn) : conn_(conn) { conn_.Exec("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  if (done_) return;
  // A failed statement may already have ended the transaction.
  if (sqlite3_get_autocommit(conn_->getHandle()) == 0) {
    sqlite3_exec(conn_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Tx::Commit() {
  conn_.Exec("COMMIT");
  done_ = true;
}

// ---- grouped writes ----

// A queued job's wait: a mutex and condition variable rather than a
// semaphore, whose waiting spins on sched_yield first and takes cores from
// the threads doing the work.
struct GroupWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
  // Notifies under the lock: the waiter owns this object and may return and
  // destroy it as soon as it sees done.
  void Release() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  }
};

struct WriteGroup {
  std::mutex mu;                          // guards the fields below
  bool leading = false;                   // a thread is running a group
  std::vector<Writer::GroupJob*> queue;  // handed in while it runs
};

namespace {

bool inTransaction(Conn& conn) { return sqlite3_get_autocommit(conn->getHandle()) == 0; }

// Runs one job in a savepoint of the open transaction and records its failure
// on the job. Returns false when the failure ended the whole transaction
// (SQLite rolls it back on a full disk, an I/O error or lack of memory).
bool runInSavepoint(Conn& conn, Writer::GroupJob& job) {
  try {
    conn.Exec("SAVEPOINT grouped");
  } catch (...) {
    job.error = std::current_exception();
    return inTransaction(conn);
  }
  try {
    job.run(job.arg, conn);
    conn.Exec("RELEASE grouped");
    return true;
  } catch (...) {
    job.error = std::current_exception();
  }
  if (!inTransaction(conn)) return false;
  sqlite3* h = conn->getHandle();
  sqlite3_exec(h, "ROLLBACK TO grouped", nullptr, nullptr, nullptr);
  sqlite3_exec(h, "RELEASE grouped", nullptr, nullptr, nullptr);
  return inTransaction(conn);
}

}  // namespace

void Writer::runGrouped(GroupJob& job) {
  GroupWait own;
  job.wait = &own;
  {
    std::unique_lock lock(group_->mu);
    if (group_->leading) {
      group_->queue.push_back(&job);
      lock.unlock();
      own.Wait();
      if (job.error) std::rethrow_exception(job.error);
      return;
    }
    group_->leading = true;
  }

  // This thread leads: it runs its own job and every job handed in until the
  // queue is empty, then commits them together.
  std::vector<GroupJob*> members{&job};
  std::vector<GroupJob*> pending;  // succeeded inside the open transaction
  // Takes what was handed in meanwhile; false when nothing was, and then
  // this thread stops leading (the next caller leads the next group while
  // this one commits).
  auto collect = [&] {
    std::lock_guard lock(group_->mu);
    if (group_->queue.empty()) {
      group_->leading = false;
      return false;
    }
    members.insert(members.end(), group_->queue.begin(), group_->queue.end());
    group_->queue.clear();
    return true;
  };
  auto failAll = [](std::vector<GroupJob*>& jobs, const std::exception_ptr& e) {
    for (GroupJob* j : jobs) j->error = e;
    jobs.clear();
  };

  try {
    Conn conn = Acquire();
    std::size_t next = 0;
    bool open = false;
    do {
      for (; next < members.size(); ++next) {
        GroupJob* j = members[next];
        if (!open) {
          try {
            conn.Exec("BEGIN IMMEDIATE");
            open = true;
          } catch (...) {
            j->error = std::current_exception();
            continue;
          }
        }
        const bool alive = runInSavepoint(conn, *j);
        if (!j->error) pending.push_back(j);
        if (!alive) {
          // The failure rolled back the work of the group so far.
          failAll(pending, j->error);
          open = false;
        }
      }
    } while (collect());
    if (open) {
      try {
        conn.Exec("COMMIT");
      } catch (...) {
        failAll(pending, std::current_exception());
        if (inTransaction(conn)) sqlite3_exec(conn->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
  } catch (...) {
    // Taking the connection failed: nothing of the group ran.
    const std::exception_ptr e = std::current_exception();
    for (GroupJob* j : members) {
      if (!j->error) j->error = e;
    }
    while (collect()) {
      for (GroupJob* j : members) {
        if (!j->error) j->error = e;
      }
    }
  }
  for (std::size_t i = 1; i < members.size(); ++i) members[i]->wait->Release();
  if (job.error) std::rethrow_exception(job.error);
}

// ---- pools and DB ----

Writer::Writer(std::unique_ptr<Pool> pool) : pool_(std::move(pool)), group_(std::make_unique<WriteGroup>()) {}
Writer::~Writer() = default;
Conn Writer::Acquire() { return pool_->Acquire(); }
std::uint64_t Writer::Commits() const { return pool_->Commits(); }

Reader::Reader(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Reader::~Reader() = default;
Conn Reader::Acquire() {
  try {
    return pool_->Acquire();
  } catch (const SQLite::Exception& e) {
    fail("open reader", e);
  }
}

DB::DB(std::string path, std::unique_ptr<db::Writer> writer, std::unique_ptr<db::Reader> reader)
    : path_(std::move(path)), writer_(std::move(writer)), reader_(std::move(reader)) {}

DB::~DB() { Close(); }

void DB::ReleaseIdleMemory() {
  reader_->pool_->ReleaseIdleMemory();
  writer_->pool_->ReleaseIdleMemory();
}

void DB::Close() {
  reader_->pool_->Close();
  writer_->pool_->Close();
}

std::unique_ptr<DB> Open(std::string_view path) {
  configureLibrary();
  fs::path abs;
  try {
    abs = fs::absolute(fs::path(path));
  } catch (const std::exception& e) {
    fail("resolve database path", e);
  }
  try {
    makeDirectories(abs.parent_path());
  } catch (const std::exception& e) {
    fail("create database directory", e);
  }
  auto writer = std::make_unique<Pool>(abs.string(), kWriterConnections, false);
  {
    std::optional<Conn> conn;
    try {
      createPrivateFile(abs);
      conn.emplace(writer->Acquire());  // opens the connection and applies its settings
    } catch (const std::exception& e) {
      writer->Close();
      fail("open writer", e);
    }
    try {
      (*conn)->exec("SELECT 1");
    } catch (const std::exception& e) {
      conn.reset();
      writer->Close();
      fail("ping database", e);
    }
  }
  auto reader = std::make_unique<Pool>(abs.string(), kReaderConnections, true);
  return std::unique_ptr<DB>(new DB(abs.string(), std::unique_ptr<db::Writer>(new db::Writer(std::move(writer))),
                                    std::unique_ptr<db::Reader>(new db::Reader(std::move(reader)))));
}

}  // namespace corvanel::db
