#include "config/envfile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/env_test_util.h"

namespace corvanel::config {
namespace {

using testing::CleanEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

class EnvFile : public CleanEnv {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Get(const char* name) { return GetEnv(name).value_or("<unset>"); }

  // Runs LoadEnvFile and returns its error text, "" when it succeeded.
  static std::string LoadError(const std::string& path) {
    try {
      LoadEnvFile(path);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  TempDir dir_;
};

TEST_F(EnvFile, ValuesQuotesCommentsAndBOM) {
  SetEnv("CORVANEL_REPLACED", "old");
  const std::string path = Write("a.env",
                                 "\xEF\xBB\xBF" "CORVANEL_A=1\n"
                                 "# comment\n"
                                 "\n"
                                 "   CORVANEL_B =  spaced value  \r\n"
                                 "CORVANEL_DQ=\"quoted # kept\"\n"
                                 "CORVANEL_SQ='single'\n"
                                 "CORVANEL_HALF=\"start only\n"
                                 "CORVANEL_MIXED=\"a'\n"
                                 "CORVANEL_ONE=\"\n"
                                 "CORVANEL_EMPTYQ=''\n"
                                 "CORVANEL_HASH=v # not a comment\n"
                                 "CORVANEL_EQ=a=b=c\n"
                                 "CORVANEL_EMPTY=\n"
                                 "CORVANEL_REPLACED=new\n"
                                 "\xEF\xBB\xBF" "CORVANEL_BOM2=x\n"
                                 "CORVANEL_LAST=no newline");
  LoadEnvFile(path);
  EXPECT_EQ(Get("CORVANEL_A"), "1");
  EXPECT_EQ(Get("CORVANEL_B"), "spaced value");
  EXPECT_EQ(Get("CORVANEL_DQ"), "quoted # kept");
  EXPECT_EQ(Get("CORVANEL_SQ"), "single");
  EXPECT_EQ(Get("CORVANEL_HALF"), "\"start only");
  EXPECT_EQ(Get("CORVANEL_MIXED"), "\"a'");
  EXPECT_EQ(Get("CORVANEL_ONE"), "\"");
  EXPECT_EQ(Get("CORVANEL_EMPTYQ"), "");
  EXPECT_EQ(Get("CORVANEL_HASH"), "v # not a comment");
  EXPECT_EQ(Get("CORVANEL_EQ"), "a=b=c");
  EXPECT_EQ(Get("CORVANEL_EMPTY"), "");
  EXPECT_EQ(Get("CORVANEL_REPLACED"), "new");
  EXPECT_EQ(Get("CORVANEL_BOM2"), "x");
  EXPECT_EQ(Get("CORVANEL_LAST"), "no newline");
}

TEST_F(EnvFile, BadLinesNameTheLineAndKeepEarlierValues) {
  struct Case {
    std::string content;
    int line;
  };
  const Case cases[] = {
      {"# c\n\nCORVANEL_OK=1\nexport CORVANEL_X=1\n", 4},
      {"=\n", 1},
      {"CORVANEL_OK=1\nno equals here\n", 2},
      {"  = value\n", 1},
      {"CORVANEL\tX=1\n", 1},
      {std::string("CORVANEL_\0X=1\n", 14), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    UnsetEnv("CORVANEL_OK");
    const std::string path = Write("bad.env", c.content);
    EXPECT_EQ(LoadError(path), path + ":" + std::to_string(c.line) + ": esperado KEY=value");
    // Lines before the failing one stay applied.
    EXPECT_EQ(GetEnv("CORVANEL_OK").has_value(), c.content.find("CORVANEL_OK=1") != std::string::npos);
  }
}

TEST_F(EnvFile, OtherFailures) {
  const std::string missing = dir_ / "missing.env";
  EXPECT_EQ(LoadError(missing), "open " + missing + ": No such file or directory");

  const std::string nul = Write("nul.env", std::string("CORVANEL_OK=1\nCORVANEL_V=a") + '\0' + "b\n");
  EXPECT_EQ(LoadError(nul), nul + ":2: setenv: Invalid argument");

  const std::string fits = Write("fits.env", "CORVANEL_BIG=" + std::string(64 * 1024 - 13, 'x') + "\n");
  EXPECT_EQ(LoadError(fits), "");
  EXPECT_EQ(Get("CORVANEL_BIG").size(), 64u * 1024 - 13);
  const std::string big = Write("big.env", "CORVANEL_OK=1\nCORVANEL_BIG=" + std::string(64 * 1024, 'x') + "\n");
  EXPECT_EQ(LoadError(big), big + ":2: linha maior que 64 KiB");
}

TEST_F(EnvFile, LoadEnvArgsFiltersAndLoadsInOrder) {
  const std::string a = Write("a.env", "CORVANEL_WHO=a\nCORVANEL_ONLY_A=1\n");
  const std::string b = Write("b.env", "CORVANEL_WHO=b\n");
  EXPECT_EQ(LoadEnvArgs({"-env", a, "X", "--env=" + b, "-dev"}), (Args{"X", "-dev"}));
  EXPECT_EQ(Get("CORVANEL_WHO"), "b");
  EXPECT_EQ(Get("CORVANEL_ONLY_A"), "1");

  EXPECT_EQ(LoadEnvArgs({"--env", b, "-env=" + a}), Args{});
  EXPECT_EQ(Get("CORVANEL_WHO"), "a");
  EXPECT_EQ(LoadEnvArgs({"-envx", "-environment=1"}), (Args{"-envx", "-environment=1"}));
}

TEST_F(EnvFile, LoadEnvArgsErrors) {
  try {
    LoadEnvArgs({"-env"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "-env exige um caminho");
  }
  EXPECT_THROW(LoadEnvArgs({"x", "--env"}), std::runtime_error);
  // The first failing file stops the walk: the later file is not loaded.
  const std::string good = Write("good.env", "CORVANEL_LATER=1\n");
  EXPECT_THROW(LoadEnvArgs({"-env", dir_ / "missing.env", "-env", good}), std::system_error);
  EXPECT_FALSE(GetEnv("CORVANEL_LATER").has_value());
}

}  // namespace
}  // namespace corvanel::config
