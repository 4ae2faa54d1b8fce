// The export writers without a server: CSV records and files over a
// recorder, spreadsheet values, the PDF spool's replay, the deadline renewal
// of the PDF destination, the call history's keyset stream and its limit,
// and the cash shift's document and roll length.

#include "features/reports/exports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "features/cash/cash_module.h"
#include "httpd/recorder.h"

namespace corvanel::web::reports {
namespace {

using corvanel::reports::Cell;
using corvanel::reports::Row;
using corvanel::reports::Section;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Builds a UTC instant: midnight of the date plus whole hours. The tests that print in
// America/Sao_Paulo expect it three hours earlier, so At(2026, 3, 5, 13) shows as 10:00.
store::Time At(int y, unsigned m, unsigned d, int hour = 0) {
  return sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hour};
}

// Every row the section gives.
std::vector<Row> RowsOf(const Section& s) {
  std::vector<Row> out;
  // Rows pushes into a sink by const reference, so the row is copied here to outlive the call. An
  // exception from the stream passes through and the rows gathered so far are lost.
  s.Rows([&](const Row& r) { out.push_back(r); });
  return out;
}

// Shows that the apostrophe guard depends on the cell's type and not on its printed text: the text
// "-5 itens" gets one, the integer -5 does not.
TEST(ExportCSV, RecordsGuardOnlyTextCells) {
  struct Case {
    Cell cell;
    std::string text;
  };
  // The expected texts are fields before quoting, so "a;b" comes back bare here and gains its
  // quotes only when a file is written. Money has a decimal comma and no thousands separator:
  // -123456 cents give "R$ -1234,56".
  const std::vector<Case> cases{
      {corvanel::reports::TextCell("=SOMA(A1)"), "'=SOMA(A1)"},
      {corvanel::reports::TextCell("-5 itens"), "'-5 itens"},
      {corvanel::reports::TextCell("@x"), "'@x"},
      {corvanel::reports::IntCell(-5), "-5"},
      {corvanel::reports::MoneyCell(-123456), "R$ -1234,56"},
      {corvanel::reports::TextCell("a;b"), "a;b"},  // quoting is the record's
      {Cell{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exportCSVRecord({c.cell}), std::vector<std::string>{c.text}) << c.text;
  }
}

TEST(ExportCSV, FilesOfOneAndOfSeveralSections) {
  // The title and the first header name start with formula characters on purpose: the guard has to
  // reach them too, not only the data cells.
  const Section first{"um",
                      "=Um",
                      {"-Nome", "Valor"},
                      corvanel::reports::StaticRows({{corvanel::reports::TextCell("a;b"), corvanel::reports::IntCell(-5)},
                                           {corvanel::reports::TextCell("\\."), corvanel::reports::MoneyCell(123456)}})};
  // A section with no rows must still write its title and header, as the second expected file
  // shows.
  const Section second{"dois", "Dois", {"Só"}, corvanel::reports::StaticRows({})};

  // Single leaves out the title line, so the file starts with the header right after the byte
  // order mark.
  exportDocument single{.Base = "um", .Sections = {first}, .Single = true};
  httpd::ResponseRecorder w1;
  exportResult res = writeExportCSV({}, w1, single);
  EXPECT_FALSE(res.error);
  EXPECT_EQ(res.rows, 2);
  // "a;b" is quoted because it contains the separator. A field that is exactly \. is quoted as
  // well, although it holds no separator, quote or line break.
  EXPECT_EQ(w1.body, "\xEF\xBB\xBF'-Nome;Valor\n\"a;b\";-5\n\"\\.\";R$ 1234,56\n");
  EXPECT_EQ(w1.flushes, 1) << "the head leaves at once; records go into the response, which sends as it fills";

  // Single stays unset, so a title line precedes each header and a blank line parts the two
  // sections.
  exportDocument both{.Base = "relatorio", .Sections = {first, second}};
  httpd::ResponseRecorder w2;
  res = writeExportCSV({}, w2, both);
  // Titles, headers and the blank line are not counted: the only data rows are the two of the
  // first section.
  EXPECT_EQ(res.rows, 2);
  EXPECT_EQ(w2.body,
            "\xEF\xBB\xBF'=Um\n'-Nome;Valor\n\"a;b\";-5\n\"\\.\";R$ 1234,56\n"
            "\nDois\nSó\n");
}

TEST(ExportCSV, AFailingStreamEndsWithTheInterruptionLineButACancelledOneDoesNot) {
  // The stream hands over two rows and then throws, so the failure comes when part of the file is
  // already written and can no longer be replaced by an error page.
  const Section failing{"x", "X", {"N"}, [](const corvanel::reports::RowSink& sink) {
                          sink({corvanel::reports::IntCell(1)});
                          sink({corvanel::reports::IntCell(2)});
                          throw std::runtime_error("history: disk I/O error");
                        }};
  // The same failing section appears twice. If the writer went on after the first failure, a
  // second "N" header and two more rows would show up in the body.
  exportDocument doc{.Base = "x", .Sections = {failing, failing}, .Single = true};
  httpd::ResponseRecorder w;
  exportResult res = writeExportCSV({}, w, doc);
  ASSERT_TRUE(res.error);
  // The interruption line is not counted as a row.
  EXPECT_EQ(res.rows, 2);
  EXPECT_EQ(w.body, "\xEF\xBB\xBFN\n1\n2\n\"" + std::string(kExportInterrupted) + "\"\n")
      << "the stream's failure ends the file; later sections are not written";

  std::stop_source stop;
  // The stop is requested between two rows, from inside the stream itself. The row before it is
  // kept and the row after it must not be written, which makes the count 1.
  const Section cancelling{"x", "X", {"N"}, [&stop](const corvanel::reports::RowSink& sink) {
                             sink({corvanel::reports::IntCell(1)});
                             stop.request_stop();
                             sink({corvanel::reports::IntCell(2)});
                           }};
  httpd::ResponseRecorder w2;
  res = writeExportCSV(stop.get_token(), w2, exportDocument{.Sections = {cancelling}, .Single = true});
  EXPECT_TRUE(res.error);
  EXPECT_EQ(res.rows, 1);
  EXPECT_EQ(w2.body, "\xEF\xBB\xBFN\n1\n") << "nobody is left to read a closing line";
}

TEST(ExportXLSX, CellsBecomeTypedValuesWithTheirFormats) {
  // The zone is passed to a cell by address, so it is declared before the cases and lives until
  // the test ends.
  const timezone::Zone sp = *timezone::Zone::Load("America/Sao_Paulo");
  struct Case {
    std::string what;
    Cell cell;
    double value;  // NaN: text expected
    int style;
  };
  // NaN marks the cases that must stay text. It never compares equal, even to itself, so the loop
  // has to test it with isnan.
  const double nan = std::nan("");
  // Durations and dates are numbers of days: 90 s become 90/86400, and 15:00 UTC is noon in São
  // Paulo, hence the .5 in 46086.5. Percentages become fractions, and 33.333 with no decimals is
  // rounded to 33 % first, giving 0.33. The 1900 date system counts a 29 February 1900 that never
  // existed, so the moment before March 1900 is expected as text.
  const std::vector<Case> cases{
      {"money", corvanel::reports::MoneyCell(123456), 1234.56, spreadsheet::kStyleMoney},
      {"duration", corvanel::reports::DurationCell(90.0), 90.0 / 86400, spreadsheet::kStyleDuration},
      {"percent 2", corvanel::reports::PercentCell(12.5, 2), 0.125, spreadsheet::kStylePercent2},
      {"percent 1", corvanel::reports::PercentCell(12.5, 1), 0.125, spreadsheet::kStylePercent1},
      {"percent 0 rounds to 1 decimal", corvanel::reports::PercentCell(33.333, 0), 0.33, spreadsheet::kStylePercent1},
      {"date-time in its zone", corvanel::reports::DateTimeCell(At(2026, 3, 5, 15), &sp), 46086.5, spreadsheet::kStyleDateTime},
      {"date", corvanel::reports::DateCell(At(2026, 3, 5)), 46086, spreadsheet::kStyleDate},
      {"date-time before March 1900", corvanel::reports::DateTimeCell(At(1900, 2, 28, 12)), nan, 0},
  };
  for (const Case& c : cases) {
    const spreadsheet::Value v = exportXLSXCell(c.cell);
    if (std::isnan(c.value)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(v)) << c.what;
      // The fallback text must be the same one that String gives for the cell.
      EXPECT_EQ(std::get<std::string>(v), corvanel::reports::String(c.cell)) << c.what;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<spreadsheet::Cell>(v)) << c.what;
    const auto& cell = std::get<spreadsheet::Cell>(v);
    EXPECT_EQ(cell.Style, c.style) << c.what;
    // Dates, durations and money are all expected as double; std::get throws if the value holds
    // another alternative. The tolerance absorbs the rounding of divisions such as 90/86400.
    EXPECT_NEAR(std::get<double>(cell.Value), c.value, 1e-9) << c.what;
  }
  EXPECT_EQ(std::get<std::string>(exportXLSXCell(corvanel::reports::TextCell("=SOMA(A1)"))), "=SOMA(A1)")
      << "typed values carry no guard: they are never formulas";
  // Integers and text come back as bare values without a style, and an empty cell becomes
  // monostate instead of an empty string.
  EXPECT_EQ(std::get<std::int64_t>(exportXLSXCell(corvanel::reports::IntCell(-5))), -5);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(exportXLSXCell(Cell{})));
}

// The kinds and cells a replay of `spool` emits.
std::vector<std::pair<int, std::vector<std::string>>> Replay(std::string_view spool) {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  pdfRows(spool)([&](std::uint8_t kind, const std::vector<std::string>& cells) { out.emplace_back(kind, cells); });
  return out;
}

TEST(ExportPDF, SpoolAndReplayKeepAtMost20000RowsASection) {
  // The two sizes sit on both sides of the limit: exactly 20000 rows pass without a notice, and
  // one more row is replaced by it.
  for (const int rows : {20000, 20001}) {
    // A spool record starts with its kind: s for a section title, h for a header, d for data. The
    // fields follow in the CSV dialect, so the quoted "x;y" must come back as one cell.
    std::string spool = "s;Primeira\nh;A;B\n";
    for (int i = 0; i < rows; ++i) spool += "d;" + std::to_string(i) + ";\"x;y\"\n";
    spool += "s;Segunda\nh;C\nd;z\n";
    const auto emitted = Replay(spool);
    // Title and header make 2, then come the 20000 kept rows, the notice if rows were cut, and the
    // 3 records of the second section: 20005 or 20006 in total.
    const std::size_t expected = 2 + 20000 + (rows > 20000 ? 1 : 0) + 3;
    // An assertion and not an expectation, because the lines below index into the result.
    ASSERT_EQ(emitted.size(), expected) << rows;
    EXPECT_EQ(emitted[1], (std::pair<int, std::vector<std::string>>{pdf::ReportRowHeader, {"A", "B"}}));
    EXPECT_EQ(emitted[2].second, (std::vector<std::string>{"0", "x;y"}));
    if (rows > 20000) {
      // Index 0 is the title, 1 the header and 2 to 20001 the kept rows, so the notice lands at
      // 20002.
      EXPECT_EQ(emitted[20002].second, std::vector<std::string>{"… exportação limitada a 20 000 linhas"});
    }
    EXPECT_EQ(emitted.back(), (std::pair<int, std::vector<std::string>>{pdf::ReportRowData, {"z"}}))
        << "a new section starts counting again";
    EXPECT_EQ(Replay(spool), emitted) << "every run replays the same rows";
  }
}

TEST(ExportPDF, TickWriterRenewsEvery64KiBAndStopsOnARefusal) {
  httpd::ResponseRecorder w;
  int ticks = 0;
  exportTickWriter out(w, [&ticks] { ++ticks; });
  const std::string kb(1024, 'x');
  for (int i = 0; i < 200; ++i) out.Write(kb);
  // 200 writes of 1 KiB cross the 64 KiB mark at 64, 128 and 192 KiB. The last 8 KiB do not fill
  // another step, so there are three ticks.
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(out.Written(), 200 * 1024);
  w.Abort();
  EXPECT_THROW(out.Write(kb), exportWriteFailed);
  // Written counts accepted bytes only: the refused kilobyte leaves it unchanged.
  EXPECT_EQ(out.Written(), 200 * 1024);
}

// Appends `text` to the batch's buffer.
store::CallHistoryCells::Text Put(store::CallHistoryCells& b, std::string_view text) {
  // The span is taken before the append, while the buffer's size is still the new text's offset:
  // after "waiter", putting "done" gives {6, 4}. Offsets stay valid when the string reallocates,
  // which pointers would not.
  const store::CallHistoryCells::Text t{static_cast<std::uint32_t>(b.Texts.size()),
                                        static_cast<std::uint32_t>(text.size())};
  b.Texts += text;
  return t;
}

// A history of `n` calls numbered n..1, newest first, served by keyset; the
// reads and their limits are recorded, and the read number `failAt` fails.
struct fakeHistory {
  int n = 0;
  // Reads are numbered from 1, so the default 0 never fails.
  int failAt = 0;
  std::vector<std::int64_t> limits;
  // The returned reader keeps a pointer to this object, so the history must outlive any section
  // made from it.
  callHistoryBatch Reader() {
    return [this](const std::optional<store::CallHistoryCursor>& cursor, std::int64_t limit,
                  store::CallHistoryCells& into) {
      // The caller may hand in a batch it has used before; without the clear, old rows would count
      // against the limit and be delivered twice.
      into.Clear();
      // Recorded before the failure check, so a failing read also counts, and the size of the list
      // is the number of the current read.
      limits.push_back(limit);
      if (static_cast<int>(limits.size()) == failAt) throw std::runtime_error("history after: database is locked");
      // The cursor names the last call already delivered, so the next batch starts one below it.
      // With no calls at all, id starts at 0 and the batch stays empty.
      std::int64_t id = cursor ? cursor->ID - 1 : n;
      for (; id >= 1 && static_cast<std::int64_t>(into.Calls.size()) < limit; --id) {
        store::CallHistoryCells::Call c;
        c.ID = id;
        c.Kind = Put(into, "waiter");
        c.Status = Put(into, "done");
        // The creation time grows with the ID, so descending IDs are also newest first.
        c.CreatedAt = At(2026, 1, 1) + std::chrono::seconds(id);
        into.Calls.push_back(c);
      }
    };
  }
};

TEST(ExportCalls, KeysetBatchesAndTheLimitNotice) {
  struct Case {
    int calls;
    std::int64_t maxRows;
    bool pdf;
    std::size_t rows;  // data rows handed on
    bool notice;
  };
  // 2500 calls under a limit of 2500 must end without a notice, while 2501 must give one: the
  // stream has to find out whether a further row exists before it claims that rows were cut. The
  // other cases are a history shorter than one batch, an empty one, and the PDF wording.
  for (const Case& c : std::vector<Case>{{2500, 2500, false, 2500, false},
                                         {2501, 2500, false, 2500, true},
                                         {999, 2500, false, 999, false},
                                         {0, 2500, false, 0, false},
                                         {3000, 2000, true, 2000, true}}) {
    fakeHistory h{.n = c.calls};
    int ticks = 0;
    exportRequest req;
    req.maxRows = c.maxRows;
    req.pdf = c.pdf;
    req.tick = [&ticks] { ++ticks; };
    const std::vector<Row> rows = RowsOf(exportCallsSection(req, h.Reader()));
    // The notice arrives through the same stream as the calls, as one more row at the end.
    ASSERT_EQ(rows.size(), c.rows + (c.notice ? 1 : 0)) << c.calls;
    for (std::size_t i = 0; i < c.rows; ++i) {
      ASSERT_EQ(rows[i].size(), 12u);
      ASSERT_EQ(rows[i][0].Int, c.calls - static_cast<std::int64_t>(i)) << "newest first, none twice";
    }
    if (c.notice) {
      const Row& notice = rows.back();
      ASSERT_EQ(notice.size(), 12u) << "the notice is as wide as the header";
      // The PDF text is fixed: it says 20 000 even under this case's limit of 2000. The CSV text
      // is built from maxRows and has no space after the ellipsis.
      EXPECT_EQ(notice[0].Text, c.pdf ? "… exportação limitada a 20 000 linhas"
                                      : "…exportação limitada a " + std::to_string(c.maxRows) + " linhas");
      EXPECT_EQ(exportCSVRecord(notice).size(), 12u);
    }
    EXPECT_EQ(ticks, static_cast<int>(h.limits.size())) << "one renewal per batch";
    // No single read may ask for more than 1000 rows, whatever the export's limit is.
    for (std::int64_t l : h.limits) EXPECT_LE(l, 1000);
  }

  // A failing third batch ends the stream after the rows of two.
  fakeHistory h{.n = 5000, .failAt = 3};
  std::size_t handed = 0;
  EXPECT_THROW(exportCallsSection(exportRequest{}, h.Reader()).Rows([&](const Row&) { ++handed; }), std::runtime_error);
  EXPECT_EQ(handed, 2000u);
}

// The history's rows as texts write the same CSV file and the same PDF spool
// as its typed rows, through every rule of the dialect: the formula guard on
// text cells only, quoting, the close reasons, kinds and states in words,
// absent stamps, date-times in the establishment's zone (one before 1970
// too) and the limit notice.
TEST(ExportCalls, TextsWriteTheSameFilesAsTheTypedRows) {
  struct Call {
    std::int64_t id;
    std::string table, sector, button, kind, status, ackBy, doneBy, reason;
    store::Time created;
    std::optional<store::Time> ack, done;
  };
  // Listed by descending ID, because the reader below walks them in this order. Call 5 lies half a
  // second before 1970: its local time must come out as 20:59:59, which rounding toward the epoch
  // would turn into 21:00:00. Its status "weird" and its kind and reason "other" are expected to
  // pass through unchanged.
  const std::vector<Call> calls{
      {7, "=Mesa 1", "Salão; A", "", "custom", "acknowledged", "Ana", "—", "", At(2026, 3, 5, 14) + 7min + 9s + 750ms,
       At(2026, 3, 5, 14) + 8min, std::nullopt},
      {6, " Varanda", "", "\\.", "bill", "pending", "-x", "\"Bia\"", "cancelled", At(2026, 3, 5, 2), std::nullopt,
       At(2026, 3, 5, 3)},
      {5, "Mesa\n3", "\tbar", "+1", "other", "weird", "@a", "", "other", At(1969, 12, 31, 23) + 59min + 59s + 500ms,
       std::nullopt, std::nullopt},
      {4, "Mesa 4", "", "", "waiter", "done", "", "", "expired", At(2026, 3, 1), std::nullopt, std::nullopt},
  };
  const callHistoryBatch read = [&calls](const std::optional<store::CallHistoryCursor>& cursor, std::int64_t limit,
                                         store::CallHistoryCells& into) {
    into.Clear();
    for (const Call& c : calls) {
      if (static_cast<std::int64_t>(into.Calls.size()) == limit) break;
      // Keyset rule: calls at or above the cursor's ID were already delivered.
      if (cursor && c.id >= cursor->ID) continue;
      // A braced list evaluates its initializers from left to right, so the texts land in the
      // buffer in field order while their spans are stored.
      into.Calls.push_back({.ID = c.id,
                            .TableLabel = Put(into, c.table),
                            .SectorName = Put(into, c.sector),
                            .ButtonLabel = Put(into, c.button),
                            .Kind = Put(into, c.kind),
                            .Status = Put(into, c.status),
                            .AcknowledgedByName = Put(into, c.ackBy),
                            .CompletedByName = Put(into, c.doneBy),
                            .CloseReason = Put(into, c.reason),
                            .CreatedAt = c.created,
                            .AcknowledgedAt = c.ack,
                            .CompletedAt = c.done});
    }
  };
  // Limit 4 lets the whole history through; limit 3 cuts the last call and puts the notice in its
  // place. Both give four rows.
  for (const std::int64_t maxRows : {4, 3}) {
    exportRequest req;
    req.loc = *timezone::Zone::Load("America/Sao_Paulo");
    req.maxRows = maxRows;
    const Section texts = exportCallsSection(req, read);
    ASSERT_TRUE(texts.Texts);
    // The copy without Texts forces the writers onto the typed Rows of the same section, so any
    // difference in the output comes from the path taken.
    Section typed = texts;
    typed.Texts = nullptr;

    httpd::ResponseRecorder a, b;
    const exportResult ra = writeExportCSV({}, a, exportDocument{.Sections = {texts}, .Single = true});
    const exportResult rb = writeExportCSV({}, b, exportDocument{.Sections = {typed}, .Single = true});
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(ra.rows, rb.rows);
    EXPECT_EQ(ra.rows, 4) << "all four calls, or three and the notice";
    if (maxRows == 4) {
      // Fractions of a second are cut and not rounded: 14:07:09.750 UTC prints as 11:07:09. The
      // dash in call 7 is no formula character and gets no guard, and the leading space in call 6
      // leads to quoting only.
      EXPECT_EQ(
          a.body,
          "\xEF\xBB\xBFID;Mesa;Setor;Botão;Tipo;Estado;Criado em;Assumido em;Concluído em;Assumido por;"
          "Concluído por;Motivo\n"
          "7;'=Mesa 1;\"Salão; A\";;personalizado;em atendimento;05/03/2026 11:07:09;05/03/2026 11:08:00;;Ana;—;\n"
          "6;\" Varanda\";;\"\\.\";conta;pendente;04/03/2026 23:00:00;;05/03/2026 00:00:00;'-x;\"\"\"Bia\"\"\";"
          "Cancelado pelo cliente\n"
          "5;\"Mesa\n3\";'\tbar;'+1;other;weird;31/12/1969 20:59:59;;;'@a;;other\n"
          "4;Mesa 4;;;garçom;encerrado;28/02/2026 21:00:00;;;;;Expirado\n");
    } else {
      // Twelve columns need eleven separators, so the notice keeps the width of the header.
      EXPECT_NE(a.body.find("\n…exportação limitada a 3 linhas;;;;;;;;;;;\n"), std::string::npos) << a.body;
    }

    auto spool = [](const Section& s) {
      // The spool goes straight to the descriptor and the stream's own buffer is never used, so
      // nothing has to be flushed before reading back.
      FILE* f = std::tmpfile();
      const exportResult r = spoolExportPDF({}, fileno(f), exportDocument{.Sections = {s}, .Single = true});
      EXPECT_FALSE(r.error);
      std::string out(static_cast<std::size_t>(::lseek(fileno(f), 0, SEEK_END)), '\0');
      // pread reads from offset 0 without moving the file position. A failed read returns -1,
      // which max turns into an empty string.
      out.resize(static_cast<std::size_t>(std::max<ssize_t>(::pread(fileno(f), out.data(), out.size(), 0), 0)));
      std::fclose(f);
      return out;
    };
    EXPECT_EQ(spool(texts), spool(typed));
  }
}

// Builds shift 12, opened at 10:00 and, if closed, closed at 22:00 São Paulo time on 5 March 2026.
// Amounts are small and equal across the payment methods, so the expected totals can be worked out
// by hand.
store::CashReport Shift(bool open, bool blind, int reopens) {
  store::CashReport r;
  r.Session.ID = 12;
  r.Session.Status = open ? "open" : "closed";
  r.Session.OpenedAt = At(2026, 3, 5, 13);
  r.Session.OpenedByName = "Ana";
  r.Session.BlindCount = blind;
  r.Session.OpeningFloatCents = 10000;
  if (!open) r.Session.ClosedAt = At(2026, 3, 6, 1);
  for (std::string_view m : store::CashMethods) {
    store::CashMethodTotal t{
        .Method = std::string(m), .Payments = 1, .AmountCents = 500, .TipCents = 50, .ExpectedCents = 550};
    // The counted amount exists only for a closed shift and equals the expected 550 (500 plus 50
    // tip), so the differences come out as zero.
    if (!open) t.CountedCents = 550;
    r.Methods.push_back(t);
  }
  r.Movements.push_back({.ID = 1,
                         .SessionID = 12,
                         .Kind = "supply",
                         .AmountCents = 2000,
                         .Reason = "troco",
                         .CreatedAt = At(2026, 3, 5, 14)});
  for (int i = 0; i < reopens; ++i) r.Reopens.push_back({.ID = i + 1, .Reason = "erro"});
  // The count is kept apart from the list of reopenings, so the two must be set together.
  r.Session.ReopenCount = reopens;
  return r;
}

std::vector<std::string> Titles(const exportDocument& d) {
  std::vector<std::string> out;
  for (const Section& s : d.Sections) out.push_back(s.Title);
  return out;
}

// The value of the "Caixa" section's row `label`, or "(absent)".
std::string Indicator(const exportDocument& d, const std::string& label) {
  for (const Row& r : RowsOf(d.Sections.front())) {
    // The section's rows are pairs of label and value. A row that exists with an empty value gives
    // "", which the tests tell apart from "(absent)".
    if (r[0].Text == label) return corvanel::reports::String(r[1]);
  }
  return "(absent)";
}

TEST(CashExport, DocumentsOfAClosedAndOfABlindOpenShift) {
  const timezone::Zone sp = *timezone::Zone::Load("America/Sao_Paulo");
  // Generated at 02:00 UTC on 6 March, which is still 23:00 on 5 March in the zone.
  const exportDocument closed = cashExportDocument(cash::newCashView(Shift(false, false, 2), sp), At(2026, 3, 6, 2));
  EXPECT_EQ(closed.Base, "caixa-12");
  EXPECT_EQ(closed.Dates, "20260305");
  EXPECT_EQ(closed.Period, "Caixa nº 12 · aberto em 05/03/2026 10:00 · fechado em 05/03/2026 22:00");
  EXPECT_EQ(closed.AuditDetail, closed.Period);
  EXPECT_EQ(closed.Generated, "05/03/2026 23:00:00");
  EXPECT_FALSE(closed.Single);
  EXPECT_EQ(Titles(closed), (std::vector<std::string>{"Caixa", "Formas de pagamento", "Lançamentos do caixa",
                                                      "Estornos no período", "Reaberturas"}));
  EXPECT_EQ(Indicator(closed, "Recebido em dinheiro (valor das contas)"), "R$ 5,00");
  // Expected per method is R$ 5,50, and six methods give R$ 33,00. Cash alone, without its tip, is
  // the R$ 5,00 of the line above.
  EXPECT_EQ(Indicator(closed, "Esperado nas formas conferidas"), "R$ 33,00");
  EXPECT_EQ(Indicator(closed, "Diferença das formas conferidas"), "R$ 0,00");
  EXPECT_EQ(Indicator(closed, "Reaberturas"), "2");
  EXPECT_EQ(Indicator(closed, "Aviso"), "(absent)");

  const exportDocument blind = cashExportDocument(cash::newCashView(Shift(true, true, 0), sp), At(2026, 3, 5, 15));
  EXPECT_EQ(blind.Period, "Caixa nº 12 · aberto em 05/03/2026 10:00 · relatório parcial");
  // The blind open shift loses the payment methods section, and with no reopenings that section is
  // gone too. The voids section stays although the shift has none.
  EXPECT_EQ(Titles(blind), (std::vector<std::string>{"Caixa", "Lançamentos do caixa", "Estornos no período"}));
  // These rows stay in the document with an empty value, so the reader sees that something is
  // withheld or still to come instead of missing it altogether.
  for (const char* hidden :
       {"Recebido em dinheiro (valor das contas)", "Gorjetas em dinheiro na gaveta", "Esperado em dinheiro",
        "Recebido em todas as formas (valor das contas)", "Gorjetas em todas as formas", "Fechado em"}) {
    EXPECT_EQ(Indicator(blind, hidden), "") << hidden;
  }
  EXPECT_EQ(Indicator(blind, "Fundo de troco"), "R$ 100,00");
  EXPECT_EQ(Indicator(blind, "Aviso"), "Contagem cega: os recebimentos e o esperado aparecem depois do fechamento.");
}

TEST(CashExport, PrintedLines) {
  struct Case {
    int reopens, movements, voids, methods;
    bool hidden;
    int lines;
  };
  // Only list sizes and the hidden flag are set, so the line count has to follow from these alone.
  // Hiding shortens the roll: 40 lines with three movements, against 52 with none when nothing is
  // hidden.
  for (const Case& c : std::vector<Case>{{2, 4, 1, 5, false, 65}, {0, 0, 0, 6, false, 52}, {0, 3, 0, 6, true, 40}}) {
    cash::cashView v;
    v.Hidden = c.hidden;
    v.Report.Reopens.resize(static_cast<std::size_t>(c.reopens));
    v.Movements.resize(static_cast<std::size_t>(c.movements));
    v.Voids.resize(static_cast<std::size_t>(c.voids));
    v.Methods.resize(static_cast<std::size_t>(c.methods));
    EXPECT_EQ(cashPrintLines(v), c.lines);
  }
}

}  // namespace
}  // namespace corvanel::web::reports
