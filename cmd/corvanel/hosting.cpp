#include "hosting.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "config/env.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "netutil/hostport.h"
#include "netutil/url.h"
#include "jsonutil/operation_json.h"
#include "platform/fs.h"

namespace corvanel::app {
namespace {

using opjson::Json;
using opjson::KeyIs;

// The settings sections of the operation file.
struct QuintorSettings {
  std::string DatabasePath;
  std::int64_t APIPort = 0;
  std::int64_t TLSPort = 0;
  std::string URLAPI;
  std::string URLStaff;
  std::string NetworkHost;
  std::vector<std::pair<std::string, std::string>> Environment;  // in file order
};

template <typename F>
void ForMembers(const Json& obj, std::string_view where, F&& f) {
  if (obj.is_null()) return;
  if (!obj.is_object()) throw std::runtime_error(fmt::format("json: cannot unmarshal non-object into field {}", where));
  for (const auto& [key, value] : obj.items()) f(key, value);
}

QuintorSettings DecodeSettings(const std::string& path) {
  Json doc = opjson::Parse(opjson::ReadFile(path));
  if (!doc.is_null() && !doc.is_object()) throw std::runtime_error("json: operation file is not an object");
  QuintorSettings s;
  ForMembers(doc, "file", [&](const std::string& key, const Json& v) {
    if (KeyIs(key, "database")) {
      ForMembers(v, "database", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "path")) opjson::DecodeText(x, "database.path", s.DatabasePath);
      });
    } else if (KeyIs(key, "ports")) {
      ForMembers(v, "ports", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "api")) opjson::DecodeInt(x, "ports.api", s.APIPort);
        else if (KeyIs(k, "tls")) opjson::DecodeInt(x, "ports.tls", s.TLSPort);
      });
    } else if (KeyIs(key, "urls")) {
      ForMembers(v, "urls", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "api")) opjson::DecodeText(x, "urls.api", s.URLAPI);
        else if (KeyIs(k, "staff")) opjson::DecodeText(x, "urls.staff", s.URLStaff);
      });
    } else if (KeyIs(key, "network")) {
      ForMembers(v, "network", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "host")) opjson::DecodeText(x, "network.host", s.NetworkHost);
      });
    } else if (KeyIs(key, "environment")) {
      if (v.is_null()) return;
      s.Environment.clear();
      ForMembers(v, "environment", [&](const std::string& k, const Json& x) {
        std::string value;
        opjson::DecodeText(x, "environment." + k, value);
        s.Environment.emplace_back(k, value);
      });
    }
  });
  return s;
}

bool ValidPort(std::int64_t p) { return p >= 1 && p <= 65535; }

std::string Address(const std::string& host, std::int64_t port) {
  return netutil::JoinHostPort(host, std::to_string(port));
}

std::string TrimSpace(std::string_view s) { return std::string(netutil::TrimSpace(s)); }

}  // namespace

void LoadQuintor(const std::string& path) {
  QuintorSettings s = DecodeSettings(path);
  if (s.NetworkHost.empty()) s.NetworkHost = "127.0.0.1";
  if (s.DatabasePath.empty() || !ValidPort(s.APIPort) || !ValidPort(s.TLSPort) || s.APIPort == s.TLSPort) {
    throw std::runtime_error(fmt::format("configure database.path e ports.api/tls em {}", path));
  }
  auto lan = config::GetEnv("QUINTOR_CORVANEL_RUN_LAN");
  if (lan && *lan == "1") {
    s.NetworkHost = "0.0.0.0";
    s.URLAPI = "auto";
    s.URLStaff.clear();
  }
  for (const auto& [key, value] : s.Environment) {
    if (key.rfind("CORVANEL_", 0) != 0) throw std::runtime_error(fmt::format("chave invalida em environment: {}", key));
  }

  for (const auto& name : config::EnvironNames()) {
    if (name.rfind("CORVANEL_", 0) == 0 || name.rfind("ZEV_", 0) == 0) config::UnsetEnv(name);
  }
  for (const auto& [key, value] : s.Environment) config::SetEnv(key, value);
  config::SetEnv("CORVANEL_DB", s.DatabasePath);
  config::SetEnv("CORVANEL_ADDR", Address(s.NetworkHost, s.APIPort));
  config::SetEnv("CORVANEL_LOCAL_TLS_ADDR", Address(s.NetworkHost, s.TLSPort));
  config::SetEnv("CORVANEL_PUBLIC_URL", s.URLAPI);
  config::SetEnv("CORVANEL_STAFF_URL", s.URLStaff);
}

ZarnhostResult ApplyZarnhost() {
  ZarnhostResult r;
  std::string dataDir = TrimSpace(config::GetEnv("ZARNHOST_DATA_DIR").value_or(""));
  if (dataDir.empty()) return r;

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dataDir, ec);
  if (ec) throw std::runtime_error(fmt::format("ZARNHOST_DATA_DIR inválido: {}", ec.message()));
  abs = abs.lexically_normal();
  std::string absText = abs.string();
  while (absText.size() > 1 && absText.back() == '/') absText.pop_back();
  try {
    platform::MakeDirs(absText, 0700);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("preparar ZARNHOST_DATA_DIR: {}", e.what()));
  }

  const auto port = netutil::ParseIntField(config::GetEnv("PORT").value_or(""), 1, 65535,
                                           {.trimSpace = true, .allowPlus = false});
  if (!port) throw std::runtime_error("PORT ausente ou inválida; o Zarnhost deve informar a porta do componente");
  std::string addr = "127.0.0.1:" + std::to_string(*port);

  std::string publicURL = TrimSpace(config::GetEnv("ZARNHOST_PUBLIC_URL").value_or(""));
  while (!publicURL.empty() && publicURL.back() == '/') publicURL.pop_back();
  if (publicURL.empty()) {
    publicURL = "http://" + addr;
    r.PublicURLMissing = true;
  }
  const char* badURL = "ZARNHOST_PUBLIC_URL deve ser uma URL http/https com host, sem credenciais, consulta ou fragmento";
  netutil::URL u;
  try {
    u = netutil::ParseURL(publicURL);
  } catch (const std::exception&) {
    throw std::runtime_error(badURL);
  }
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Host.empty() || u.User || !u.RawQuery.empty() ||
      u.ForceQuery || u.HasFragment) {
    throw std::runtime_error(badURL);
  }
  const bool secure = u.Scheme == "https";

  config::SetEnv("CORVANEL_DB", (std::filesystem::path(absText) / "corvanel.db").string());
  config::SetEnv("CORVANEL_TEMP_DIR", (std::filesystem::path(absText) / "_temp").string());
  config::SetEnv("CORVANEL_ADDR", addr);
  config::SetEnv("CORVANEL_PUBLIC_URL", publicURL);
  config::SetEnv("CORVANEL_UPLOADS", "");
  config::SetEnv("CORVANEL_BACKUP_DIR", "");
  config::SetEnv("CORVANEL_LOCAL_TLS_ADDR", "");
  config::SetEnv("CORVANEL_STAFF_URL", "");
  config::SetEnv("CORVANEL_PROXY_HEADERS", "cloudflare");
  config::SetEnv("CORVANEL_DEV", "false");
  config::SetEnv("CORVANEL_COOKIE_SECURE", secure ? "true" : "false");
  if (!secure) config::SetEnv("CORVANEL_HSTS", "false");
  if (TrimSpace(config::GetEnv("CORVANEL_TRUSTED_PROXY").value_or("")).empty()) {
    config::SetEnv("CORVANEL_TRUSTED_PROXY", "127.0.0.1/32,::1/128");
  }

  r.DataDir = absText;
  r.Addr = addr;
  r.PublicURL = publicURL;
  r.Applied = true;
  return r;
}

void ReportZarnhost(const ZarnhostResult& r) {
  if (!r.Applied) return;
  logging::Info("Zarnhost: configuração aplicada", {{"addr", r.Addr}, {"dados", r.DataDir}, {"url_publica", r.PublicURL}});
  if (r.PublicURLMissing) {
    logging::Warn("Zarnhost: ZARNHOST_PUBLIC_URL ausente; QR Codes e acesso da equipe exigem o domínio do componente");
  }
}

}  // namespace corvanel::app
