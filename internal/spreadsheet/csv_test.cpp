#include "spreadsheet/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::spreadsheet {
namespace {

using ::testing::ElementsAre;

std::vector<std::vector<std::string>> readAll(std::string_view data, char sep) {
  CSVReader r(data, sep);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> rec;
  while (r.Next(rec)) out.push_back(rec);
  return out;
}

TEST(CSVWriter, QuotesOnlyWhatNeedsIt) {
  std::string out;
  AppendCSVRecord(out, {"a", "", "b;c", "say \"hi\"", "l1\nl2", " lead", "\xc2\xa0nbsp", "tail "}, ';', "\n");
  EXPECT_EQ(out, "a;;\"b;c\";\"say \"\"hi\"\"\";\"l1\nl2\";\" lead\";\"\xc2\xa0nbsp\";tail \n");
  out.clear();
  AppendCSVRecord(out, {"a;b", "c,d"}, ',');
  EXPECT_EQ(out, "a;b,\"c,d\"\r\n");
  // A field that is exactly a backslash and a full stop is quoted; one that
  // only holds the pair is not.
  out.clear();
  AppendCSVRecord(out, {"\\.", "a\\.", "\\.b"}, ';', "\n");
  EXPECT_EQ(out, "\"\\.\";a\\.;\\.b\n");
  EXPECT_EQ(readAll(out, ';'), (std::vector<std::vector<std::string>>{{"\\.", "a\\.", "\\.b"}}));
}

TEST(FormulaGuard, GuardsWhatWouldRunAndReadsItBack) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"=SOMA(A1)", "'=SOMA(A1)"}, {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"}, {"-5 itens", "'-5 itens"},
      {"@x", "'@x"},               {"=", "'="},                                   {"\tx", "'\tx"},
      {"\rx", "'\rx"},             {"Suco", "Suco"},                             {"", ""},
      {" =x", " =x"},              {"a=b", "a=b"},                               {"'quoted", "'quoted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GuardFormula(c.text), c.written) << c.text;
    // Every guard of a formula character comes off again.
    if (c.text.empty() || std::string_view("=+-@").find(c.text[0]) == std::string_view::npos) continue;
    EXPECT_EQ(UnguardFormula(c.written), c.text) << c.text;
  }
  // Only an apostrophe before a formula character is a guard.
  for (const char* kept : {"'", "'a", "'\tx", "''=x", "x'=y"}) EXPECT_EQ(UnguardFormula(kept), kept) << kept;
}

TEST(CSVReader, ReadsWhatTheWriterWrites) {
  const std::vector<std::string> fields = {"Tipo", "", "x;y", "a \"b\"", "l1\r\nl2", " lead", "á"};
  std::string text;
  AppendCSVRecord(text, fields, ';', "\n");
  AppendCSVRecord(text, {"only"}, ';', "\r\n");
  const auto rows = readAll(text, ';');
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], ElementsAre("Tipo", "", "x;y", "a \"b\"", "l1\nl2", " lead", "á"));
  EXPECT_THAT(rows[1], ElementsAre("only"));
}

TEST(CSVReader, RecordsBlankLinesAndTrailingSeparators) {
  const auto rows = readAll("a,b\n\n\r\nc,\n,\nlast", ',');
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(rows[1], ElementsAre("c", ""));
  EXPECT_THAT(rows[2], ElementsAre("", ""));
  EXPECT_THAT(rows[3], ElementsAre("last"));
}

TEST(CSVReader, MalformedRecordsNameTheirNumber) {
  struct Case {
    std::string text;
    std::size_t record;
  };
  const Case cases[] = {
      {"a\nb\"c\n", 2},        // quote inside an unquoted field
      {"a\n\"b\"c\n", 2},      // text after the closing quote
      {"a\nb\n\n\"open\n", 3},  // never closed; blank lines are not records
  };
  for (const Case& c : cases) {
    CSVReader r(c.text, ',');
    std::vector<std::string> rec;
    try {
      while (r.Next(rec)) {
      }
      ADD_FAILURE() << c.text;
    } catch (const CSVError& e) {
      EXPECT_EQ(e.Record, c.record) << c.text;
    }
  }
}

TEST(CSVReader, SkipRecordGoesOnAfterTheBrokenLine) {
  CSVReader r("a\nb\"c;d\ne\n\"open\nf\n", ';');
  std::vector<std::string> rec;
  std::vector<std::string> got;
  for (;;) {
    try {
      if (!r.Next(rec)) break;
      got.push_back(rec[0]);
    } catch (const CSVError& e) {
      got.push_back("!" + std::to_string(e.Record));
      r.SkipRecord();
    }
  }
  // The unclosed quote runs to the end of the text, as a quoted field may
  // hold line breaks.
  EXPECT_THAT(got, ElementsAre("a", "!2", "e", "!4"));
  EXPECT_EQ(r.Records(), 4u);
}

}  // namespace
}  // namespace corvanel::spreadsheet
