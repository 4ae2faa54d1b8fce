#include "hosting.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvanel::app {
namespace {

using testing::Env;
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

TEST(LoadQuintor, RefusesBadSettingsBeforeChangingAnything) {
  EnvGuard guard;
  TempDir dir;
  struct Case {
    std::string file;
    std::string error;
  };
  const std::string ports = R"("ports": {"api": 8080, "tls": 8443})";
  const std::vector<Case> cases = {
      {R"({"ports": {"api": 8080, "tls": 8443}})", "configure database.path e ports.api/tls em "},
      {R"({"database": {"path": "d.db"}, "ports": {"api": 8080, "tls": 8080}})", "configure database.path e ports.api/tls em "},
      {R"({"database": {"path": "d.db"}, "ports": {"api": 0, "tls": 8443}})", "configure database.path e ports.api/tls em "},
      {R"({"database": {"path": "d.db"}, "ports": {"api": 8080, "tls": 65536}})", "configure database.path e ports.api/tls em "},
      {R"({"database": {"path": "d.db"}, "ports": {"api": "8080", "tls": 8443}})",
       "json: cannot unmarshal string into field ports.api of type int"},
      {R"({"database": {"path": "d.db"}, )" + ports + R"(, "environment": {"ZEV_DB": "x"}})",
       "chave invalida em environment: ZEV_DB"},
      {R"({"database": {"path": "d.db"}, )" + ports + R"(, "environment": {"PATH": "/tmp"}})",
       "chave invalida em environment: PATH"},
      {R"({"database": {"path": "d.db"}, )" + ports + R"(, "environment": {"CORVANEL_DEV": true}})",
       "json: cannot unmarshal bool into field environment.CORVANEL_DEV of type string"},
  };
  ::setenv("CORVANEL_SMTP_HOST", "inherited", 1);
  for (const auto& c : cases) {
    std::string path = dir.Write("op.json", c.file);
    std::string want = c.error;
    if (want.rfind("configure", 0) == 0) want += path;
    EXPECT_EQ(ErrorOf([&] { LoadQuintor(path); }), want) << c.file;
    EXPECT_EQ(Env("CORVANEL_SMTP_HOST"), "inherited");
  }
}

TEST(LoadQuintor, FileSettingsReplaceTheInheritedOnes) {
  struct Case {
    std::string network;
    std::string lan;  // QUINTOR_CORVANEL_RUN_LAN, "" for unset
    std::string addr, tls, publicURL, staffURL;
  };
  const std::vector<Case> cases = {
      {"", "", "127.0.0.1:8080", "127.0.0.1:8443", "http://pub", "https://staff"},
      {R"("network": {"host": "192.168.0.9"},)", "", "192.168.0.9:8080", "192.168.0.9:8443", "http://pub", "https://staff"},
      {R"("network": {"host": "::1"},)", "", "[::1]:8080", "[::1]:8443", "http://pub", "https://staff"},
      {"", "1", "0.0.0.0:8080", "0.0.0.0:8443", "auto", ""},
      {"", "true", "127.0.0.1:8080", "127.0.0.1:8443", "http://pub", "https://staff"},
      {"", "01", "127.0.0.1:8080", "127.0.0.1:8443", "http://pub", "https://staff"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EnvGuard guard;
    ::setenv("CORVANEL_SMTP_HOST", "inherited", 1);
    ::setenv("ZEV_ADDR", "legacy", 1);
    if (!c.lan.empty()) ::setenv("QUINTOR_CORVANEL_RUN_LAN", c.lan.c_str(), 1);
    std::string path = dir.Write("op.json", R"({"database": {"path": "data/x.db"},
        "Ports": {"API": 8080, "tls": 8443}, )" + c.network + R"(
        "urls": {"api": "http://pub", "staff": "https://staff"},
        "environment": {"CORVANEL_DB": "overwritten", "CORVANEL_LOG_LEVEL": "debug"}})");
    LoadQuintor(path);
    EXPECT_EQ(Env("CORVANEL_ADDR"), c.addr) << c.network << c.lan;
    EXPECT_EQ(Env("CORVANEL_LOCAL_TLS_ADDR"), c.tls);
    EXPECT_EQ(Env("CORVANEL_PUBLIC_URL"), c.publicURL);
    EXPECT_EQ(Env("CORVANEL_STAFF_URL"), c.staffURL);
    EXPECT_EQ(Env("CORVANEL_DB"), "data/x.db");
    EXPECT_EQ(Env("CORVANEL_LOG_LEVEL"), "debug");
    EXPECT_EQ(Env("CORVANEL_SMTP_HOST"), "<unset>");
    EXPECT_EQ(Env("ZEV_ADDR"), "<unset>");
  }
}

TEST(LoadQuintor, EmptyURLsAreStillSet) {
  EnvGuard guard;
  TempDir dir;
  LoadQuintor(dir.Write("op.json", R"({"database": {"path": "x.db"}, "ports": {"api": 1, "tls": 2}})"));
  EXPECT_EQ(Env("CORVANEL_PUBLIC_URL"), "");
  EXPECT_EQ(Env("CORVANEL_STAFF_URL"), "");
}

TEST(ApplyZarnhost, NothingWithoutDataDir) {
  EnvGuard guard;
  ::unsetenv("ZARNHOST_DATA_DIR");
  ::setenv("CORVANEL_ADDR", ":9", 1);
  EXPECT_FALSE(ApplyZarnhost().Applied);
  ::setenv("ZARNHOST_DATA_DIR", "  ", 1);
  EXPECT_FALSE(ApplyZarnhost().Applied);
  EXPECT_EQ(Env("CORVANEL_ADDR"), ":9");
}

TEST(ApplyZarnhost, ChecksPortAndPublicURL) {
  TempDir dir;
  struct Case {
    std::string port, url, error;
  };
  const std::string badPort = "PORT ausente ou inválida; o Zarnhost deve informar a porta do componente";
  const std::string badURL =
      "ZARNHOST_PUBLIC_URL deve ser uma URL http/https com host, sem credenciais, consulta ou fragmento";
  const std::vector<Case> cases = {
      {"", "", badPort},
      {"0", "", badPort},
      {"65536", "", badPort},
      {"80x", "", badPort},
      {"8080", "https://a.example?x=1", badURL},
      {"8080", "https://u:p@a.example", badURL},
      {"8080", "https://a.example#top", badURL},
      {"8080", "ftp://a.example", badURL},
      {"8080", "https://", badURL},
  };
  for (const auto& c : cases) {
    EnvGuard guard;
    ::setenv("ZARNHOST_DATA_DIR", (dir.path() + "/data").c_str(), 1);
    ::setenv("PORT", c.port.c_str(), 1);
    ::setenv("ZARNHOST_PUBLIC_URL", c.url.c_str(), 1);
    ::setenv("CORVANEL_ADDR", "untouched", 1);
    EXPECT_EQ(ErrorOf([] { ApplyZarnhost(); }), c.error) << c.port << " " << c.url;
    EXPECT_EQ(Env("CORVANEL_ADDR"), "untouched");
  }
}

TEST(ApplyZarnhost, SecurePublicURL) {
  EnvGuard guard;
  TempDir dir;
  ::setenv("ZARNHOST_DATA_DIR", (dir.path() + "/z/data/").c_str(), 1);
  ::setenv("PORT", " 8081 ", 1);
  ::setenv("ZARNHOST_PUBLIC_URL", " https://corvanel.example.com/app// ", 1);
  ::setenv("CORVANEL_HSTS", "true", 1);
  ::setenv("CORVANEL_TRUSTED_PROXY", "10.0.0.0/8", 1);
  ::setenv("CORVANEL_LOCAL_TLS_ADDR", ":8443", 1);
  auto r = ApplyZarnhost();
  EXPECT_TRUE(r.Applied);
  EXPECT_FALSE(r.PublicURLMissing);
  EXPECT_EQ(r.DataDir, dir.path() + "/z/data");
  EXPECT_EQ(r.Addr, "127.0.0.1:8081");
  EXPECT_EQ(r.PublicURL, "https://corvanel.example.com/app");
  struct stat st {};
  ASSERT_EQ(::stat(r.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(Env("CORVANEL_DB"), r.DataDir + "/corvanel.db");
  EXPECT_EQ(Env("CORVANEL_TEMP_DIR"), r.DataDir + "/_temp");
  EXPECT_EQ(Env("CORVANEL_ADDR"), "127.0.0.1:8081");
  EXPECT_EQ(Env("CORVANEL_PUBLIC_URL"), "https://corvanel.example.com/app");
  EXPECT_EQ(Env("CORVANEL_UPLOADS"), "");
  EXPECT_EQ(Env("CORVANEL_BACKUP_DIR"), "");
  EXPECT_EQ(Env("CORVANEL_LOCAL_TLS_ADDR"), "");
  EXPECT_EQ(Env("CORVANEL_STAFF_URL"), "");
  EXPECT_EQ(Env("CORVANEL_PROXY_HEADERS"), "cloudflare");
  EXPECT_EQ(Env("CORVANEL_DEV"), "false");
  EXPECT_EQ(Env("CORVANEL_COOKIE_SECURE"), "true");
  EXPECT_EQ(Env("CORVANEL_HSTS"), "true");
  EXPECT_EQ(Env("CORVANEL_TRUSTED_PROXY"), "10.0.0.0/8");
}

TEST(ApplyZarnhost, MissingPublicURLFallsBackToLoopbackHTTP) {
  EnvGuard guard;
  TempDir dir;
  ::setenv("ZARNHOST_DATA_DIR", dir.path().c_str(), 1);
  ::setenv("PORT", "9000", 1);
  ::unsetenv("ZARNHOST_PUBLIC_URL");
  ::setenv("CORVANEL_HSTS", "true", 1);
  ::setenv("CORVANEL_TRUSTED_PROXY", "  ", 1);
  auto r = ApplyZarnhost();
  EXPECT_TRUE(r.PublicURLMissing);
  EXPECT_EQ(r.PublicURL, "http://127.0.0.1:9000");
  EXPECT_EQ(Env("CORVANEL_COOKIE_SECURE"), "false");
  EXPECT_EQ(Env("CORVANEL_HSTS"), "false");
  EXPECT_EQ(Env("CORVANEL_TRUSTED_PROXY"), "127.0.0.1/32,::1/128");
}

}  // namespace
}  // namespace corvanel::app
