#include "web/core_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "httpd/mux.h"
#include "httpd/recorder.h"

namespace corvanel::web {
namespace {

TEST(CoreRoutes, Healthz) {
  httpd::Request r;
  httpd::ResponseRecorder w;
  health(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok");
}

nlohmann::json Report(const HealthProbes& p, int& status) {
  httpd::Request r;
  httpd::ResponseRecorder w;
  healthJSON(p, w, r);
  status = w.status;
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json; charset=utf-8");
  return nlohmann::json::parse(w.body);
}

TEST(CoreRoutes, HealthReport) {
  HealthProbes p;
  p.dbPath = "data/corvanel.db";
  p.db = [](std::stop_token, std::chrono::steady_clock::time_point) {};
  std::string asked;
  p.diskFree = [&](const std::string& folder) -> std::uint64_t {
    asked = folder;
    return 500ull << 20;
  };
  p.now = [] { return std::chrono::system_clock::from_time_t(1700000000); };
  int status = 0;
  auto ok = Report(p, status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ok, nlohmann::json({{"status", "ok"}, {"db", "ok"}, {"disk", "ok"}, {"time", "2023-11-14T22:13:20Z"}}));
  EXPECT_EQ(asked, (std::filesystem::current_path() / "data").string());

  p.diskFree = [](const std::string&) -> std::uint64_t { return 50ull << 20; };
  auto low = Report(p, status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(low["status"], "degraded");
  EXPECT_EQ(low["disk"], "espaço livre inferior a 100 MB");

  p.diskFree = [](const std::string&) -> std::uint64_t { throw std::runtime_error("no statfs"); };
  p.db = [](std::stop_token, std::chrono::steady_clock::time_point) { throw std::runtime_error("database is locked"); };
  auto bad = Report(p, status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(bad["db"], "falha na consulta");
  EXPECT_EQ(bad["disk"], "falha ao verificar espaço");

  p.db = nullptr;
  p.diskFree = nullptr;  // the real volume of the working folder
  p.signedIn = [](httpd::Request&) { return nlohmann::json{{"version", "1.2.3"}}; };
  auto none = Report(p, status);
  EXPECT_EQ(none["db"], "verificação indisponível");
  EXPECT_EQ(none["version"], "1.2.3");
}

TEST(CoreRoutes, UploadsOfAnotherEstablishmentAreHiddenFromStaff) {
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / ("web-uploads-" + std::to_string(::getpid()));
  uploads::Service media(dir);
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string("\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde", 25);
  std::string name = media.Store({}, 3, uploads::ReaderFrom(png));
  httpd::ServeMux mux;
  std::optional<std::int64_t> user;
  mux.Handle("GET /uploads/{est}/{file}", [&](httpd::ResponseWriter& w, httpd::Request& r) { serveUpload(media, user, w, r); });
  auto get = [&] {
    httpd::Request r;
    r.method = "GET";
    httpd::SplitTarget("/uploads/" + name, r.path, r.raw_path, r.raw_query);
    httpd::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w.status;
  };
  EXPECT_EQ(get(), 200);  // a guest
  user = 2;
  EXPECT_EQ(get(), 404);
  user = 3;
  EXPECT_EQ(get(), 200);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvanel::web
