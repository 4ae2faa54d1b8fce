#include "remote/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "env/system.h"
#include "remote/client.h"
#include "remote/testing_test.h"
#include "timezone/timezone.h"

namespace corvanel::remote {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeReceiver;
using testing::TempDir;
using Time = std::chrono::system_clock::time_point;

// A wall clock in São Paulo on October 2026 (UTC−3 all year).
Time At(int day, int hour, int minute = 0, int second = 0) {
  static const timezone::Zone zone = *timezone::Zone::Load("America/Sao_Paulo");
  return zone.FromLocal(2026, 10, day, hour, minute, second);
}

// A runner on a settable clock whose local backups write small files into
// a temporary folder and fail while `failures` is above zero.
struct Fixture {
  TempDir dir;
  std::mutex mu;
  Time now = At(30, 0);
  int failures = 0;
  std::atomic<int> backups{0};
  Runner runner;

  Fixture() {
    runner.Now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    runner.BackupFunc = [this](std::stop_token) {
      const int n = ++backups;
      {
        std::lock_guard lock(mu);
        if (failures > 0) {
          --failures;
          throw std::runtime_error("backup do banco: disco cheio");
        }
      }
      const std::string path = dir.Path("corvanel-backup-" + std::to_string(n) + ".zip");
      testing::WriteFile(path, "zip " + std::to_string(n));
      return path;
    };
  }
  void Set(Time t) {
    std::lock_guard lock(mu);
    now = t;
  }
  // Runs one daily check at `t`; true when it made a backup.
  bool CheckAt(Time t) {
    Set(t);
    const int before = backups;
    runner.RunDue({});
    return backups != before;
  }
  std::shared_ptr<Client> ClientOf(const std::string& url) {
    auto c = std::make_shared<Client>();
    c->Config.BaseURL = url;
    c->Config.Token = "tok";
    c->InstallationID = "0123456789abcdef0123456789abcdef";
    c->Sleep = [](std::stop_token, std::chrono::nanoseconds) {};
    c->Now = env::SystemNow;
    c->Random = env::SystemRandom;
    return c;
  }
};

TEST(Runner, DailyRuleRunsAtOrAfterTheLocalHourUntilOneSucceeds) {
  Fixture f;
  f.runner.BackupHour = 4;
  f.failures = 1;
  // 03:59:59 in São Paulo is 06:59:59 UTC: the hour is the zone's.
  EXPECT_FALSE(f.CheckAt(At(30, 3, 59, 59)));
  EXPECT_TRUE(f.CheckAt(At(30, 4, 0, 0)));  // fails
  EXPECT_EQ(f.runner.Status().LastLocalBackupError, "backup do banco: disco cheio");
  EXPECT_FALSE(f.CheckAt(At(30, 4, 29, 59)));
  EXPECT_TRUE(f.CheckAt(At(30, 4, 30, 0)));  // succeeds
  EXPECT_EQ(f.runner.Status().LastLocalBackupError, "");
  EXPECT_EQ(f.runner.Status().LastLocalBackupAt, At(30, 4, 30, 0));
  EXPECT_FALSE(f.CheckAt(At(30, 5, 0)));
  EXPECT_FALSE(f.CheckAt(At(30, 23, 59, 59)));
  // The next day: nothing before the hour, then one run.
  EXPECT_FALSE(f.CheckAt(At(31, 0, 0)));
  EXPECT_FALSE(f.CheckAt(At(31, 3, 59, 59)));
  EXPECT_TRUE(f.CheckAt(At(31, 4, 0, 1)));
  EXPECT_FALSE(f.CheckAt(At(31, 4, 30, 1)));
}

TEST(Runner, AClockSetBackAfterAFailedRunDoesNotHoldTheRetryOff) {
  Fixture f;
  f.runner.BackupHour = 4;
  f.failures = 3;
  EXPECT_TRUE(f.CheckAt(At(30, 9, 0)));   // fails
  EXPECT_TRUE(f.CheckAt(At(30, 6, 0)));   // the clock went back three hours: tried again
  EXPECT_FALSE(f.CheckAt(At(30, 6, 10)));  // and then every 30 minutes as before
}

TEST(Runner, HourZeroRunsAfterMidnightAndALongFailedRunIsRetriedAfterIt) {
  Fixture f;
  f.runner.BackupHour = 0;
  // The first run succeeds; the next ones take 40 minutes and fail.
  f.runner.BackupFunc = [&](std::stop_token) -> std::string {
    if (++f.backups == 1) return f.dir.Path("ok.zip");
    f.Set(f.now + 40min);
    throw std::runtime_error("lento e falhou");
  };
  EXPECT_TRUE(f.CheckAt(At(29, 23, 0)));
  EXPECT_FALSE(f.CheckAt(At(29, 23, 59, 59)));
  EXPECT_TRUE(f.CheckAt(At(30, 0, 0, 0)));
  EXPECT_TRUE(f.CheckAt(At(30, 0, 40, 0)));
}

TEST(Runner, BackupNowDoesNotCountAsTheDailyRunAndNeverOverlaps) {
  Fixture f;
  f.runner.BackupHour = 4;
  f.Set(At(30, 2, 0));
  EXPECT_EQ(f.runner.BackupNow({}), "");
  EXPECT_TRUE(f.CheckAt(At(30, 4, 0)));

  // Two runs at once: the second waits for the first.
  std::atomic<int> running{0}, most{0};
  f.runner.BackupFunc = [&](std::stop_token) {
    most = std::max(most.load(), ++running);
    std::this_thread::sleep_for(30ms);
    --running;
    ++f.backups;
    return f.dir.Path("x.zip");
  };
  std::jthread other([&] { f.runner.BackupNow({}); });
  f.runner.BackupNow({});
  other.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(f.backups, 4);
}

TEST(Runner, ExternalCopyAndUploadOutcomesAreRecordedApart) {
  Fixture f;
  FakeReceiver recv;
  f.runner.BackupHour = 4;
  f.runner.Client = f.ClientOf(recv.URL());
  f.runner.ExternalBackupFunc = [](std::stop_token, const std::string&) -> std::string {
    throw std::runtime_error("SHA-256 divergente na cópia externa");
  };

  // A failed external copy: the upload still happens and the run counts
  // as backed up; only the copy is tried again 30 minutes later.
  EXPECT_TRUE(f.CheckAt(At(30, 4, 0)));
  ASSERT_EQ(recv.Requests().size(), 1u);
  EXPECT_EQ(recv.Requests()[0].path, "/backup");
  Status s = f.runner.Status();
  EXPECT_EQ(s.LastExternalBackupError, "SHA-256 divergente na cópia externa");
  EXPECT_EQ(s.LastBackupAt, At(30, 4, 0));
  EXPECT_EQ(s.LastBackupError, "");
  EXPECT_FALSE(f.CheckAt(At(30, 4, 30)));
  EXPECT_EQ(f.backups, 1);
  EXPECT_EQ(recv.Requests().size(), 1u);

  // A refused upload: the local backup advances, the run's time does not.
  recv.Queue({{400}});
  f.runner.ExternalBackupFunc = [&](std::stop_token, const std::string& path) { return path + ".copy"; };
  f.Set(At(30, 9, 0));
  EXPECT_EQ(f.runner.BackupNow({}), "servidor remoto: HTTP 400");
  s = f.runner.Status();
  EXPECT_EQ(s.LastBackupAt, At(30, 4, 0));
  // The dashboard's run is not the daily one: the day's retry is of the copy alone.
  f.Set(At(30, 9, 0));
  EXPECT_EQ(f.runner.BackupNow({}), "");
  EXPECT_EQ(f.backups, 3);
  recv.Queue({{400}});
  EXPECT_EQ(f.runner.BackupNow({}), "servidor remoto: HTTP 400");
  s = f.runner.Status();
  EXPECT_EQ(s.LastBackupError, "servidor remoto: HTTP 400");
  EXPECT_EQ(s.LastBackupAt, At(30, 9, 0));
  EXPECT_EQ(s.LastLocalBackupAt, At(30, 9, 0));
  EXPECT_EQ(s.LastLocalBackupPath, f.dir.Path("corvanel-backup-4.zip"));
  EXPECT_EQ(s.LastExternalBackupError, "");
  EXPECT_EQ(s.LastExternalBackupPath, s.LastLocalBackupPath + ".copy");
  EXPECT_EQ(s.LastExternalBackupAt, At(30, 9, 0));

  // Both failing: the two texts joined.
  recv.Queue({{400}});
  f.runner.ExternalBackupFunc = [](std::stop_token, const std::string&) -> std::string {
    throw std::runtime_error("cópia falhou");
  };
  EXPECT_EQ(f.runner.BackupNow({}), "servidor remoto: HTTP 400\ncópia falhou");
}

// A retry of the daily run redoes only the step that failed, on the same
// backup: the day's folder holds one backup, the receiver gets it once.
TEST(Runner, DailyRetryRedoesOnlyWhatFailedOnTheSameBackup) {
  Fixture f;
  FakeReceiver recv;
  f.runner.BackupHour = 4;
  f.runner.Client = f.ClientOf(recv.URL());
  f.runner.ProgressFile = f.dir.Path("progress.json");
  std::vector<std::string> copied;
  int copyFailures = 1;
  f.runner.ExternalBackupFunc = [&](std::stop_token, const std::string& path) -> std::string {
    copied.push_back(path);
    if (copyFailures-- > 0) throw std::runtime_error("pendrive ausente");
    return path + ".copy";
  };

  // 04:00: the copy fails, the upload goes. 04:30: the same ZIP is copied again, alone.
  recv.Queue({{200}});
  EXPECT_TRUE(f.CheckAt(At(30, 4, 0)));
  EXPECT_FALSE(f.CheckAt(At(30, 4, 30)));
  EXPECT_EQ(copied,
            (std::vector<std::string>{f.dir.Path("corvanel-backup-1.zip"), f.dir.Path("corvanel-backup-1.zip")}));
  EXPECT_EQ(recv.Requests().size(), 1u);
  EXPECT_EQ(f.runner.Status().LastExternalBackupError, "");
  // Done: nothing more runs that day.
  EXPECT_FALSE(f.CheckAt(At(30, 5, 0)));
  EXPECT_FALSE(f.CheckAt(At(30, 23, 59)));
  EXPECT_EQ(copied.size(), 2u);
  EXPECT_EQ(recv.Requests().size(), 1u);
  EXPECT_EQ(testing::ModeOf(f.dir.Path("progress.json")), 0600u);

  // The next day the upload fails at 04:00 and is retried alone at 04:30.
  recv.Clear();
  recv.Queue({{400}, {200}});
  EXPECT_TRUE(f.CheckAt(At(31, 4, 0)));
  EXPECT_EQ(f.runner.Status().LastBackupError, "servidor remoto: HTTP 400");
  EXPECT_FALSE(f.CheckAt(At(31, 4, 30)));
  EXPECT_EQ(f.backups, 2);
  EXPECT_EQ(copied.size(), 3u);
  ASSERT_EQ(recv.Requests().size(), 2u);
  for (const auto& r : recv.Requests()) EXPECT_NE(r.body.find("zip 2"), std::string::npos) << "the same backup";
  EXPECT_EQ(f.runner.Status().LastBackupError, "");
  EXPECT_EQ(f.runner.Status().LastBackupAt, At(31, 4, 30));

  // A day whose backup file went missing before its retry makes a new one.
  recv.Clear();
  recv.Queue({{400}, {200}});
  EXPECT_TRUE(f.CheckAt(At(32, 4, 0)));
  std::filesystem::remove(f.dir.Path("corvanel-backup-3.zip"));
  EXPECT_TRUE(f.CheckAt(At(32, 4, 30)));
  EXPECT_EQ(f.backups, 4);
  EXPECT_EQ(recv.Requests().size(), 2u);
}

// A process restarted after the day's good run (a crash loop after the
// backup hour) makes no backup; one restarted mid-run goes on from its step.
TEST(Runner, ProgressSurvivesARestart) {
  TempDir shared;
  const std::string progress = shared.Path("progress.json");
  const auto restartedAt = [&](Time t, const std::function<void(Fixture&)>& setup = {}) {
    auto f = std::make_unique<Fixture>();
    f->runner.BackupHour = 4;
    f->runner.ProgressFile = progress;
    if (setup) setup(*f);
    f->Set(t);
    // The daily task's first check runs at once. Once it has read the clock
    // it is under way, and no step of this fixture heeds the stop: Stop
    // waits for it to end.
    auto reads = std::make_shared<std::atomic<int>>(0);
    f->runner.Now = [fx = f.get(), reads] {
      ++*reads;
      std::lock_guard lock(fx->mu);
      return fx->now;
    };
    f->runner.Start({});
    EXPECT_TRUE(Eventually([&] { return reads->load() > 0; }));
    f->runner.Stop();
    return f;
  };
  auto first = restartedAt(At(30, 4, 0));
  EXPECT_EQ(first->backups, 1);
  auto second = restartedAt(At(30, 5, 0));
  EXPECT_EQ(second->backups, 0) << "the day's backup is done";

  // A day whose external copy failed: the restart copies the same backup
  // and makes none.
  std::vector<std::string> copied;
  auto failed = restartedAt(At(31, 4, 0), [&](Fixture& f) {
    f.runner.ExternalBackupFunc = [&](std::stop_token, const std::string& path) -> std::string {
      copied.push_back(path);
      throw std::runtime_error("pendrive ausente");
    };
  });
  EXPECT_EQ(failed->backups, 1);
  auto resumed = restartedAt(At(31, 5, 0), [&](Fixture& f) {
    f.runner.ExternalBackupFunc = [&](std::stop_token, const std::string& path) {
      copied.push_back(path);
      return path + ".copy";
    };
  });
  EXPECT_EQ(resumed->backups, 0);
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[1], copied[0]);
  EXPECT_EQ(resumed->runner.Status().LastExternalBackupError, "");
  EXPECT_EQ(restartedAt(At(31, 6, 0))->backups, 0);
}

TEST(Runner, StartRunsALateBackupAtOnceAndStopWaitsForIt) {
  Fixture f;
  f.runner.BackupHour = 4;
  f.Set(At(30, 10, 0));
  std::atomic<bool> started{false}, finished{false};
  f.runner.BackupFunc = [&](std::stop_token stop) -> std::string {
    started = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    std::this_thread::sleep_for(50ms);  // winding down after the stop request
    finished = true;
    throw std::runtime_error("context canceled");
  };
  f.runner.Start({});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  f.runner.Stop();
  EXPECT_TRUE(finished);
  EXPECT_EQ(f.runner.Status().LastLocalBackupError, "context canceled");
}

TEST(Runner, HeartbeatTaskOnlyWithRemoteEnabled) {
  FakeReceiver recv;
  {
    // Remote off (no token): the daily task runs, no heartbeat goes out.
    Fixture f;
    f.Set(At(30, 10, 0));
    auto off = f.ClientOf(recv.URL());
    off->Config.Token = "";
    f.runner.Client = off;
    std::atomic<int> built{0};
    f.runner.HeartbeatFunc = [&](std::stop_token) {
      ++built;
      return Heartbeat{};
    };
    f.runner.Start({});
    ASSERT_TRUE(Eventually([&] { return f.backups == 1; }));
    f.runner.Stop();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(f.runner.Status().LastHeartbeatAt, Time{});
    EXPECT_TRUE(recv.Requests().empty());
  }

  // Remote on: the first heartbeat goes out at once, stamped with the clock.
  Fixture f;
  f.runner.BackupHour = 23;
  f.Set(At(30, 10, 0));
  f.runner.Client = f.ClientOf(recv.URL());
  f.runner.HeartbeatFunc = [](std::stop_token) {
    Heartbeat h;
    h.Establishment = "Casa";
    return h;
  };
  f.runner.Start({});
  ASSERT_TRUE(Eventually([&] { return f.runner.Status().LastHeartbeatAt != Time{}; }));
  f.runner.Stop();
  ASSERT_EQ(recv.Requests().size(), 1u);
  const Heartbeat h = DecodeHeartbeat(recv.Requests()[0].body);
  EXPECT_EQ(h.Establishment, "Casa");
  EXPECT_EQ(h.SentAt.at, At(30, 10, 0));
  EXPECT_EQ(f.runner.Status().LastHeartbeatAt, At(30, 10, 0));
  EXPECT_EQ(f.backups, 0);

  // Started again after Stop, and a failed heartbeat keeps the last success.
  recv.Queue({{401}});
  f.Set(At(30, 11, 0));
  f.runner.Start({});
  ASSERT_TRUE(Eventually([&] { return !f.runner.Status().LastHeartbeatError.empty(); }));
  f.runner.Stop();
  EXPECT_EQ(f.runner.Status().LastHeartbeatError, "servidor remoto: HTTP 401");
  EXPECT_EQ(f.runner.Status().LastHeartbeatAt, At(30, 10, 0));
}

TEST(Runner, StartRefusesAnUnknownZone) {
  Runner r;
  r.Location = "Mars/Olympus";
  EXPECT_THROW(
      {
        try {
          r.Start({});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unknown time zone Mars/Olympus");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace corvanel::remote
