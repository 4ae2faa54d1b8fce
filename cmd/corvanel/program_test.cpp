// Runs the built program as the component host does and checks its exit
// status and what it prints.

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvanel::app {
namespace {

using testing::TempDir;

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the program inside `dir` with the operation file `config` and `args`.
ProgramRun RunProgram(const TempDir& dir, const std::string& config, const std::string& args = "") {
  std::string cfg = dir.Write("config/config.json", config);
  std::string cmd = "cd '" + dir.path() + "' && env -u QUINTOR_CORVANEL_CONFIG '" CORVANEL_BINARY "' " + args +
                    " > out.txt 2> err.txt";
  ProgramRun r;
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(dir.path() + "/out.txt");
  r.err = Slurp(dir.path() + "/err.txt");
  return r;
}

const std::string kSettings = R"("database": {"path": "data/corvanel.db"}, "ports": {"api": 18080, "tls": 18443})";

TEST(Program, RefusesArgumentsWithStatus2WithoutReadingTheFile) {
  TempDir dir;
  ProgramRun r = RunProgram(dir, "not json at all", "serve");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Este aplicativo nao recebe parametros; use scripts/Run.ps1 e config/config.json."),
            std::string::npos)
      << r.err;
}

TEST(Program, VersionPrintsTheVersionLine) {
  TempDir dir;
  ProgramRun r = RunProgram(dir, "{" + kSettings + R"(, "execution": {"action": "version"}})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("corvanel 0.11.10 (", 0), 0u) << r.out;
}

TEST(Program, FailuresEndWithStatus1AndTheFalhaLine) {
  struct Case {
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{" + kSettings + R"(, "execution": {"action": "restore"}})",
       R"(error="execution.source obrigatorio para restore")"},
      {R"({"database": {"path": "d.db"}, "ports": {"api": 8080, "tls": 8080}, "execution": {"action": "version"}})",
       R"(error="configure database.path e ports.api/tls em config/config.json")"},
      {"{" + kSettings + R"(, "execution": {"action": "service_start"}})", "systemd não está em execução neste computador"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProgramRun r = RunProgram(dir, c.config);
    EXPECT_EQ(r.status, 1) << c.config;
    EXPECT_NE(r.err.find("msg=Falha"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace corvanel::app
