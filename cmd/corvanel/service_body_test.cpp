#include "service_body.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "platform/run_program.h"
#include "test_support.h"

namespace corvanel::app {
namespace {

using platform::ServiceReport;
using platform::ServiceRequest;
using platform::ServiceState;
using testing::TempDir;

const ServiceReport kStarting{ServiceState::StartPending, false, 1, 30000};
const ServiceReport kRunningReport{ServiceState::Running, true, 0, 0};
const ServiceReport kStopping{ServiceState::StopPending, false, 0, 15000};

// The manager's side of a service run, in memory.
class FakeSession : public platform::ServiceSession {
 public:
  void Report(const ServiceReport& r) override {
    std::lock_guard lock(mu_);
    reports_.push_back(r);
    cv_.notify_all();
  }
  void Listen(std::function<void(ServiceRequest)> sink) override {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    cv_.notify_all();
  }
  void Send(ServiceRequest r) {
    std::function<void(ServiceRequest)> sink;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return static_cast<bool>(sink_); });
      sink = sink_;
    }
    sink(r);
  }
  // Waits (with a guard against a hanging test) until `n` reports came.
  void AwaitReports(std::size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= n; }));
  }
  std::vector<ServiceReport> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceReport> reports_;
  std::function<void(ServiceRequest)> sink_;
};

class FakeEvents : public platform::EventLog {
 public:
  void Info(int id, std::string_view text) override { Add(id, text); }
  void Error(int id, std::string_view text) override { Add(id, text); }
  std::vector<std::pair<int, std::string>> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }
  bool broken = false;

 private:
  void Add(int id, std::string_view text) {
    if (broken) throw std::runtime_error("syslog fora do ar");
    std::lock_guard lock(mu_);
    got_.emplace_back(id, std::string(text));
  }
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> got_;
};

// Captures what is logged during a test.
class LogCapture : public logging::Writer {
 public:
  LogCapture() {
    logging::SetDefault(logging::NewLogger(*this, "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  }
  ~LogCapture() override { logging::SetDefault(nullptr); }
  std::size_t Write(std::string_view data, std::error_code&) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return data.size();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A serve path that reports listening (when `ready`) and runs until it is
// told to stop; then it ends cleanly or with `stopError`.
ServeFunc ServeUntilStopped(bool ready, std::string stopError = "") {
  return [=](const ServeCall& call) {
    if (ready) call.started("127.0.0.1:8080");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, call.stop, [] { return false; });
    if (!stopError.empty()) throw std::runtime_error(stopError);
  };
}

using Events = std::vector<std::pair<int, std::string>>;

class ServiceLoop : public ::testing::Test {
 protected:
  // Runs the loop on its own thread; `drive` acts as the service manager.
  int Run(ServeFunc serve, const std::function<void(FakeSession&)>& drive, std::string startupFile = "",
          StartupWriter writer = WriteInstallerStartup) {
    ServiceHandler handler(dir_.path(), std::move(startupFile), std::move(serve), events_, std::move(writer));
    FakeSession session;  // one per run: a service run has its own link to the manager
    int code = -1;
    std::thread loop([&] { code = handler.Execute(session); });
    drive(session);
    loop.join();
    reports_ = session.reports();
    return code;
  }

  testing::EnvGuard env_;
  TempDir dir_;
  std::vector<ServiceReport> reports_;  // of the last run
  FakeEvents events_;
  LogCapture log_;
};

TEST_F(ServiceLoop, RunsUntilAStopRequest) {
  int code = Run(ServeUntilStopped(true), [](FakeSession& s) {
    s.AwaitReports(2);
    s.Send(ServiceRequest::Interrogate);
    s.AwaitReports(3);
    s.Send(ServiceRequest::Stop);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reports_, (std::vector<ServiceReport>{kStarting, kRunningReport, kRunningReport, kStopping}));
  EXPECT_EQ(events_.got(), (Events{{1, "Serviço Corvanel iniciado."}, {2, "Serviço Corvanel encerrado."}}));
}

TEST_F(ServiceLoop, AStopWhileStartingCancelsTheStart) {
  int code = Run(ServeUntilStopped(false), [](FakeSession& s) {
    s.AwaitReports(1);
    s.Send(ServiceRequest::Shutdown);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reports_, (std::vector<ServiceReport>{kStarting, kStopping}));
  EXPECT_EQ(events_.got(), (Events{{2, "Serviço Corvanel encerrado."}}));
}

TEST_F(ServiceLoop, ServeFailuresEndWithExitCode1AndAFatalEvent) {
  int code = Run([](const ServeCall&) { throw std::runtime_error("configure CORVANEL_ADDR"); },
                 [](FakeSession&) {});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(reports_, (std::vector<ServiceReport>{kStarting}));
  EXPECT_EQ(events_.got(), (Events{{3, "configure CORVANEL_ADDR"}}));
  EXPECT_NE(log_.text().find("level=ERROR msg=\"Serviço encerrado\" error=\"configure CORVANEL_ADDR\""),
            std::string::npos)
      << log_.text();

  events_.Clear();
  code = Run(ServeUntilStopped(true, "shutdown: tempo esgotado"), [](FakeSession& s) {
    s.AwaitReports(2);
    s.Send(ServiceRequest::Stop);
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(events_.got(), (Events{{1, "Serviço Corvanel iniciado."}, {3, "shutdown: tempo esgotado"}}));
  EXPECT_NE(log_.text().find("msg=\"Falha ao parar\" error=\"shutdown: tempo esgotado\""), std::string::npos)
      << log_.text();
}

TEST_F(ServiceLoop, TheRunnersServeFailureIsPassedOn) {
  ::unsetenv("CORVANEL_DB");
  ::unsetenv("ZEV_DB");
  ::unsetenv("CORVANEL_PUBLIC_URL");
  ::unsetenv("ZEV_PUBLIC_URL");
  int code = Run(RunnerServe(), [](FakeSession&) {});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(events_.got(), (Events{{3, "defina CORVANEL_PUBLIC_URL (ex.: http://192.168.1.10:8080)"}}));
}

TEST_F(ServiceLoop, InstallerResultIsWrittenOnReadyAndItsFailureOnlyWarns) {
  std::vector<std::string> writes;
  StartupWriter writer = [&](const std::string& path, const std::string& addr) {
    writes.push_back(path + " " + addr);
    throw std::runtime_error("página local respondeu HTTP 500");
  };
  auto stopWhenRunning = [](FakeSession& s) {
    s.AwaitReports(2);
    s.Send(ServiceRequest::Stop);
  };
  EXPECT_EQ(Run(ServeUntilStopped(true), stopWhenRunning, "/x/data/corvanel-inicio.txt", writer), 0);
  EXPECT_EQ(writes, std::vector<std::string>{"/x/data/corvanel-inicio.txt 127.0.0.1:8080"});
  EXPECT_EQ(reports_[1], kRunningReport);
  EXPECT_NE(log_.text().find("level=WARN msg=\"Não foi possível confirmar a página local para o instalador\" "
                             "error=\"página local respondeu HTTP 500\""),
            std::string::npos)
      << log_.text();

  writes.clear();
  EXPECT_EQ(Run(ServeUntilStopped(true), stopWhenRunning, "", writer), 0);
  EXPECT_TRUE(writes.empty());  // no result file without the installer's service name
}

TEST_F(ServiceLoop, BrokenSyslogOnlyWarns) {
  events_.broken = true;
  int code = Run(ServeUntilStopped(true), [](FakeSession& s) {
    s.AwaitReports(2);
    s.Send(ServiceRequest::Stop);
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(log_.text().find("msg=\"Não foi possível gravar no syslog\" error=\"syslog fora do ar\""),
            std::string::npos);
}

TEST_F(ServiceLoop, ServeRunsWithTheDatabaseBesideTheProgramAndTheLoopbackFolder) {
  std::filesystem::create_directories(dir_.path() + "/config/windows-loopback-tls");
  struct Case {
    const char* db;  // CORVANEL_DB before the run, nullptr for unset
    std::string startupFile;
    std::string wantDB;
    std::string wantLoopback;
  };
  const std::string d = dir_.path();
  const std::vector<Case> cases = {
      {nullptr, "", d + "/data/corvanel.db", ""},
      {"db/x.db", d + "/data/corvanel-inicio.txt", d + "/db/x.db", d + "/config/windows-loopback-tls"},
      {"/var/lib/x.db", d + "/data/corvanel-inicio.txt", "/var/lib/x.db", d + "/config/windows-loopback-tls"},
  };
  for (const auto& c : cases) {
    ::unsetenv("ZEV_DB");
    if (c.db) ::setenv("CORVANEL_DB", c.db, 1);
    else ::unsetenv("CORVANEL_DB");
    ServeCall seen;
    std::string db;
    int code = Run(
        [&](const ServeCall& call) {
          seen = call;
          db = testing::Env("CORVANEL_DB");
        },
        [](FakeSession&) {}, c.startupFile, [](const std::string&, const std::string&) {});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen.args, std::vector<std::string>{"serve"});
    EXPECT_EQ(db, c.wantDB);
    EXPECT_EQ(seen.loopbackCADir, c.wantLoopback);
  }
  std::filesystem::remove(d + "/config/windows-loopback-tls");
  ServeCall seen;
  Run([&](const ServeCall& call) { seen = call; }, [](FakeSession&) {}, d + "/data/corvanel-inicio.txt");
  EXPECT_EQ(seen.loopbackCADir, "");
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The built program, copied into an installation folder of its own and
// started as systemd starts the service.
class ServiceLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() + "/corvanel";
    std::filesystem::copy_file(CORVANEL_BINARY, program_);
  }
  platform::ProgramResult Launch(std::vector<std::string> env) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "-C", "/", "PATH=/usr/bin:/bin"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program_);
    return platform::RunProgram(argv, std::chrono::seconds(60));
  }
  std::vector<std::string> ServiceEnv() {
    return {"CORVANEL_SERVICE_NAME=CorvanelQuintor", "INVOCATION_ID=0123abcd"};
  }

  TempDir dir_;
  std::string program_;
};

const std::string kOperation =
    R"({"database": {"path": "data/corvanel.db"}, "ports": {"api": 18080, "tls": 18443}})";

TEST_F(ServiceLaunch, ServeFailureEndsTheRunWithStatus1InTheServiceLog) {
  dir_.Write("config/config.json", kOperation);
  std::string socket = dir_.path() + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::vector<std::string> env = ServiceEnv();
  env.push_back("NOTIFY_SOCKET=" + socket);
  platform::ProgramResult r = Launch(env);
  EXPECT_EQ(r.status, 1) << r.err;
  std::string log = ReadFileText(dir_.path() + "/data/logs/corvanel.log");
  // The operation names no public URL, so serve stops at validation.
  EXPECT_NE(log.find("msg=\"Serviço encerrado\" error=\"defina CORVANEL_PUBLIC_URL (ex.: http://192.168.1.10:8080)\""),
            std::string::npos)
      << log << r.err;
  char buf[64];
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);  // never reported ready
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/corvanel-inicio.txt"));
}

TEST_F(ServiceLaunch, LaunchFailuresEndWithFalha) {
  struct Case {
    std::string serviceFile;  // content of config/windows-service.txt, "-" for none
    bool operationFile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CorvanelQuintor\n", false, "o serviço instalado exige config/config.json"},
      {"Corvanel Quintor", true, "nome do serviço inválido em " + dir_.path() + "/config/windows-service.txt"},
      {"  \n", true, "nome do serviço inválido em "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() + "/config");
    dir_.Write("config/windows-service.txt", c.serviceFile);
    if (c.operationFile) dir_.Write("config/config.json", kOperation);
    platform::ProgramResult r = Launch(ServiceEnv());
    EXPECT_EQ(r.status, 1) << c.serviceFile;
    EXPECT_NE(r.err.find("msg=Falha"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(ServiceLaunch, WithoutSystemdsInvocationItIsAConsoleRun) {
  dir_.Write("config/config.json", R"({"database": {"path": "data/corvanel.db"}, "ports": {"api": 18080, "tls": 18443},
      "execution": {"action": "version"}})");
  std::vector<std::string> argv{"/usr/bin/env", "-i", "-C", dir_.path(), "PATH=/usr/bin:/bin",
                                "CORVANEL_SERVICE_NAME=CorvanelQuintor", program_};
  platform::ProgramResult r = platform::RunProgram(argv, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("corvanel 0.11.10 (", 0), 0u) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/logs"));
}

}  // namespace
}  // namespace corvanel::app
