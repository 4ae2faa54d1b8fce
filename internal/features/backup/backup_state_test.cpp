// Backups as the web server shows them: the 5xx count of the last hour, the
// dashboard card and health blocks, and the "Fazer backup agora" action over
// a real server.

#include "features/backup/backup_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "env/system.h"
#include "httpd/values.h"
#include "remote/runner.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::backup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::liveServerTest;

// Tests change cfg before Start() and sign in after it. Admin() must run before
// BackupNowMessage(), because it stores the CSRF token that the form sends.
class BackupStateTest : public liveServerTest {
 protected:
  // A scheduler whose steps are the test's; it is never started.
  std::shared_ptr<remote::Runner> Runner(bool localFails, bool externalFails) {
    auto r = std::make_shared<remote::Runner>();
    r->Now = env::SystemNow;
    // A step fails by throwing; the exception's text is what the tests later expect as the status
    // error. The returned path is only a name here, no such file is written.
    r->BackupFunc = [localFails](std::stop_token) -> std::string {
      if (localFails) throw std::runtime_error("disco cheio");
      return "/dados/backups/corvanel-backup-20261214-040000.zip";
    };
    // Receives the local backup's path and reuses its file name. No upload step is set, so
    // "enviado" in the messages rests on an empty LastBackupError.
    r->ExternalBackupFunc = [externalFails](std::stop_token, const std::string& path) -> std::string {
      if (externalFails) throw std::runtime_error("pendrive ausente");
      return "/mnt/externo/" + std::filesystem::path(path).filename().string();
    };
    return r;
  }
  // Writes the user and the session directly, without the login form, and returns header lines
  // ready to be put in front of a request.
  std::string Admin() {
    store::User u{.EstablishmentID = casa.ID, .Name = "Dona", .Email = "dona@casa.br", .PasswordHash = "x",
                  .Role = "admin"};
    st.users.CreateUser(u);
    auto [token, session] = accounts.Create(u);
    csrf = session.CSRFToken;
    return std::string(kHTTPS) + "Cookie: corvanel_session=" + token + "\r\n";
  }
  // The message of the dashboard redirect after "Fazer backup agora".
  std::string BackupNowMessage(const std::string& cookie) {
    auto res = Do("POST", "/admin/backup/agora",
                  cookie + "Content-Type: application/x-www-form-urlencoded\r\n", "csrf_token=" + csrf);
    EXPECT_EQ(res.status, 303);
    const std::string loc(res.header.Get("Location"));
    const std::string prefix = "/admin?ok=backup&message=";
    EXPECT_EQ(loc.rfind(prefix, 0), 0u) << loc;
    // Drops "/admin?" so that only the query is parsed; the parser undoes the escaping and tests
    // can compare plain text.
    const httpd::Values q = httpd::ParseQuery(loc.substr(std::string("/admin?").size()));
    return std::string(q.Get("message"));
  }
  std::string csrf;
};

TEST_F(BackupStateTest, ServerErrorsOfTheLastHour) {
  Start();
  const Clock::time_point base = Clock::time_point{} + std::chrono::hours(24 * 20000) + 10min;  // minute 10 of an hour
  srv->recordServerError(base);
  srv->recordServerError(base);
  // Sixty minutes on, the count must restart at 1; adding to the two old errors would give 3.
  srv->recordServerError(base + 1h);  // the same bucket, an hour later: starts it afresh
  EXPECT_EQ(Errors5xx1h(*srv, base + 1h), 1);
  srv->recordServerError(base + 1h + 1min);
  // Errors now lie at base + 60 min and base + 61 min. At base + 119 min the window covers minutes
  // 60 to 119 after base, so both count.
  EXPECT_EQ(Errors5xx1h(*srv, base + 1h + 59min), 2) << "59 minutes old still counts";
  // At base + 121 min the window starts at minute 62, so even the newer error, exactly 60 minutes
  // old, has dropped out.
  EXPECT_EQ(Errors5xx1h(*srv, base + 2h + 1min), 0) << "61 minutes old no longer counts";
}

// No runner is set and the remote and external settings keep the fixture's values, so each reader
// must cope with an empty status.
TEST_F(BackupStateTest, CardAndHealthWithoutAScheduler) {
  Start();
  BackupCard c = srv->Service<backups>().card(srv->Env().now());
  EXPECT_EQ(c.Last, "nunca");
  EXPECT_FALSE(c.Fresh);
  EXPECT_EQ(c.Remote, "desligado");
  EXPECT_EQ(c.External, "não configurado");
  auto [remoteBlock, backupBlock] = srv->Service<backups>().health();
  // Comparing the dumped text pins the key names as well as the difference between a null time and
  // an empty error.
  EXPECT_EQ(remoteBlock.dump(),
            R"({"enabled":false,"last_backup_at":null,"last_backup_error":"","last_heartbeat_at":null,"last_heartbeat_error":""})");
  EXPECT_TRUE(backupBlock["last_at"].is_null());
  EXPECT_EQ(backupBlock["external"].dump(), R"({"configured":false,"last_at":null,"last_error":""})");

  const std::string cookie = Admin();
  EXPECT_EQ(BackupNowMessage(cookie), "Backup indisponível.");
  // The dashboard shows the card to administrators.
  auto page = Do("GET", "/admin", cookie);
  // The late style goes with Fresh being false, which also holds when there has been no backup.
  EXPECT_NE(page.body.find("Último backup: <strong class=\"backup-late\">nunca</strong>"), std::string::npos);
  EXPECT_NE(page.body.find("Fazer backup agora"), std::string::npos);
  // Managers' start page has no backup card.
  auto manager = Do("GET", "/admin", std::string(kHTTPS) + SignIn("manager").Cookie());
  // Asserted first because an error page would lack the backup texts too, and the two checks below
  // would pass for the wrong reason.
  ASSERT_EQ(manager.status, 200);
  EXPECT_EQ(manager.body.find("Último backup"), std::string::npos);
  EXPECT_EQ(manager.body.find("Fazer backup agora"), std::string::npos);
}

TEST_F(BackupStateTest, BackupNowReportsEveryStep) {
  // Both remote settings are needed for RemoteEnabled, and the directory turns on the external
  // copy; together they make RunMessage add both of its optional parts.
  cfg.RemoteURL = "https://backup.exemplo.com.br";
  cfg.RemoteToken = "segredo";
  cfg.BackupExternalDir = dir / "externo";
  Start();
  const std::string cookie = Admin();

  // Remote enabled but no heartbeat yet: the card says "erro".
  EXPECT_EQ(srv->Service<backups>().card(srv->Env().now()).Remote, "erro");

  // Each new runner starts with an empty status, so results of an earlier case do not leak into
  // the next one.
  SetBackupRunner(*srv, Runner(false, false));
  EXPECT_EQ(BackupNowMessage(cookie),
            "Backup concluído: corvanel-backup-20261214-040000.zip; cópia externa verificada; enviado");
  // The limits are measured from the recorded time rather than the current clock, which makes the
  // 36 hour edge exact.
  const Clock::time_point at = srv->Service<backups>().runner()->Status().LastLocalBackupAt;
  EXPECT_TRUE(srv->Service<backups>().card(at + 35h + 59min).Fresh);
  EXPECT_FALSE(srv->Service<backups>().card(at + 36h).Fresh);
  EXPECT_EQ(srv->Service<backups>().card(srv->Env().now()).External, "copiado");
  auto [remoteBlock, backupBlock] = srv->Service<backups>().health();
  EXPECT_TRUE(backupBlock["last_at"].is_string());
  EXPECT_TRUE(backupBlock["external"]["configured"].get<bool>());

  // A failed external copy must not turn the local backup into a failure: the message still begins
  // with success.
  SetBackupRunner(*srv, Runner(false, true));
  EXPECT_EQ(BackupNowMessage(cookie),
            "Backup concluído: corvanel-backup-20261214-040000.zip; cópia externa falhou: pendrive ausente; enviado");
  EXPECT_EQ(srv->Service<backups>().card(srv->Env().now()).External, "erro");

  // With the local step failing, the message stops there although the external and remote parts
  // are configured.
  SetBackupRunner(*srv, Runner(true, false));
  EXPECT_EQ(BackupNowMessage(cookie), "Falha no backup: disco cheio");
}

// A run that outlasts the wait goes on after the answer, uncancelled by the
// request's end, and its outcome reaches the status.
TEST_F(BackupStateTest, ALongBackupGoesOnAfterTheAnswer) {
  Start();
  const std::string cookie = Admin();
  srv->Service<backups>().setWait(300ms);
  std::mutex mu;
  // The _any variant is needed for a wait that takes a stop token: a stop request wakes the step,
  // so a stopping server is not held up by `release`.
  std::condition_variable_any cv;
  bool release = false;
  auto r = Runner(false, false);
  // Captures the test's locals by reference, so the run has to finish before the test returns; the
  // polling loop below waits for that.
  r->BackupFunc = [&](std::stop_token stop) -> std::string {
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return release; });
    if (stop.stop_requested()) throw std::runtime_error("context canceled");
    return "/dados/backups/corvanel-backup-20261214-050000.zip";
  };
  SetBackupRunner(*srv, r);
  EXPECT_EQ(BackupNowMessage(cookie),
            "O backup está em andamento e continua em segundo plano; o resultado aparecerá no painel.");
  // Still the epoch, which shows the answer came while the run was blocked.
  EXPECT_EQ(r->Status().LastLocalBackupAt, Clock::time_point{});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Polls for up to 200 × 10 ms, about two seconds, and leaves as soon as the run records its
  // time.
  for (int i = 0; i < 200 && r->Status().LastLocalBackupAt == Clock::time_point{}; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A run cancelled along with the request would have left "context canceled" here.
  EXPECT_EQ(r->Status().LastLocalBackupError, "");
  EXPECT_EQ(r->Status().LastLocalBackupPath, "/dados/backups/corvanel-backup-20261214-050000.zip");
  // A quick run still answers with its outcome.
  srv->Service<backups>().setWait(20s);
  // `release` is still true, so the step returns at once and the 20 s are only an upper limit.
  // Nothing external or remote is configured, so the text ends after the file name.
  EXPECT_EQ(BackupNowMessage(cookie), "Backup concluído: corvanel-backup-20261214-050000.zip");
}

TEST_F(BackupStateTest, OnlyAdministratorsMayStartABackup) {
  Start();
  auto waiter = SignIn("waiter");
  auto manager = SignIn("manager");
  SetBackupRunner(*srv, Runner(false, false));
  // Each user sends a valid session and its own CSRF token, so what remains to refuse the request
  // is the role.
  for (const auto* l : {&waiter, &manager}) {
    auto res = Do("POST", "/admin/backup/agora",
                  std::string(kHTTPS) + l->Cookie() + "Content-Type: application/x-www-form-urlencoded\r\n",
                  "csrf_token=" + l->session.CSRFToken);
    // backupNow answers 303 on each of its paths, so another status shows that it did not handle
    // the request.
    EXPECT_NE(res.status, 303) << l->user.Role;
  }
  // The runner is set, so an untouched status shows that no backup was recorded.
  EXPECT_EQ(srv->Service<backups>().runner()->Status().LastLocalBackupAt, Clock::time_point{});
}

}  // namespace
}  // namespace corvanel::web::backup
