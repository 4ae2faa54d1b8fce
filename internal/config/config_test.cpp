/*
 * Exercises the configuration record from its environment defaults through validation to the URLs,
 * folders and remote settings derived from it, and the command options that override its fields.
 * Most tests are tables: a row changes a few fields or variables, the loop builds a fresh record,
 * and the result is compared with an exact value or message, so a reworded message fails here too.
 * Tests that set variables run on a CleanEnv fixture, because the process environment is shared
 * state between them. Tests that depend on relative paths first move into a temporary folder,
 * since the default database is looked up from the working directory. The last test covers the
 * environment helpers that the earlier ones rely on.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/env_test_util.h"
#include "config/flagset.h"
#include "netutil/url.h"

namespace corvanel::config {
namespace {

using namespace std::chrono_literals;
using testing::CleanEnv;
using testing::ScopedChdir;
using testing::TempDir;

// Adds nothing to CleanEnv; TEST_F names the suite after the fixture class, so the empty subclass
// gives these tests the name ConfigEnv.
class ConfigEnv : public CleanEnv {};

// The rows separate "not set" from "set to empty": an empty current value still wins over the
// legacy one, and an empty legacy value is still returned as a value rather than as nothing.
TEST_F(ConfigEnv, LookupEnvFallsBackToLegacyPrefix) {
  // In `current` and `legacy`, nullopt leaves the variable unset while "" sets it to empty; `want`
  // makes the same distinction for the result.
  struct Case {
    const char* name;
    std::optional<std::string> current, legacy, want;
  };
  const Case cases[] = {
      {"CORVANEL_T_X", std::nullopt, std::nullopt, std::nullopt},
      {"CORVANEL_T_X", std::nullopt, "old", "old"},
      {"CORVANEL_T_X", "new", "old", "new"},
      {"CORVANEL_T_X", "", "old", ""},  // set to empty hides the legacy twin
      {"CORVANEL_T_X", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // Both names are cleared before each row, or values would leak forward: the fourth row sets
    // CORVANEL_T_X to "", which would hide the legacy value that the fifth row expects to read.
    UnsetEnv("CORVANEL_T_X");
    UnsetEnv("ZEV_T_X");
    if (c.current) SetEnv("CORVANEL_T_X", *c.current);
    if (c.legacy) SetEnv("ZEV_T_X", *c.legacy);
    EXPECT_EQ(LookupEnv(c.name), c.want);
  }
  // Only the CORVANEL_ family has a fallback.
  SetOther("ZEV_T_OTHER", "x");
  // A name without the prefix is looked up exactly as given, so the ZEV_T_OTHER set above must not
  // be found through T_OTHER.
  EXPECT_FALSE(LookupEnv("T_OTHER").has_value());
  // The underscore is part of the prefix. Matching only the word CORVANEL and putting ZEV_ in its
  // place would turn this name into ZEV_T_OTHER, which is set, and wrongly find "x".
  EXPECT_FALSE(LookupEnv("CORVANELT_OTHER").has_value());
}

TEST_F(ConfigEnv, DefaultsWithNothingSet) {
  // An empty working folder keeps a stray data/zev.db from changing the default DB. `cd` is
  // declared after `dir` and so is destroyed before it.
  TempDir dir;
  ScopedChdir cd(dir.path());
  const Config c = Defaults();
  EXPECT_EQ(c.SMTP.Host, "");
  EXPECT_EQ(c.SMTP.Port, 587);
  EXPECT_EQ(c.SMTP.TLS, "starttls");
  EXPECT_EQ(c.LogFormat, "text");
  EXPECT_EQ(c.UploadsQuotaMB, 200);
  EXPECT_EQ(c.RemoteInterval, 5min);
  EXPECT_EQ(c.BackupHour, 4);
  EXPECT_EQ(c.BackupKeep, 7);
  EXPECT_EQ(c.Addr, ":8080");
  EXPECT_EQ(c.DB, "data/corvanel.db");
  EXPECT_EQ(c.ViteURL, "http://localhost:5173");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.PublicURL, "");
  EXPECT_FALSE(c.HSTS || c.Dev || c.CookieSecure || c.Webhooks);
  // An empty std::function is the state that selects the shared address resolver, so the defaults
  // must not install one of their own.
  EXPECT_FALSE(c.ResolveLocalIPv4);
  // The double colon is correct: one belongs to the printed label, the other starts the address
  // ":8080".
  EXPECT_EQ(c.String(), "Config{Addr::8080 DB:data/corvanel.db RemoteEnabled:false}");
}

TEST_F(ConfigEnv, DefaultsParsing) {
  // `field` reads the one setting under test as text, which lets strings, numbers, flags and
  // durations share a single table and comparison.
  struct Case {
    const char* var;
    const char* value;
    std::string (*field)(const Config&);
    const char* want;
  };
  // The unary plus turns a lambda without captures into a plain function pointer, the type that
  // Case::field holds.
  const auto addr = +[](const Config& c) { return c.Addr; };
  const auto hour = +[](const Config& c) { return std::to_string(c.BackupHour); };
  const auto keep = +[](const Config& c) { return std::to_string(c.BackupKeep); };
  const auto port = +[](const Config& c) { return std::to_string(c.SMTP.Port); };
  const auto quota = +[](const Config& c) { return std::to_string(c.UploadsQuotaMB); };
  // Durations are compared as nanosecond counts: 1m is 60 x 10^9, and 1h30m is 90 x 60 x 10^9 =
  // 5400000000000. An unusable value shows as -1.
  const auto interval = +[](const Config& c) { return std::to_string(c.RemoteInterval.count()); };
  const auto dev = +[](const Config& c) { return std::string(c.Dev ? "true" : "false"); };
  const auto hsts = +[](const Config& c) { return std::string(c.HSTS ? "true" : "false"); };
  const auto db = +[](const Config& c) { return c.DB; };
  const auto level = +[](const Config& c) { return c.LogLevel; };
  // Parsing and validation draw different lines. A keep of "-3" parses and stays -3 for validation
  // to refuse, while 99999999999 does not fit an int and becomes -1. A quota of "0" already
  // becomes -1 here, and the largest int64 is kept although validation has a lower ceiling. "30s"
  // is a readable duration but under one minute, so it becomes -1 just like "5", which has no
  // unit.
  const Case cases[] = {
      {"CORVANEL_ADDR", "", addr, ""},  // set to empty is a value, not the default
      {"ZEV_ADDR", "127.0.0.1:9000", addr, "127.0.0.1:9000"},
      {"CORVANEL_ADDR", " :81 ", addr, " :81 "},  // raw, not trimmed
      {"CORVANEL_BACKUP_HOUR", "abc", hour, "-1"},
      {"CORVANEL_BACKUP_HOUR", "+7", hour, "7"},
      {"CORVANEL_BACKUP_HOUR", " 7", hour, "-1"},
      {"CORVANEL_BACKUP_HOUR", "", hour, "-1"},
      {"CORVANEL_BACKUP_KEEP", "-3", keep, "-3"},
      {"CORVANEL_BACKUP_KEEP", "99999999999", keep, "-1"},
      {"CORVANEL_SMTP_PORT", "465", port, "465"},
      {"CORVANEL_SMTP_PORT", "0x1d", port, "-1"},
      {"CORVANEL_UPLOADS_QUOTA_MB", "0", quota, "-1"},
      {"CORVANEL_UPLOADS_QUOTA_MB", "1", quota, "1"},
      {"CORVANEL_UPLOADS_QUOTA_MB", "9223372036854775807", quota, "9223372036854775807"},
      {"CORVANEL_UPLOADS_QUOTA_MB", "9223372036854775808", quota, "-1"},
      {"CORVANEL_REMOTE_INTERVAL", "30s", interval, "-1"},
      {"CORVANEL_REMOTE_INTERVAL", "1m", interval, "60000000000"},
      {"CORVANEL_REMOTE_INTERVAL", "1h30m", interval, "5400000000000"},
      {"CORVANEL_REMOTE_INTERVAL", "5", interval, "-1"},
      {"CORVANEL_DEV", "yes", dev, "false"},
      {"CORVANEL_DEV", "True", dev, "true"},
      {"ZEV_DEV", "1", dev, "true"},
      {"CORVANEL_HSTS", "t", hsts, "true"},
      {"ZEV_DB", "legacy.db", db, "legacy.db"},
      {"CORVANEL_LOG_LEVEL", "", level, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    SetEnv(c.var, c.value);
    EXPECT_EQ(c.field(Defaults()), c.want);
    // Removing the variable keeps rows independent. If CORVANEL_ADDR stayed set to "" after the
    // first row, it would hide the ZEV_ADDR value in the second.
    UnsetEnv(c.var);
  }
}

// The text values all differ from one another, so a variable read into the wrong field shows up as
// a mismatch. None needs to be valid, because Defaults only collects them.
TEST_F(ConfigEnv, DefaultsReadEveryTextVariable) {
  SetEnv("CORVANEL_SMTP_HOST", "smtp.x");
  SetEnv("CORVANEL_SMTP_USER", "u");
  SetEnv("CORVANEL_SMTP_PASSWORD", "p");
  SetEnv("CORVANEL_SMTP_FROM", "a@b.c");
  SetEnv("CORVANEL_SMTP_TLS", "tls");
  SetEnv("CORVANEL_LOG_FORMAT", "json");
  SetEnv("CORVANEL_REMOTE_URL", "https://r");
  SetEnv("CORVANEL_REMOTE_TOKEN", "tok");
  SetEnv("CORVANEL_BACKUP_PASSPHRASE", "pass");
  SetEnv("CORVANEL_BACKUP_DIR", "bd");
  SetEnv("CORVANEL_BACKUP_EXTERNAL_DIR", "ext");
  SetEnv("CORVANEL_DB", "x.db");
  SetEnv("CORVANEL_VITE_URL", "http://v");
  SetEnv("CORVANEL_PUBLIC_URL", "auto");
  SetEnv("CORVANEL_LOCAL_TLS_ADDR", ":8443");
  SetEnv("CORVANEL_STAFF_URL", "https://s");
  SetEnv("CORVANEL_COOKIE_NAMESPACE", "ns");
  SetEnv("CORVANEL_UPLOADS", "up");
  SetEnv("CORVANEL_TRUSTED_PROXY", "10.0.0.0/8");
  SetEnv("CORVANEL_PROXY_HEADERS", "cloudflare");
  SetEnv("CORVANEL_COOKIE_SECURE", "1");
  SetEnv("CORVANEL_WEBHOOKS", "true");
  const Config c = Defaults();
  EXPECT_EQ(c.SMTP.Host, "smtp.x");
  EXPECT_EQ(c.SMTP.User, "u");
  EXPECT_EQ(c.SMTP.Password, "p");
  EXPECT_EQ(c.SMTP.From, "a@b.c");
  EXPECT_EQ(c.SMTP.TLS, "tls");
  EXPECT_EQ(c.LogFormat, "json");
  EXPECT_EQ(c.RemoteURL, "https://r");
  EXPECT_EQ(c.RemoteToken, "tok");
  EXPECT_EQ(c.BackupPassphrase, "pass");
  EXPECT_EQ(c.BackupDir, "bd");
  EXPECT_EQ(c.BackupExternalDir, "ext");
  EXPECT_EQ(c.DB, "x.db");
  EXPECT_EQ(c.ViteURL, "http://v");
  EXPECT_EQ(c.PublicURL, "auto");
  EXPECT_EQ(c.LocalTLSAddr, ":8443");
  EXPECT_EQ(c.StaffURL, "https://s");
  EXPECT_EQ(c.CookieNamespace, "ns");
  EXPECT_EQ(c.UploadsDir, "up");
  EXPECT_EQ(c.TrustedProxy, "10.0.0.0/8");
  EXPECT_EQ(c.ProxyHeaders, "cloudflare");
  EXPECT_TRUE(c.CookieSecure);
  EXPECT_TRUE(c.Webhooks);
  // Addr keeps its default because CORVANEL_ADDR is not set here; RemoteEnabled turns true because
  // both the remote URL and the token are.
  EXPECT_EQ(c.String(), "Config{Addr::8080 DB:x.db RemoteEnabled:true}");
}

// Walks through the possible states of the data folder in order: neither file, only the legacy
// one, both, and last only the legacy one again but with the variable set. Each step builds on the
// files left by the one before, so the order matters.
TEST_F(ConfigEnv, DefaultDatabaseFollowsLegacyFile) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  std::filesystem::create_directory("data");
  EXPECT_EQ(Defaults().DB, "data/corvanel.db");
  // An empty file is enough, since the choice depends on whether the file exists and not on what
  // it holds.
  std::ofstream("data/zev.db") << "";
  EXPECT_EQ(Defaults().DB, "data/zev.db");
  std::ofstream("data/corvanel.db") << "";
  EXPECT_EQ(Defaults().DB, "data/corvanel.db");
  SetEnv("CORVANEL_DB", "other.db");
  // Leaves only the legacy file, the state that selected data/zev.db above, so the next check
  // proves that an explicit CORVANEL_DB wins over the file lookup.
  std::filesystem::remove("data/corvanel.db");
  EXPECT_EQ(Defaults().DB, "other.db");
}

// Each secret field gets a recognisable value, and each printed form must equal the one expected
// text exactly, so an extra field in the output fails as well as a leaked secret.
TEST(ConfigPrint, NoSecretInAnyForm) {
  Config c;
  c.RemoteURL = "https://backup.example";
  c.RemoteToken = "token-SECRET";
  c.BackupPassphrase = "passphrase-SECRET";
  c.SMTP.Password = "smtp-SECRET";
  const std::string want = "Config{Addr::8080 DB:data/corvanel.db RemoteEnabled:true}";
  std::ostringstream os;
  os << c;
  // Covers String(), the stream operator and fmt with and without a format spec. The width 5 in
  // the last form is shorter than the text, so it adds no padding and the result stays identical.
  for (const std::string& s : {c.String(), os.str(), fmt::format("{}", c), fmt::format("{:>5}", c)}) {
    EXPECT_EQ(s, want);
  }
  // A URL made only of blanks counts as not configured, even though the token is still set.
  c.RemoteURL = " \t";
  EXPECT_FALSE(c.RemoteEnabled());
  // "x" is not a usable URL, but RemoteEnabled only asks whether it is blank; with the URL
  // present, the empty token alone must turn the result false.
  c.RemoteURL = "x";
  c.RemoteToken = "";
  EXPECT_FALSE(c.RemoteEnabled());
}

// A record that passes every rule, with the public URL required.
Config ValidConfig() {
  // A default record lacks only the public URL, so setting this single field is enough to make it
  // pass.
  Config c;
  c.PublicURL = "http://192.168.1.10:8080";
  return c;
}

// Checks validation one rule at a time and compares whole messages, since these are the texts that
// tell the operator which variable to correct.
TEST(ConfigValidate, RulesAndMessages) {
  // `edit` changes a record that is otherwise valid, so the expected message can only come from
  // the fields it touches.
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* message;  // nullptr: valid
  };
  // Several rows sit right on a limit. The 32-character namespace is 26 letters plus "0123-9", and
  // one more letter fails. The quota stops at 2^43 - 1 because 2^43 MiB is 2^63 bytes, one more
  // than an int64 can hold. The passphrase is counted in code points: "ç" takes two bytes in
  // UTF-8, so 11 of them are 22 bytes and still too short.
  const Case cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"namespace first in order",
       [](Config& c) {
         // Two settings are wrong at once; getting the namespace message proves that it is checked
         // before the log format. Moving the checks around would break this row.
         c.CookieNamespace = "ABC";
         c.LogFormat = "xml";
       },
       "CORVANEL_COOKIE_NAMESPACE deve conter até 32 letras minúsculas, números ou hífen"},
      {"namespace of 32", [](Config& c) { c.CookieNamespace = "abcdefghijklmnopqrstuvwxyz0123-9"; }, nullptr},
      {"namespace of 33", [](Config& c) { c.CookieNamespace = "abcdefghijklmnopqrstuvwxyz0123-9x"; },
       "CORVANEL_COOKIE_NAMESPACE deve conter até 32 letras minúsculas, números ou hífen"},
      {"namespace underscore", [](Config& c) { c.CookieNamespace = "a_b"; },
       "CORVANEL_COOKIE_NAMESPACE deve conter até 32 letras minúsculas, números ou hífen"},
      {"staff origin", [](Config& c) { c.StaffURL = "HTTPS://equipe.local:8443/"; }, nullptr},
      {"staff http", [](Config& c) { c.StaffURL = "http://equipe.local"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"staff path", [](Config& c) { c.StaffURL = "https://equipe.local/app"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"staff escaped slash", [](Config& c) { c.StaffURL = "https://equipe.local/%2F"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"staff user", [](Config& c) { c.StaffURL = "https://u@equipe.local"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"staff empty query", [](Config& c) { c.StaffURL = "https://equipe.local/?"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"staff fragment", [](Config& c) { c.StaffURL = "https://equipe.local#x"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"staff no host", [](Config& c) { c.StaffURL = "https:///"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"staff unparsable", [](Config& c) { c.StaffURL = "https://a b"; },
       "CORVANEL_STAFF_URL deve ser uma origem HTTPS sem caminho, credenciais, consulta ou fragmento"},
      {"mail message unchanged",
       [](Config& c) {
         // The expected text names no variable, unlike most others: the message about the mail
         // settings reaches the caller as it is, without a prefix.
         c.SMTP.Host = "smtp";
         c.SMTP.Port = 0;
       },
       "host ou porta SMTP inválidos"},
      {"log format", [](Config& c) { c.LogFormat = "xml"; }, "CORVANEL_LOG_FORMAT deve ser text ou json"},
      {"empty log format", [](Config& c) { c.LogFormat = ""; }, nullptr},
      {"quota -1", [](Config& c) { c.UploadsQuotaMB = -1; },
       "CORVANEL_UPLOADS_QUOTA_MB deve ser um inteiro positivo válido"},
      {"quota 0", [](Config& c) { c.UploadsQuotaMB = 0; }, nullptr},
      {"quota max", [](Config& c) { c.UploadsQuotaMB = (int64_t{1} << 43) - 1; }, nullptr},
      {"quota over", [](Config& c) { c.UploadsQuotaMB = int64_t{1} << 43; },
       "CORVANEL_UPLOADS_QUOTA_MB deve ser um inteiro positivo válido"},
      {"interval", [](Config& c) { c.RemoteInterval = 59s; }, "CORVANEL_REMOTE_INTERVAL deve ser pelo menos 1m"},
      {"hour 24", [](Config& c) { c.BackupHour = 24; }, "hora ou retenção de backup inválida"},
      {"hour -1", [](Config& c) { c.BackupHour = -1; }, "hora ou retenção de backup inválida"},
      {"keep -1", [](Config& c) { c.BackupKeep = -1; }, "hora ou retenção de backup inválida"},
      {"keep 0",
       [](Config& c) {
         // Zero is the lowest accepted value for both the hour and the retention; -1, which also
         // marks a number that did not parse, is refused for either.
         c.BackupKeep = 0;
         c.BackupHour = 0;
       },
       nullptr},
      {"passphrase 11 code points", [](Config& c) { c.BackupPassphrase = "ççççççççççç"; },
       "CORVANEL_BACKUP_PASSPHRASE exige 12 caracteres"},
      {"passphrase 12 code points", [](Config& c) { c.BackupPassphrase = "çççççççççççç"; }, nullptr},
      {"remote without token",
       [](Config& c) {
         // The URL is fine, so the failure comes from the token: one made only of spaces counts as
         // missing.
         c.RemoteURL = "https://r.example";
         c.RemoteToken = "  ";
       },
       "CORVANEL_REMOTE_URL exige URL http(s) válida e CORVANEL_REMOTE_TOKEN"},
      {"remote ftp",
       [](Config& c) {
         c.RemoteURL = "ftp://r.example";
         c.RemoteToken = "t";
       },
       "CORVANEL_REMOTE_URL exige URL http(s) válida e CORVANEL_REMOTE_TOKEN"},
      {"remote query",
       [](Config& c) {
         c.RemoteURL = "https://r.example/?a=1";
         c.RemoteToken = "t";
       },
       "CORVANEL_REMOTE_URL exige URL http(s) válida e CORVANEL_REMOTE_TOKEN"},
      {"remote with path",
       [](Config& c) {
         // The scheme is matched regardless of case and a path is allowed, while the query in the
         // previous row is not.
         c.RemoteURL = "HTTPS://r.example/base";
         c.RemoteToken = "t";
       },
       nullptr},
      // Plain http off this machine only with a passphrase sealing the backups.
      {"remote http elsewhere",
       [](Config& c) {
         c.RemoteURL = "http://192.0.2.10/";
         c.RemoteToken = "t";
       },
       "CORVANEL_REMOTE_URL com http para outra máquina exige CORVANEL_BACKUP_PASSPHRASE; prefira https"},
      {"remote HTTP by name",
       [](Config& c) {
         c.RemoteURL = "HTTP://r.example/base";
         c.RemoteToken = "t";
       },
       "CORVANEL_REMOTE_URL com http para outra máquina exige CORVANEL_BACKUP_PASSPHRASE; prefira https"},
      {"remote http, localhost lookalike",
       [](Config& c) {
         // The host has to be compared as a whole. A check that it merely starts with "localhost"
         // would take this remote name for the local machine and let plain http through.
         c.RemoteURL = "http://localhost.example/";
         c.RemoteToken = "t";
       },
       "CORVANEL_REMOTE_URL com http para outra máquina exige CORVANEL_BACKUP_PASSPHRASE; prefira https"},
      {"remote http elsewhere sealed",
       [](Config& c) {
         // Same URL and token as the refused row above; the passphrase is the only difference and
         // makes the record valid.
         c.RemoteURL = "http://192.0.2.10/";
         c.RemoteToken = "t";
         c.BackupPassphrase = "uma frase-senha longa";
       },
       nullptr},
      {"remote http loopback",
       [](Config& c) {
         c.RemoteURL = "http://127.0.0.1:9090/";
         c.RemoteToken = "t";
       },
       nullptr},
      {"remote http 127/8",
       [](Config& c) {
         c.RemoteURL = "http://127.3.2.1/";
         c.RemoteToken = "t";
       },
       nullptr},
      {"remote http ::1",
       [](Config& c) {
         c.RemoteURL = "http://[::1]:9090/";
         c.RemoteToken = "t";
       },
       nullptr},
      {"remote http localhost",
       [](Config& c) {
         // Host names are case-insensitive, so this spelling has to count as the local machine
         // too.
         c.RemoteURL = "http://LocalHost:9090/";
         c.RemoteToken = "t";
       },
       nullptr},
      {"trusted proxies", [](Config& c) { c.TrustedProxy = " 10.0.0.0/8, ,::1/128,"; }, nullptr},
      {"trusted proxy bad", [](Config& c) { c.TrustedProxy = "10.0.0.0/8, 10.0.0.1 , x"; },
       "proxy confiável inválido: invalid CIDR address: 10.0.0.1"},
      {"proxy headers", [](Config& c) { c.ProxyHeaders = "Cloudflare"; },
       "CORVANEL_PROXY_HEADERS deve ser vazio ou cloudflare"},
      {"cloudflare without proxy",
       [](Config& c) {
         // A proxy list made only of blanks counts as none. This fits the trusted proxy rows
         // above, where empty items between commas are skipped and spaces around an entry are
         // trimmed.
         c.ProxyHeaders = "cloudflare";
         c.TrustedProxy = " \t";
       },
       "CORVANEL_PROXY_HEADERS exige CORVANEL_TRUSTED_PROXY"},
      {"cloudflare",
       [](Config& c) {
         c.ProxyHeaders = "cloudflare";
         c.TrustedProxy = "173.245.48.0/20";
       },
       nullptr},
      {"log level", [](Config& c) { c.LogLevel = "INFO"; }, "nível de log inválido"},
      {"empty log level", [](Config& c) { c.LogLevel = ""; }, nullptr},
      {"hsts without secure cookie", [](Config& c) { c.HSTS = true; },
       "CORVANEL_HSTS exige CORVANEL_COOKIE_SECURE=true"},
      {"tls addr without port", [](Config& c) { c.LocalTLSAddr = "8443"; },
       "CORVANEL_LOCAL_TLS_ADDR deve ter porta, por exemplo :8443"},
      {"tls addr port 0", [](Config& c) { c.LocalTLSAddr = ":0"; },
       "CORVANEL_LOCAL_TLS_ADDR deve ter porta, por exemplo :8443"},
      {"tls addr port name", [](Config& c) { c.LocalTLSAddr = ":https"; },
       "CORVANEL_LOCAL_TLS_ADDR deve ter porta, por exemplo :8443"},
      {"tls addr port 65536", [](Config& c) { c.LocalTLSAddr = ":65536"; },
       "CORVANEL_LOCAL_TLS_ADDR deve ter porta, por exemplo :8443"},
      {"tls same port", [](Config& c) { c.LocalTLSAddr = ":8080"; },
       "HTTP e HTTPS local devem usar endereços diferentes"},
      {"tls same port other hosts",
       [](Config& c) {
         // Only the ports are compared. These two listeners are on different hosts, yet sharing
         // port 8080 is enough to refuse them.
         c.Addr = "127.0.0.1:8080";
         c.LocalTLSAddr = "192.168.0.2:8080";
       },
       "HTTP e HTTPS local devem usar endereços diferentes"},
      {"tls ok", [](Config& c) { c.LocalTLSAddr = "[::1]:8443"; }, nullptr},
      {"tls with unsplittable addr",
       [](Config& c) {
         // "8080" has no colon and cannot be split into host and port, so there is no HTTP port to
         // compare and the same-port rule does not apply.
         c.Addr = "8080";
         c.LocalTLSAddr = ":8080";
       },
       nullptr},
      {"hsts with tls",
       [](Config& c) {
         // CookieSecure is switched on as well, so the rule that HSTS needs a secure cookie is met
         // and only the conflict with the local TLS listener can fail.
         c.HSTS = c.CookieSecure = true;
         c.LocalTLSAddr = ":8443";
       },
       "CORVANEL_HSTS não pode ser usado com CORVANEL_LOCAL_TLS_ADDR"},
      {"auto", [](Config& c) { c.PublicURL = "auto"; }, nullptr},
      {"auto empty addr",
       [](Config& c) {
         // An empty listen address is accepted with "auto"; the URL is then built with port 8080,
         // as the "auto empty addr" row of the CurrentURLs table shows.
         c.PublicURL = "auto";
         c.Addr = "";
       },
       nullptr},
      {"auto ip addr",
       [](Config& c) {
         c.PublicURL = "auto";
         c.Addr = "[::]:80";
       },
       nullptr},
      {"auto host name",
       [](Config& c) {
         // With "auto" the host part may be absent or an IP address, as in the row above, but not
         // a name, not even localhost.
         c.PublicURL = "auto";
         c.Addr = "localhost:8080";
       },
       "CORVANEL_PUBLIC_URL=auto exige CORVANEL_ADDR com IP opcional e porta válida (ex.: :8080)"},
      {"auto bad port",
       [](Config& c) {
         // Ports end at 65535, so 99999 splits correctly but is out of range.
         c.PublicURL = "auto";
         c.Addr = ":99999";
       },
       "CORVANEL_PUBLIC_URL=auto exige CORVANEL_ADDR com IP opcional e porta válida (ex.: :8080)"},
      {"public with path", [](Config& c) { c.PublicURL = "https://menu.example/casa/"; }, nullptr},
      {"public ftp", [](Config& c) { c.PublicURL = "ftp://x"; },
       "CORVANEL_PUBLIC_URL deve ser uma URL http/https com host, sem credenciais, consulta ou fragmento"},
      {"public no host", [](Config& c) { c.PublicURL = "192.168.0.1:8080"; },
       "CORVANEL_PUBLIC_URL deve ser uma URL http/https com host, sem credenciais, consulta ou fragmento"},
      {"public fragment", [](Config& c) { c.PublicURL = "http://x/#a"; },
       "CORVANEL_PUBLIC_URL deve ser uma URL http/https com host, sem credenciais, consulta ou fragmento"},
      {"public credentials", [](Config& c) { c.PublicURL = "http://u:p@x/"; },
       "CORVANEL_PUBLIC_URL deve ser uma URL http/https com host, sem credenciais, consulta ou fragmento"},
      {"public empty", [](Config& c) { c.PublicURL = ""; },
       "defina CORVANEL_PUBLIC_URL (ex.: http://192.168.1.10:8080)"},
      {"public empty in dev",
       [](Config& c) {
         c.PublicURL = "";
         c.Dev = true;
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new record for each row keeps one row's edit from reaching the next.
    Config c = ValidConfig();
    tc.edit(c);
    if (tc.message == nullptr) {
      EXPECT_NO_THROW(c.Validate());
      continue;
    }
    try {
      c.Validate();
      // Records the failure without throwing, so the handler below does not see it and the
      // remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

// The default record has an empty PublicURL and nothing else wrong, so the argument alone decides
// between an error and success.
TEST(ConfigValidate, PublicURLRequiredOnlyForServe) {
  Config c;
  EXPECT_THROW(c.ValidateCommand(true), std::runtime_error);
  EXPECT_NO_THROW(c.ValidateCommand(false));
  // Everything else is still checked.
  c.LogLevel = "trace";
  // Passing false lifts only the demand for a public URL; a bad log level is still refused.
  EXPECT_THROW(c.ValidateCommand(false), std::runtime_error);
}

TEST(ConfigValidate, ExternalBackupFolder) {
  TempDir dir;
  const std::string db = dir / "data/corvanel.db";
  // An empty backupDir or uploadsDir leaves the folder to be derived from DB, which here gives
  // data/backups and data/uploads under the temporary folder.
  struct Case {
    std::string external;
    std::string backupDir;
    std::string uploadsDir;
    const char* message;  // nullptr: valid
  };
  const char* overlap = "backup externo deve ficar fora das pastas de backup local e uploads";
  // Overlap is refused in both directions: the external folder may neither lie inside a local one
  // nor contain it. Paths are cleaned before comparing, so data/backups/../x becomes data/x, a
  // sibling of the backup folder, and passes. The file system root contains everything but gets
  // its own message, also when written "//".
  const Case cases[] = {
      {dir / "external", "", "", nullptr},
      {dir / "data/uploads", "", "", overlap},             // equal to the uploads folder
      {dir / "data/backups/copy", "", "", overlap},        // inside the backup folder
      {dir / "data", "", "", overlap},                     // contains the backup folder
      {dir / "data/backups/../x", "", "", nullptr},        // a sibling, once cleaned
      {dir / "ext", dir / "ext/local", "", overlap},
      {dir / "ext", "", dir / "ext", overlap},
      {"/", "", "", "backup externo exige uma pasta dedicada"},
      {"//", "", "", "backup externo exige uma pasta dedicada"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.external);
    Config c = ValidConfig();
    c.DB = db;
    c.BackupExternalDir = tc.external;
    c.BackupDir = tc.backupDir;
    c.UploadsDir = tc.uploadsDir;
    if (tc.message == nullptr) {
      EXPECT_NO_THROW(c.Validate());
      continue;
    }
    try {
      c.Validate();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

TEST(ConfigValidate, ExternalBackupRelativeToWorkingDirectory) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  Config c = ValidConfig();  // DB "data/corvanel.db", relative
  c.BackupExternalDir = "data/backups";
  EXPECT_THROW(c.Validate(), std::runtime_error);
  // Absolute here, while the database and its backup folder are relative. The overlap is visible
  // only once both sides are resolved against the working directory.
  c.BackupExternalDir = dir / "data/backups/x";
  EXPECT_THROW(c.Validate(), std::runtime_error);
  c.BackupExternalDir = "elsewhere";
  EXPECT_NO_THROW(c.Validate());
}

// `text` must be a valid address literal, because the parsed optional is dereferenced without a
// check.
netutil::IP Answer(const char* text) { return *netutil::IP::Parse(text); }

// Checks how the public address is chosen and how the staff address follows from it, including the
// inputs for which the result is empty instead of an error.
TEST(CurrentURLs, Cases) {
  struct Case {
    const char* name;
    std::string publicURL, addr, tlsAddr, staffURL;
    std::function<netutil::IP()> resolver;
    const char* wantPublic;
    const char* wantStaff;
  };
  // Counts how often `lan` is asked. Rows of the table raise it as well, so it is set back to 0
  // before the checks that depend on the count.
  int calls = 0;
  const auto lan = [&calls] { ++calls; return Answer("192.168.0.7"); };
  const auto mapped = [] { return Answer("::ffff:10.0.0.5"); };
  const auto loopback = [] { return Answer("127.0.0.2"); };
  const auto pub = [] { return Answer("8.8.8.8"); };
  const auto v6 = [] { return Answer("fd00::1"); };
  const auto fails = []() -> netutil::IP { throw std::runtime_error("no network"); };
  const Case cases[] = {
      {"plain http with tls", "http://192.168.0.10:8080/", ":8080", ":8443", "", nullptr,
       "http://192.168.0.10:8080", "https://192.168.0.10:8443"},
      {"trailing slashes", "http://h.example//", ":8080", "", "", nullptr, "http://h.example", ""},
      {"https is its own staff", "https://menu.example/casa", ":8080", ":8443", "", nullptr,
       "https://menu.example/casa", "https://menu.example/casa"},
      {"staff url wins", "https://menu.example", ":8080", ":8443", "https://equipe.example:9443//", nullptr,
       "https://menu.example", "https://equipe.example:9443"},
      {"ipv6 public host", "http://[fd00::5]:8080", ":8080", ":8443", "", nullptr, "http://[fd00::5]:8080",
       "https://[fd00::5]:8443"},
      {"empty public", "", ":8080", ":8443", "", nullptr, "", ""},
      {"empty public with staff", "", ":8080", ":8443", "https://s", nullptr, "", "https://s"},
      {"tls without port", "http://h", ":8080", "h:", "", nullptr, "http://h", ""},
      {"tls unsplittable", "http://h", ":8080", "8443", "", nullptr, "http://h", ""},
      {"auto with lan", "auto", ":8080", "", "", lan, "http://192.168.0.7:8080", ""},
      {"auto empty addr", "auto", "", "", "", lan, "http://192.168.0.7:8080", ""},
      {"auto unspecified addr", "auto", "0.0.0.0:80", "", "", lan, "http://192.168.0.7:80", ""},
      {"auto ip addr", "auto", "192.168.5.5:80", "", "", fails, "http://192.168.5.5:80", ""},
      {"auto ipv6 addr", "auto", "[fd00::2]:80", ":8443", "", fails, "http://[fd00::2]:80",
       "https://[fd00::2]:8443"},
      {"auto mapped answer", "auto", ":8080", "", "", mapped, "http://10.0.0.5:8080", ""},
      {"auto loopback answer", "auto", ":8080", "", "", loopback, "http://127.0.0.2:8080", ""},
      {"auto public answer", "auto", ":8080", "", "", pub, "http://127.0.0.1:8080", ""},
      {"auto ipv6 answer", "auto", ":8080", "", "", v6, "http://127.0.0.1:8080", ""},
      {"auto resolver error", "auto", ":8080", "", "", fails, "http://127.0.0.1:8080", ""},
      {"auto tls unspecified", "auto", ":8080", "0.0.0.0:8443", "", lan, "http://192.168.0.7:8080",
       "https://192.168.0.7:8443"},
      {"auto tls ip", "auto", ":8080", "192.168.5.5:8443", "", lan, "http://192.168.0.7:8080",
       "https://192.168.5.5:8443"},
      {"auto tls ip only when auto", "http://h.example", ":8080", "192.168.5.5:8443", "", nullptr,
       "http://h.example", "https://h.example:8443"},
      {"auto bad addr", "auto", "8080", ":8443", "https://s", lan, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    c.PublicURL = tc.publicURL;
    c.Addr = tc.addr;
    c.LocalTLSAddr = tc.tlsAddr;
    c.StaffURL = tc.staffURL;
    c.ResolveLocalIPv4 = tc.resolver;
    const URLs u = c.CurrentURLs();
    EXPECT_EQ(u.Public, tc.wantPublic);
    EXPECT_EQ(u.Staff, tc.wantStaff);
    // The shortcut has to give the same address as the full record; it computes the URLs again
    // rather than reusing `u`.
    EXPECT_EQ(c.SecureBaseURL(), tc.wantStaff);
  }

  // An IP address in Addr is used without asking the resolver.
  calls = 0;
  Config c;
  c.PublicURL = "auto";
  c.Addr = "192.168.5.5:80";
  c.ResolveLocalIPv4 = lan;
  c.CurrentURLs();
  EXPECT_EQ(calls, 0);
  // Nothing is cached: every call asks again.
  c.Addr = ":80";
  c.CurrentURLs();
  c.CurrentURLs();
  // Exactly two, one question per call, so a change of network address shows up at the next call.
  EXPECT_EQ(calls, 2);
}

// Whether the secure address guests are sent to is one only the
// installation's own authority certifies, which guests' phones refuse.
TEST(CurrentURLs, StaffLocalAuthority) {
  // There is no column for Addr or the resolver because both are the same in each row; only the
  // settings that decide who certifies the staff address vary.
  struct Case {
    const char* name;
    std::string publicURL, tlsAddr, staffURL;
    const char* wantStaff;
    bool wantLocal;
  };
  const auto lan = [] { return Answer("192.168.0.7"); };
  const Case cases[] = {
      {"local listener, auto", "auto", ":8443", "", "https://192.168.0.7:8443", true},
      {"local listener, named public host", "http://casa.example:8080", ":8443", "", "https://casa.example:8443", true},
      {"https public domain", "https://pedidos.casa.example", ":8443", "", "https://pedidos.casa.example", false},
      {"https public private address", "https://192.168.0.10:8443", "", "", "https://192.168.0.10:8443", true},
      {"staff domain", "auto", ":8443", "https://equipe.casa.example", "https://equipe.casa.example", false},
      {"staff localhost", "auto", ":8443", "https://LocalHost:8443", "https://LocalHost:8443", true},
      {"staff loopback v6", "auto", ":8443", "https://[::1]:8443", "https://[::1]:8443", true},
      {"staff private v6", "auto", "", "https://[fd00::5]:8443", "https://[fd00::5]:8443", true},
      {"staff link-local", "auto", "", "https://169.254.3.4", "https://169.254.3.4", true},
      {"staff public address", "auto", "", "https://203.0.113.9", "https://203.0.113.9", false},
      {"no secure address", "auto", "", "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    c.PublicURL = tc.publicURL;
    c.Addr = ":8080";
    c.LocalTLSAddr = tc.tlsAddr;
    c.StaffURL = tc.staffURL;
    c.ResolveLocalIPv4 = lan;
    const URLs u = c.CurrentURLs();
    EXPECT_EQ(u.Staff, tc.wantStaff);
    EXPECT_EQ(u.StaffLocalAuthority, tc.wantLocal);
  }
}

// Leaves ResolveLocalIPv4 empty, so the real resolver runs and the exact address depends on the
// machine. Only its kind is checked: a private IPv4 address, or loopback, which is also the
// fallback when no network answers.
TEST(CurrentURLs, SystemResolverGivesAUsableAddress) {
  Config c;
  c.PublicURL = "auto";
  const std::string pub = c.CurrentURLs().Public;
  const auto u = netutil::ParseURL(pub);
  const auto ip = netutil::IP::Parse(u.Hostname());
  // Must be ASSERT and not EXPECT: the next line dereferences `ip`, so the test has to stop here
  // when the host did not parse.
  ASSERT_TRUE(ip.has_value()) << pub;
  EXPECT_TRUE(ip->Is4() && (ip->IsPrivate() || ip->IsLoopback())) << pub;
  EXPECT_EQ(u.Port(), "8080");
}

TEST(ConfigPaths, FoldersBesideTheDatabase) {
  Config c;
  EXPECT_EQ(c.UploadsPath(), "data/uploads");
  EXPECT_EQ(c.BackupPath(), "data/backups");
  // A database path without a folder gives plain "uploads", with no leading "./".
  c.DB = "corvanel.db";
  EXPECT_EQ(c.UploadsPath(), "uploads");
  // The "./" in the middle disappears from the derived path, which shows that it is cleaned and
  // not just cut at the last slash.
  c.DB = "/srv/corvanel/./db/x.db";
  EXPECT_EQ(c.BackupPath(), "/srv/corvanel/db/backups");
  // Folders set explicitly come back untouched, trailing slash included; only the derived ones are
  // cleaned.
  c.UploadsDir = "media/";
  c.BackupDir = "/b";
  EXPECT_EQ(c.UploadsPath(), "media/");
  EXPECT_EQ(c.BackupPath(), "/b");
}

TEST(ConfigRemote, WarningForPlainHttpElsewhere) {
  Config c = Defaults();
  EXPECT_EQ(c.RemoteWarning(), "");
  // Neither https nor any spelling of the local machine gives a warning, the same loopback forms
  // that validation accepts over plain http without a passphrase.
  for (const char* quiet : {"https://192.0.2.10/", "http://127.0.0.1:9/", "http://[::1]/", "http://localhost/"}) {
    c.RemoteURL = quiet;
    EXPECT_EQ(c.RemoteWarning(), "") << quiet;
  }
  c.RemoteURL = "http://192.0.2.10/";
  EXPECT_EQ(c.RemoteWarning(),
            "CORVANEL_REMOTE_URL usa http para outra máquina: o token do receptor viaja sem proteção; prefira https");
}

TEST(ConfigRemote, Settings) {
  Config c;
  c.RemoteURL = "https://r";
  c.RemoteToken = "t";
  // The interval and hour differ from the defaults of both Config and RemoteSettings, so a field
  // that was not copied would be noticed.
  c.RemoteInterval = 2min;
  c.BackupHour = 3;
  c.BackupPassphrase = "p";
  const RemoteSettings r = c.RemoteConfig();
  EXPECT_EQ(r.BaseURL, "https://r");
  EXPECT_EQ(r.Token, "t");
  EXPECT_EQ(r.HeartbeatInterval, 2min);
  EXPECT_EQ(r.BackupHour, 3);
  EXPECT_EQ(r.BackupPassphrase, "p");
}

TEST(ConfigFlags, OverrideFieldsAndCheckInterval) {
  Config c;
  // Both secrets start with a value so that the parse has to replace them, not just fill in empty
  // fields.
  c.RemoteToken = "token-SECRET";
  c.BackupPassphrase = "passphrase-SECRET";
  FlagSet fs("serve");
  Flags(fs, c);
  // Mixes the accepted spellings: a value as the next argument, a value after "=", and flags that
  // stand alone. "rest" follows -cookie-secure directly and must come back as a leftover argument,
  // so a flag does not take the next word as its value.
  const auto rest = fs.Parse({"-remote-url", "https://r", "-remote-token=t2", "-remote-interval=2m",
                              "-backup-hour", "5", "-backup-keep=3", "-backup-dir", "bd", "-backup-passphrase=pp",
                              "-trusted-proxy=10.0.0.0/8", "-log-level=debug", "-hsts", "-uploads=up",
                              "-public-url=auto", "-staff-url=https://s", "-db=x.db", "-addr=:9000",
                              "-tls-addr=:9443", "-dev", "-cookie-secure", "rest"});
  EXPECT_EQ(rest, std::vector<std::string>{"rest"});
  EXPECT_EQ(c.RemoteURL, "https://r");
  EXPECT_EQ(c.RemoteToken, "t2");
  EXPECT_EQ(c.RemoteInterval, 2min);
  EXPECT_EQ(c.BackupHour, 5);
  EXPECT_EQ(c.BackupKeep, 3);
  EXPECT_EQ(c.BackupDir, "bd");
  EXPECT_EQ(c.BackupPassphrase, "pp");
  EXPECT_EQ(c.TrustedProxy, "10.0.0.0/8");
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_TRUE(c.HSTS && c.Dev && c.CookieSecure);
  EXPECT_EQ(c.UploadsDir, "up");
  EXPECT_EQ(c.PublicURL, "auto");
  EXPECT_EQ(c.StaffURL, "https://s");
  EXPECT_EQ(c.DB, "x.db");
  EXPECT_EQ(c.Addr, ":9000");
  EXPECT_EQ(c.LocalTLSAddr, ":9443");

  // A separate record and option set, so the interval still has its default of 5 minutes when the
  // refused value arrives.
  Config d;
  FlagSet fs2("serve");
  Flags(fs2, d);
  try {
    // "59s" is a readable duration just under the minimum. It is refused during parsing, with the
    // option's name in the message, before any validation of the record.
    fs2.Parse({"-remote-interval", "59s"});
    ADD_FAILURE();
  } catch (const FlagError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid value \"59s\" for flag -remote-interval: intervalo remoto deve ser pelo menos 1m");
  }
  // A refused value must leave the field as it was.
  EXPECT_EQ(d.RemoteInterval, 5min);
  // Options the environment alone sets are not registered.
  for (const char* name : {"smtp-host", "log-format", "webhooks", "cookie-namespace", "proxy-headers", "vite-url"}) {
    EXPECT_FALSE(fs2.Has(name)) << name;
  }
}

// The help text shows current field values as defaults, so the secrets are filled in first to
// prove that those two options are excepted.
TEST(ConfigFlags, UsageShowsHelpTextsButNoSecrets) {
  Config c;
  c.RemoteToken = "token-SECRET";
  c.BackupPassphrase = "passphrase-SECRET";
  FlagSet fs("serve");
  Flags(fs, c);
  const std::string usage = fs.Usage();
  // Both secret values contain this word, so a single search over the whole text covers them.
  EXPECT_EQ(usage.find("SECRET"), std::string::npos);
  // The defaults show how values are printed: strings in quotes, numbers bare, and five minutes as
  // 5m0s.
  for (const char* text :
       {"URL remota", "Token remoto", "Intervalo remoto (padrão 5m, mínimo 1m) (default 5m0s)", "Hora do backup (default 4)",
        "Retenção local (default 7)", "Diretório de backups", "Senha de criptografia", "CIDRs dos proxies confiáveis",
        "Nível de log: debug|info|warn|error (default \"info\")", "HSTS: use somente atrás de HTTPS",
        "Diretório das imagens do cardápio", "URL pública para QR Codes ou auto para acompanhar a rede ativa",
        "Origem HTTPS da equipe, pesquisas e credenciais", "Arquivo SQLite (default \"data/corvanel.db\")",
        "Endereço HTTP (default \":8080\")",
        "Endereço HTTPS com certificado local para a equipe (ex.: :8443)", "Desenvolvimento", "Cookie HTTPS"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

// Covers the helpers themselves: if setting, reading or removing a variable misbehaved, the
// results of the ConfigEnv tests would mean nothing.
class EnvHelpers : public CleanEnv {};

TEST_F(EnvHelpers, SetGetUnsetAndList) {
  // The value contains "=" on purpose: a name ends at the first "=", so the listing below has to
  // give the name alone and the value has to come back whole.
  SetEnv("CORVANEL_T_HELPER", "a=b");
  EXPECT_EQ(GetEnv("CORVANEL_T_HELPER"), "a=b");
  const auto names = EnvironNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "CORVANEL_T_HELPER"), names.end());
  SetEnv("CORVANEL_T_HELPER", "");
  // Set to empty must read back as "", not as absent; the LookupEnv tests depend on this
  // difference.
  EXPECT_EQ(GetEnv("CORVANEL_T_HELPER"), "");
  UnsetEnv("CORVANEL_T_HELPER");
  EXPECT_FALSE(GetEnv("CORVANEL_T_HELPER").has_value());
  // Removing a variable that is already gone is not an error, so cleanup can run without checking
  // first.
  EXPECT_NO_THROW(UnsetEnv("CORVANEL_T_HELPER"));

  EXPECT_THROW(SetEnv("", "x"), std::system_error);
  EXPECT_THROW(SetEnv("A=B", "x"), std::system_error);
  // The explicit length of 3 keeps the NUL inside the name. Built from the literal alone, the view
  // would end at the NUL and pass the valid name "A".
  EXPECT_THROW(SetEnv(std::string_view("A\0B", 3), "x"), std::system_error);
  EXPECT_THROW(SetEnv("CORVANEL_T_HELPER", std::string_view("a\0b", 3)), std::system_error);
  EXPECT_THROW(UnsetEnv("A=B"), std::system_error);
  // Reading an impossible name gives nothing, whereas setting or removing one throws.
  EXPECT_FALSE(GetEnv("A=B").has_value());
}

}  // namespace
}  // namespace corvanel::config
