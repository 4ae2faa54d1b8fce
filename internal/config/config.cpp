/*
 * Builds the program's settings and checks them. Defaults fills a Config from the environment,
 * Flags binds command-line options to the same fields, and ValidateCommand throws on the first
 * setting or combination it refuses. Malformed numbers and intervals from the environment are
 * stored as -1 and not reported when read, so validation has to come after both sources and before
 * the values are used. The remaining methods derive folders, URLs and the remote settings from the
 * fields on each call and cache nothing.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <ostream>
#include <stdexcept>
#include <vector>

#include "config/env.h"
#include "config/flagset.h"
#include "config/paths.h"
#include "config/values.h"
#include "netutil/hostport.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "netutil/url.h"
#include "networkaddress/networkaddress.h"

namespace corvanel::config {

using std::chrono::minutes;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kPrefix = "CORVANEL_";
constexpr std::string_view kLegacyPrefix = "ZEV_";
constexpr const char* kDefaultDB = "data/corvanel.db";
constexpr const char* kLegacyDB = "data/zev.db";
// The largest count of MiB whose size in bytes fits a signed 64-bit number.
constexpr std::int64_t kMaxQuotaMB = (std::int64_t{1} << 43) - 1;

bool FileExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

std::string DefaultDB() {
  // The old file is chosen only when it exists and the new one does not, so an installation with
  // both opens the new one.
  if (!FileExists(kDefaultDB) && FileExists(kLegacyDB)) return kLegacyDB;
  return kDefaultDB;
}

std::string Text(const char* name, std::string def) {
  auto v = LookupEnv(name);
  return v ? std::move(*v) : std::move(def);
}

int Whole(const char* name, int def) {
  const auto v = LookupEnv(name);
  if (!v) return def;
  // A value that is not a number becomes -1 and not the default, so a typo is not silently
  // ignored: ValidateCommand refuses a negative backup hour or retention.
  return Atoi(*v).value_or(-1);
}

bool Flag(const char* name) {
  const auto v = LookupEnv(name);
  // Unset and unreadable values both count as false; unlike the numbers, a bad switch is not
  // reported.
  return v && ParseBool(*v).value_or(false);
}

std::int64_t QuotaMB(std::int64_t def) {
  const auto v = LookupEnv("CORVANEL_UPLOADS_QUOTA_MB");
  if (!v) return def;
  const auto n = ParseInt64(*v);
  // Zero, negative and malformed quotas all become -1, which ValidateCommand refuses.
  return n && *n >= 1 ? *n : -1;
}

nanoseconds Interval(nanoseconds def) {
  const auto v = LookupEnv("CORVANEL_REMOTE_INTERVAL");
  if (!v) return def;
  try {
    const nanoseconds d = ParseDuration(*v);
    // An interval under a minute is marked with -1 ns, as is one that does not parse; both then
    // fail the one-minute check in ValidateCommand.
    return d >= minutes(1) ? d : nanoseconds(-1);
  } catch (const std::invalid_argument&) {
    return nanoseconds(-1);
  }
}

// ValidateCommand relies on this not returning: after a failed check it goes on to dereference the
// optional that was just tested.
[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// A decimal port from 1 to 65535 (leading zeros allowed, no sign).
bool ValidPort(std::string_view port) {
  // The limit of five digits also bounds the number at 99999, so stoi cannot overflow; "00080"
  // passes as 80 while "000080" is too long.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

bool IsIPLiteral(std::string_view host) { return netutil::IP::Parse(host).has_value(); }

bool IsSpecifiedIP(std::string_view host) {
  const auto ip = netutil::IP::Parse(host);
  return ip && !ip->IsUnspecified();
}

// Turns the parser's URLError into an empty result, so that callers can test syntax and content in
// one condition. Other exceptions pass through.
std::optional<netutil::URL> TryParseURL(std::string_view raw) {
  try {
    return netutil::ParseURL(raw);
  } catch (const netutil::URLError&) {
    return std::nullopt;
  }
}

std::optional<netutil::HostPort> TrySplit(std::string_view hostport) {
  try {
    return netutil::SplitHostPort(hostport);
  } catch (const netutil::AddrError&) {
    return std::nullopt;
  }
}

// No publicly trusted authority certifies this host: localhost, or a
// loopback, private or link-local address.
bool LocalOnlyHost(std::string_view host) {
  std::string lower(host);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "localhost" || lower == "localhost.") return true;
  const auto ip = netutil::IP::Parse(host);
  return ip && (ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast());
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A URL usable as a base: http or https, a host name, no user information,
// no query and no fragment.
// Whether the URL's host is this machine: "localhost", 127.0.0.0/8 or ::1.
bool LoopbackHost(const netutil::URL& u) {
  // Hostname gives the host without its port, which is the form that the name comparison and
  // IP::Parse need.
  const std::string host = u.Hostname();
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "localhost") return true;
  const auto ip = netutil::IP::Parse(host);
  return ip && ip->IsLoopback();
}

// An http receiver on another machine: the token, and the backups unless a
// passphrase seals them, cross the network in clear.
bool PlainRemote(const std::string& remoteURL) {
  // A URL that does not parse gives false here; ValidateCommand has already refused such a URL
  // before it asks this question.
  const auto u = TryParseURL(remoteURL);
  return u && u->Scheme == "http" && !LoopbackHost(*u);
}

bool PlainWebURL(const netutil::URL& u) {
  return (u.Scheme == "http" || u.Scheme == "https") && !u.Hostname().empty() && !u.User && !u.HasQuery() &&
         !u.HasFragment;
}

// True when `to` is `from` or lies inside it: a relative path between them
// exists and does not climb out. Paths with no relative path (one absolute,
// one not) cannot overlap.
bool Within(const std::string& from, const std::string& to) {
  std::string rel;
  try {
    // From /a/b, the path /a/b/c is "c" and counts as inside, /a/b itself counts too, and /a is
    // ".." and does not.
    rel = RelPath(from, to);
  } catch (const std::runtime_error&) {
    return false;
  }
  // Testing for "../" with the slash keeps a folder whose name merely begins with two dots, such
  // as "..old", counted as inside.
  return rel != ".." && rel.rfind("../", 0) != 0;
}

void CheckExternalBackupDir(const Config& c) {
  const std::string external = AbsPath(c.BackupExternalDir);
  // Only a root folder is its own parent, so this refuses "/" as the external folder.
  if (DirPath(external) == external) Fail("backup externo exige uma pasta dedicada");
  // BackupPath and UploadsPath give the folders really in use, including the ones derived from the
  // database path when no folder is set.
  for (const std::string& folder : {AbsPath(c.BackupPath()), AbsPath(c.UploadsPath())}) {
    // Both directions are needed: the external folder may lie inside one of these, or contain it.
    if (Within(folder, external) || Within(external, folder)) {
      Fail("backup externo deve ficar fora das pastas de backup local e uploads");
    }
  }
}

// The LAN address for PublicURL "auto": the resolver's answer when it is a
// private or loopback IPv4 address, else 127.0.0.1.
std::string AutoHost(const Config& c) {
  try {
    // A resolver set on the Config takes the place of the network lookup.
    const netutil::IP ip = c.ResolveLocalIPv4 ? c.ResolveLocalIPv4() : networkaddress::ResolveLocalIPv4();
    if (const auto v4 = ip.To4()) {
      const netutil::IP plain = netutil::IP::V4(*v4);
      // A public address is passed over and ends in the loopback fallback, the same as a failed
      // lookup.
      if (plain.IsPrivate() || plain.IsLoopback()) return plain.String();
    }
  } catch (const std::exception&) {
    // No usable LAN address: fall back to loopback.
  }
  return "127.0.0.1";
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  if (auto v = GetEnv(name)) return v;
  if (name.substr(0, kPrefix.size()) == kPrefix) {
    // CORVANEL_DB falls back to ZEV_DB, for example. The current name wins when both are set, and
    // names without the current prefix get no fallback.
    return GetEnv(std::string(kLegacyPrefix) + std::string(name.substr(kPrefix.size())));
  }
  return std::nullopt;
}

// Reads each variable through LookupEnv, so the older prefix works for all of them. `d` holds the
// defaults declared on the fields and `c` receives the result; nothing is refused at this stage.
Config Defaults() {
  const Config d;  // field defaults
  Config c;
  c.SMTP.Host = Text("CORVANEL_SMTP_HOST", d.SMTP.Host);
  c.SMTP.Port = Whole("CORVANEL_SMTP_PORT", d.SMTP.Port);
  c.SMTP.User = Text("CORVANEL_SMTP_USER", "");
  c.SMTP.Password = Text("CORVANEL_SMTP_PASSWORD", "");
  c.SMTP.From = Text("CORVANEL_SMTP_FROM", "");
  c.SMTP.TLS = Text("CORVANEL_SMTP_TLS", d.SMTP.TLS);
  c.LogFormat = Text("CORVANEL_LOG_FORMAT", d.LogFormat);
  c.UploadsQuotaMB = QuotaMB(d.UploadsQuotaMB);
  c.RemoteURL = Text("CORVANEL_REMOTE_URL", "");
  c.RemoteToken = Text("CORVANEL_REMOTE_TOKEN", "");
  c.RemoteInterval = Interval(d.RemoteInterval);
  c.BackupHour = Whole("CORVANEL_BACKUP_HOUR", d.BackupHour);
  c.BackupKeep = Whole("CORVANEL_BACKUP_KEEP", d.BackupKeep);
  c.BackupPassphrase = Text("CORVANEL_BACKUP_PASSPHRASE", "");
  c.BackupDir = Text("CORVANEL_BACKUP_DIR", "");
  c.BackupExternalDir = Text("CORVANEL_BACKUP_EXTERNAL_DIR", "");
  c.Addr = Text("CORVANEL_ADDR", d.Addr);
  // Looked up apart from the other texts so that DefaultDB checks the disk only when no path was
  // given.
  if (auto db = LookupEnv("CORVANEL_DB")) {
    c.DB = std::move(*db);
  } else {
    c.DB = DefaultDB();
  }
  c.ViteURL = Text("CORVANEL_VITE_URL", d.ViteURL);
  c.PublicURL = Text("CORVANEL_PUBLIC_URL", "");
  c.LocalTLSAddr = Text("CORVANEL_LOCAL_TLS_ADDR", "");
  c.StaffURL = Text("CORVANEL_STAFF_URL", "");
  c.CookieNamespace = Text("CORVANEL_COOKIE_NAMESPACE", "");
  c.UploadsDir = Text("CORVANEL_UPLOADS", "");
  c.TrustedProxy = Text("CORVANEL_TRUSTED_PROXY", "");
  c.LogLevel = Text("CORVANEL_LOG_LEVEL", d.LogLevel);
  c.ProxyHeaders = Text("CORVANEL_PROXY_HEADERS", "");
  c.HSTS = Flag("CORVANEL_HSTS");
  c.Dev = Flag("CORVANEL_DEV");
  c.CookieSecure = Flag("CORVANEL_COOKIE_SECURE");
  c.Webhooks = Flag("CORVANEL_WEBHOOKS");
  return c;
}

// Binds the options to fields of `c`, so `c` must outlive the parsing and must already hold the
// values from Defaults; assigning Defaults to it afterwards would undo the options. The mail
// settings, log format, uploads quota, external backup folder, cookie namespace, proxy headers and
// webhooks get no option here and come from the environment.
void Flags(FlagSet& fs, Config& c) {
  using D = FlagSet::Default;
  fs.StringVar(c.RemoteURL, "remote-url", "URL remota");
  fs.StringVar(c.RemoteToken, "remote-token", "Token remoto", D::Hidden);
  fs.DurationVar(c.RemoteInterval, "remote-interval", "Intervalo remoto (padrão 5m, mínimo 1m)", [](nanoseconds d) {
    // The same one-minute floor as in Interval and ValidateCommand; change the three together.
    if (d < minutes(1)) throw std::invalid_argument("intervalo remoto deve ser pelo menos 1m");
  });
  fs.IntVar(c.BackupHour, "backup-hour", "Hora do backup");
  fs.IntVar(c.BackupKeep, "backup-keep", "Retenção local");
  fs.StringVar(c.BackupDir, "backup-dir", "Diretório de backups");
  fs.StringVar(c.BackupPassphrase, "backup-passphrase", "Senha de criptografia", D::Hidden);
  fs.StringVar(c.TrustedProxy, "trusted-proxy", "CIDRs dos proxies confiáveis");
  fs.StringVar(c.LogLevel, "log-level", "Nível de log: debug|info|warn|error");
  fs.BoolVar(c.HSTS, "hsts", "HSTS: use somente atrás de HTTPS");
  fs.StringVar(c.UploadsDir, "uploads", "Diretório das imagens do cardápio");
  fs.StringVar(c.PublicURL, "public-url", "URL pública para QR Codes ou auto para acompanhar a rede ativa");
  fs.StringVar(c.StaffURL, "staff-url", "Origem HTTPS da equipe, pesquisas e credenciais");
  fs.StringVar(c.DB, "db", "Arquivo SQLite");
  fs.StringVar(c.Addr, "addr", "Endereço HTTP");
  fs.StringVar(c.LocalTLSAddr, "tls-addr", "Endereço HTTPS com certificado local para a equipe (ex.: :8443)");
  fs.BoolVar(c.Dev, "dev", "Desenvolvimento");
  fs.BoolVar(c.CookieSecure, "cookie-secure", "Cookie HTTPS");
}

std::string Config::String() const {
  // Shows whether the remote is enabled but not its URL or token, and leaves out the passphrase
  // and the mail password, so printing a Config does not reveal them.
  return "Config{Addr:" + Addr + " DB:" + DB + " RemoteEnabled:" + (RemoteEnabled() ? "true" : "false") + "}";
}

// Returns an empty text when there is nothing to warn about. The warning still applies when a
// passphrase seals the backups, because it is about the token.
std::string Config::RemoteWarning() const {
  if (RemoteURL.empty() || !PlainRemote(RemoteURL)) return {};
  return "CORVANEL_REMOTE_URL usa http para outra máquina: o token do receptor viaja sem proteção; prefira https";
}

// Both parts are needed: a URL without a token leaves the remote off.
bool Config::RemoteEnabled() const { return !netutil::TrimSpace(RemoteURL).empty() && !RemoteToken.empty(); }

std::ostream& operator<<(std::ostream& os, const Config& c) { return os << c.String(); }

// Throws std::runtime_error with the message for the first rule broken, so the order of the steps
// decides which of several problems is reported. Nothing is changed, which allows repeated calls.
// `publicURLRequired` matters only in the last step, for an empty PublicURL outside development
// mode.
void Config::ValidateCommand(bool publicURLRequired) const {
  // 1. Cookie namespace.
  if (CookieNamespace.size() > 32 || CookieNamespace.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                                         std::string::npos) {
    Fail("CORVANEL_COOKIE_NAMESPACE deve conter até 32 letras minúsculas, números ou hífen");
  }
  // 2. External backup folder apart from the local backup and uploads folders.
  if (!BackupExternalDir.empty()) CheckExternalBackupDir(*this);
  // 3. Staff origin.
  if (!StaffURL.empty()) {
    const auto u = TryParseURL(StaffURL);
    if (!u || u->Scheme != "https" || u->Hostname().empty() || u->User || !(u->RawPath.empty() || u->RawPath == "/") ||
        u->HasQuery() || u->HasFragment) {
      Fail("CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento");
    }
  }
  // 4. Mail settings.
  SMTP.Validate();
  // 5. Log format.
  if (!LogFormat.empty() && LogFormat != "text" && LogFormat != "json") Fail("CORVANEL_LOG_FORMAT deve ser text ou json");
  // 6. Uploads quota.
  if (UploadsQuotaMB < 0 || UploadsQuotaMB > kMaxQuotaMB) Fail("CORVANEL_UPLOADS_QUOTA_MB deve ser um inteiro positivo válido");
  // 7. Remote heartbeat interval.
  if (RemoteInterval < minutes(1)) Fail("CORVANEL_REMOTE_INTERVAL deve ser pelo menos 1m");
  // 8. Backup schedule and retention.
  if (BackupHour < 0 || BackupHour > 23 || BackupKeep < 0) Fail("hora ou retenção de backup inválida");
  // 9. Backup passphrase length in code points.
  if (!BackupPassphrase.empty() && netutil::RuneCount(BackupPassphrase) < 12) {
    Fail("CORVANEL_BACKUP_PASSPHRASE exige 12 caracteres");
  }
  // 10. Remote backup receiver.
  if (!RemoteURL.empty()) {
    const auto u = TryParseURL(RemoteURL);
    if (!u || !PlainWebURL(*u) || netutil::TrimSpace(RemoteToken).empty()) {
      Fail("CORVANEL_REMOTE_URL exige URL http(s) válida e CORVANEL_REMOTE_TOKEN");
    }
    // Without a passphrase the whole database, guests' personal data
    // included, would cross the network in clear.
    if (PlainRemote(RemoteURL) && BackupPassphrase.empty()) {
      Fail("CORVANEL_REMOTE_URL com http para outra máquina exige CORVANEL_BACKUP_PASSPHRASE; prefira https");
    }
  }
  // 11. Trusted proxy ranges.
  std::string_view proxies = TrustedProxy;
  while (true) {
    const auto comma = proxies.find(',');
    // Without a further comma, substr(0, npos) takes the whole rest, so the last range is checked
    // before the loop ends. Blank pieces are skipped, which allows a trailing comma.
    const std::string_view piece = netutil::TrimSpace(proxies.substr(0, comma));
    if (!piece.empty()) {
      try {
        netutil::ParseCIDR(piece);
      } catch (const netutil::ParseError& e) {
        Fail(std::string("proxy confiável inválido: ") + e.what());
      }
    }
    if (comma == std::string_view::npos) break;
    proxies.remove_prefix(comma + 1);
  }
  // 12. Proxy headers.
  if (!ProxyHeaders.empty() && ProxyHeaders != "cloudflare") Fail("CORVANEL_PROXY_HEADERS deve ser vazio ou cloudflare");
  if (ProxyHeaders == "cloudflare" && netutil::TrimSpace(TrustedProxy).empty()) {
    Fail("CORVANEL_PROXY_HEADERS exige CORVANEL_TRUSTED_PROXY");
  }
  // 13. Log level.
  if (!LogLevel.empty() && LogLevel != "debug" && LogLevel != "info" && LogLevel != "warn" && LogLevel != "error") {
    Fail("nível de log inválido");
  }
  // 14. HSTS only with secure cookies.
  if (HSTS && !CookieSecure) Fail("CORVANEL_HSTS exige CORVANEL_COOKIE_SECURE=true");
  // 15. Staff HTTPS listener.
  if (!LocalTLSAddr.empty()) {
    const auto tls = TrySplit(LocalTLSAddr);
    if (!tls || !ValidPort(tls->port)) Fail("CORVANEL_LOCAL_TLS_ADDR deve ter porta, por exemplo :8443");
    if (const auto http = TrySplit(Addr); http && http->port == tls->port) {
      Fail("HTTP e HTTPS local devem usar endereços diferentes");
    }
    // HSTS makes browsers insist on HTTPS for the whole host whatever the port, which would cut
    // off the plain HTTP address served beside the local TLS one.
    if (HSTS) Fail("CORVANEL_HSTS não pode ser usado com CORVANEL_LOCAL_TLS_ADDR");
  }
  // 16. Public URL.
  if (PublicURL == "auto") {
    const auto hp = TrySplit(Addr.empty() ? ":8080" : Addr);
    if (!hp || !ValidPort(hp->port) || !(hp->host.empty() || IsIPLiteral(hp->host))) {
      Fail("CORVANEL_PUBLIC_URL=auto exige CORVANEL_ADDR com IP opcional e porta válida (ex.: :8080)");
    }
  } else if (!PublicURL.empty()) {
    const auto u = TryParseURL(PublicURL);
    if (!u || !PlainWebURL(*u)) {
      Fail("CORVANEL_PUBLIC_URL deve ser uma URL http/https com host, sem credenciais, consulta ou fragmento");
    }
  } else if (publicURLRequired && !Dev) {
    Fail("defina CORVANEL_PUBLIC_URL (ex.: http://192.168.1.10:8080)");
  }
}

URLs Config::CurrentURLs() const {
  URLs out;
  out.Public = std::string(TrimTrailingSlashes(PublicURL));
  const bool autoURL = PublicURL == "auto";
  if (autoURL) {
    const auto hp = TrySplit(Addr.empty() ? ":8080" : Addr);
    if (!hp) return {};
    const std::string host = IsSpecifiedIP(hp->host) ? hp->host : AutoHost(*this);
    out.Public = "http://" + netutil::JoinHostPort(host, hp->port);
  }
  if (!StaffURL.empty()) {
    out.Staff = std::string(TrimTrailingSlashes(StaffURL));
    const auto staff = TryParseURL(out.Staff);
    // Set when the host is one that a public authority would not certify, so the staff certificate
    // has to come from a local one.
    out.StaffLocalAuthority = staff && LocalOnlyHost(staff->Hostname());
    return out;
  }
  const auto pub = TryParseURL(out.Public);
  if (!pub || pub->Hostname().empty()) return out;
  if (pub->Scheme == "https") {
    out.Staff = out.Public;
    out.StaffLocalAuthority = LocalOnlyHost(pub->Hostname());
    return out;
  }
  const auto tls = TrySplit(LocalTLSAddr);
  if (!tls || tls->port.empty()) return out;
  std::string host = pub->Hostname();
  // Only an automatic URL gives way to the listener's own IP; a public URL written by hand keeps
  // its host for the staff as well.
  if (autoURL && IsSpecifiedIP(tls->host)) host = tls->host;
  out.Staff = "https://" + netutil::JoinHostPort(host, tls->port);
  // The local TLS listener presents only the installation's own authority.
  out.StaffLocalAuthority = true;
  return out;
}

std::string Config::UploadsPath() const {
  // Without a setting the folder sits beside the database, so "data/corvanel.db" leads to
  // "data/uploads"; moving the database moves this default with it.
  return UploadsDir.empty() ? JoinPath({DirPath(DB), "uploads"}) : UploadsDir;
}

std::string Config::BackupPath() const {
  return BackupDir.empty() ? JoinPath({DirPath(DB), "backups"}) : BackupDir;
}

RemoteSettings Config::RemoteConfig() const {
  // The values are given by position, so their order must match that of RemoteSettings.
  return RemoteSettings{RemoteURL, RemoteToken, RemoteInterval, BackupHour, BackupPassphrase};
}

}  // namespace corvanel::config
