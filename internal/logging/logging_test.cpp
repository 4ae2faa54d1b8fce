#include "logging/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/testing.h"

namespace corvanel::logging {
namespace {

struct MemoryWriter : Writer {
  std::string data;
  std::size_t Write(std::string_view d, std::error_code&) override {
    data.append(d);
    return d.size();
  }
};

TEST(LogFormat, TextRecordsQuoteOnlyWhatNeedsIt) {
  struct Case {
    std::vector<Attr> attrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "time=T level=INFO msg=Falha\n"},
      {{{"error", "configure database.path"}}, "time=T level=INFO msg=Falha error=\"configure database.path\"\n"},
      {{{"path", "data/x.db"}, {"n", 42}, {"ok", true}}, "time=T level=INFO msg=Falha path=data/x.db n=42 ok=true\n"},
      {{{"n", -7}, {"max", INT64_MAX}}, "time=T level=INFO msg=Falha n=-7 max=9223372036854775807\n"},
      {{{"e", ""}}, "time=T level=INFO msg=Falha e=\"\"\n"},
      {{{"e", "a=b"}}, "time=T level=INFO msg=Falha e=\"a=b\"\n"},
      {{{"e", "say \"hi\"\n"}}, "time=T level=INFO msg=Falha e=\"say \\\"hi\\\"\\n\"\n"},
      {{{"dados", "ação"}}, "time=T level=INFO msg=Falha dados=ação\n"},
      {{{"bad", std::string("\xff")}}, "time=T level=INFO msg=Falha bad=\"\\xff\"\n"},
      {{{"e", std::string("á b\\c\td\x01\xff") + "z"}}, "time=T level=INFO msg=Falha e=\"á b\\\\c\\td\\x01\\xffz\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord(Format::Text, "T", Level::Info, "Falha", c.attrs), c.want);
  }
  EXPECT_EQ(FormatRecord(Format::Text, "T", Level::Warn, "Zarnhost: configuração aplicada", {}),
            "time=T level=WARN msg=\"Zarnhost: configuração aplicada\"\n");
}

TEST(LogFormat, JsonRecordsKeepAttributeOrderAndEscapeHtml) {
  std::string line = FormatRecord(Format::Json, "T", Level::Error, "Falha",
                                  {{"z", "<b>&"}, {"a", 1}, {"f", 1.5}, {"b", false}, {"s", "\x01\xff"}});
  EXPECT_EQ(line,
            "{\"time\":\"T\",\"level\":\"ERROR\",\"msg\":\"Falha\",\"z\":\"\\u003cb\\u003e\\u0026\","
            "\"a\":1,\"f\":1.5,\"b\":false,\"s\":\"\\u0001\\ufffd\"}\n");
}

TEST(Logger, WritesOnlyAtOrAboveLevelAndPicksFormat) {
  MemoryWriter w;
  auto level = std::make_shared<LevelVar>(ParseLevel("warn"));
  auto logger = NewLogger(w, "json", level);
  logger->Log(Level::Info, "Corvanel iniciado", {});
  EXPECT_EQ(w.data, "");
  logger->Log(Level::Warn, "aviso", {});
  EXPECT_EQ(w.data.front(), '{');

  for (std::string_view format : {"text", "", "xml"}) {
    MemoryWriter tw;
    NewLogger(tw, format, std::make_shared<LevelVar>())->Log(Level::Info, "x", {});
    EXPECT_EQ(tw.data.rfind("time=", 0), 0u) << format;
  }
}

// A thread formats its records in one buffer that it reuses: nothing of a
// record may reach the next, also after a record too long for the buffer to
// keep its room.
TEST(Logger, ARecordCarriesNothingOfTheOneBefore) {
  MemoryWriter w;
  auto logger = NewLogger(w, "text", std::make_shared<LevelVar>());
  logger->Log(Level::Info, "longo", {{"v", std::string(40000, 'x')}});
  logger->Log(Level::Info, "curto", {{"n", 1}});
  logger->Log(Level::Info, "fim", {});
  std::vector<std::string> lines;
  std::istringstream in(w.data);
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(" level=")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " level=INFO msg=longo v=" + std::string(40000, 'x'));
  EXPECT_EQ(lines[1], " level=INFO msg=curto n=1");
  EXPECT_EQ(lines[2], " level=INFO msg=fim");
}

TEST(Logger, GroupedRecordsStayWholeInOrderAndOneWriteAtATime) {
  // A slow writer that notices overlapping calls.
  struct SlowWriter : Writer {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> writes{0};
    std::string data;
    std::size_t Write(std::string_view d, std::error_code&) override {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      data.append(d);
      ++writes;
      inside.fetch_sub(1);
      return d.size();
    }
  } w;
  constexpr int kThreads = 6, kEach = 200;
  {
    Logger log(w, Format::Text, std::make_shared<LevelVar>(), /*grouped=*/true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) log.Log(Level::Info, "r", {{"t", t}, {"i", i}});
      });
    }
    for (auto& th : threads) th.join();
    log.Flush();
  }
  EXPECT_FALSE(w.overlapped);
  EXPECT_LT(w.writes.load(), kThreads * kEach) << "records that arrive during a write go out together";
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(w.data);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto t = line.find(" t="), i = line.find(" i=");
    ASSERT_TRUE(t != std::string::npos && i != std::string::npos) << line;
    const int tn = std::stoi(line.substr(t + 3)), in = std::stoi(line.substr(i + 3));
    EXPECT_EQ(in, next[static_cast<std::size_t>(tn)]++) << "records of one thread keep their order";
  }
  EXPECT_EQ(count, kThreads * kEach);
}

// A grouped logger writes records below warning level on its own thread,
// soon and without a Flush; a warning or an error is out, after what was
// queued before it, by the time its Log call returns.
TEST(Logger, GroupedLoggerWritesInfoSoonAndFailuresAtOnce) {
  testing::MemoryLog w;
  Logger log(w, Format::Text, std::make_shared<LevelVar>(), /*grouped=*/true);
  log.Log(Level::Info, "primeiro", {});
  for (int i = 0; i < 2000 && w.Text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(w.Text().find("msg=primeiro"), std::string::npos) << "written without a Flush";

  log.Log(Level::Info, "segundo", {});
  log.Log(Level::Error, "Falha", {});
  const std::string text = w.Text();
  const auto second = text.find("msg=segundo"), failure = text.find("msg=Falha");
  ASSERT_NE(failure, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(second, failure);
}

TEST(Logger, ParseLevelAcceptsTheFourNames) {
  EXPECT_EQ(ParseLevel("debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("ERROR"), Level::Error);
  EXPECT_THROW(ParseLevel("verbose"), std::invalid_argument);
}

TEST(Logger, SetupUsesProcessOutput) {
  MemoryWriter w;
  SetOutput(&w);
  SetupDefault("error", "text");
  Warn("hidden");
  Error("Falha", {{"error", "boom"}});
  SetOutput(nullptr);
  SetDefault(nullptr);
  EXPECT_EQ(w.data.find("hidden"), std::string::npos);
  EXPECT_NE(w.data.find("msg=Falha error=boom"), std::string::npos);
  EXPECT_THROW(SetupDefault("loud", "text"), std::invalid_argument);
}

TEST(Clip, KeepsShortTextAndCutsLongTextOnACharacter) {
  EXPECT_EQ(Clip("GET"), "GET");
  EXPECT_EQ(Clip(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(Clip(std::string(100000, 'a')), std::string(256, 'a') + "…");
  // "é" is two bytes: a cut inside it steps back before it.
  EXPECT_EQ(Clip(std::string(3, 'a') + "é" + "bc", 4), "aaa…");
  EXPECT_EQ(Clip(std::string(3, 'a') + "é" + "bc", 5), "aaaé…");
}

}  // namespace
}  // namespace corvanel::logging
