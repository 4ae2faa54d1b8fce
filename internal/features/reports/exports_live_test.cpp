// The export downloads through the real server on loopback: the reports
// page's CSV, XLSX and PDF with their headers and bad input, a download cut
// by a failing read, files opened by outside readers (openpyxl, qpdf,
// pdftotext), the PDF spool's folder, and a cash shift's downloads and
// printable roll.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "features/reports/exports.h"
#include "store/settings.h"
#include "testing/web/html_check_testing.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::reports {
namespace {

using namespace std::chrono_literals;
using corvanel::reports::Row;
using corvanel::reports::Section;
using testing::liveServerTest;

// A latch that a row stream waits on until the test opens it.
class Gate {
 public:
  // Sets the flag under the mutex and then wakes the waiters. The gate never closes again, so a
  // Wait that begins after Open returns at once.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once the gate is open and false if `max` passes first. The predicate covers both
  // a spurious wakeup and an Open that came before the wait. The limit also keeps a test that
  // fails before Open from holding the server's thread for good.
  bool Wait(std::chrono::milliseconds max = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Sets an environment variable for the test's lifetime (unsets it with an
// empty value) and puts back what was there.
class scopedEnv {
 public:
  // Copies the old value before the change, because setenv and unsetenv may invalidate the pointer
  // that getenv returned.
  scopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~scopedEnv() {
    // An empty optional means the variable did not exist, so it is removed again. A variable that
    // existed with an empty value is put back as empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer and used again in the destructor, so the name must outlive this object.
  // The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs `cmd` through the system shell and returns what it wrote to standard output. The exit
// status is dropped and errors show up only if the command itself redirects them with 2>&1. A pipe
// that cannot be opened gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Splits at '\n' and leaves the newline out. Empty lines in the middle are kept, but a final
// newline adds no extra one: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then lands past the size and
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Returns bare file names in no set order. A folder that does not exist gives the same empty list
// as an empty one, so a test can poll for a spool folder before the export has created it.
std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // directory_iterator throws on a missing folder, hence the check first.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Waits up to a minute, checking every 10 ms, until `done` holds.
template <class F>
bool Eventually(F done) {
  // The steady clock keeps the limit independent of changes to the wall clock and of the fixed
  // time the tests give the server.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What a spool folder held at each moment an export's audit entry was
// written, listed from inside the insert by a temporary trigger.
struct spoolAtAudit {
  // Set when the struct is built and only read after that, so it needs no lock.
  std::filesystem::path dir;
  // Guards `seen`, which the insert's thread fills while the test's thread reads it.
  std::mutex mu;
  // One listing per matching insert. A value of {{}} therefore means exactly one insert with no
  // file in the folder at that moment, while {} would mean that the trigger never fired.
  std::vector<std::vector<std::string>> seen;
};

// The SQL function behind the trigger. SQLite hands back the pointer given at registration, and
// the listing is taken on the inserting thread before the INSERT statement finishes, so it shows
// the folder as it was when the entry was written.
void listSpoolAtAudit(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* at = static_cast<spoolAtAudit*>(sqlite3_user_data(ctx));
  std::lock_guard lk(at->mu);
  at->seen.push_back(FilesIn(at->dir));
  // The trigger's SELECT discards the value, so null will do.
  sqlite3_result_null(ctx);
}

class ReportExportsTest : public liveServerTest {
 protected:
  // Fixes the server's clock after the base set-up. With this time the default period of seven
  // days runs from 7 to 13 December 2026, which is where the dates in the expected file names and
  // audit details come from.
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    // 13 December 2026, 15:00 in São Paulo.
    envClock.Set(std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + 18h);
  }
  void TearDown() override {
    liveServerTest::TearDown();
    // The route list is shared between tests, so it is emptied once the base fixture has been torn
    // down. Otherwise a route added by Serve, with whatever its closure holds, would carry over
    // into the next test.
    testing::testRoutes().clear();
  }

  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  // The newest audit entry with `action`: {target, detail}, or nothing.
  std::optional<std::pair<std::string, std::string>> Audit(const std::string& action) {
    // Reads on the writer connection. It is held until this method returns, so the server's own
    // writes through it must wait that long.
    auto conn = database->Writer().Acquire();
    // Newest means the highest id, not the latest created_at, so rows inserted with made-up times
    // do not disturb the order of insertion.
    SQLite::Statement q(*conn, "SELECT target, detail FROM audit_log WHERE action = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, action);
    if (!q.executeStep()) return std::nullopt;
    return std::make_pair(q.getColumn(0).getString(), q.getColumn(1).getString());
  }
  // Waits until an audit entry with `action` and `target` appears.
  std::optional<std::pair<std::string, std::string>> AwaitAudit(const std::string& action, const std::string& target) {
    // Polls Audit, which looks at the newest entry of `action` only. A later entry with the same
    // action and another target would hide the wanted one, so call this before starting a further
    // export.
    std::optional<std::pair<std::string, std::string>> found;
    Eventually([&] {
      found = Audit(action);
      return found && found->first == target;
    });
    // After a timeout `found` may still hold an entry for some other target; it is dropped so that
    // the caller gets nothing instead of the wrong entry.
    if (found && found->first != target) found.reset();
    return found;
  }
  // Lists `dir` at every "report.export" audit insert on the writer
  // connection; the listing lives as long as the connection.
  spoolAtAudit& WatchSpoolAtAudit(const std::filesystem::path& dir) {
    // Ownership goes to SQLite with the registration below, and the last callback there deletes
    // the object. The returned reference must not be used after the writer connection closes.
    auto* at = new spoolAtAudit{dir, {}, {}};
    auto conn = database->Writer().Acquire();
    // Registered with no arguments and as not deterministic, since the result depends on the
    // folder and has to be computed at each firing. The two null callbacks make it a plain scalar
    // function, not an aggregate.
    conn->createFunction("spool_at_audit", 0, false, at, listSpoolAtAudit, nullptr, nullptr,
                         [](void* p) { delete static_cast<spoolAtAudit*>(p); });
    // A temporary trigger and a registered function both belong to one connection, so only inserts
    // made through this one are seen. The WHEN clause keeps entries with other actions out of the
    // list.
    conn->exec(
        "CREATE TEMP TRIGGER spool_at_audit AFTER INSERT ON main.audit_log WHEN NEW.action = 'report.export' "
        "BEGIN SELECT spool_at_audit(); END");
    return *at;
  }
  // A test route serving `doc` with the sender of `format`.
  void Serve(const std::string& path, std::string format, std::function<exportDocument()> doc) {
    // The tests add their routes before Start. The closure takes copies of `format` and `doc`,
    // because it runs long after this call has returned.
    testing::testRoutes().push_back({"GET", path, std::string(AccessManager),
                                     [format, doc](Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
                                       const exportTick tick = exportDeadline(w);
                                       // The document is built anew for each request, so state
                                       // created inside `doc`, such as a read counter, starts
                                       // fresh every time. A format other than the three below
                                       // would send nothing.
                                       const exportDocument d = doc();
                                       if (format == "csv") sendExportCSV(s, w, r, d);
                                       if (format == "xlsx") sendExportXLSX(s, w, r, d, tick);
                                       if (format == "pdf") sendExportPDF(s, w, r, d, tick);
                                     }});
  }
};

TEST_F(ReportExportsTest, OneSectionAsCSVForManagersOnly) {
  Start();
  const Login m = SignIn("manager");
  auto res = Get(m, "/admin/relatorios/export.csv?secao=por-hora");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(std::regex_match(std::string(res.header.Get("Content-Disposition")),
                               std::regex(R"(attachment; filename="por-hora-\d{8}-\d{8}\.csv")")))
      << res.header.Get("Content-Disposition");
  // The pattern above checks the shape and this line the dates. The second date is the last day
  // included, 13 December, while the audit detail gives the exclusive end, midnight of the 14th.
  EXPECT_EQ(res.header.Get("Content-Disposition"), "attachment; filename=\"por-hora-20261207-20261213.csv\"");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(res.header.Has("Content-Length"));
  // The body opens with the three bytes of the UTF-8 byte order mark. They are cut off before the
  // lines are compared, or the first heading would not match.
  ASSERT_EQ(res.body.substr(0, 3), "\xEF\xBB\xBF");
  const std::vector<std::string> lines = Lines(res.body.substr(3));
  // One heading line and 24 hours. The audit detail counts the data rows alone, which is why it
  // says 24.
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "Hora (0 a 23);Chamados");
  EXPECT_EQ(lines[1], "0;0");
  EXPECT_EQ(lines[24], "23;0");
  const auto audit = Audit("report.export");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->first, "por-hora.csv");
  EXPECT_EQ(audit->second, "Período: Últimos 7 dias · 07/12/2026 00:00 a 14/12/2026 00:00 · 24 linhas");

  const Login waiter = SignIn("waiter");
  // No shift is opened in this test, yet the answer for shift 1 is 403 and not 404: the role is
  // checked before the shift is looked up.
  for (const char* path : {"/admin/relatorios/export.csv", "/admin/relatorios/export.xlsx",
                           "/admin/relatorios/export.pdf", "/admin/caixa/1/imprimir", "/admin/caixa/1/export.csv"}) {
    EXPECT_EQ(Get(waiter, path).status, 403) << path;
  }
}

TEST_F(ReportExportsTest, AllSectionsAndTheQueryItReads) {
  Start();
  const Login m = SignIn("manager");
  auto all = Get(m, "/admin/relatorios/export.csv");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.header.Get("Content-Disposition"), "attachment; filename=\"relatorio-20261207-20261213.csv\"");
  const std::vector<std::string> lines = Lines(all.body.substr(3));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Resumo");
  EXPECT_EQ(lines[1], "Indicador;Valor");
  EXPECT_EQ(lines[2], "Período;Últimos 7 dias");
  // Orders off and no order: the call sections and the history only, each
  // later title after one empty line.
  std::vector<std::string> titles{lines[0]};
  // Starts after the first title and stops one line early, so that reading `i + 1` stays within
  // the list even if the last line is empty.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].empty()) titles.push_back(lines[i + 1]);
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Resumo", "Chamados por hora", "Chamados por setor", "Chamados por mesa",
                                      "Chamados por funcionário", "Chamados por dia", "Chamados por dia da semana",
                                      "Por botão personalizado", "Histórico de chamados"}));
  // Naming all sections equals naming none. The fixed clock lets the two bodies be compared byte
  // for byte.
  EXPECT_EQ(Get(m, "/admin/relatorios/export.csv?secao=todas").body, all.body);

  auto orders = Get(m, "/admin/relatorios/export.csv?secao=pedidos");
  ASSERT_EQ(orders.status, 200);
  // The orders section is left out of the full export while orders are off, but asking for it by
  // name still delivers it with zeros.
  EXPECT_NE(orders.body.find("\nPedidos no período;0\n"), std::string::npos) << orders.body;

  struct Case {
    std::string query;
    int status;
    std::string body;  // expected body, or a text it holds
  };
  // An unknown period or section is refused with 400, while other bad values still produce a file:
  // an hour of 25 falls back to 0h and an unknown sector is reported in the summary's own row.
  for (const Case& c : std::vector<Case>{
           {"periodo=abc", 400, "{\"error\":\"Período inválido.\"}"},
           {"secao=xyz", 400, "{\"error\":\"Seção inválida.\"}"},
           {"secao=resumo&virada=25", 200, "\nDia operacional começa às;0h\n"},
           {"secao=resumo&setor=abc", 200, "\nSetor;Setor não encontrado\n"},
           {"secao=resumo&periodo=completo", 200, "\nInício;Desde o primeiro registro\n"},
       }) {
    auto res = Get(m, "/admin/relatorios/export.csv?" + c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_NE(res.body.find(c.body), std::string::npos) << c.query << ": " << res.body;
  }
  auto complete = Get(m, "/admin/relatorios/export.csv?secao=resumo&periodo=completo");
  // A complete period has no first day to name, so the file name carries only its end.
  EXPECT_EQ(complete.header.Get("Content-Disposition"), "attachment; filename=\"resumo-completo-ate-20261213.csv\"");

  auto activity =
      Get(m, "/admin/relatorios/export.csv?tipo=atividade&acao=report.&usuario=" + std::to_string(m.user.ID) +
                 "&setor=abc");
  ASSERT_EQ(activity.status, 200);
  // The activity type has its own columns in place of the report's sections.
  EXPECT_EQ(Lines(activity.body.substr(3))[0], "ID;Usuário;Ação;Alvo;Detalhe;IP;Data");
  const auto audit = Audit("report.export");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->first, "atividade.csv");
  // The detail says that an action and a user filter were in use but not their values. The row
  // count is left open in the pattern.
  EXPECT_TRUE(std::regex_match(audit->second,
                               std::regex("Período: Últimos 7 dias · .* · Setor: Setor não encontrado · Filtro de "
                                          "ação: sim · Filtro de usuário: sim · \\d+ linhas")))
      << audit->second;
}

TEST_F(ReportExportsTest, ACSVCutByAFailingReadIsIncompleteAndAudited) {
  Serve("/teste/chamados.csv", "csv", [] {
    exportRequest req;
    // Shared, because copies of the closure must count together and a const call operator can
    // still change what the pointer refers to.
    auto reads = std::make_shared<int>(0);
    Section calls = exportCallsSection(req, [reads](const std::optional<store::CallHistoryCursor>& cursor,
                                                    std::int64_t limit, store::CallHistoryCells& into) {
      into.Clear();
      // The first two reads succeed and the third throws, so rows have already gone out when the
      // failure comes.
      if (++*reads == 3) throw std::runtime_error("history after: disk I/O error");
      into.Calls.resize(static_cast<std::size_t>(limit));
      for (std::size_t i = 0; i < into.Calls.size(); ++i) {
        // IDs fall by one. Without a cursor they start at 99999; a cursor at 99000 makes the next
        // batch start at 98999, so batches never overlap.
        into.Calls[i].ID = (cursor ? cursor->ID : 100000) - 1 - static_cast<std::int64_t>(i);
      }
    });
    return exportDocument{.Base = "chamados", .Sections = {calls}, .Single = true, .AuditDetail = "Período: x"};
  });
  Start();
  const Login m = SignIn("manager");
  // A raw connection is used because the test has to see the chunk framing and the way the reply
  // ends.
  httpd::testing::RawClient c(addr);
  c.Send("GET /teste/chamados.csv HTTP/1.1\r\nHost: test\r\n" + std::string(kHTTPS) + m.Cookie() + "\r\n");
  ASSERT_TRUE(c.ClosedByPeer()) << "the connection closes";
  const std::string raw = c.Buffered();
  // The status is still 200: the header went out before the read failed and cannot be taken back,
  // so the failure has to show at the end of the body.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(raw.find("\n99000;"), std::string::npos) << "the rows of the second batch";
  // The quoted notice, its newline and the CRLF that closes its chunk. A finished chunked body
  // would end in "0\r\n\r\n"; without that a client can tell that the download is incomplete.
  const std::string last = "\"" + std::string(kExportInterrupted) + "\"\n\r\n";
  ASSERT_GE(raw.size(), last.size());
  EXPECT_EQ(raw.substr(raw.size() - last.size()), last) << "no terminating chunk after the closing line";
  // Waits, because the closed connection alone does not prove that the entry has been written yet.
  const auto audit = AwaitAudit("report.export", "chamados.csv");
  ASSERT_TRUE(audit);
  // Two batches went through and make up the 2000 rows; the failed third adds none, and the last
  // word marks the export as cut short.
  EXPECT_EQ(audit->second, "Período: x · 2000 linhas · interrompida");
}

TEST_F(ReportExportsTest, XLSXIsSizedAndOpensWithItsFormats) {
  Serve("/teste/celulas.xlsx", "xlsx", [] {
    // A date this early in 1900 is expected to arrive as text, as the fourth line of the check
    // below shows.
    corvanel::reports::Cell early = corvanel::reports::DateTimeCell(std::chrono::sys_days{std::chrono::year{1900} / 2 / 1});
    return exportDocument{
        .Base = "celulas",
        .Sections = {Section{
            "x",
            "Células",
            {"Dinheiro", "Duração", "Percentual", "Antes de 1900", "Texto"},
            corvanel::reports::StaticRows({{corvanel::reports::MoneyCell(123456), corvanel::reports::DurationCell(90.0),
                                  corvanel::reports::PercentCell(12.5, 2), early, corvanel::reports::TextCell("=SOMA(A1)")}})}},
        .AuditDetail = "x"};
  });
  Start();
  const Login m = SignIn("manager");
  auto res = Get(m, "/teste/celulas.xlsx");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
  const std::string path = (dir / "celulas.xlsx");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the outside program opens it.
  std::ofstream(path, std::ios::binary) << res.body;
  // Prints the sheet names and then value, number format and type of each cell in row 2, the first
  // row under the headings. Errors join the output, so a workbook that does not open shows its
  // reason in the failed comparison.
  const std::string check = Shell(
      "/usr/bin/python3 -c 'import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.worksheets[0]\n"
      "print(wb.sheetnames)\n"
      "for c in ws[2]: print(repr(c.value), c.number_format, c.data_type)' " +
      path + " 2>&1");
  // Money is given in cents, so 123456 reads back as 1234.56, and 12.5 percent is stored as the
  // fraction 0.125. The last cell has type s, a string, so the text beginning with "=" did not
  // become a formula.
  EXPECT_EQ(check,
            "['Células']\n"
            "1234.56 \"R$\" #,##0.00 n\n"
            "datetime.timedelta(seconds=90) [h]:mm:ss d\n"  // 90/86400 of a day
            "0.125 0.00% n\n"
            "'01/02/1900 00:00:00' General s\n"
            "'=SOMA(A1)' General s\n");

  auto report = Get(m, "/admin/relatorios/export.xlsx");
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(report.header.Get("Content-Length"), std::to_string(report.body.size()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << report.body;
  // One sheet per section, in the same order as the titles in the full CSV.
  EXPECT_EQ(Shell("/usr/bin/python3 -c 'import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).sheetnames)' " +
                  path + " 2>&1"),
            "['Resumo', 'Chamados por hora', 'Chamados por setor', 'Chamados por mesa', 'Chamados por funcionário', "
            "'Chamados por dia', 'Chamados por dia da semana', 'Por botão personalizado', 'Histórico de chamados']\n");
}

TEST_F(ReportExportsTest, PDFIsWholeAndItsSpoolFileGoes) {
  // The test does not create this folder; the export does, and the mode checked at the end is the
  // one it gave it.
  const std::filesystem::path temp = dir / "spool";
  scopedEnv env("CORVANEL_TEMP_DIR", temp.string());
  Start();
  // Must come after Start and before the request, so that the trigger is in place when the export
  // writes its entry.
  spoolAtAudit& atAudit = WatchSpoolAtAudit(temp);
  const Login m = SignIn("manager");
  auto res = Get(m, "/admin/relatorios/export.pdf");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Content-Type"), "application/pdf");
  EXPECT_FALSE(res.header.Has("Content-Length"));
  const std::string path = (dir / "relatorio.pdf");
  std::ofstream(path, std::ios::binary) << res.body;
  // qpdf exits with zero only if it finds neither errors nor warnings in the file's structure.
  EXPECT_EQ(std::system(("/usr/bin/qpdf --check " + path + " >/dev/null 2>&1").c_str()), 0);
  const std::string text = Shell("/usr/bin/pdftotext -layout " + path + " - 2>&1");
  EXPECT_NE(text.find("Casa"), std::string::npos) << text;
  EXPECT_NE(text.find("Últimos 7 dias · 07/12/2026 00:00 a 14/12/2026 00:00"), std::string::npos);
  EXPECT_NE(text.find("Gerado em "), std::string::npos);
  EXPECT_EQ(FilesIn(temp), std::vector<std::string>{});
  {
    std::lock_guard lk(atAudit.mu);
    // Exactly one entry, with the folder already empty. A listing taken only after the response
    // could not show this order.
    EXPECT_EQ(atAudit.seen, std::vector<std::vector<std::string>>{{}}) << "the spool file goes before the audit entry";
  }
  struct stat sb {};
  ASSERT_EQ(::stat(temp.c_str(), &sb), 0);
  // Only the owner may enter the folder, as exported data passes through it.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST_F(ReportExportsTest, PDFSpoolLiesBesideTheDatabaseAndGoesWhenTheClientLeaves) {
  // An empty value unsets the variable, so the export falls back to a folder beside the database.
  scopedEnv env("CORVANEL_TEMP_DIR", "");
  // Shared with the route's closure, because the handler may still be using the gate when the test
  // body ends early on a failed assertion.
  auto gate = std::make_shared<Gate>();
  Serve("/teste/lento.pdf", "pdf", [gate] {
    return exportDocument{.Base = "lento",
                          .Sections = {Section{"x",
                                               "Lento",
                                               {"N", "Texto"},
                                               [gate](const corvanel::reports::RowSink& sink) {
                                                 // Holds back the first row, so the spool file is
                                                 // sure to exist while the test looks at its name and
                                                 // mode. The rows that follow carry 1.6 million
                                                 // characters of text.
                                                 gate->Wait();
                                                 for (int i = 0; i < 20000; ++i) {
                                                   sink({corvanel::reports::IntCell(i), corvanel::reports::TextCell(std::string(80, 'x'))});
                                                 }
                                               }}},
                          .AuditDetail = "x"};
  });
  Start();
  const Login m = SignIn("manager");
  const std::filesystem::path temp = dir / "_temp";
  spoolAtAudit& atAudit = WatchSpoolAtAudit(temp);
  {
    httpd::testing::RawClient c(addr, 4096);
    c.Send("GET /teste/lento.pdf HTTP/1.1\r\nHost: test\r\n" + std::string(kHTTPS) + m.Cookie() + "\r\n");
    std::vector<std::string> files;
    // Keeps the last listing in `files`, so the checks below use the very listing that ended the
    // wait and not a newer one.
    Eventually([&] { return !(files = FilesIn(temp)).empty(); });
    ASSERT_EQ(files.size(), 1u) << "the spool file lies in _temp beside the database while the export runs";
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(corvanel-pdf-\d+\.csv)"))) << files[0];
    struct stat sb {};
    ASSERT_EQ(::stat((temp / files[0]).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    gate->Open();
    // Seeing the PDF's first bytes proves that the response is under way, so leaving the block
    // now, which drops the connection, interrupts the sending and not the reading of rows.
    ASSERT_TRUE(c.FillUntil("%PDF-", 60s)) << "the file has begun";
  }  // the client leaves in the middle
  const auto audit = AwaitAudit("report.export", "lento.pdf");
  ASSERT_TRUE(audit);
  // The row count is complete although the client left: the rows had been read before the PDF was
  // cut off.
  EXPECT_EQ(audit->second, "x · 20000 linhas · interrompida");
  // The audit entry says the export is over: its spool file went first.
  EXPECT_EQ(FilesIn(temp), std::vector<std::string>{});
  // Taken only after AwaitAudit has returned. Held earlier, it would block the trigger inside the
  // very insert that the test is waiting for.
  std::lock_guard lk(atAudit.mu);
  EXPECT_EQ(atAudit.seen, std::vector<std::vector<std::string>>{{}}) << "the spool file goes before the audit entry";
}

TEST_F(ReportExportsTest, TheActivityLogIsWholeExceptInPDF) {
  Start();
  const Login m = SignIn("manager");
  // 60,000 entries of the period, one second apart, ending before now.
  database->Writer().Acquire()->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
      "INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) "
      "SELECT " + std::to_string(casa.ID) + ", NULL, '', 'staff.update', 'x' || i, '', '10.0.0.1', "
      "strftime('%Y-%m-%dT%H:%M:%S', '2026-12-12 00:00:00', '+' || i || ' seconds') || '.000Z' FROM n");
  auto csv = Get(m, "/admin/relatorios/export.csv?tipo=atividade");
  ASSERT_EQ(csv.status, 200);
  const std::vector<std::string> lines = Lines(csv.body.substr(3));
  // 60,000 entries and the heading line. The export's own entry is not among them, since it is
  // written after the rows are read.
  ASSERT_EQ(lines.size(), 60001u);
  // The last of the inserted rows lies 60,000 seconds after midnight, at 16:40 UTC on 12 December,
  // within the period and before the fixed clock.
  EXPECT_EQ(lines[1].substr(0, 6), "60000;") << "newest first";
  // Cuts the detail at its last separator, leaving just the row count.
  EXPECT_EQ(Audit("report.export")->second.substr(Audit("report.export")->second.rfind(" · ")), " · 60000 linhas");

  scopedEnv env("CORVANEL_TEMP_DIR", (dir / "spool"));
  auto pdf = Get(m, "/admin/relatorios/export.pdf?tipo=atividade");
  ASSERT_EQ(pdf.status, 200);
  const auto audit = Audit("report.export");
  EXPECT_EQ(audit->first, "atividade.pdf");
  // The PDF stops at 20,000 rows and adds a notice, which counts as a row of its own.
  EXPECT_EQ(audit->second.substr(audit->second.rfind(" · ")), " · 20001 linhas") << "20000 rows and the notice";
}

// ---- Cash shifts ----

class CashExportsTest : public ReportExportsTest {
 protected:
  // A closed shift with every method counted, 4 movements, a void and two
  // reopenings.
  std::int64_t ClosedShift(const Login& who) {
    // Read once; the later times are offsets from it, so the events keep their order under the
    // fixed clock.
    const env::Time t0 = envClock();
    const store::CashSession s = st.cash.OpenCash(casa.ID, 10000, who.user.ID, t0);
    st.cash.AddCashMovement(casa.ID, s.ID, "supply", 2000, "troco", who.user.ID, t0 + 1min);
    st.cash.AddCashMovement(casa.ID, s.ID, "withdrawal", 500, "cofre", who.user.ID, t0 + 2min);
    st.cash.AddCashMovement(casa.ID, s.ID, "supply", 300, "moedas", who.user.ID, t0 + 3min);
    // A reason that looks like a formula, so that the CSV test can check how such text is written.
    st.cash.AddCashMovement(casa.ID, s.ID, "withdrawal", 100, "=SOMA(A1)", who.user.ID, t0 + 4min);
    store::CashCloseInput close;
    // Puts zero for every method first, so that none is left uncounted; the cash figure then
    // replaces its own.
    for (std::string_view m : store::CashMethods) close.Counted[std::string(m)] = 0;
    // What the drawer should hold in cents: 10000 + 2000 - 500 + 300 - 100 = 11700, so the shift
    // closes without a difference in cash.
    close.Counted["cash"] = 11700;
    // Closes at minutes 10 and 20 and reopens at 11 and 21. The last close, at minute 40, leaves
    // the shift closed.
    for (int i = 0; i < 2; ++i) {
      st.cash.CloseCash(casa.ID, s.ID, close, who.user.ID, t0 + std::chrono::minutes(10 + 10 * i));
      st.cash.ReopenCash(casa.ID, s.ID, "conferir de novo", who.user.ID, t0 + std::chrono::minutes(11 + 10 * i));
    }
    // Set after the loop, so only the final close carries the note.
    close.Note = "tudo certo";
    st.cash.CloseCash(casa.ID, s.ID, close, who.user.ID, t0 + 40min);
    return s.ID;
  }
};

TEST_F(CashExportsTest, AClosedShiftPrintsAndDownloads) {
  Start();
  const Login a = SignIn("admin");
  const Login m = SignIn("manager");
  const std::int64_t id = ClosedShift(a);
  const std::string base = "/admin/caixa/" + std::to_string(id);

  auto page = Get(m, base + "/imprimir");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  // 34 lines, 3 per reopening, 2 per movement, 3 for each of the six methods.
  EXPECT_NE(page.body.find("@page{size:80mm " + std::to_string((34 + 6 + 8 + 18) * 5 + 30) + "mm;margin:4mm}"),
            std::string::npos);
  // Without a width in the query the roll is 80 mm wide, and the page links to the other width.
  EXPECT_NE(page.body.find("href=\"?largura=58\">Bobina de 58 mm</a>"), std::string::npos);
  EXPECT_NE(page.body.find("data-print>Imprimir</button>"), std::string::npos);
  EXPECT_NE(page.body.find("Relatório gerencial. Não é documento fiscal."), std::string::npos);
  EXPECT_NE(page.body.find("Conferido por"), std::string::npos);
  EXPECT_NE(page.body.find("Reaberto 2 vezes"), std::string::npos);
  EXPECT_NE(page.body.find("Observação: tudo certo"), std::string::npos);
  // On the narrow roll no figure breaks away from its "R$", in a column or in
  // the small lines that wrap.
  EXPECT_NE(page.body.find("<td>R$\u00a0100,00</td>"), std::string::npos);
  EXPECT_NE(page.body.find("contas R$\u00a00,00 · gorjetas R$\u00a00,00"), std::string::npos);
  // Searches for "R$" with an ordinary space anywhere in the page, which catches a figure that the
  // two samples above miss.
  EXPECT_EQ(page.body.find("R$ "), std::string::npos);

  auto narrow = Get(m, base + "/imprimir?largura=58");
  EXPECT_NE(narrow.body.find("@page{size:58mm "), std::string::npos);
  EXPECT_NE(narrow.body.find("Bobina de 80 mm"), std::string::npos);
  auto bad = Get(m, base + "/imprimir?largura=57");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Largura de impressão inválida: use 58 ou 80.\n");
  // An id that is not a number is answered like a shift that does not exist.
  for (const std::string path :
       {"/admin/caixa/999/imprimir", "/admin/caixa/abc/export.csv", "/admin/caixa/999/export.pdf"}) {
    auto missing = Get(m, path);
    EXPECT_EQ(missing.status, 404) << path;
  }

  // The session page's four links answer.
  for (const std::string suffix : {"/imprimir?largura=80", "/export.csv", "/export.xlsx", "/export.pdf"}) {
    EXPECT_EQ(Get(m, base + suffix).status, 200) << suffix;
  }

  auto csv = Get(m, base + "/export.csv");
  // The CSV puts an apostrophe before the text so that a spreadsheet does not take it for a
  // formula. The XLSX needs none, because its cell is typed as a string.
  EXPECT_NE(csv.body.find(";'=SOMA(A1);"), std::string::npos) << "text cells keep the formula guard";
  const auto audit = Audit("report.export");
  ASSERT_TRUE(audit);
  // The loop above made exports in other formats too; the CSV is the newest because it was fetched
  // again just before.
  EXPECT_EQ(audit->first, "caixa-" + std::to_string(id) + ".csv");

  auto xlsx = Get(m, base + "/export.xlsx");
  const std::string path = (dir / "caixa.xlsx");
  std::ofstream(path, std::ios::binary) << xlsx.body;
  EXPECT_EQ(Shell("/usr/bin/python3 -c 'import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).sheetnames)' " +
                  path + " 2>&1"),
            "['Caixa', 'Formas de pagamento', 'Lançamentos do caixa', 'Estornos no período', 'Reaberturas']\n");

  scopedEnv env("CORVANEL_TEMP_DIR", (dir / "spool"));
  auto pdf = Get(m, base + "/export.pdf");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_TRUE(std::regex_match(std::string(pdf.header.Get("Content-Disposition")),
                               std::regex("attachment; filename=\"caixa-" + std::to_string(id) + "-\\d{8}\\.pdf\"")));
  const std::string pdfPath = (dir / "caixa.pdf");
  std::ofstream(pdfPath, std::ios::binary) << pdf.body;
  EXPECT_EQ(std::system(("/usr/bin/qpdf --check " + pdfPath + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_NE(Shell("/usr/bin/pdftotext " + pdfPath + " - 2>&1").find("Casa"), std::string::npos);
}

TEST_F(CashExportsTest, ABlindOpenShiftShowsOnlyWhatTheCountAllows) {
  // A blind count hides the expected amounts from whoever counts until the shift is closed.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.CashBlindCount = true; });
  Start();
  const Login m = SignIn("manager");
  // Left open on purpose, since the hiding applies only until the close.
  const store::CashSession s = st.cash.OpenCash(casa.ID, 10000, m.user.ID, envClock());
  const std::string base = "/admin/caixa/" + std::to_string(s.ID);

  auto page = Get(m, base + "/imprimir");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Caixa ainda aberto"), std::string::npos);
  EXPECT_NE(page.body.find("Contagem cega: os recebimentos e o esperado aparecem depois do fechamento."),
            std::string::npos);
  // The absent texts matter as much as the present ones: a sum or a heading that slipped through
  // would give away what the count must not show.
  EXPECT_EQ(page.body.find("Conferido por"), std::string::npos);
  EXPECT_EQ(page.body.find("Esperado"), std::string::npos);
  EXPECT_EQ(page.body.find("Formas de pagamento"), std::string::npos);

  auto xlsx = Get(m, base + "/export.xlsx");
  const std::string path = (dir / "cega.xlsx");
  std::ofstream(path, std::ios::binary) << xlsx.body;
  // Compared with a closed shift, the sheet of payment methods is missing here as on the page, and
  // so is the one for reopenings, as there were none. The sheet of voids stays even without a
  // void.
  EXPECT_EQ(Shell("/usr/bin/python3 -c 'import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).sheetnames)' " +
                  path + " 2>&1"),
            "['Caixa', 'Lançamentos do caixa', 'Estornos no período']\n");
}

}  // namespace
}  // namespace corvanel::web::reports
