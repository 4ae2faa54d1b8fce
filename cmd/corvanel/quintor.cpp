#include "quintor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "config/env.h"
#include "hosting.h"
#include "logging/logging.h"
#include "jsonutil/operation_json.h"
#include "runner.h"
#include "service_control.h"

namespace corvanel::app {
namespace {

using opjson::Json;
using opjson::KeyIs;

constexpr std::size_t kMaxSecret = 4096;

void DecodeExecution(const Json& exec, QuintorOperation& op) {
  if (exec.is_null()) return;
  if (!exec.is_object()) throw std::runtime_error("json: cannot unmarshal non-object into execution");
  struct TextField {
    const char* key;
    std::string QuintorOperation::*field;
  };
  static const TextField kText[] = {
      {"action", &QuintorOperation::Action},
      {"source", &QuintorOperation::Source},
      {"uploads", &QuintorOperation::Uploads},
      {"destination", &QuintorOperation::Destination},
      {"email", &QuintorOperation::Email},
      {"name", &QuintorOperation::Name},
      {"establishment", &QuintorOperation::Establishment},
      {"slug", &QuintorOperation::Slug},
      {"password_file", &QuintorOperation::PasswordFile},
      {"passphrase_file", &QuintorOperation::PassphraseFile},
  };
  for (const auto& [key, value] : exec.items()) {
    bool known = false;
    for (const auto& f : kText) {
      if (KeyIs(key, f.key)) {
        opjson::DecodeText(value, std::string("execution.") + f.key, op.*(f.field));
        known = true;
        break;
      }
    }
    if (!known && KeyIs(key, "confirm")) {
      opjson::DecodeBool(value, "execution.confirm", op.Confirm);
      known = true;
    }
    if (!known) throw std::runtime_error(fmt::format("json: unknown field \"{}\"", key));
  }
}

void DecodeService(const Json& svc, QuintorService& out) {
  if (svc.is_null()) return;
  if (!svc.is_object()) throw std::runtime_error("json: cannot unmarshal non-object into field service");
  for (const auto& [key, value] : svc.items()) {
    if (KeyIs(key, "name")) opjson::DecodeText(value, "service.name", out.Name);
    else if (KeyIs(key, "display")) opjson::DecodeText(value, "service.display", out.Display);
  }
}

struct Requirement {
  const char* action;
  std::vector<std::string QuintorOperation::*> fields;
  const char* message;
  bool confirm;
};

const std::vector<Requirement>& Requirements() {
  using Q = QuintorOperation;
  static const std::vector<Requirement> kActions = {
      {"serve", {}, "", false},
      {"version", {}, "", false},
      {"migrate", {}, "", false},
      {"backup", {}, "", false},
      {"restore", {&Q::Source}, "execution.source obrigatorio para restore", true},
      {"decrypt", {&Q::Source, &Q::Destination, &Q::PassphraseFile},
       "decrypt exige source, destination e passphrase_file", false},
      {"mail_test", {&Q::Email}, "mail_test exige email", false},
      {"remote_test", {}, "", false},
      {"admin_create", {&Q::Email, &Q::Name, &Q::Establishment, &Q::Slug, &Q::PasswordFile},
       "admin_create exige email, name, establishment, slug e password_file", true},
      {"admin_reset_password", {&Q::Email, &Q::PasswordFile}, "admin_reset_password exige email e password_file", true},
      {"admin_reset_2fa", {&Q::Email}, "admin_reset_2fa exige email", true},
      {"uploads_prune", {}, "", true},
      {"uploads_preview", {}, "", false},
      {"service_install", {}, "", true},
      {"service_start", {}, "", false},
      {"service_stop", {}, "", false},
      {"service_status", {}, "", false},
      {"service_remove", {}, "", true},
  };
  return kActions;
}

// Sets CORVANEL_ADMIN_PASSWORD for the length of one command and puts the
// variable back as it was on every way out.
class AdminPasswordHandOver {
 public:
  explicit AdminPasswordHandOver(const std::string& password)
      : previous_(config::GetEnv(kName)) {
    config::SetEnv(kName, password);
  }
  ~AdminPasswordHandOver() {
    try {
      if (previous_) config::SetEnv(kName, *previous_);
      else config::UnsetEnv(kName);
    } catch (...) {
      // The process ends with the command's own result; nothing better to do here.
    }
  }
  AdminPasswordHandOver(const AdminPasswordHandOver&) = delete;
  AdminPasswordHandOver& operator=(const AdminPasswordHandOver&) = delete;

 private:
  static constexpr const char* kName = "CORVANEL_ADMIN_PASSWORD";
  std::optional<std::string> previous_;
};

// Warns when the operation file, which may hold secrets, is readable by
// other users of the machine.
void WarnIfShared(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    logging::Warn("arquivo de operação legível por outros usuários; restrinja as permissões",
                  {{"path", path}});
  }
}

}  // namespace

std::string OperationFilePath() {
  auto v = config::GetEnv("QUINTOR_CORVANEL_CONFIG");
  if (v && !v->empty()) return *v;
  return "config/config.json";
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

QuintorFile ReadQuintorOperation(const std::string& path) {
  Json doc = opjson::Parse(opjson::ReadFile(path));
  if (!doc.is_null() && !doc.is_object()) throw std::runtime_error("json: operation file is not an object");

  QuintorFile out;
  const Json* execution = nullptr;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (KeyIs(key, "execution")) execution = &value;
      else if (KeyIs(key, "service")) DecodeService(value, out.Service);
    }
  }
  if (execution) {
    try {
      DecodeExecution(*execution, out.Operation);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("execution invalida: ") + e.what());
    }
  }
  if (out.Service.Name.empty()) out.Service.Name = "CorvanelQuintor";
  if (out.Service.Display.empty()) out.Service.Display = "Corvanel (Quintor)";
  if (!ValidServiceName(out.Service.Name)) throw std::runtime_error("service.name invalido");
  Validate(out.Operation);
  return out;
}

void Validate(const QuintorOperation& op) {
  const Requirement* req = nullptr;
  for (const auto& r : Requirements()) {
    if (op.Action == r.action) req = &r;
  }
  if (!req) throw std::runtime_error(fmt::format("execution.action desconhecida: {}", op.Action));
  for (auto field : req->fields) {
    if ((op.*field).empty()) throw std::runtime_error(req->message);
  }
  if (req->confirm && !op.Confirm) {
    throw std::runtime_error("esta operacao exige execution.confirm=true; confira destino e backup");
  }
}

std::string ReadOperationSecret(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("nao foi possivel abrir o arquivo privado da operacao");
  std::string data(kMaxSecret + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > kMaxSecret) throw std::runtime_error("arquivo privado invalido ou acima de 4096 bytes");
  data.resize(got);
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  if (data.empty()) throw std::runtime_error("arquivo privado vazio");
  return data;
}

std::vector<std::string> RunnerArguments(const QuintorOperation& op) {
  const std::string& a = op.Action;
  if (a == "serve" || a == "version" || a == "migrate") return {a};
  if (a == "backup") {
    std::vector<std::string> args{"backup", "-zip"};
    if (!op.Destination.empty()) {
      args.push_back("--");
      args.push_back(op.Destination);
    }
    return args;
  }
  if (a == "restore") {
    std::vector<std::string> args{"restore", "--", op.Source};
    if (!op.Uploads.empty()) args.push_back(op.Uploads);
    return args;
  }
  if (a == "mail_test") return {"mail", "test", "-to", op.Email};
  if (a == "remote_test") return {"remote", "test"};
  if (a == "admin_create") {
    return {"admin", "create", "-email", op.Email, "-name", op.Name, "-establishment", op.Establishment, "-slug", op.Slug};
  }
  if (a == "admin_reset_password") return {"admin", "reset-password", "-email", op.Email};
  if (a == "admin_reset_2fa") return {"admin", "reset-2fa", "-email", op.Email};
  if (a == "uploads_prune") return {"uploads", "prune"};
  if (a == "uploads_preview") return {"uploads", "prune", "-dry-run"};
  throw std::runtime_error(fmt::format("execution.action desconhecida: {}", a));
}

void DecryptQuintor(const QuintorOperation& op, const DecryptFunc& decrypt, std::ostream& out) {
  std::string passphrase = ReadOperationSecret(op.PassphraseFile);
  std::ifstream in(op.Source, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("open {}: {}", op.Source, std::strerror(errno)));

  int fd = ::open(op.Destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("open {}: {}", op.Destination, std::strerror(errno)));
  __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::out | std::ios::binary);
  std::ostream dest(&buf);

  std::exception_ptr failure;
  try {
    decrypt(in, dest, passphrase);
    dest.flush();
    if (!dest) throw std::runtime_error(fmt::format("write {}: {}", op.Destination, std::strerror(errno)));
  } catch (...) {
    failure = std::current_exception();
  }
  bool closed = buf.close() != nullptr;
  if (failure || !closed) {
    std::error_code ignored;
    std::filesystem::remove(op.Destination, ignored);
    if (failure) std::rethrow_exception(failure);
    throw std::runtime_error(fmt::format("close {}: {}", op.Destination, std::strerror(errno)));
  }
  out << "Backup descriptografado: " << std::filesystem::path(op.Destination).filename().string() << "\n";
}

void RunQuintor(const std::string& path) {
  QuintorFile file = ReadQuintorOperation(path);
  WarnIfShared(path);
  LoadQuintor(path);
  if (auto temp = config::GetEnv("QUINTOR_CORVANEL_TEMP"); temp && !temp->empty()) {
    config::SetEnv("CORVANEL_TEMP_DIR", *temp);
  }
  ReportZarnhost(ApplyZarnhost());

  const QuintorOperation& op = file.Operation;
  const std::string& a = op.Action;
  if (a == "decrypt") {
    DecryptQuintor(op, BackupDecrypt(), std::cout);
    return;
  }
  if (a.rfind("service_", 0) == 0) {
    if (a == "service_install") {
      InstallService(file.Service.Name, file.Service.Display);
    } else {
      ControlService(a.substr(8), file.Service.Name, file.Service.Display);
    }
    return;
  }
  std::vector<std::string> args = RunnerArguments(op);
  if (a == "admin_create" || a == "admin_reset_password") {
    AdminPasswordHandOver handOver(ReadOperationSecret(op.PasswordFile));
    RunWithLoopbackTLS(args, {});
    return;
  }
  RunWithLoopbackTLS(args, {});
}

}  // namespace corvanel::app
