#pragma once
// The routes of the web core that are not pages: the plain liveness probe
// (GET /healthz), the JSON health report (GET /api/health) over small probes,
// so that it works without the database layer, and uploaded media
// (GET /uploads/{est}/{file}).

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "httpd/http.h"
#include "uploads/uploads.h"

namespace corvanel::web {

// What the health report looks at.
struct HealthProbes {
  // The store's database probe, run with the request's cancellation and a
  // deadline 2 seconds away; it throws when the database does not answer.
  // Empty when the store offers no probe.
  std::function<void(std::stop_token cancel, std::chrono::steady_clock::time_point deadline)> db;
  // The database file; the free space of the volume of its folder is checked.
  std::string dbPath;
  // Free bytes of the volume that holds `folder`; throws on failure. Empty:
  // the file system's own figure (statvfs).
  std::function<std::uint64_t(const std::string& folder)> diskFree;
  // The clock (required).
  std::function<std::chrono::system_clock::time_point()> now;
  // For a signed-in user, the members added to the report (version, remote,
  // backup, webhooks); a null value for an anonymous request. Empty: none.
  std::function<nlohmann::json(httpd::Request&)> signedIn;
};

// GET /healthz: 200 with the body "ok".
void health(httpd::ResponseWriter& w, httpd::Request& r);

// GET /api/health: status, db, disk and time (plus the signed-in members),
// 200 when every check passed, else 503 with status "degraded". No error
// text of a probe reaches the client.
void healthJSON(const HealthProbes& probes, httpd::ResponseWriter& w, httpd::Request& r);

// GET /uploads/{est}/{file}: a signed-in user (`userEstablishment` set)
// gets 404 unless {est} is exactly the decimal id of the user's
// establishment; anonymous requests are served (guest pages show the media).
void serveUpload(const uploads::Service& media, std::optional<std::int64_t> userEstablishment,
                 httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace corvanel::web
