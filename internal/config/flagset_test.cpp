#include "config/flagset.h"

#include <gtest/gtest.h>

namespace corvanel::config {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// One option of every kind, bound to plain variables.
struct Fixture {
  std::string text = "def";
  std::string secret = "hunter2-secret";
  int number = 0;
  std::int64_t big = 0;
  bool flag = false;
  std::chrono::nanoseconds interval = 5min;
  std::vector<std::string> calls;
  FlagSet fs{"serve"};

  Fixture() {
    fs.StringVar(text, "text", "Some text");
    fs.StringVar(secret, "secret", "A secret", FlagSet::Default::Hidden);
    fs.IntVar(number, "n", "A number");
    fs.Int64Var(big, "big", "A big number");
    fs.BoolVar(flag, "dev", "Development");
    fs.DurationVar(interval, "every", "Interval", [](std::chrono::nanoseconds d) {
      if (d < 1min) throw std::invalid_argument("too short");
    });
    fs.Func("call", "Callback", [this](const std::string& v) {
      if (v == "bad") throw std::runtime_error("no bad values");
      calls.push_back(v);
    });
  }
};

TEST(FlagSet, ParsesFormsAndReturnsPositionals) {
  Fixture f;
  const Args rest = f.fs.Parse({"-text", "a b", "--n=-3", "-big", "9000000000", "-dev", "--every=1h30m", "-call", "x",
                                "-call=y", "pos1", "-text", "late"});
  EXPECT_EQ(f.text, "a b");
  EXPECT_EQ(f.number, -3);
  EXPECT_EQ(f.big, 9000000000);
  EXPECT_TRUE(f.flag);
  EXPECT_EQ(f.interval, 90min);
  EXPECT_EQ(f.calls, (Args{"x", "y"}));
  EXPECT_EQ(rest, (Args{"pos1", "-text", "late"}));
  EXPECT_TRUE(f.fs.IsSet("text"));
  EXPECT_FALSE(f.fs.IsSet("secret"));
}

TEST(FlagSet, StopsAtDoubleDashAndLoneDash) {
  struct Case {
    Args in;
    Args rest;
  };
  const Case cases[] = {
      {{"--", "-dev"}, {"-dev"}},
      {{"-dev", "--", "--"}, {"--"}},
      {{"-", "-dev"}, {"-", "-dev"}},
      {{"-dev=false", "x"}, {"x"}},
      {{}, {}},
      {{"-text="}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.in), c.rest);
  }
}

TEST(FlagSet, BoolFlagsTakeNoSeparateValue) {
  Fixture f;
  f.flag = true;
  EXPECT_EQ(f.fs.Parse({"-dev=false", "true"}), Args{"true"});
  EXPECT_FALSE(f.flag);
  EXPECT_EQ(f.fs.Parse({"-dev=T"}), Args{});
  EXPECT_TRUE(f.flag);
}

TEST(FlagSet, Errors) {
  struct Case {
    Args in;
    const char* message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n=99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
      {{"-dev=yes"}, "invalid boolean value \"yes\" for -dev: parse error"},
      {{"-every=abc"}, "invalid value \"abc\" for flag -every: parse error"},
      {{"-every", "30s"}, "invalid value \"30s\" for flag -every: too short"},
      {{"-call=bad"}, "invalid value \"bad\" for flag -call: no bad values"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    try {
      f.fs.Parse(c.in);
      ADD_FAILURE() << "no error";
    } catch (const HelpRequested&) {
      ADD_FAILURE() << "help";
    } catch (const FlagError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FlagSet, RefusedValuesLeaveTargetsUnchanged) {
  Fixture f;
  EXPECT_THROW(f.fs.Parse({"-every=10s"}), FlagError);
  EXPECT_EQ(f.interval, 5min);
  EXPECT_THROW(f.fs.Parse({"-n=x"}), FlagError);
  EXPECT_EQ(f.number, 0);
}

TEST(FlagSet, HelpAndRedefinition) {
  Fixture f;
  EXPECT_THROW(f.fs.Parse({"-h"}), HelpRequested);
  EXPECT_THROW(f.fs.Parse({"--help"}), HelpRequested);
  std::string again;
  EXPECT_THROW(f.fs.StringVar(again, "text", "dup"), std::logic_error);
}

TEST(FlagSet, SetMarksAndChecks) {
  Fixture f;
  f.fs.Set("n", "12");
  EXPECT_EQ(f.number, 12);
  EXPECT_TRUE(f.fs.IsSet("n"));
  EXPECT_THROW(f.fs.Set("missing", "1"), FlagError);
  EXPECT_THROW(f.fs.Set("every", "1s"), FlagError);
}

TEST(FlagSet, UsageListsOptionsAndHidesSecrets) {
  Fixture f;
  f.flag = true;  // defaults are taken at registration, so this changes nothing
  const std::string usage = f.fs.Usage();
  EXPECT_EQ(usage,
            "Usage of serve:\n"
            "  -big int\n    \tA big number\n"
            "  -call value\n    \tCallback\n"
            "  -dev\n    \tDevelopment\n"
            "  -every duration\n    \tInterval (default 5m0s)\n"
            "  -n int\n    \tA number\n"
            "  -secret string\n    \tA secret\n"
            "  -text string\n    \tSome text (default \"def\")\n");
  EXPECT_EQ(usage.find("hunter2"), std::string::npos);

  // A one-letter flag keeps its help on the same line.
  bool v = false;
  FlagSet small("x");
  small.BoolVar(v, "v", "Verbose");
  EXPECT_EQ(small.Usage(), "Usage of x:\n  -v\tVerbose\n");
}

}  // namespace
}  // namespace corvanel::config
