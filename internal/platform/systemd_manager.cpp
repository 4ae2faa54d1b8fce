#include "platform/systemd_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/fs.h"
#include "platform/key_wrapper.h"

namespace corvanel::platform {
namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(60);

// The unit of a service. The name becomes part of a file name and of
// systemctl's arguments, so only the characters of a service name pass.
std::string UnitName(const std::string& service) {
  bool ok = !service.empty() && service.size() <= 64;
  for (unsigned char c : service) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '.' && c != '-') ok = false;
  }
  if (!ok) throw ServiceError(ServiceErrc::Failed, "nome de serviço inválido: " + service);
  return service + ".service";
}

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

ServiceErrc CodeOfErrno(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? ServiceErrc::AccessDenied : ServiceErrc::Failed;
}

[[noreturn]] void ThrowErrno(int e, const std::string& what) {
  throw ServiceError(CodeOfErrno(e), what + ": " + std::strerror(e));
}

// Refuses what a unit line cannot carry safely: a line break would start a new
// directive, a trailing backslash would join the next line, and quotes and
// backslashes change how systemd splits and unescapes values.
void CheckValue(std::string_view field, std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"') {
      throw std::invalid_argument(std::string(field) + ": caractere não permitido numa unidade do systemd");
    }
  }
}

// "%" starts a specifier in almost every unit setting.
std::string Percent(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string Span(std::int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string ExecWord(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '%') out += '%';
    if (c == '$') out += '$';  // "$" starts a variable in a command line
    out += c;
  }
  if (out.find_first_of(" \t") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

// The argument list of the first command of a show'd ExecStart=
// ("{ path=/x ; argv[]=/x a ; ignore_errors=no ; … }").
std::string ArgvOf(const std::string& exec) {
  auto p = exec.find("argv[]=");
  if (p == std::string::npos) return Trim(exec);
  p += 7;
  auto e = exec.find(" ; ", p);
  return Trim(exec.substr(p, e == std::string::npos ? std::string::npos : e - p));
}

std::int64_t ParseCount(const std::string& field, const std::string& v) {
  try {
    std::size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used == v.size()) return n;
  } catch (const std::exception&) {
  }
  throw ServiceError(ServiceErrc::Failed, "systemctl show: " + field + " inválido: " + v);
}

void WriteUnitFile(const std::string& path, const std::string& text) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string tmp = dir + "/.corvanel-unit-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) ThrowErrno(errno, "criar " + dir);
  auto fail = [&](const char* step) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    ThrowErrno(e, std::string(step) + " " + path);
  };
  if (::fchmod(fd, 0644) != 0) fail("chmod");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ThrowErrno(e, "close " + path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ThrowErrno(e, "rename " + path);
  }
}

bool LookupUser(const std::string& name, uid_t& uid, gid_t& gid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int e = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (e != 0) ThrowErrno(e, "getpwnam " + name);
  if (!found) return false;
  uid = pw.pw_uid;
  gid = pw.pw_gid;
  return true;
}

// Gives `root` and everything below it to the account, without following
// symbolic links (a link inside the folder must not hand over its target).
void ChownTree(const std::string& root, uid_t uid, gid_t gid) {
  if (::lchown(root.c_str(), uid, gid) != 0) ThrowErrno(errno, "chown " + root);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  if (ec) ThrowErrno(ec.value(), "ler " + root);
  for (; it != end; it.increment(ec)) {
    if (ec) ThrowErrno(ec.value(), "ler " + root);
    std::string p = it->path().string();
    if (::lchown(p.c_str(), uid, gid) != 0) ThrowErrno(errno, "chown " + p);
  }
  if (ec) ThrowErrno(ec.value(), "ler " + root);
}

}  // namespace

std::string SystemdUnit(const ServiceDefinition& def) {
  try {
    UnitName(def.name);
  } catch (const ServiceError& e) {
    throw std::invalid_argument(e.what());
  }
  CheckValue("display", def.display);
  CheckValue("description", def.description);
  CheckValue("program", def.program);
  CheckValue("workingDir", def.workingDir);
  CheckValue("account", def.account);
  for (const auto& [k, v] : def.environment) {
    CheckValue("environment", k);
    CheckValue("environment", v);
    if (k.empty() || k.find_first_of("= ") != std::string::npos) {
      throw std::invalid_argument("environment: nome de variável inválido");
    }
  }
  for (const auto& [id, path] : def.credentials) {
    CheckValue("credential", id);
    CheckValue("credential", path);
    if (id.empty() || id.find_first_of(":/ ") != std::string::npos) {
      throw std::invalid_argument("credential: identificador inválido");
    }
  }

  // Leading restart actions become automatic restarts; a final "no action"
  // ends them, and restarts without it go on without limit.
  const auto& actions = def.recovery.actions;
  std::size_t restarts = 0;
  while (restarts < actions.size() && actions[restarts].type == kRecoveryRestart) ++restarts;
  bool limited = restarts < actions.size();
  for (std::size_t i = restarts; i < actions.size(); ++i) {
    if (actions[i].type != kRecoveryNone) throw std::invalid_argument("recovery: ação sem equivalente no systemd");
  }
  for (std::size_t i = 1; i < restarts; ++i) {
    if (actions[i].delayMs != actions[0].delayMs) {
      throw std::invalid_argument("recovery: o systemd usa um só intervalo entre reinícios");
    }
  }

  std::string u;
  if (!def.description.empty()) u += "# " + def.description + "\n";
  u += "[Unit]\n";
  u += "Description=" + Percent(def.display.empty() ? def.name : def.display) + "\n";
  u += "After=network-online.target\n";
  u += "Wants=network-online.target\n";
  if (restarts > 0) {
    u += "StartLimitIntervalSec=" + std::to_string(limited ? def.recovery.resetSeconds : 0) + "\n";
    u += "StartLimitBurst=" + std::to_string(restarts + 1) + "\n";
  }
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "NotifyAccess=main\n";
  u += "ExecStart=" + ExecWord(def.program) + "\n";
  if (!def.workingDir.empty()) u += "WorkingDirectory=" + Percent(def.workingDir) + "\n";
  if (!def.account.empty()) u += "User=" + Percent(def.account) + "\n";
  // The account's private key folder (/var/lib/corvanel-keys, handed to the
  // service as $STATE_DIRECTORY): it holds the machine key that wraps local
  // keys, apart from the data folder so a copy of the data never carries it.
  u += "StateDirectory=" + std::string(kKeyStateDirectory) + "\n";
  u += "StateDirectoryMode=0700\n";
  for (const auto& [k, v] : def.environment) {
    std::string kv = Percent(k + "=" + v);
    u += "Environment=" + (kv.find(' ') != std::string::npos ? "\"" + kv + "\"" : kv) + "\n";
  }
  for (const auto& [id, path] : def.credentials) u += "LoadCredential=" + Percent(id + ":" + path) + "\n";
  if (restarts > 0) {
    u += std::string("Restart=") + (def.recovery.nonCrash ? "on-failure" : "on-abnormal") + "\n";
    u += "RestartSec=" + Span(actions[0].delayMs) + "\n";
  } else {
    u += "Restart=no\n";
  }
  u += "TimeoutStartSec=infinity\n";
  if (def.stopTimeoutMs > 0) u += "TimeoutStopSec=" + Span(def.stopTimeoutMs) + "\n";
  u += "\n[Install]\n";
  u += "WantedBy=multi-user.target\n";
  return u;
}

std::int64_t ParseTimespanUSec(std::string_view text) {
  std::string t = Trim(text);
  if (t == "infinity") return std::numeric_limits<std::int64_t>::max();
  if (t == "0") return 0;
  struct Unit {
    const char* name;
    double usec;
  };
  static const Unit kUnits[] = {
      {"us", 1},          {"µs", 1},          {"ms", 1e3},        {"s", 1e6},  {"min", 60e6},
      {"h", 3600e6},      {"d", 86400e6},     {"w", 604800e6},    {"M", 2629800e6},
      {"y", 31557600e6},
  };
  if (t.empty()) throw std::invalid_argument("time span vazio");
  double total = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
    if (i == start) throw std::invalid_argument("time span inválido: " + t);
    double n = std::stod(t.substr(start, i - start));
    std::size_t ustart = i;
    while (i < t.size() && t[i] != ' ' && !std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    std::string unit = t.substr(ustart, i - ustart);
    const Unit* found = nullptr;
    for (const auto& u : kUnits) {
      if (unit == u.name) found = &u;
    }
    if (!found) throw std::invalid_argument("time span inválido: " + t);
    total += n * found->usec;
  }
  return static_cast<std::int64_t>(total + 0.5);
}

SystemdManager::SystemdManager(SystemdPaths paths) : paths_(std::move(paths)) {}

void SystemdManager::RequireSystemd() const {
  struct stat st {};
  if (::lstat(paths_.runtimeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ServiceError(ServiceErrc::Failed, "systemd não está em execução neste computador");
  }
}

std::string SystemdManager::UnitPath(const std::string& name) const { return paths_.unitDir + "/" + UnitName(name); }

ProgramResult SystemdManager::Systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{paths_.systemctl, "--no-ask-password", "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult r;
  try {
    r = RunProgram(argv, kCommandTimeout);
  } catch (const std::system_error& e) {
    throw ServiceError(ServiceErrc::Failed, std::string("systemctl: ") + e.what());
  } catch (const std::runtime_error& e) {
    throw ServiceError(ServiceErrc::Failed, e.what());
  }
  if (r.status == 0) return r;
  std::string why = Trim(r.err);
  if (why.empty()) why = "status " + std::to_string(r.status);
  ServiceErrc code = ServiceErrc::Failed;
  if (Contains(why, "Access denied") || Contains(why, "authentication required") ||
      Contains(why, "Permission denied")) {
    code = ServiceErrc::AccessDenied;
  } else if (Contains(why, "not found") || Contains(why, "not loaded") || Contains(why, "does not exist")) {
    code = ServiceErrc::NotFound;
  }
  throw ServiceError(code, "systemctl " + args.front() + ": " + why);
}

std::map<std::string, std::string> SystemdManager::Show(const std::string& name,
                                                        std::initializer_list<const char*> props) const {
  std::string list = "LoadState";
  for (const char* p : props) list += std::string(",") + p;
  ProgramResult r = Systemctl({"show", "--property=" + list, "--", UnitName(name)});
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    auto nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (out["LoadState"] == "not-found" || out["LoadState"].empty()) {
    throw ServiceError(ServiceErrc::NotFound, "o serviço especificado não existe como serviço instalado");
  }
  return out;
}

bool SystemdManager::Exists(const std::string& name) {
  RequireSystemd();
  struct stat st {};
  if (::lstat(UnitPath(name).c_str(), &st) == 0) return true;
  try {
    Show(name, {});
    return true;
  } catch (const ServiceError& e) {
    if (e.code() == ServiceErrc::NotFound) return false;
    throw;
  }
}

void SystemdManager::Create(const ServiceDefinition& def) {
  std::string unit = SystemdUnit(def);  // refuses bad values before anything changes
  RequireSystemd();
  if (Exists(def.name)) throw ServiceError(ServiceErrc::Exists, "o serviço especificado já existe");

  if (!def.account.empty()) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!LookupUser(def.account, uid, gid)) {
      ProgramResult r;
      try {
        r = RunProgram({paths_.useradd, "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", def.account},
                       kCommandTimeout);
      } catch (const std::exception& e) {
        throw ServiceError(ServiceErrc::Failed, std::string("useradd: ") + e.what());
      }
      if (r.status != 0) {
        std::string why = Trim(r.err);
        ServiceErrc code = Contains(why, "Permission denied") || Contains(why, "cannot lock") || r.status == 1
                               ? ServiceErrc::AccessDenied
                               : ServiceErrc::Failed;
        throw ServiceError(code, "useradd: " + (why.empty() ? "status " + std::to_string(r.status) : why));
      }
      if (!LookupUser(def.account, uid, gid)) {
        throw ServiceError(ServiceErrc::Failed, "useradd: usuário " + def.account + " não encontrado");
      }
    }
    for (const auto& p : def.writablePaths) {
      try {
        MakeDirs(p, 0700);
      } catch (const std::system_error& e) {
        throw ServiceError(CodeOfErrno(e.code().value()), e.what());
      }
      ChownTree(p, uid, gid);
    }
  }

  std::string path = UnitPath(def.name);
  WriteUnitFile(path, unit);
  try {
    Systemctl({"daemon-reload"});
    Systemctl({"enable", "--", UnitName(def.name)});
  } catch (const ServiceError& e) {
    // No half-installed service stays behind.
    std::string msg = e.what();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) msg += "\nremove " + path + ": " + std::strerror(errno);
    try {
      Systemctl({"daemon-reload"});
    } catch (const ServiceError& again) {
      msg += std::string("\n") + again.what();
    }
    throw ServiceError(e.code(), msg);
  }
}

void SystemdManager::Delete(const std::string& name) {
  RequireSystemd();
  Show(name, {});
  Systemctl({"disable", "--", UnitName(name)});
  std::string path = UnitPath(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno(errno, "remove " + path);
  Systemctl({"daemon-reload"});
  try {
    Systemctl({"reset-failed", "--", UnitName(name)});
  } catch (const ServiceError&) {
    // Nothing was left to reset: the unit is gone.
  }
}

ServiceStatus SystemdManager::Query(const std::string& name) {
  RequireSystemd();
  auto p = Show(name, {"ActiveState", "SubState", "Job", "ExecMainCode", "ExecMainStatus"});
  ServiceStatus s;
  const std::string& active = p["ActiveState"];
  if (active == "active" || active == "reloading") {
    s.state = static_cast<int>(ServiceState::Running);
  } else if (active == "activating") {
    s.state = static_cast<int>(p["SubState"] == "auto-restart" ? ServiceState::Stopped : ServiceState::StartPending);
  } else if (active == "deactivating") {
    s.state = static_cast<int>(ServiceState::StopPending);
  } else if (active == "inactive" || active == "failed") {
    // A start asked for without waiting is queued as a job before the unit
    // becomes "activating": the service is starting already.
    bool queued = !p["Job"].empty() && p["Job"] != "0";
    s.state = static_cast<int>(queued ? ServiceState::StartPending : ServiceState::Stopped);
  }
  int code = p["ExecMainCode"].empty() ? 0 : static_cast<int>(ParseCount("ExecMainCode", p["ExecMainCode"]));
  int status = p["ExecMainStatus"].empty() ? 0 : static_cast<int>(ParseCount("ExecMainStatus", p["ExecMainStatus"]));
  // ExecMainCode is the child's si_code: 1 exited, 2 killed, 3 dumped core.
  if (code == 2 || code == 3) s.systemExitCode = status;
  else s.serviceExitCode = status;
  return s;
}

ServiceConfig SystemdManager::Config(const std::string& name) {
  RequireSystemd();
  auto p = Show(name, {"ExecStart", "User"});
  return {ArgvOf(p["ExecStart"]), p["User"].empty() ? "root" : p["User"]};
}

RecoverySettings SystemdManager::Recovery(const std::string& name) {
  RequireSystemd();
  auto p = Show(name, {"Restart", "RestartUSec", "StartLimitBurst", "StartLimitIntervalUSec"});
  RecoverySettings r;
  std::int64_t interval = 0;
  try {
    interval = p["StartLimitIntervalUSec"].empty() ? 0 : ParseTimespanUSec(p["StartLimitIntervalUSec"]);
  } catch (const std::exception& e) {
    throw ServiceError(ServiceErrc::Failed, std::string("systemctl show: ") + e.what());
  }
  if (interval != std::numeric_limits<std::int64_t>::max()) r.resetSeconds = interval / 1'000'000;
  const std::string& restart = p["Restart"];
  if (restart.empty() || restart == "no") return r;
  r.nonCrash = restart == "on-failure" || restart == "always";
  std::int64_t delay = 0;
  try {
    delay = p["RestartUSec"].empty() ? 0 : ParseTimespanUSec(p["RestartUSec"]) / 1000;
  } catch (const std::exception& e) {
    throw ServiceError(ServiceErrc::Failed, std::string("systemctl show: ") + e.what());
  }
  std::int64_t burst = p["StartLimitBurst"].empty() ? 0 : ParseCount("StartLimitBurst", p["StartLimitBurst"]);
  if (burst <= 0 || interval == 0) {
    r.actions = {{kRecoveryRestart, delay}};  // no start limit: restarts go on
    return r;
  }
  for (std::int64_t i = 0; i + 1 < burst; ++i) r.actions.push_back({kRecoveryRestart, delay});
  r.actions.push_back({kRecoveryNone, 0});
  return r;
}

void SystemdManager::Start(const std::string& name) {
  RequireSystemd();
  Show(name, {});
  try {
    Systemctl({"reset-failed", "--", UnitName(name)});
  } catch (const ServiceError& e) {
    if (e.code() == ServiceErrc::AccessDenied) throw;
  }
  Systemctl({"start", "--no-block", "--", UnitName(name)});
}

void SystemdManager::Stop(const std::string& name) {
  RequireSystemd();
  Show(name, {});
  Systemctl({"stop", "--no-block", "--", UnitName(name)});
}

}  // namespace corvanel::platform
