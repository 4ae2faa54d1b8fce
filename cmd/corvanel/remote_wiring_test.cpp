// The main program's remote backup against a real receiver on loopback: the
// remote test action's heartbeat, and the scheduler's run with its upload.

#include "remote_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/system.h"
#include "httpd/server.h"
#include "receiver/receiver.h"
#include "remote/client.h"
#include "remote/runner.h"
#include "runner.h"
#include "sqlitestore/store.h"
#include "test_support.h"

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

class RemoteWiringTest : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir dir;
  std::string dbPath = dir.path() + "/data/corvanel.db";
  std::string recvDir = dir.path() + "/receptor";
  // The installation's identifier, written beside the database before the
  // program first runs, so that the receiver can list its token.
  std::string installationID = [this] {
    const fs::path data = fs::path(dbPath).parent_path();
    fs::create_directories(data);
    const std::string id = "0123456789abcdef0123456789abcdef";
    std::ofstream(data / "installation.id") << id << "\n";
    return id;
  }();
  receiver::Settings settings = [this] {
    receiver::Settings s;
    s.dir = recvDir;
    s.token = "token-do-operador";
    s.installations[installationID] = "token-da-instalacao";
    s.max_bytes = 64 << 20;
    s.keep = 3;
    s.now = env::SystemNow;
    s.files = env::SystemNow;
    return s;
  }();
  receiver::Service svc{settings};
  httpd::Server http{svc.Handler(), receiver::ServerOptions(settings)};
  std::string url = "http://" + http.Listen("127.0.0.1:0");

  void SetUp() override {
    ::setenv("CORVANEL_DB", dbPath.c_str(), 1);
    ::setenv("CORVANEL_LOG_LEVEL", "error", 1);
    ::unsetenv("CORVANEL_PUBLIC_URL");
    ::setenv("CORVANEL_REMOTE_URL", (url + "/").c_str(), 1);
    ::setenv("CORVANEL_REMOTE_TOKEN", settings.installations.at(installationID).c_str(), 1);
  }

  std::string Run(std::vector<std::string> args) {
    std::ostringstream out;
    RunWithLoopbackTLS(args, {}, out);
    return out.str();
  }
  std::vector<nlohmann::json> Heartbeats() {
    std::vector<nlohmann::json> out;
    std::ifstream in(fs::path(recvDir) / "heartbeats.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

TEST_F(RemoteWiringTest, RemoteTestSendsOneHeartbeatWithoutUptimeBackupOrErrors) {
  Run({"migrate"});
  EXPECT_EQ(Run({"remote", "test"}), "Heartbeat aceito: HTTP 200\n");
  auto hb = Heartbeats();
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0]["uptime_s"], 0);
  EXPECT_TRUE(hb[0]["last_backup_at"].is_null());
  EXPECT_EQ(hb[0]["errors_5xx_1h"], 0);
  EXPECT_EQ(hb[0]["heartbeat_interval_s"], 300);
  EXPECT_GT(hb[0]["db_bytes"].get<std::int64_t>(), 0);
  // The installation identifier lives beside the database and names the record.
  std::ifstream id(fs::path(dbPath).parent_path() / "installation.id");
  std::string text;
  std::getline(id, text);
  EXPECT_EQ(hb[0]["installation_id"], text);
  EXPECT_EQ(text, installationID);
  EXPECT_TRUE(fs::exists(fs::path(recvDir) / "installations" / (text + ".json")));

  ::setenv("CORVANEL_REMOTE_TOKEN", "outro-token", 1);
  try {
    Run({"remote", "test"});
    ADD_FAILURE() << "a refused token must fail";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "servidor remoto: HTTP 401");
  }
}

TEST_F(RemoteWiringTest, ScheduledRunBacksUpEncryptsAndUploads) {
  Run({"migrate"});
  ::setenv("CORVANEL_BACKUP_PASSPHRASE", "frase-secreta-longa", 1);
  config::Config cfg = config::Defaults();
  cfg.DB = dbPath;
  cfg.RemoteURL = url;
  cfg.RemoteToken = settings.installations.at(installationID);
  cfg.BackupPassphrase = "frase-secreta-longa";
  auto database = db::Open(dbPath);
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  st.establishments.CreateEstablishment("Bar do Zé", "bar-do-ze");

  auto client = remote::NewClient(cfg, env::SystemNow, env::SystemRandom);
  ASSERT_TRUE(client);
  auto runner = NewBackupRunner(*database, st, client, nullptr, cfg);
  EXPECT_EQ(runner->Location, "America/Sao_Paulo");
  EXPECT_EQ(runner->BackupNow({}), "");
  const remote::Status s = runner->Status();
  EXPECT_TRUE(fs::exists(s.LastLocalBackupPath));
  EXPECT_NE(s.LastBackupAt, std::chrono::system_clock::time_point{});

  // The receiver holds the encrypted upload under the installation's folder.
  const std::string name = fs::path(s.LastLocalBackupPath).filename().string() + ".enc";
  EXPECT_TRUE(fs::exists(fs::path(recvDir) / "backups" / client->InstallationID / name)) << name;
  EXPECT_FALSE(fs::exists(s.LastLocalBackupPath + ".enc")) << "the encrypted copy is gone after the upload";

  // The heartbeat builder reads the establishment and the last backup.
  remote::Heartbeat h = runner->HeartbeatFunc({});
  EXPECT_EQ(h.Establishment, "Bar do Zé");
  ASSERT_TRUE(h.LastBackupAt);
}

}  // namespace
}  // namespace corvanel::app
