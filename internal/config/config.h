#pragma once
// The configuration record every run builds from CORVANEL_ environment
// variables (with ZEV_ as the older fallback) and command options, its
// validation, and the URLs and folders derived from it. The record is copied
// by value; secrets (RemoteToken, BackupPassphrase, SMTP.Password) never
// appear in any printed form.

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "mail/config.h"
#include "netutil/ip.h"

namespace corvanel::config {

class FlagSet;

// Settings of the remote backup client, taken from the record.
struct RemoteSettings {
  std::string BaseURL;
  std::string Token;  // secret
  std::chrono::nanoseconds HeartbeatInterval{0};
  int BackupHour = 0;
  std::string BackupPassphrase;  // secret
};

// The public base URL (QR codes and links) and the staff HTTPS base URL;
// either may be empty. Staff is also the secure address guests are sent to
// for anything that carries their personal data.
struct URLs {
  std::string Public;
  std::string Staff;
  // Staff is an address only the installation's own authority certifies:
  // the local TLS listener's (no HTTPS public or staff URL is configured), or
  // an https URL to localhost or a loopback, private or link-local address,
  // which no publicly trusted authority certifies. A guest's phone, which
  // has not installed that authority, refuses it.
  bool StaffLocalAuthority = false;
};

struct Config {
  mail::Config SMTP;
  std::string LogFormat = "text";
  std::int64_t UploadsQuotaMB = 200;  // MiB; -1 when the variable did not parse
  std::string RemoteURL;
  std::string RemoteToken;  // secret
  std::chrono::nanoseconds RemoteInterval = std::chrono::minutes(5);  // -1ns when unusable
  int BackupHour = 4;
  int BackupKeep = 7;
  std::string BackupPassphrase;  // secret
  std::string BackupDir;
  std::string BackupExternalDir;
  std::string Version;
  std::string Addr = ":8080";
  std::string DB = "data/corvanel.db";
  std::string ViteURL = "http://localhost:5173";
  std::string PublicURL;  // a URL, or "auto" to follow the LAN address
  std::string LocalTLSAddr;
  std::string StaffURL;
  std::string CookieNamespace;
  // LAN address source for PublicURL "auto"; throws on failure. Empty means
  // the shared resolver of the networkaddress package.
  std::function<netutil::IP()> ResolveLocalIPv4;
  std::string UploadsDir;
  std::string TrustedProxy;
  std::string LogLevel = "info";
  std::string ProxyHeaders;
  bool HSTS = false;
  bool Dev = false;
  bool CookieSecure = false;
  bool Webhooks = false;

  // "Config{Addr:<Addr> DB:<DB> RemoteEnabled:<true|false>}".
  std::string String() const;

  // RemoteURL not blank and RemoteToken not empty.
  bool RemoteEnabled() const;
  // The warning to log once when RemoteURL is http to another machine (its
  // token crosses the network in clear; ValidateCommand allows it only with
  // a passphrase); empty otherwise.
  std::string RemoteWarning() const;

  // Checks every setting in a fixed order and throws std::runtime_error with
  // the first problem's message (std::system_error when a folder cannot be
  // made absolute). `publicURLRequired` makes an empty PublicURL an error
  // outside development mode.
  void ValidateCommand(bool publicURLRequired) const;
  void Validate() const { ValidateCommand(true); }

  // The public and staff base URLs, computed afresh; never throws.
  URLs CurrentURLs() const;
  std::string SecureBaseURL() const { return CurrentURLs().Staff; }

  // UploadsDir, or the folder "uploads" beside DB.
  std::string UploadsPath() const;
  // BackupDir, or the folder "backups" beside DB.
  std::string BackupPath() const;

  RemoteSettings RemoteConfig() const;
};

std::ostream& operator<<(std::ostream& os, const Config& c);

// The value of `name` when set (even to ""). When `name` starts with
// "CORVANEL_" and is not set, the same name under "ZEV_" is read instead.
std::optional<std::string> LookupEnv(std::string_view name);

// A complete record from the environment: an absent variable takes its
// default; a number that does not parse (or is out of range) becomes -1, a
// flag that does not parse becomes false, so validation names the variable.
// The default DB is "data/corvanel.db", or "data/zev.db" when only that file
// exists.
Config Defaults();

// Registers the configuration options on `fs`, bound to the fields of `cfg`
// (which must outlive the parse); the defaults shown are the fields' current
// values, secrets excepted.
void Flags(FlagSet& fs, Config& cfg);

}  // namespace corvanel::config

// fmt prints the same safe text as String().
template <>
struct fmt::formatter<corvanel::config::Config> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvanel::config::Config& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
