#include "runner.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "audit/audit.h"
#include "auth/auth.h"
#include "backup/backup.h"
#include "backup/envelope.h"
#include "remote/client.h"
#include "remote_wiring.h"
#include "config/config.h"
#include "config/envfile.h"
#include "config/flagset.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/system.h"
#include "logging/logging.h"
#include "mail/mail_sender.h"
#include "maintenance.h"
#include "preparation.h"
#include "serve.h"
#include "netutil/text.h"
#include "platform/fs.h"
#include "setup/setup.h"
#include "sqlitestore/store.h"
#include "version.h"

namespace corvanel::app {
namespace {

constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Copies an existing database with pending migrations into "backups" beside
// it, named pre-migration-<local stamp>.db, before anything is migrated.
void PreMigrationCopy(db::DB& database) {
  std::string folder = (std::filesystem::path(database.Path()).parent_path() / "backups").string();
  std::string copy;
  try {
    copy = backup::BackupTo(database.Writer(), "", folder, /*zip=*/false, /*keep=*/0, env::SystemNow);
    std::string target = backup::UniquePath(folder, "pre-migration-" + LocalStamp(env::SystemNow()), ".db");
    std::filesystem::rename(copy, target);
    copy = target;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("backup pré-migração: {}", e.what()));
  }
  logging::Info("Backup pré-migração gravado", {{"path", copy}});
}

std::string AdminPassword() {
  auto v = config::LookupEnv("CORVANEL_ADMIN_PASSWORD");
  if (!v) throw std::runtime_error("CORVANEL_ADMIN_PASSWORD não definida");
  return *v;
}

void RunMigrate(const std::vector<std::string>& args, std::ostream& out) {
  auto p = Prepare("migrate", args, false, true);
  for (auto v : p->applied) out << fmt::format("Migration aplicada: {:04d}", v) << "\n";
  if (p->applied.empty()) out << "Nenhuma migration pendente.\n";
}

void RunBackup(const std::vector<std::string>& args, std::ostream& out) {
  auto p = Prepare("backup", args, false, false);
  std::string dest = p->positional.empty() ? p->cfg.BackupPath() : p->positional[0];
  std::string made;
  try {
    made = backup::BackupTo(p->database->Writer(), p->cfg.UploadsPath(), dest, p->values.zip, p->cfg.BackupKeep,
                            env::SystemNow);
  } catch (const backup::RetentionError& e) {
    // The backup was written; only pruning older ones failed.
    out << "Backup gravado: " << e.Path() << "\n";
    throw;
  }
  out << "Backup gravado: " << made << "\n";
  if (!p->cfg.BackupExternalDir.empty()) {
    std::string copy;
    try {
      copy = backup::PublishExternal(made, p->cfg.BackupExternalDir, p->cfg.BackupKeep);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("backup local preservado; cópia externa: {}", e.what()));
    }
    out << "Cópia externa verificada: " << copy << "\n";
  }
}

// Removes a staff member's two-step verification and sessions, so that the
// person logs in with the password alone, and records it in the audit trail.
void ResetTOTPCommand(store::sqlite::Store& st, const std::string& rawEmail, std::ostream& out) {
  store::User user;
  try {
    user = st.users.UserByEmail(netutil::TrimSpace(rawEmail));
  } catch (const store::NotFound&) {
    throw std::runtime_error("usuário não encontrado");
  }
  if (!st.totp.ResetTOTP(user.EstablishmentID, user.ID)) {
    out << "A pessoa não tem verificação em duas etapas ativa; nada foi alterado.\n";
    return;
  }
  out << "Verificação em duas etapas redefinida; sessões revogadas. A pessoa entra só com a senha.\n";
  audit::Entry entry;
  entry.EstablishmentID = user.EstablishmentID;
  entry.UserName = "Manutenção";
  entry.Action = "totp.reset";
  entry.Target = std::to_string(user.ID);
  entry.Detail = "pela manutenção (admin_reset_2fa)";
  entry.CreatedAt = env::SystemNow();
  try {
    st.audit.InsertAudit(entry);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("verificação redefinida, mas o registro na Atividade falhou: {}", e.what()));
  }
}

void RunAdmin(const std::string& sub, const std::vector<std::string>& args, std::ostream& out) {
  if (sub != "create" && sub != "reset-password" && sub != "reset-2fa") {
    throw std::runtime_error(fmt::format("comando desconhecido: admin {}", sub));
  }
  auto p = Prepare("admin", args, false, false);
  store::sqlite::Store st(p->database->Writer(), p->database->Reader(), env::SystemNow, env::SystemRandom);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});

  if (sub == "reset-2fa") {
    ResetTOTPCommand(st, p->values.email, out);
    return;
  }
  if (sub == "reset-password") {
    std::string email(netutil::TrimSpace(p->values.email));
    store::User user;
    try {
      user = st.users.UserByEmail(email);
    } catch (const store::NotFound&) {
      throw std::runtime_error("usuário não encontrado");
    }
    std::string password = AdminPassword();
    try {
      auth::ValidatePassword(user.Email, password);
    } catch (const std::invalid_argument&) {
      throw std::runtime_error("senha inválida");
    }
    std::string hash = accounts.Hash(password);
    st.setup.ResetPassword(user.EstablishmentID, user.ID, hash);
    out << "Senha alterada; sessões revogadas.\n";
    return;
  }
  setup::Input in{p->values.establishment, p->values.slug, p->values.name, p->values.email, AdminPassword()};
  store::User user = setup::Create(st.setup, accounts, /*requireEmpty=*/false, in);
  out << fmt::format("Administrador criado: {} ({})", user.Name, p->values.establishment) << "\n";
}

// The mail test runs without the preparation: no validation, no logging
// set-up, no database.
void RunMailTest(const std::vector<std::string>& args, std::ostream& out) {
  config::Config cfg = config::Defaults();
  std::string to;
  config::FlagSet fs("mail test");
  config::Flags(fs, cfg);
  fs.StringVar(to, "to", "Destinatário");
  if (!fs.Parse(args).empty()) throw std::runtime_error("argumentos inesperados");
  mail::Client client(cfg.SMTP, env::SystemRandom);
  client.Send(mail::Context{}, to, "Teste de e-mail Corvanel", "O envio de e-mail do Corvanel está funcionando.",
              "<p>O envio de e-mail do Corvanel está funcionando.</p>");
  out << "E-mail de teste enviado.\n";
}

// One heartbeat to the receiver, without a scheduler or a web server: no
// uptime, no last backup, no server errors.
void RunRemoteTest(const std::vector<std::string>& args, std::ostream& out) {
  auto p = Prepare("remote", args, false, false);
  std::shared_ptr<const remote::Client> client = remote::NewClient(p->cfg, env::SystemNow, env::SystemRandom);
  if (!client) throw std::runtime_error("API remota desligada");
  store::sqlite::Store st(p->database->Writer(), p->database->Reader(), env::SystemNow, env::SystemRandom);
  remote::Heartbeat h = BuildHeartbeat(*p->database, st, std::chrono::steady_clock::now(), nullptr, nullptr, p->cfg);
  client->SendHeartbeat(std::stop_token{}, h);
  out << "Heartbeat aceito: HTTP 200\n";
}

}  // namespace

// The shared preparation of every command that uses the database.
std::unique_ptr<Prepared> Prepare(const std::string& command, const std::vector<std::string>& args, bool serveMode,
                                  bool takeLock) {
  auto p = std::make_unique<Prepared>();
  p->cfg = config::Defaults();
  p->cfg.Version = kVersion;

  config::FlagSet fs(command);
  config::Flags(fs, p->cfg);
  if (command == "backup") fs.BoolVar(p->values.zip, "zip", "Gerar arquivo ZIP");
  if (command == "admin") {
    fs.StringVar(p->values.establishment, "establishment", "Nome do estabelecimento");
    fs.StringVar(p->values.slug, "slug", "Identificador do estabelecimento");
    fs.StringVar(p->values.name, "name", "Nome do administrador");
    fs.StringVar(p->values.email, "email", "E-mail");
  }
  p->positional = fs.Parse(args);
  const std::size_t maxPositional = command == "backup" ? 1 : 0;
  if (p->positional.size() > maxPositional) {
    throw std::runtime_error(fmt::format("argumento inesperado para {}: {}", command, p->positional[maxPositional]));
  }

  p->cfg.ValidateCommand(serveMode);
  if (takeLock) p->ownLock = OwnDatabase(p->cfg.DB);
  logging::SetupDefault(p->cfg.LogLevel, p->cfg.LogFormat);
  if (const std::string warning = p->cfg.RemoteWarning(); !warning.empty() && (serveMode || command == "remote")) {
    logging::Warn(warning);
  }

  struct stat st {};
  const bool existed = ::stat(p->cfg.DB.c_str(), &st) == 0;
  p->database = db::Open(p->cfg.DB);
  std::vector<std::int64_t> pending = db::Pending(p->database->Writer());
  if (!pending.empty() && !takeLock) {
    try {
      p->pendingLock = OwnDatabase(p->cfg.DB);
    } catch (const std::exception& e) {
      throw std::runtime_error(
          fmt::format("migrations pendentes: pare o serviço e execute migrate antes deste comando: {}", e.what()));
    }
  }
  if (existed && !pending.empty()) PreMigrationCopy(*p->database);
  p->applied = db::MigrateUpTo(p->database->Writer());
  return p;
}

filelock::Release OwnDatabase(const std::string& dbPath) {
  std::filesystem::path abs = std::filesystem::absolute(dbPath).lexically_normal();
  platform::MakeDirs(abs.parent_path().string(), 0700);
  try {
    return filelock::Try(abs.string() + ".server.lock");
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("banco em uso por outra instância; pare o serviço Corvanel antes de continuar: {}", e.what()));
  }
}

std::string VersionLine() {
  return fmt::format("corvanel {} (g++ {} {}/{})", kVersion, __VERSION__, kOS, kArch);
}

DecryptFunc BackupDecrypt() {
  return [](std::istream& in, std::ostream& out, const std::string& passphrase) { backup::Decrypt(in, out, passphrase); };
}

void RunWithLoopbackTLS(const std::vector<std::string>& args, const ServeInputs& serve) {
  RunWithLoopbackTLS(args, serve, std::cout);
}

void RunWithLoopbackTLS(const std::vector<std::string>& args, const ServeInputs& serve, std::ostream& out) {
  std::string command = "serve";
  std::vector<std::string> rest = args;
  if (!args.empty() && args[0].rfind("-", 0) != 0) {
    command = args[0];
    rest.erase(rest.begin());
  }
  if (command == "version") {
    out << VersionLine() << "\n";
    return;
  }
  if (command == "uploads") {
    UploadsCommand(rest, out);
    return;
  }
  rest = config::LoadEnvArgs(rest);

  auto sub = [&]() -> std::string {
    if (rest.empty()) throw std::runtime_error(fmt::format("comando {} incompleto", command));
    std::string s = rest.front();
    rest.erase(rest.begin());
    return s;
  };
  if (command == "mail") {
    std::string s = sub();
    if (s != "test") throw std::runtime_error(fmt::format("comando desconhecido: mail {}", s));
    RunMailTest(rest, out);
    return;
  }
  if (command == "restore") {
    backup::RestoreCommand(rest, env::SystemNow(), OwnDatabase);
    return;
  }
  if (command == "remote") {
    std::string s = sub();
    if (s != "test") throw std::runtime_error(fmt::format("comando desconhecido: remote {}", s));
    RunRemoteTest(rest, out);
    return;
  }
  if (command == "admin") {
    std::string s = sub();
    RunAdmin(s, rest, out);
    return;
  }
  if (command == "migrate") {
    RunMigrate(rest, out);
    return;
  }
  if (command == "backup") {
    RunBackup(rest, out);
    return;
  }
  if (command == "serve") {
    Serve(rest, serve);
    return;
  }
  throw std::runtime_error(fmt::format("comando desconhecido: {}", command));
}

}  // namespace corvanel::app
