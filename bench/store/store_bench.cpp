// The cost of the store layer on the two paths that matter most: the session
// lookup that every signed-in request makes, and a one-row write transaction.
// Each runs through the store and, beside it, as the same statements on a raw
// SQLite connection with prepared statements kept across iterations. After
// the run the ratio store/raw of each pair is printed, and the ratio of the
// customer session lookup (every gated table order, web order and table-menu
// view with customer accounts on) to the staff one.
//
//   store_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/store.h"
#include "env/system.h"

namespace {

using namespace corvanel;

// Column positions matter to the raw benchmark: column 1 (user) and column 6 (establishment)
// become the parameters of kUserSQL. The join also drops sessions of inactive users.
constexpr const char* kSessionSQL =
    "SELECT s.token_hash, s.user_id, s.csrf_token, s.expires_at, s.created_at, s.last_seen_at, "
    "u.establishment_id FROM sessions s JOIN users u ON u.id = s.user_id "
    "WHERE s.token_hash = ? AND u.active = 1";
constexpr const char* kUserSQL =
    "SELECT id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash FROM users "
    "WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL";
constexpr const char* kAuditSQL =
    "INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// The benchmarks look sessions up by the stored hash itself, so no token is ever hashed in the
// measured time.
const std::string kTokenHash(64, 'a');
const std::string kCustomerHash(64, 'b');

// One migrated database with an establishment, a user and a live session,
// shared by every benchmark.
struct World {
  // The database opens in the initialiser list because dir is declared before it; the store is
  // built only once the schema is migrated. The rows then follow their dependencies:
  // establishment, user, session, and after them the customer's table, account, session and
  // check-in.
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    const auto est = store->establishments.CreateEstablishment("Bar", "bar").ID;
    store::User u;
    u.EstablishmentID = est;
    u.Name = "Ana";
    u.Email = "ana@example.com";
    // No benchmark checks a password, so this value only fills the column, here and in the
    // customer's account.
    u.PasswordHash = "$2b$12$abcdefghijklmnopqrstuv";
    u.Role = "waiter";
    store->users.CreateUser(u);
    store::Session s;
    s.TokenHash = kTokenHash;
    s.UserID = u.ID;
    s.CSRFToken = std::string(43, 'c');
    // Far enough ahead that the session cannot expire during a run.
    s.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
    store->sessions.CreateSession(s);
    // A customer with a session checked in at a table.
    const auto table = store->tables.CreateTable(est, "1").ID;
    const auto now = std::chrono::system_clock::now();
    const auto account = store->customerAccounts.CreateCustomerAccount(est, "Bia", "11987654321", u.PasswordHash, now);
    store->customerAccounts.CreateCustomerSession(est, account.ID, kCustomerHash, now + std::chrono::hours(24 * 30),
                                                  now);
    store->customerAccounts.CheckInCustomerSession(est, kCustomerHash, table, now + std::chrono::hours(4), now);
    establishment = est;
  }

  // The order of these members is needed: they are destroyed in reverse, so the store goes before
  // the database it uses, and the database before its folder.
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> store;
  std::int64_t establishment = 0;
};

// Built on the first call and kept until the program ends. Benchmarks call it before their loop,
// so the set-up is not timed.
World& world() {
  static World w;
  return w;
}

// A raw connection with the same settings as the store's.
struct Raw {
  explicit Raw(bool reader) {
    // There is no create flag, so the file must exist already; the call to world() sees to that.
    // NOMUTEX drops SQLite's own locking, which is fine while one thread uses the connection.
    if (sqlite3_open_v2(world().database->Path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    // Apart from the journal mode, these settings belong to the connection and not to the file, so
    // they are repeated here. With WAL, synchronous=NORMAL spares a sync at each commit, which
    // would otherwise dominate the write benchmark.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;");
    if (reader) exec("PRAGMA query_only=1;");
  }
  // Statements are finalised first, because a connection closed with statements left stays
  // allocated until the last of them is gone.
  ~Raw() {
    for (auto* st : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // The statement belongs to this Raw, which finalises it in the destructor; callers only bind,
  // step and reset it.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    stmts.push_back(st);
    return st;
  }
  // Copies the text, since SQLite's pointer is good only until the statement is stepped or reset.
  // A NULL column becomes an empty string.
  static std::string text(sqlite3_stmt* st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
  }

  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

void BM_SessionLookup_Store(benchmark::State& state) {
  auto& st = *world().store;
  for (auto _ : state) {
    auto found = st.sessions.Session(kTokenHash);
    benchmark::DoNotOptimize(found);
  }
}

// Reads the clock in each iteration, so that small cost is included in the ratio to the staff
// lookup.
void BM_CustomerSession_Store(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto found =
        w.store->customerAccounts.CustomerSession(w.establishment, kCustomerHash, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(found);
  }
}

void BM_SessionLookup_Raw(benchmark::State& state) {
  world();
  Raw raw(true);
  sqlite3_stmt* session = raw.prepare(kSessionSQL);
  sqlite3_stmt* user = raw.prepare(kUserSQL);
  for (auto _ : state) {
    // SQLITE_STATIC avoids a copy: the hash is a constant that lives as long as the program.
    sqlite3_bind_text(session, 1, kTokenHash.data(), static_cast<int>(kTokenHash.size()), SQLITE_STATIC);
    // A missing row marks the run as failed, so that an empty lookup is not reported as a fast
    // one.
    if (sqlite3_step(session) != SQLITE_ROW) state.SkipWithError("no session");
    std::string cols[6];
    // Copying the text columns makes the raw side pay for building strings too. Everything needed
    // from the row, the two ids included, must be read before the reset below.
    for (int i : {0, 2, 3, 4, 5}) cols[i] = Raw::text(session, i);
    const auto userID = sqlite3_column_int64(session, 1);
    const auto est = sqlite3_column_int64(session, 6);
    sqlite3_reset(session);

    sqlite3_bind_int64(user, 1, est);
    sqlite3_bind_int64(user, 2, userID);
    if (sqlite3_step(user) != SQLITE_ROW) state.SkipWithError("no user");
    std::string ucols[9];
    // Slots are numbered by column; 0, 1 and 6 stay empty because those columns are not text.
    for (int i : {2, 3, 4, 5, 7, 8}) ucols[i] = Raw::text(user, i);
    benchmark::DoNotOptimize(sqlite3_column_int64(user, 6));
    sqlite3_reset(user);
    benchmark::DoNotOptimize(cols);
    benchmark::DoNotOptimize(ucols);
  }
}

audit::Entry entry() {
  return audit::Entry{0, 1, 1, "Ana", "staff.update", "/admin/equipe/1", "", "10.0.0.1",
                      std::chrono::system_clock::now()};
}

void BM_WriteTransaction_Store(benchmark::State& state) {
  auto& st = *world().store;
  // Built once outside the loop, so the timing covers the insert and not the making of the entry.
  const audit::Entry e = entry();
  for (auto _ : state) st.audit.InsertAudit(e);
}

void BM_WriteTransaction_Raw(benchmark::State& state) {
  world();
  Raw raw(false);
  // IMMEDIATE takes the write lock at the start of the transaction instead of at the first write.
  sqlite3_stmt* begin = raw.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* insert = raw.prepare(kAuditSQL);
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  const audit::Entry e = entry();
  // Already formatted, so the raw loop spends no time turning a clock value into text.
  const std::string created = "2025-03-09T18:05:07.120Z";
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_int64(insert, 1, e.EstablishmentID);
    // UserID is optional; entry() sets it, so it can be dereferenced here.
    sqlite3_bind_int64(insert, 2, *e.UserID);
    sqlite3_bind_text(insert, 3, e.UserName.data(), static_cast<int>(e.UserName.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, e.Action.data(), static_cast<int>(e.Action.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, e.Target.data(), static_cast<int>(e.Target.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, e.Detail.data(), static_cast<int>(e.Detail.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, e.IP.data(), static_cast<int>(e.IP.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 8, created.data(), static_cast<int>(created.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(commit);
  }
}

// The names matter: main finds each pair by adding _Store and _Raw to a common prefix, so a
// renamed benchmark would silently lose its ratio.
BENCHMARK(BM_SessionLookup_Store);
BENCHMARK(BM_SessionLookup_Raw);
BENCHMARK(BM_CustomerSession_Store);
BENCHMARK(BM_WriteTransaction_Store);
BENCHMARK(BM_WriteTransaction_Raw);

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A later run with the same name replaces the earlier time.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* pair : {"BM_SessionLookup", "BM_WriteTransaction"}) {
    auto s = reporter.times.find(std::string(pair) + "_Store");
    auto r = reporter.times.find(std::string(pair) + "_Raw");
    // A filter may have left out one side of the pair; then no ratio is printed. Times of 3000 and
    // 2000 ns would print 1.50.
    if (s != reporter.times.end() && r != reporter.times.end() && r->second > 0) {
      std::printf("%s: store/raw = %.2f\n", pair, s->second / r->second);
    }
  }
  auto customer = reporter.times.find("BM_CustomerSession_Store");
  auto staff = reporter.times.find("BM_SessionLookup_Store");
  if (customer != reporter.times.end() && staff != reporter.times.end() && staff->second > 0) {
    std::printf("CustomerSession/Session = %.2f\n", customer->second / staff->second);
  }
  benchmark::Shutdown();
  return 0;
}
