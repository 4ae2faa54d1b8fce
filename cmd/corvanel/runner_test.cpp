#include "runner.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "backup/envelope.h"
#include "db/db.h"
#include "db/migrate.h"
#include "filelock/filelock.h"
#include "test_support.h"

namespace corvanel::app {
namespace {

using testing::EnvGuard;
using testing::TempDir;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class RunnerTest : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir dir;
  std::string dbPath;

  void SetUp() override {
    dbPath = dir.path() + "/data/corvanel.db";
    ::setenv("CORVANEL_DB", dbPath.c_str(), 1);
    ::setenv("CORVANEL_LOG_LEVEL", "error", 1);
    ::unsetenv("CORVANEL_PUBLIC_URL");
  }

  std::string Run(std::vector<std::string> args) {
    std::ostringstream out;
    RunWithLoopbackTLS(args, {}, out);
    return out.str();
  }

  std::int64_t Count(const std::string& sql) {
    SQLite::Database d(dbPath);
    return d.execAndGet(sql).getInt64();
  }
};

TEST_F(RunnerTest, MigratePrintsEachVersionThenNothingPending) {
  std::string first = Run({"migrate"});
  EXPECT_EQ(first.rfind("Migration aplicada: 0001\nMigration aplicada: 0002\n", 0), 0u) << first;
  EXPECT_EQ(Run({"migrate"}), "Nenhuma migration pendente.\n");
  // The lock is released when the command ends: the file stays, free to take.
  EXPECT_TRUE(std::filesystem::exists(dbPath + ".server.lock"));
  filelock::Try(dbPath + ".server.lock");
}

TEST_F(RunnerTest, MigrateRefusesWhileAnotherInstanceOwnsTheDatabase) {
  std::filesystem::create_directories(dir.path() + "/data");
  filelock::Release held = filelock::Try(dbPath + ".server.lock");
  std::string err = ErrorOf([&] { Run({"migrate"}); });
  EXPECT_EQ(err.rfind("banco em uso por outra instância; pare o serviço Corvanel antes de continuar: ", 0), 0u) << err;
}

TEST_F(RunnerTest, PendingMigrationsNeedTheLockAndLeaveAPreMigrationCopy) {
  {
    auto database = db::Open(dbPath);
    db::MigrateUpTo(database->Writer(), 20);
  }
  {
    filelock::Release held = filelock::Try(dbPath + ".server.lock");
    std::string err = ErrorOf([&] { Run({"admin", "reset-password", "-email", "x@y.z"}); });
    EXPECT_EQ(err.rfind("migrations pendentes: pare o serviço e execute migrate antes deste comando: ", 0), 0u) << err;
  }
  ::setenv("CORVANEL_ADMIN_PASSWORD", "senha-forte-1", 1);
  EXPECT_EQ(ErrorOf([&] { Run({"admin", "reset-password", "-email", "x@y.z"}); }), "usuário não encontrado");
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/data/backups")) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.rfind("pre-migration-", 0), 0u) << name;
    ++copies;
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(Run({"migrate"}), "Nenhuma migration pendente.\n");
}

TEST_F(RunnerTest, AdminCreateAndResetPassword) {
  ::setenv("CORVANEL_ADMIN_PASSWORD", "senha-forte-1", 1);
  std::vector<std::string> create = {"admin", "create", "-email", "Ana@Bar.com", "-name", "Ana",
                                     "-establishment", "Bar do Zé", "-slug", "bar-do-ze"};
  EXPECT_EQ(Run(create), "Administrador criado: Ana (Bar do Zé)\n");
  EXPECT_NE(ErrorOf([&] { Run(create); }), "");  // the e-mail is taken
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);

  {
    SQLite::Database d(dbPath, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO sessions(token_hash, user_id, csrf_token, expires_at) "
           "SELECT 'h', id, 'c', '2999-01-01T00:00:00.000Z' FROM users");
  }
  ::setenv("CORVANEL_ADMIN_PASSWORD", "curta12", 1);
  EXPECT_EQ(ErrorOf([&] { Run({"admin", "reset-password", "-email", "ana@bar.com"}); }), "senha inválida");
  ::setenv("CORVANEL_ADMIN_PASSWORD", "outra-senha-2", 1);
  EXPECT_EQ(Run({"admin", "reset-password", "-email", " ana@bar.com "}), "Senha alterada; sessões revogadas.\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  SQLite::Database d(dbPath);
  EXPECT_TRUE(auth::CheckPassword(d.execAndGet("SELECT password_hash FROM users").getString(), "outra-senha-2"));
}

TEST_F(RunnerTest, ResetTwoStepRemovesEnrolmentAndSessionsOnce) {
  ::setenv("CORVANEL_ADMIN_PASSWORD", "senha-forte-1", 1);
  Run({"admin", "create", "-email", "ana@bar.com", "-name", "Ana", "-establishment", "Bar", "-slug", "bar"});
  EXPECT_EQ(ErrorOf([&] { Run({"admin", "reset-2fa", "-email", "bia@bar.com"}); }), "usuário não encontrado");
  EXPECT_EQ(Run({"admin", "reset-2fa", "-email", " ana@bar.com "}),
            "A pessoa não tem verificação em duas etapas ativa; nada foi alterado.\n");
  {
    SQLite::Database d(dbPath, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO user_totp(user_id, establishment_id, secret_enc, enabled_at) "
           "SELECT id, establishment_id, 'x', '2026-01-01T00:00:00.000Z' FROM users");
    d.exec("INSERT INTO user_recovery_codes(user_id, establishment_id, code_hash, created_at) "
           "SELECT id, establishment_id, 'h', '2026-01-01T00:00:00.000Z' FROM users");
    d.exec("INSERT INTO login_challenges(token_hash, user_id, created_at, expires_at) "
           "SELECT 'c', id, '2026-01-01T00:00:00.000Z', '2999-01-01T00:00:00.000Z' FROM users");
    d.exec("INSERT INTO sessions(token_hash, user_id, csrf_token, expires_at) "
           "SELECT 'h', id, 'c', '2999-01-01T00:00:00.000Z' FROM users");
  }
  EXPECT_EQ(Run({"admin", "reset-2fa", "-email", "ana@bar.com"}),
            "Verificação em duas etapas redefinida; sessões revogadas. A pessoa entra só com a senha.\n");
  for (const char* table : {"user_totp", "user_recovery_codes", "login_challenges", "sessions"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'totp.reset' AND user_id IS NULL "
                  "AND user_name = 'Manutenção' AND detail = 'pela manutenção (admin_reset_2fa)' "
                  "AND target = (SELECT CAST(id AS TEXT) FROM users)"),
            1);
  Run({"admin", "reset-2fa", "-email", "ana@bar.com"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'totp.reset'"), 1);
}

TEST_F(RunnerTest, MailTestNeedsAConfiguredServer) {
  // Delivery itself is covered by the mail sender's tests against a local server.
  EXPECT_EQ(ErrorOf([&] { Run({"mail", "test", "-to", "ana@bar.com"}); }), "SMTP não configurado");
  ::setenv("CORVANEL_SMTP_HOST", "127.0.0.1", 1);
  ::setenv("CORVANEL_SMTP_FROM", "sem arroba", 1);
  EXPECT_EQ(ErrorOf([&] { Run({"mail", "test", "-to", "ana@bar.com"}); }), "remetente SMTP inválido");
}

TEST_F(RunnerTest, RemoteTestWithoutSettingsIsOff) {
  EXPECT_EQ(ErrorOf([&] { Run({"remote", "test"}); }), "API remota desligada");
  EXPECT_EQ(Run({"migrate"}), "Nenhuma migration pendente.\n");
}

TEST_F(RunnerTest, EnvFilesAndOptionsReachTheConfiguration) {
  std::string other = dir.path() + "/other/x.db";
  std::string env = dir.Write("a.env", "CORVANEL_DB=" + other + "\n");
  Run({"migrate", "-env", env});
  EXPECT_TRUE(std::filesystem::exists(other));
  std::string third = dir.path() + "/third.db";
  Run({"migrate", "-db", third});
  EXPECT_TRUE(std::filesystem::exists(third));
  EXPECT_NE(ErrorOf([&] { Run({"migrate", "extra"}); }), "");
  EXPECT_NE(ErrorOf([&] { Run({"migrate", "-nope"}); }), "");
}

TEST_F(RunnerTest, BackupEncryptDecryptRestoreRoundTrip) {
  ::setenv("CORVANEL_ADMIN_PASSWORD", "senha-forte-1", 1);
  Run({"admin", "create", "-email", "ana@bar.com", "-name", "Ana", "-establishment", "Bar", "-slug", "bar"});
  std::string dest = dir.path() + "/out";
  std::string printed = Run({"backup", "-zip", "--", dest});
  ASSERT_EQ(printed.rfind("Backup gravado: " + dest + "/corvanel-backup-", 0), 0u) << printed;
  std::string zip = printed.substr(16, printed.size() - 17);
  ASSERT_TRUE(std::filesystem::exists(zip));

  // Sent off the machine encrypted; the decrypt action gives back a file that restores.
  std::string enc = dir.path() + "/b.zip.enc";
  {
    std::ifstream in(zip, std::ios::binary);
    std::ofstream out(enc, std::ios::binary);
    backup::Encrypt(in, out, "uma frase secreta longa");
  }
  QuintorOperation op;
  op.Action = "decrypt";
  op.Source = enc;
  op.Destination = dir.path() + "/restored.zip";
  op.PassphraseFile = dir.Write("pass", "uma frase secreta longa\n");
  std::ostringstream said;
  DecryptQuintor(op, BackupDecrypt(), said);
  EXPECT_EQ(said.str(), "Backup descriptografado: restored.zip\n");

  {
    SQLite::Database d(dbPath, SQLite::OPEN_READWRITE);
    d.exec("UPDATE establishments SET name = 'Mudou'");
  }
  Run({"restore", "--", op.Destination});
  SQLite::Database d(dbPath);
  EXPECT_EQ(d.execAndGet("SELECT name FROM establishments").getString(), "Bar");
}

}  // namespace
}  // namespace corvanel::app
