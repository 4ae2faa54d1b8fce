// The server behind bench/exports.sh, and the floors it is measured against.
//
// exports_server <folder>
//   Seeds the year of bench/fixtures/report_year.h (ending 2026-12-12 23:00
//   UTC, the server's fixed clock), then 100,000 more calls spread over the
//   last 30 days and 60,000 audit entries over the same days. Before serving
//   it prints one line per floor, "floor <name> <ms> <bytes> <cpu ms>":
//     history-offset  the 100,000-row history read in OFFSET batches of 1000
//                     (CallHistory, with its count per batch);
//     history-keyset  the same rows read in keyset batches (CallHistoryAfter);
//     csv             the same rows read with raw sqlite3 and written with
//                     fprintf to a file;
//     xlsx            WriteSheets alone over 100,000 rows held in memory;
//     pdf             WriteReport alone over a written spool file of 20,000
//                     rows.
//   Then "cookie <session token>" of a manager and the bound address as its
//   last line of set-up; serves plain HTTP on loopback (a trusted proxy)
//   until stdin closes.

#include <SQLiteCpp/SQLiteCpp.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/env.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "pdf/report.h"
#include "report_year.h"
#include "spreadsheet/csv.h"
#include "spreadsheet/writer.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "sqlitestore/order_events_testing.h"
#include "web/server.h"

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The CPU time of the calling thread, in ms: on a busy machine a steadier
// figure than the elapsed time.
double threadCPUms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The elapsed and CPU time of one floor.
struct floorClock {
  Clock::time_point t0 = Clock::now();
  double cpu0 = threadCPUms();
};

void floorLine(const char* name, const floorClock& c, std::uint64_t bytes) {
  std::printf("floor %s %.1f %llu %.1f\n", name, msSince(c.t0), static_cast<unsigned long long>(bytes),
              threadCPUms() - c.cpu0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  if (argc != 2) {
    std::cerr << "usage: exports_server <folder>\n";
    return 2;
  }
  const std::string folder = argv[1];
  const store::Time now = sys_days{year{2026} / 12 / 12} + hours(23);
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  const bench::ReportYear seeded = bench::SeedReportYear(*database, now);
  {
    // 100,000 calls over the last 30 days and 60,000 audit entries, with
    // strictly increasing stamps (the seconds and milliseconds of the row).
    auto conn = database->Writer().Acquire();
    conn->exec("BEGIN");
    const auto start = duration_cast<seconds>(now.time_since_epoch()).count() - 30 * 86400;
    std::ostringstream calls;
    calls << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
             "INSERT INTO calls (establishment_id, table_id, type, status, created_at, acknowledged_at,"
             " acknowledged_by, completed_at, completed_by, close_reason, button_id, button_label, tv_actor) "
             "SELECT "
          << seeded.establishment << ", " << seeded.tables.front()
          << " + 0 * i, CASE WHEN i % 5 = 0 THEN 'bill' ELSE 'waiter' END, 'done',"
             " strftime('%Y-%m-%dT%H:%M:%S', "
          << start << " + i * 25, 'unixepoch') || '.000Z', NULL, NULL, NULL, NULL, NULL, NULL, '', '' FROM n";
    conn->exec(calls.str());
    std::ostringstream audit;
    audit << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
             "INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) "
             "SELECT "
          << seeded.establishment << ", " << seeded.users.front()
          << ", 'Gerente', 'staff.update', '/admin/equipe/' || i, 'alteração de cadastro número ' || i,"
             " '10.0.0.' || (i % 200), strftime('%Y-%m-%dT%H:%M:%S', "
          << start << " + i * 40, 'unixepoch') || '.000Z' FROM n";
    conn->exec(audit.str());
    conn->exec("COMMIT");
    conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  env::Env environment = env::Env::Default();
  environment.now = [now] { return now; };
  store::sqlite::Store st(database->Writer(), database->Reader(), environment.now, environment.random);
  store::sqlite::joinAllOrderEvents(st);

  // ---- Floors ----
  reports::ReportFilter filter;
  filter.EstablishmentID = seeded.establishment;
  filter.From = now - hours(24 * 30);
  filter.To = now;
  {
    floorClock t0;
    std::int64_t rows = 0;
    for (std::int64_t offset = 0; offset < 100000; offset += 1000) {
      rows += static_cast<std::int64_t>(st.reports.CallHistory(filter, 1000, offset).first.size());
    }
    floorLine("history-offset", t0, static_cast<std::uint64_t>(rows));
    t0 = floorClock{};
    rows = 0;
    std::optional<store::CallHistoryCursor> cursor;
    while (rows < 100000) {
      auto batch = st.reports.CallHistoryAfter(filter, cursor, 1000);
      rows += static_cast<std::int64_t>(batch.size());
      if (batch.size() < 1000) break;
      cursor = store::CallHistoryCursor{batch.back().CreatedAt, batch.back().ID};
    }
    floorLine("history-keyset", t0, static_cast<std::uint64_t>(rows));
  }
  {
    // Raw sqlite3 over the same rows, each written with fprintf.
    floorClock t0;
    SQLite::Database raw(file, SQLite::OPEN_READONLY);
    SQLite::Statement q(raw,
                        "SELECT c.id, t.label, c.type, c.status, c.created_at, c.acknowledged_at, c.completed_at"
                        " FROM calls c JOIN tables t ON t.id = c.table_id WHERE c.establishment_id = ?"
                        " AND c.created_at >= ? AND c.created_at < ? ORDER BY c.created_at DESC, c.id DESC"
                        " LIMIT 100000");
    q.bind(1, seeded.establishment);
    q.bind(2, "2026-11-12T23:00:00.000Z");
    q.bind(3, "2026-12-12T23:00:00.000Z");
    const std::string out = folder + "/floor.csv";
    FILE* f = std::fopen(out.c_str(), "w");
    while (q.executeStep()) {
      std::fprintf(f, "%lld;%s;;;%s;%s;%s;%s;%s;;;\n", static_cast<long long>(q.getColumn(0).getInt64()),
                   q.getColumn(1).getText(), q.getColumn(2).getText(), q.getColumn(3).getText(),
                   q.getColumn(4).getText(), q.getColumn(5).getText(), q.getColumn(6).getText());
    }
    std::fclose(f);
    std::ifstream in(out, std::ios::binary | std::ios::ate);
    floorLine("csv", t0, static_cast<std::uint64_t>(in.tellg()));
  }
  {
    std::vector<spreadsheet::Row> rows(100000);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i] = {static_cast<std::int64_t>(i),
                 std::string("Mesa 12"),
                 std::string("Salão"),
                 std::string(""),
                 std::string("garçom"),
                 std::string("encerrado"),
                 spreadsheet::Cell{46000.5 + i * 1e-4, 6},
                 spreadsheet::Cell{46000.5 + i * 1e-4, 6},
                 spreadsheet::Cell{46000.5 + i * 1e-4, 6},
                 std::string("Ana"),
                 std::string("Ana"),
                 std::string("")};
    }
    spreadsheet::Sheet sheet{.Name = "Histórico de chamados",
                             .Rows = {},
                             .Widths = std::vector<double>(12, 24),
                             .Stream = [&rows](const spreadsheet::RowSink& sink) {
                               for (const auto& r : rows) sink(r);
                             }};
    floorClock t0;
    std::uint64_t bytes = 0;
    spreadsheet::WriteSheets([&bytes](std::string_view b) { bytes += b.size(); }, {sheet});
    floorLine("xlsx", t0, bytes);
  }
  {
    std::string spool =
        "h;ID;Mesa;Setor;Botão;Tipo;Estado;Criado em;Assumido em;Concluído em;Assumido por;"
        "Concluído por;Motivo\n";
    for (int i = 0; i < 20000; ++i) {
      spool +=
          "d;" + std::to_string(i) +
          ";Mesa 12;Salão;;garçom;encerrado;05/03/2026 14:07:09;05/03/2026 14:08:09;05/03/2026 14:10:09;Ana;Ana;\n";
    }
    floorClock t0;
    std::uint64_t bytes = 0;
    pdf::WriteReport([&bytes](std::string_view b) { bytes += b.size(); }, "Relatórios", "Últimos 30 dias",
                     "12/12/2026 20:00:00",
                     [&spool](const pdf::ReportEmit& emit) {
                       spreadsheet::CSVReader r(spool, ';');
                       std::vector<std::string> rec;
                       while (r.Next(rec)) {
                         std::vector<std::string> rest(rec.begin() + 1, rec.end());
                         emit(rec[0] == "h" ? pdf::ReportRowHeader : pdf::ReportRowData, rest);
                       }
                     });
    floorLine("pdf", t0, bytes);
  }

  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(environment.now)});
  store::User manager{.EstablishmentID = seeded.establishment,
                      .Name = "Gerente",
                      .Email = "gerente@exportacoes.br",
                      .PasswordHash = "x",
                      .Role = std::string(store::RoleManager)};
  st.users.CreateUser(manager);
  std::cout << "cookie " << accounts.Create(manager).first << std::endl;

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Warn)));
  config::Config cfg;
  cfg.DB = file;
  cfg.PublicURL = "http://127.0.0.1:8080";
  cfg.TrustedProxy = "127.0.0.1/32";
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(
      accounts, st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); }, environment);
  httpd::Server http(srv->Handler(), srv->TransportOptions());
  std::cout << http.Listen("127.0.0.1:0") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + seconds(5));
  srv->Close();
  return 0;
}
