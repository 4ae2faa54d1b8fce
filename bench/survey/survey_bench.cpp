// The cost of the survey store on its two heavy paths.
//
// BM_Submit_Store: one guest submission through SubmitSurvey (a phone, five
// answers, a nonce, an eligible draw among four active prizes that each have
// a daily limit of 50, so four limit counts, and a voucher; 144 submissions a
// local day), beside BM_Submit_Raw:
// a raw one-row write transaction (BEGIN IMMEDIATE, one INSERT, COMMIT) on a
// connection with the writer's settings. After the run the throughput of the
// store as a share of the raw one is printed (the aim is at least 0.3), and
// beside it the share of BM_Submit_RawSame: the submission's own statements
// on a raw connection, which tells the store's cost from the schema's writes.
//
// BM_Customers: the customers list of an establishment with 10,000 survey
// customers and 20,000 vouchers (one draw voucher through a response and one
// birthday voucher each), whose current voucher is a correlated subquery per
// customer (the aim is under 100 ms).
//
//   survey_bench [--benchmark_filter=...]

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/store.h"
#include "env/system.h"
#include "store/survey.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using store::Time;

// Times guest submissions and the customers list against one migrated SQLite file, and times two
// hand-written sets of writes on their own connections to that file. One fixture, built on first
// use, owns the file, the store and the seeded rows; the benchmarks share it, so rows left by one
// are there for the next. The store takes its time from the fixture's clock, which the submission
// benchmark moves forward before each call. The reporter keeps the time of each run, and main
// divides those times once the benchmarks are done.
const Time kNow = store::sqlite::parseTime("2026-12-12T20:00:00.000Z");

// One database for the whole run.
struct Fixture {
  // Members are destroyed in reverse order: the store goes first, then the database it was built
  // from, and the directory last. Keep them declared in this order.
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "corvanel.db");
  Time clock = kNow;
  // The lambda captures this and reads clock when called, so a benchmark moves the store's time by
  // assigning to that member. It also ties the store to this object's address, so the fixture must
  // not be copied or moved.
  store::sqlite::Store st{database->Writer(), database->Reader(), [this] { return clock; }, env::SystemRandom};
  std::int64_t est = 0;  // the submissions' establishment
  std::int64_t table = 0;
  std::int64_t large = 0;  // the customers list's establishment
  std::map<std::int64_t, std::vector<std::string>> answers;

  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }

  Fixture() {
    est = st.establishments.CreateEstablishment("Casa", "casa").ID;
    table = st.tables.CreateTable(est, "Mesa 1").ID;
    const std::string e = std::to_string(est);
    // No prize is inserted here: the update relies on CreateEstablishment having left some behind.
    exec("UPDATE prizes SET active = 1, daily_limit = 50 WHERE establishment_id = " + e);
    st.survey.SaveSurveySettings(
        est, {.Enabled = true, .GameMode = "random", .ParticipationRule = "free", .ReevalHours = 24});
    const std::vector<store::SurveyQuestion> qs = st.survey.SurveyQuestions(est);
    // The indexes are unchecked, so a new establishment must come with at least five questions in
    // this order: three answered "4", one answered "9" and one answered with two choices.
    for (std::size_t i = 0; i < 3; ++i) answers[qs[i].ID] = {"4"};
    answers[qs[3].ID] = {"9"};
    answers[qs[4].ID] = {"Temperos", "Agilidade"};

    large = st.establishments.CreateEstablishment("Grande", "grande").ID;
    const std::string l = std::to_string(large);
    const std::string t = std::to_string(st.tables.CreateTable(large, "Mesa 1").ID);
    // One connection for the seed's transaction (a connection handed back
    // inside one is rolled back).
    db::Conn seed = database->Writer().Acquire();
    auto put = [&seed](const std::string& sql) { seed->exec(sql); };
    put("BEGIN");
    // The recursive query tests the previous value, so i < 10000 still yields 10,000 as its last
    // row. Row 1 gets phone 11900000001, birthday 02-10 and last_nps 1; row 12 gets birthday
    // 01-10, because 12 % 12 + 1 is 1. BM_Customers checks for the same 10,000, so change both
    // together.
    put("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO customers (establishment_id, phone, name, birthday, accepts_promo, consent_at, last_seen_at, "
        "visits, last_nps) SELECT " +
        l +
        ", printf('119%08d', i), 'Cliente ' || i, printf('%02d-10', i % 12 + 1), "
        "i % 2, '2026-01-01T00:00:00.000Z', printf('2026-12-%02dT12:00:00.000Z', i % 12 + 1), 1, i % 11 FROM n");
    // Reads the customers inserted just above and is itself read by the draw vouchers below, so
    // these three statements must keep their order.
    put("INSERT INTO survey_responses (establishment_id, table_id, customer_id, client_id, created_at, nps) "
        "SELECT " +
        l + ", " + t +
        ", id, 'c', '2026-12-12T10:00:00.000Z', last_nps FROM customers "
        "WHERE establishment_id = " +
        l);
    put("INSERT INTO vouchers (establishment_id, response_id, prize_id, code, created_at, expires_at) "
        "SELECT " +
        l + ", r.id, (SELECT MIN(id) FROM prizes WHERE establishment_id = " + l +
        "), "
        "printf('RES-%06d', r.id), r.created_at, '2026-12-13T10:00:00.000Z' FROM survey_responses r "
        "WHERE r.establishment_id = " +
        l);
    // Customers with an even id get an unredeemed voucher for 2026, and the next statement gives
    // those with an odd id a redeemed one for 2025. The two halves don't overlap, so a code built
    // from the customer id is used once.
    put("INSERT INTO vouchers (establishment_id, prize_id, code, created_at, expires_at, kind, customer_id, "
        "birthday_year) SELECT " +
        l + ", (SELECT MAX(id) FROM prizes WHERE establishment_id = " + l +
        "), "
        "printf('AN-%020d', c.id), '2026-12-01T03:00:00.000Z', '2027-01-01T03:00:00.000Z', 'birthday', c.id, 2026 "
        "FROM customers c WHERE c.establishment_id = " +
        l + " AND c.id % 2 = 0");
    put("INSERT INTO vouchers (establishment_id, prize_id, code, created_at, expires_at, redeemed_at, kind, "
        "customer_id, birthday_year) SELECT " +
        l + ", (SELECT MAX(id) FROM prizes WHERE establishment_id = " + l +
        "), printf('AN-%020d', c.id), '2025-12-01T03:00:00.000Z', '2026-01-01T03:00:00.000Z', "
        "'2025-12-05T03:00:00.000Z', 'birthday', c.id, 2025 FROM customers c WHERE c.establishment_id = " +
        l + " AND c.id % 2 = 1");
    put("COMMIT");
    // Lets SQLite refresh the planner's statistics where it finds that worthwhile, now that the
    // tables have grown from almost empty to thousands of rows.
    put("PRAGMA optimize");
  }
};

Fixture& fixture() {
  // Built on the first call and kept until the program exits. The benchmarks call this before
  // their timed loop, so the seeding is not measured.
  static Fixture f;
  return f;
}

void BM_Submit_Store(benchmark::State& state) {
  Fixture& f = fixture();
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    // A shorter step could use up the prizes: at 5 minutes there would be 288 submissions a day
    // against 4 * 50 = 200 vouchers, and the check below would fail the run.
    f.clock = kNow + minutes(10 * n);  // 144 a day: below the four limits of 50 together
    char phone[16];
    // The phones repeat after 1000 submissions, so number 1001 comes from 11900000001 again, as
    // number 1 did. The run thus mixes first-time and returning customers. Eleven digits and the
    // terminator fit the 16 bytes.
    std::snprintf(phone, sizeof phone, "119%08lld", static_cast<long long>(n % 1000));
    // The counter n gives each pass its own nonce, and the expiry is taken from the clock just
    // moved, so it lies an hour ahead of the store's time.
    store::SurveySubmission in{.Nonce = "bench-" + std::to_string(n) + "-" + std::to_string(state.iterations()),
                               .NonceExpiresAt = f.clock + hours(1),
                               .TableID = f.table,
                               .ClientID = "client",
                               .Phone = phone,
                               .Consent = true,
                               .Answers = f.answers};
    const store::SurveyResult r = f.st.survey.SubmitSurvey(f.est, in);
    // A submission without a voucher does less writing than the one to be measured, so its time
    // must not pass as a result.
    if (!r.Voucher) state.SkipWithError("no voucher");
  }
}
// A few thousand draws keep the six-digit codes sparse.
BENCHMARK(BM_Submit_Store)->Iterations(4000)->Unit(benchmark::kMicrosecond);

void BM_Submit_Raw(benchmark::State& state) {
  Fixture& f = fixture();
  SQLite::Database raw(f.dir / "corvanel.db", SQLite::OPEN_READWRITE);
  // With WAL and synchronous=NORMAL a commit appends to the log without syncing it, which has a
  // large effect on the time of so small a transaction. Foreign keys are set per connection.
  // Different settings here would shift the printed ratio.
  raw.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;");
  // Leaves the table alone if an earlier repetition in this process has already made it.
  raw.exec("CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY, at TEXT NOT NULL)");
  SQLite::Statement insert(raw, "INSERT INTO bench_rows (at) VALUES (?)");
  const std::string at = store::sqlite::stamp(kNow);
  for (auto _ : state) {
    raw.exec("BEGIN IMMEDIATE");
    insert.bind(1, at);
    insert.exec();
    // SQLite refuses to bind to a statement that has run and not been reset, so without this the
    // second pass would fail.
    insert.reset();
    raw.exec("COMMIT");
  }
}
BENCHMARK(BM_Submit_Raw)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// The statements of one submission on a raw connection with its prepared
// statements kept: what the schema's writes cost without the store around
// them.
void BM_Submit_RawSame(benchmark::State& state) {
  Fixture& f = fixture();
  SQLite::Database raw(f.dir / "corvanel.db", SQLite::OPEN_READWRITE);
  raw.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;");
  // The statements are prepared once, ahead of the loop, so parsing and planning them is not part
  // of the time.
  SQLite::Statement nonce(raw,
                          "SELECT result_json FROM survey_nonces WHERE nonce = ? AND establishment_id = ? "
                          "AND client_id = ?");
  SQLite::Statement settings(raw,
                             "SELECT survey_enabled, game_mode, participation_rule, reeval_hours FROM "
                             "survey_settings WHERE establishment_id = ?");
  SQLite::Statement tableCount(raw, "SELECT COUNT(*) FROM tables WHERE id = ? AND establishment_id = ? AND active = 1");
  SQLite::Statement questions(raw,
                              "SELECT id, establishment_id, position, kind, text, COALESCE(options, ''), active "
                              "FROM survey_questions WHERE establishment_id = ? AND deleted_at IS NULL "
                              "ORDER BY position, id");
  SQLite::Statement customer(
      raw,
      "INSERT INTO customers (establishment_id, phone, name, birthday, accepts_promo, "
      "consent_at, last_seen_at, visits, last_nps) VALUES (?1, ?2, NULL, NULL, 0, ?3, ?3, 1, 9) "
      "ON CONFLICT (establishment_id, phone) DO UPDATE SET last_seen_at = excluded.last_seen_at, "
      "visits = customers.visits + 1, last_nps = excluded.last_nps RETURNING id");
  SQLite::Statement response(raw,
                             "INSERT INTO survey_responses (establishment_id, table_id, customer_id, client_id, "
                             "created_at, nps, csat) VALUES (?, ?, ?, 'client', ?, 9, 4.0)");
  SQLite::Statement answer(raw, "INSERT INTO survey_answers (response_id, question_id, value) VALUES (?, ?, ?)");
  SQLite::Statement prizes(raw,
                           "SELECT id, establishment_id, name, description, weight, daily_limit, active, position "
                           "FROM prizes WHERE establishment_id = ? AND deleted_at IS NULL ORDER BY position, id");
  SQLite::Statement zone(raw, "SELECT json_extract(settings_json, '$.timezone') FROM establishments WHERE id = ?");
  SQLite::Statement limit(raw,
                          "SELECT COUNT(*) FROM (SELECT 1 FROM vouchers WHERE prize_id = ? AND created_at >= ? "
                          "AND created_at < ? LIMIT 50)");
  SQLite::Statement voucher(raw,
                            "INSERT INTO vouchers (establishment_id, response_id, prize_id, code, created_at, "
                            "expires_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (code) DO NOTHING");
  SQLite::Statement store(raw,
                          "INSERT INTO survey_nonces (nonce, expires_at, establishment_id, client_id, "
                          "result_json) VALUES (?, ?, ?, 'client', ?)");
  std::vector<std::int64_t> prizeIDs;
  std::int64_t n = 0;
  // Steps through the rows without using them, so that the read is paid for in full, then resets
  // the statement for the next bind.
  auto run = [](SQLite::Statement& st) {
    while (st.executeStep()) {
    }
    st.reset();
  };
  for (auto _ : state) {
    ++n;
    // Starts 400 days after kNow, while the 4000 store submissions cover under 28 days, so the
    // limit counts here don't meet the store's vouchers. The 118 phones likewise keep these
    // customers apart from the store's 119 ones.
    const Time now = kNow + hours(24 * 400) + minutes(10 * n);
    const std::string at = store::sqlite::stamp(now);
    char phone[16], code[16];
    std::snprintf(phone, sizeof phone, "118%08lld", static_cast<long long>(n % 1000));
    std::snprintf(code, sizeof code, "RSW-%06lld", static_cast<long long>(n));
    const std::string key = "raw-" + std::to_string(n) + "-" + std::to_string(state.iterations());
    // Takes the write lock at once. A plain BEGIN would start as a reader at the nonce lookup and
    // have to upgrade at the first insert, which can fail if another connection has written
    // meanwhile.
    raw.exec("BEGIN IMMEDIATE");
    nonce.bind(1, key), nonce.bind(2, f.est), nonce.bind(3, "client"), run(nonce);
    settings.bind(1, f.est), run(settings);
    tableCount.bind(1, f.table), tableCount.bind(2, f.est), run(tableCount);
    questions.bind(1, f.est), run(questions);
    customer.bind(1, f.est), customer.bind(2, phone), customer.bind(3, at);
    // RETURNING yields the id whether the row was inserted or updated. The last insert rowid would
    // not do: from pass 1001 on the phone already exists, and an update leaves that value
    // unchanged.
    customer.executeStep();
    const std::int64_t customerID = customer.getColumn(0).getInt64();
    customer.reset();
    response.bind(1, f.est), response.bind(2, f.table), response.bind(3, customerID), response.bind(4, at);
    response.exec();
    response.reset();
    // Must be read before the answers are inserted, since each of those inserts replaces the
    // connection's last rowid.
    const std::int64_t responseID = raw.getLastInsertRowid();
    for (const auto& [q, values] : f.answers) {
      // Writes the first value as a JSON array of one, so {"4"} is stored as ["4"]. The text is
      // not escaped: fixture answers must stay free of quotes and backslashes.
      answer.bind(1, responseID), answer.bind(2, q), answer.bind(3, "[\"" + values[0] + "\"]");
      answer.exec();
      answer.reset();
    }
    prizeIDs.clear();
    prizes.bind(1, f.est);
    while (prizes.executeStep()) prizeIDs.push_back(prizes.getColumn(0).getInt64());
    prizes.reset();
    zone.bind(1, f.est), run(zone);
    for (const std::int64_t p : prizeIDs) {
      limit.bind(1, p), limit.bind(2, at), limit.bind(3, store::sqlite::stamp(now + hours(24))), run(limit);
    }
    // Takes the prizes in turn: pass 1 uses index 1 and pass 4 index 0. The index is unchecked, so
    // the establishment needs at least four prizes.
    voucher.bind(1, f.est), voucher.bind(2, responseID), voucher.bind(3, prizeIDs[static_cast<std::size_t>(n % 4)]);
    voucher.bind(4, code), voucher.bind(5, at), voucher.bind(6, store::sqlite::stamp(now + hours(24)));
    voucher.exec();
    voucher.reset();
    store.bind(1, key), store.bind(2, store::sqlite::stamp(now + hours(1))), store.bind(3, f.est);
    store.bind(4, R"({"ResponseID":1,"NPS":9,"Voucher":null,"GameMode":"random"})");
    store.exec();
    store.reset();
    raw.exec("COMMIT");
  }
}
BENCHMARK(BM_Submit_RawSame)->Iterations(4000)->Unit(benchmark::kMicrosecond);

void BM_Customers(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = f.st.survey.Customers(f.large, "").size();
    benchmark::DoNotOptimize(rows);
  }
  // Checked after the loop, so it costs no measured time; a shorter list would make the timing
  // meaningless.
  if (rows != 10000) state.SkipWithError("expected 10,000 customers");
}
BENCHMARK(BM_Customers)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The time is in the unit the benchmark was registered with. The three submission benchmarks
    // all use microseconds, so their times can be divided directly.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; whatever is left is reported and ends the
  // program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double store = 0, raw = 0, same = 0;
  for (const auto& [name, t] : reporter.times) {
    if (name.starts_with("BM_Submit_Store")) store = t;
    // The slash matters: a fixed iteration count makes the name BM_Submit_Raw/iterations:4000, and
    // without the slash the prefix would also match BM_Submit_RawSame.
    if (name.starts_with("BM_Submit_Raw/")) raw = t;
    if (name.starts_with("BM_Submit_RawSame")) same = t;
  }
  // A time stays 0 when the filter left its benchmark out, and then no ratio is printed.
  // Throughput is the inverse of time, so the share is raw / store: 30 against 90 microseconds
  // gives 0.33.
  if (store > 0 && raw > 0) {
    std::printf("\nsubmission throughput as a share of the raw one-row write transaction: %.2f (aim: at least 0.30)\n",
                raw / store);
  }
  if (store > 0 && same > 0) {
    std::printf("submission throughput as a share of its own statements in raw SQLite: %.2f\n", same / store);
  }
  benchmark::Shutdown();
  return 0;
}
