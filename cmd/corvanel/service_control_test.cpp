#include "service_control.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/memory_service_manager.h"
#include "test_support.h"

namespace corvanel::app {
namespace {

using platform::MemoryServiceManager;
using platform::ServiceErrc;
using platform::ServiceError;
using testing::TempDir;

constexpr int kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;

template <typename F>
std::string ControlErrorOf(F&& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A manager holding the service "CorvanelQuintor" of the installation whose
// program is kProgram, in `state`.
const std::string kProgram = "/opt/corvanel/corvanel";

MemoryServiceManager::Service InState(int state, int systemCode = 0, int appCode = 0) {
  MemoryServiceManager::Service s;
  s.status = {state, systemCode, appCode};
  return s;
}

TEST(InstallService, CreatesTheServiceThisInstallationNeeds) {
  TempDir dir;
  dir.Write("config/config.json", "{}");
  std::filesystem::create_directories(dir.path() + "/config/windows-loopback-tls");
  std::string program = dir.path() + "/corvanel";
  MemoryServiceManager m;
  std::ostringstream out;
  InstallService(m, program, "CorvanelQuintor", "Corvanel (Quintor)", out);
  EXPECT_EQ(out.str(), "Servico instalado sem argumentos: CorvanelQuintor\n");

  platform::ServiceDefinition d = m.Get("CorvanelQuintor").def;
  EXPECT_EQ(d.display, "Corvanel (Quintor)");
  EXPECT_EQ(d.description, "Corvanel configurado pela Quintor");
  EXPECT_EQ(d.program, program);
  EXPECT_EQ(d.workingDir, dir.path());
  EXPECT_EQ(d.account, "corvanel");
  EXPECT_EQ(d.writablePaths,
            (std::vector<std::string>{dir.path() + "/data", dir.path() + "/config/windows-loopback-tls"}));
  EXPECT_EQ(d.environment, (std::vector<std::pair<std::string, std::string>>{{"CORVANEL_SERVICE_NAME", "CorvanelQuintor"}}));
  EXPECT_EQ(d.credentials,
            (std::vector<std::pair<std::string, std::string>>{{"config.json", dir.path() + "/config/config.json"}}));
  EXPECT_EQ(d.stopTimeoutMs, 15000);
  platform::RecoverySettings want{{{1, 5000}, {1, 5000}, {1, 5000}, {0, 0}}, 86400, true};
  EXPECT_EQ(d.recovery, want);
  EXPECT_EQ(m.Config("CorvanelQuintor").commandLine, program);
}

TEST(InstallService, Refusals) {
  TempDir dir;
  std::string program = dir.path() + "/corvanel";
  MemoryServiceManager m;
  std::ostringstream out;
  EXPECT_EQ(ControlErrorOf([&] { InstallService(m, program, "CorvanelQuintor", "x", out); }),
            "servico exige config/config.json ao lado do executavel; use Run.ps1");
  EXPECT_TRUE(m.Calls().empty());  // the manager is not contacted

  dir.Write("config/config.json", "{}");
  m.Put("CorvanelQuintor", InState(kStopped), "/elsewhere/corvanel");
  EXPECT_EQ(ControlErrorOf([&] { InstallService(m, program, "CorvanelQuintor", "x", out); }),
            "o serviço especificado já existe");

  MemoryServiceManager denied;
  denied.Fail("create", ServiceErrc::AccessDenied, "open /etc/systemd/system/x: Permission denied");
  EXPECT_EQ(ControlErrorOf([&] { InstallService(denied, program, "CorvanelQuintor", "x", out); }),
            "open /etc/systemd/system/x: Permission denied Execute como administrador.");
  EXPECT_EQ(out.str(), "");
}

TEST(ControlService, OnlyThisInstallationsServiceIsTouched) {
  struct Case {
    std::string commandLine;
    bool ours;
  };
  const std::vector<Case> cases = {
      {kProgram, true},
      {"\"" + kProgram + "\"", true},
      {"  \"" + kProgram + "\" \n", true},
      {"/opt/Corvanel/corvanel", false},  // another folder: Linux names are case-sensitive
      {"/srv/corvanel/corvanel", false},
      {kProgram + " serve", false},
      {"\"" + kProgram + "\" -x", false},
  };
  for (const std::string verb : {"status", "stop", "remove"}) {
    for (const auto& c : cases) {
      MemoryServiceManager m;
      m.Put("CorvanelQuintor", InState(kStopped), c.commandLine, "corvanel");
      std::ostringstream out;
      std::string err = ControlErrorOf([&] { ControlService(m, kProgram, verb, "CorvanelQuintor", out); });
      if (c.ours) {
        EXPECT_EQ(err, "") << verb << " " << c.commandLine;
      } else {
        EXPECT_EQ(err, "servico pertence a outra instalacao; nenhuma alteracao realizada")
            << verb << " " << c.commandLine;
        EXPECT_TRUE(m.Has("CorvanelQuintor"));
        EXPECT_EQ(m.Calls(), (std::vector<std::string>{"exists CorvanelQuintor", "config CorvanelQuintor"}));
      }
    }
  }
}

TEST(ControlService, RemoveNeedsAStoppedServiceAndAMissingServiceFails) {
  MemoryServiceManager m;
  m.Put("CorvanelQuintor", InState(kRunning), kProgram);
  std::ostringstream out;
  EXPECT_EQ(ControlErrorOf([&] { ControlService(m, kProgram, "remove", "CorvanelQuintor", out); }),
            "pare o servico com execution.action=service_stop antes de remover");
  EXPECT_TRUE(m.Has("CorvanelQuintor"));

  ControlService(m, kProgram, "stop", "CorvanelQuintor", out);
  ControlService(m, kProgram, "remove", "CorvanelQuintor", out);
  EXPECT_FALSE(m.Has("CorvanelQuintor"));
  EXPECT_EQ(out.str(), "");

  for (const std::string verb : {"start", "stop", "status", "remove"}) {
    EXPECT_EQ(ControlErrorOf([&] { ControlService(m, kProgram, verb, "CorvanelQuintor", out); }),
              "o serviço especificado não existe como serviço instalado")
        << verb;
  }
}

TEST(ServiceCommand, StatusPrintsStateAccountAndRecovery) {
  TempDir dir;
  dir.Write("config/config.json", "{}");
  MemoryServiceManager m;
  std::ostringstream ignored;
  InstallService(m, dir.path() + "/corvanel", "CorvanelQuintor", "Corvanel (Quintor)", ignored);
  std::ostringstream out;
  ServiceCommand(m, {"status", "-name", "CorvanelQuintor"}, out);
  EXPECT_EQ(out.str(),
            "CorvanelQuintor: parado\n"
            "Conta: corvanel\n"
            "Recuperacao: {\"actions\":[{\"delay_ms\":5000,\"type\":1},{\"delay_ms\":5000,\"type\":1},"
            "{\"delay_ms\":5000,\"type\":1},{\"delay_ms\":0,\"type\":0}],\"non_crash\":true,\"reset_seconds\":86400}\n");
}

TEST(ServiceCommand, VerbsOptionsAndMissingServices) {
  MemoryServiceManager m;
  std::ostringstream out;
  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"pause", "-name", "X"}, out); }), "comando de serviço inválido: pause");
  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"stop", "-name", "X", "extra"}, out); }), "argumentos inesperados");
  EXPECT_NE(ControlErrorOf([&] { ServiceCommand(m, {"stop", "-nome", "X"}, out); }), "");
  EXPECT_TRUE(m.Calls().empty());

  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"stop", "-name", "X"}, out); }), "");
  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"remove", "-name", "X"}, out); }), "");
  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"start", "-name", "X"}, out); }),
            "o serviço especificado não existe como serviço instalado");
  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"status"}, out); }),
            "o serviço especificado não existe como serviço instalado");
  EXPECT_EQ(m.Calls().back(), "exists Corvanel");  // the default name

  m.Put("X", InState(kStopped), kProgram);
  ServiceCommand(m, {"start", "-name", "X"}, out);
  EXPECT_EQ(m.Get("X").status.state, kRunning);
  ServiceCommand(m, {"stop", "-name", "X"}, out);
  EXPECT_EQ(m.Get("X").status.state, kStopped);
  std::size_t calls = m.Calls().size();
  ServiceCommand(m, {"stop", "-name", "X"}, out);  // already stopped: nothing is sent
  EXPECT_EQ(m.Calls().size(), calls + 2);           // exists and query only
  EXPECT_EQ(out.str(), "");
}

TEST(ServiceCommand, AccessRefusalsCarryTheAdministratorHintOnce) {
  MemoryServiceManager m;
  m.Put("X", InState(kRunning), kProgram);
  m.Fail("recovery", ServiceErrc::AccessDenied, "systemctl show: Access denied");
  std::ostringstream out;
  EXPECT_EQ(ControlErrorOf([&] { ControlService(m, kProgram, "status", "X", out); }),
            "systemctl show: Access denied Execute como administrador.");
  m.Fail("exists", ServiceErrc::AccessDenied, "Access denied");
  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"stop", "-name", "X"}, out); }), "Access denied Execute como administrador.");
  m.Fail("exists", ServiceErrc::Failed, "bus gone");
  EXPECT_EQ(ControlErrorOf([&] { ServiceCommand(m, {"stop", "-name", "X"}, out); }), "bus gone");
}

TEST(ChangeServiceState, WaitsAndReportsWhyAStateWasNotReached) {
  auto soon = [] { return ServiceClock::now() + std::chrono::milliseconds(300); };
  const auto tick = std::chrono::milliseconds(5);

  MemoryServiceManager m;
  m.Put("X", InState(kStopped), kProgram);
  m.onStart = [](MemoryServiceManager::Service& s) { s.status = {kStopped, 0, 1}; };  // dies while starting
  EXPECT_EQ(ControlErrorOf([&] { ChangeServiceState(m, "X", true, soon(), tick); }),
            "serviço parou antes de iniciar (systemd=0, aplicativo=1)");

  m.onStart = [](MemoryServiceManager::Service& s) { s.status = {kStartPending, 0, 0}; };  // hangs
  EXPECT_EQ(ControlErrorOf([&] { ChangeServiceState(m, "X", true, soon(), tick); }),
            "aguardando serviço em execução (estado atual: iniciando): tempo esgotado");

  // A service that is stopping is first awaited, then started.
  int queries = 0;
  m.Put("Y", InState(kStopPending), kProgram);
  m.onStart = nullptr;
  m.onQuery = [&](MemoryServiceManager::Service& s) {
    if (s.status.state == kStopPending && ++queries == 3) s.status = {kStopped, 0, 0};
  };
  ChangeServiceState(m, "Y", true, ServiceClock::now() + std::chrono::seconds(30), tick);
  EXPECT_EQ(m.Get("Y").status.state, kRunning);

  // Stopping one that is starting: its start is awaited before the stop is sent.
  queries = 0;
  m.Put("Z", InState(kStartPending), kProgram);
  m.onQuery = [&](MemoryServiceManager::Service& s) {
    if (s.status.state == kStartPending && ++queries == 3) s.status = {kRunning, 0, 0};
  };
  ChangeServiceState(m, "Z", false, ServiceClock::now() + std::chrono::seconds(30), tick);
  EXPECT_EQ(m.Get("Z").status.state, kStopped);
}

TEST(ServiceStateName, Names) {
  EXPECT_EQ(ServiceStateName(1), "parado");
  EXPECT_EQ(ServiceStateName(2), "iniciando");
  EXPECT_EQ(ServiceStateName(3), "parando");
  EXPECT_EQ(ServiceStateName(4), "em execução");
  EXPECT_EQ(ServiceStateName(7), "estado 7");
}

TEST(ReadInstalledServiceName, FileForms) {
  TempDir dir;
  EXPECT_EQ(ReadInstalledServiceName(dir.path() + "/config/windows-service.txt"), "");
  struct Case {
    std::string content;
    std::string name;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"CorvanelQuintor", "CorvanelQuintor"},
      {"  Corvanel.Caixa-2_b \r\n", "Corvanel.Caixa-2_b"},
      {"", ""},
      {" \n\t ", ""},
      {"Corvanel Quintor", ""},
      {"Serviço", ""},
      {std::string(65, 'a'), ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("config/windows-service.txt", c.content);
    std::string err = ControlErrorOf([&] { EXPECT_EQ(ReadInstalledServiceName(path), c.name); });
    EXPECT_EQ(err, c.name.empty() ? "nome do serviço inválido em " + path : "") << c.content;
  }
}

}  // namespace
}  // namespace corvanel::app
