#include "platform/systemd_manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/run_program.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/systemd-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The service definition the program's installation builds.
ServiceDefinition Installed() {
  ServiceDefinition d;
  d.name = "CorvanelQuintor";
  d.display = "Corvanel (Quintor)";
  d.description = "Corvanel configurado pela Quintor";
  d.program = "/opt/corvanel/corvanel";
  d.workingDir = "/opt/corvanel";
  d.account = "corvanel";
  d.environment = {{"CORVANEL_SERVICE_NAME", "CorvanelQuintor"}};
  d.credentials = {{"config.json", "/opt/corvanel/config/config.json"}};
  d.stopTimeoutMs = 15000;
  d.recovery = {{{kRecoveryRestart, 5000}, {kRecoveryRestart, 5000}, {kRecoveryRestart, 5000}, {kRecoveryNone, 0}},
                86400,
                true};
  return d;
}

TEST(SystemdUnit, InstalledServiceUnit) {
  EXPECT_EQ(SystemdUnit(Installed()),
            "# Corvanel configurado pela Quintor\n"
            "[Unit]\n"
            "Description=Corvanel (Quintor)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=86400\n"
            "StartLimitBurst=4\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/opt/corvanel/corvanel\n"
            "WorkingDirectory=/opt/corvanel\n"
            "User=corvanel\n"
            "StateDirectory=corvanel-keys\n"
            "StateDirectoryMode=0700\n"
            "Environment=CORVANEL_SERVICE_NAME=CorvanelQuintor\n"
            "LoadCredential=config.json:/opt/corvanel/config/config.json\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "TimeoutStartSec=infinity\n"
            "TimeoutStopSec=15s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, EscapesSpecifiersAndQuotesPathsWithBlanks) {
  ServiceDefinition d = Installed();
  d.program = "/opt/meu 100% $HOME/corvanel";
  d.workingDir = "/opt/meu 100% $HOME";
  d.display = "Corvanel 50% (São João)";
  std::string u = SystemdUnit(d);
  EXPECT_NE(u.find("\nExecStart=\"/opt/meu 100%% $$HOME/corvanel\"\n"), std::string::npos) << u;
  EXPECT_NE(u.find("\nWorkingDirectory=/opt/meu 100%% $HOME\n"), std::string::npos) << u;
  EXPECT_NE(u.find("\nDescription=Corvanel 50%% (São João)\n"), std::string::npos) << u;
}

TEST(SystemdUnit, RecoveryForms) {
  ServiceDefinition d = Installed();
  d.recovery = {};
  std::string u = SystemdUnit(d);
  EXPECT_NE(u.find("\nRestart=no\n"), std::string::npos);
  EXPECT_EQ(u.find("StartLimit"), std::string::npos);

  d.recovery = {{{kRecoveryRestart, 1500}}, 60, false};  // restarts without end
  u = SystemdUnit(d);
  EXPECT_NE(u.find("\nRestart=on-abnormal\nRestartSec=1500ms\n"), std::string::npos) << u;
  EXPECT_NE(u.find("\nStartLimitIntervalSec=0\nStartLimitBurst=2\n"), std::string::npos) << u;
}

TEST(SystemdUnit, RefusesWhatAUnitLineCannotCarry) {
  std::vector<std::function<void(ServiceDefinition&)>> bad = {
      [](ServiceDefinition& d) { d.display = "x\nExecStartPre=/bin/sh -c evil"; },
      [](ServiceDefinition& d) { d.display = "trailing\\"; },
      [](ServiceDefinition& d) { d.program = "/opt/a\"b/corvanel"; },
      [](ServiceDefinition& d) { d.workingDir = "/opt/a\tb"; },
      [](ServiceDefinition& d) { d.environment = {{"A B", "x"}}; },
      [](ServiceDefinition& d) { d.credentials = {{"a/b", "/x"}}; },
      [](ServiceDefinition& d) { d.name = "../../tmp/x"; },
      [](ServiceDefinition& d) { d.recovery.actions = {{2, 0}}; },
      [](ServiceDefinition& d) { d.recovery.actions = {{kRecoveryRestart, 5000}, {kRecoveryRestart, 6000}}; },
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    ServiceDefinition d = Installed();
    bad[i](d);
    EXPECT_THROW(SystemdUnit(d), std::invalid_argument) << i;
  }
}

TEST(ParseTimespanUSec, Forms) {
  EXPECT_EQ(ParseTimespanUSec("0"), 0);
  EXPECT_EQ(ParseTimespanUSec("5s"), 5'000'000);
  EXPECT_EQ(ParseTimespanUSec("100ms"), 100'000);
  EXPECT_EQ(ParseTimespanUSec("1d"), 86'400'000'000);
  EXPECT_EQ(ParseTimespanUSec("1min 30s"), 90'000'000);
  EXPECT_EQ(ParseTimespanUSec("1.500000s"), 1'500'000);
  EXPECT_EQ(ParseTimespanUSec("infinity"), std::numeric_limits<std::int64_t>::max());
  for (const char* bad : {"", "5", "5 parsecs", "s", "1d x"}) {
    EXPECT_THROW(ParseTimespanUSec(bad), std::invalid_argument) << bad;
  }
}

TEST(RunProgram, StatusOutputAndArgumentsAsGiven) {
  ProgramResult r = RunProgram({"/bin/sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$HOME;x"},
                               std::chrono::seconds(30));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "a b|$HOME;x|");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunProgram, FailsToStartAndTimesOut) {
  EXPECT_THROW(RunProgram({"/nonexistent/program"}, std::chrono::seconds(30)), std::system_error);
  try {
    RunProgram({"/bin/sleep", "30"}, std::chrono::milliseconds(50));
    FAIL() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "/bin/sleep: timed out");
  }
}

// A stand-in for systemctl: records each call as one line in "calls", prints
// the file "show" for show calls and fails with the text of "fail-<verb>"
// when that file exists.
class FakeSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.systemctl = dir_.path() + "/systemctl";
    paths_.useradd = dir_.path() + "/useradd";
    paths_.unitDir = dir_.path() + "/units";
    paths_.runtimeDir = dir_.path() + "/run";
    fs::create_directories(paths_.unitDir);
    fs::create_directories(paths_.runtimeDir);
    const std::string& d = dir_.path();
    Put(paths_.systemctl,
        "#!/bin/sh\n"
        "echo \"$*\" >> '" + d + "/calls'\n"
        "if [ -f '" + d + "/fail-'\"$3\" ]; then cat '" + d + "/fail-'\"$3\" >&2; exit 1; fi\n"
        "if [ \"$3\" = show ]; then cat '" + d + "/show'; fi\n");
    Put(paths_.useradd, "#!/bin/sh\necho \"useradd $*\" >> '" + d + "/calls'\n");
    fs::permissions(paths_.systemctl, fs::perms::owner_all);
    fs::permissions(paths_.useradd, fs::perms::owner_all);
    Show("LoadState=not-found\n");
  }
  void Show(const std::string& text) { Put(dir_.path() + "/show", text); }
  void FailVerb(const std::string& verb, const std::string& text) { Put(dir_.path() + "/fail-" + verb, text); }
  std::string Calls() { return Slurp(dir_.path() + "/calls"); }
  ServiceDefinition Def() {
    ServiceDefinition d = Installed();
    d.account = ::getpwuid(::geteuid())->pw_name;  // an account that exists here
    d.writablePaths = {dir_.path() + "/app/data"};
    return d;
  }

  TempDir dir_;
  SystemdPaths paths_;
};

TEST_F(FakeSystemd, CreateWritesTheUnitThenReloadsAndEnables) {
  SystemdManager m(paths_);
  ServiceDefinition d = Def();
  m.Create(d);
  std::string unit = paths_.unitDir + "/CorvanelQuintor.service";
  EXPECT_EQ(Slurp(unit), SystemdUnit(d));
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_.path() + "/app/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Calls(),
            "--no-ask-password --no-pager show --property=LoadState -- CorvanelQuintor.service\n"
            "--no-ask-password --no-pager daemon-reload\n"
            "--no-ask-password --no-pager enable -- CorvanelQuintor.service\n");
  EXPECT_EQ(fs::directory_iterator(paths_.unitDir)->path().filename(), "CorvanelQuintor.service");
}

TEST_F(FakeSystemd, CreateThatFailsToEnableLeavesNoUnit) {
  FailVerb("enable", "Failed to enable unit: Access denied");
  SystemdManager m(paths_);
  try {
    m.Create(Def());
    FAIL() << "created";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), ServiceErrc::AccessDenied);
    EXPECT_STREQ(e.what(), "systemctl enable: Failed to enable unit: Access denied");
  }
  EXPECT_TRUE(fs::is_empty(paths_.unitDir));
  std::string calls = Calls();
  EXPECT_EQ(calls.substr(calls.rfind("\n", calls.size() - 2) + 1), "--no-ask-password --no-pager daemon-reload\n");
}

TEST_F(FakeSystemd, CreateRefusesAnExistingServiceAndCreatesAMissingAccount) {
  Show("LoadState=loaded\n");
  SystemdManager m(paths_);
  try {
    m.Create(Def());
    FAIL() << "created";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), ServiceErrc::Exists);
  }
  EXPECT_TRUE(fs::is_empty(paths_.unitDir));

  Show("LoadState=not-found\n");
  ServiceDefinition d = Def();
  d.account = "corvanel-no-such-user-x";
  EXPECT_THROW(m.Create(d), ServiceError);  // the stand-in useradd creates nobody
  EXPECT_NE(Calls().find("useradd --system --user-group --no-create-home --home-dir /nonexistent --shell "
                         "/usr/sbin/nologin corvanel-no-such-user-x\n"),
            std::string::npos)
      << Calls();
  EXPECT_TRUE(fs::is_empty(paths_.unitDir));
}

TEST_F(FakeSystemd, QueryMapsStatesAndExitCodes) {
  struct Case {
    std::string show;
    ServiceStatus want;
  };
  const std::vector<Case> cases = {
      {"ActiveState=active\nSubState=running\nExecMainCode=0\nExecMainStatus=0\n", {4, 0, 0}},
      {"ActiveState=activating\nSubState=start\n", {2, 0, 0}},
      {"ActiveState=inactive\nSubState=dead\nJob=42\n", {2, 0, 0}},
      {"ActiveState=activating\nSubState=auto-restart\nExecMainCode=1\nExecMainStatus=1\n", {1, 0, 1}},
      {"ActiveState=deactivating\nSubState=stop-sigterm\n", {3, 0, 0}},
      {"ActiveState=failed\nSubState=failed\nExecMainCode=2\nExecMainStatus=9\n", {1, 9, 0}},
      {"ActiveState=inactive\nSubState=dead\nExecMainCode=1\nExecMainStatus=0\n", {1, 0, 0}},
  };
  SystemdManager m(paths_);
  for (const auto& c : cases) {
    Show("LoadState=loaded\n" + c.show);
    ServiceStatus s = m.Query("CorvanelQuintor");
    EXPECT_EQ(s.state, c.want.state) << c.show;
    EXPECT_EQ(s.systemExitCode, c.want.systemExitCode) << c.show;
    EXPECT_EQ(s.serviceExitCode, c.want.serviceExitCode) << c.show;
  }
  Show("LoadState=not-found\nActiveState=inactive\n");
  try {
    m.Query("CorvanelQuintor");
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), ServiceErrc::NotFound);
  }
}

TEST_F(FakeSystemd, ConfigAndRecoveryReadBackTheInstalledSettings) {
  Show("LoadState=loaded\n"
       "ExecStart={ path=/opt/corvanel/corvanel ; argv[]=/opt/corvanel/corvanel ; ignore_errors=no ; "
       "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
       "User=\n"
       "Restart=on-failure\nRestartUSec=5s\nStartLimitBurst=4\nStartLimitIntervalUSec=1d\n");
  SystemdManager m(paths_);
  ServiceConfig c = m.Config("CorvanelQuintor");
  EXPECT_EQ(c.commandLine, "/opt/corvanel/corvanel");
  EXPECT_EQ(c.account, "root");
  EXPECT_EQ(m.Recovery("CorvanelQuintor"), Installed().recovery);
}

TEST_F(FakeSystemd, StartClearsAnEarlierFailureAndDoesNotWait) {
  Show("LoadState=loaded\n");
  SystemdManager m(paths_);
  m.Start("CorvanelQuintor");
  m.Stop("CorvanelQuintor");
  std::string calls = Calls();
  auto reset = calls.find("reset-failed -- CorvanelQuintor.service\n");
  auto start = calls.find("start --no-block -- CorvanelQuintor.service\n");
  ASSERT_NE(reset, std::string::npos) << calls;
  ASSERT_NE(start, std::string::npos) << calls;
  EXPECT_LT(reset, start);
  EXPECT_NE(calls.find("stop --no-block -- CorvanelQuintor.service\n"), std::string::npos) << calls;
}

TEST_F(FakeSystemd, DeleteDisablesRemovesAndReloads) {
  Show("LoadState=loaded\n");
  Put(paths_.unitDir + "/CorvanelQuintor.service", "x");
  SystemdManager m(paths_);
  m.Delete("CorvanelQuintor");
  EXPECT_TRUE(fs::is_empty(paths_.unitDir));
  std::string calls = Calls();
  EXPECT_LT(calls.find("disable -- CorvanelQuintor.service"), calls.find("daemon-reload")) << calls;
}

TEST_F(FakeSystemd, NothingRunsWithoutSystemd) {
  fs::remove(paths_.runtimeDir);
  SystemdManager m(paths_);
  try {
    m.Query("CorvanelQuintor");
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "systemd não está em execução neste computador");
  }
  EXPECT_THROW(m.Create(Def()), ServiceError);
  EXPECT_FALSE(fs::exists(dir_.path() + "/calls"));
}

}  // namespace
}  // namespace corvanel::platform
