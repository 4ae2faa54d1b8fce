#include "web/core_routes.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "web/responses.h"

namespace corvanel::web {

namespace {

constexpr std::uint64_t kMinFree = 104857600;  // 100 MiB
constexpr auto kProbeTimeout = std::chrono::seconds(2);

std::uint64_t StatFree(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "statvfs " + folder);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string RFC3339Seconds(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

void health(httpd::ResponseWriter& w, httpd::Request&) {
  // The type the body would be sniffed as, set so that it is not sniffed.
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ok");
}

void healthJSON(const HealthProbes& probes, httpd::ResponseWriter& w, httpd::Request& r) {
  auto now = probes.now();
  nlohmann::json out = {{"status", "ok"}, {"db", "ok"}, {"disk", "ok"}, {"time", RFC3339Seconds(now)}};
  int status = 200;

  if (probes.db) {
    try {
      probes.db(r.cancel, std::chrono::steady_clock::now() + kProbeTimeout);
    } catch (const std::exception&) {
      out["db"] = "falha na consulta";
      status = 503;
    }
  } else {
    out["db"] = "verificação indisponível";
    status = 503;
  }

  try {
    std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(probes.dbPath).parent_path());
    std::uint64_t free = probes.diskFree ? probes.diskFree(folder.lexically_normal().string())
                                         : StatFree(folder.lexically_normal().string());
    if (free < kMinFree) {
      out["disk"] = "espaço livre inferior a 100 MB";
      status = 503;
    }
  } catch (const std::exception&) {
    out["disk"] = "falha ao verificar espaço";
    status = 503;
  }

  if (status != 200) out["status"] = "degraded";
  if (probes.signedIn) {
    nlohmann::json extra = probes.signedIn(r);
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    }
  }
  jsonResponse(w, status, out);
}

void serveUpload(const uploads::Service& media, std::optional<std::int64_t> userEstablishment,
                 httpd::ResponseWriter& w, httpd::Request& r) {
  if (userEstablishment && r.PathValue("est") != std::to_string(*userEstablishment)) {
    httpd::NotFound(w, r);
    return;
  }
  media.ServeHTTP(w, r);
}

}  // namespace corvanel::web
