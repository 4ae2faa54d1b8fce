#include "receiver/installation.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "jsonutil/json_text.h"
#include "jsonutil/operation_json.h"
#include "platform/fs.h"
#include "receiver/temp_file.h"

namespace corvanel::receiver {

namespace {

using Json = nlohmann::ordered_json;

// Member names match without regard to ASCII letter case, as the records'
// first writers decoded them.
using opjson::KeyIs;

Json InstantJSON(const std::optional<remote::Instant>& at) {
  if (!at) return nullptr;
  return remote::FormatInstant(*at);
}

void DecodeText(const Json& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
}

void DecodeInstant(const Json& v, std::optional<remote::Instant>& out) {
  if (v.is_null()) {
    out.reset();
  } else if (v.is_string()) {
    if (auto at = remote::ParseInstant(v.get<std::string>())) out = *at;
  }
}

void DecodeInt(const Json& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
}

std::string InstallationsDir(const std::string& dir) { return dir + "/installations"; }

}  // namespace

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string EncodeInstallation(const Installation& rec) {
  Json j = Json::object();
  j["installation_id"] = rec.InstallationID;
  j["establishment"] = rec.Establishment;
  j["version"] = rec.Version;
  j["last_heartbeat_at"] = InstantJSON(rec.LastHeartbeatAt);
  j["last_backup_at"] = InstantJSON(rec.LastBackupAt);
  j["last_backup_name"] = rec.LastBackupName;
  j["status"] = rec.Status;
  j["heartbeat_interval_s"] = rec.HeartbeatIntervalS;
  return jsonutil::HTMLSafe(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Installation LoadInstallation(const std::string& dir, const std::string& id) {
  if (!ValidID(id)) throw std::invalid_argument("installation id invalid");
  Installation rec;
  rec.InstallationID = id;
  std::ifstream in(InstallationsDir(dir) + "/" + id + ".json", std::ios::binary);
  if (!in) return rec;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return rec;
  Json j = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return rec;
  for (const auto& [key, v] : j.items()) {
    if (KeyIs(key, "establishment")) DecodeText(v, rec.Establishment);
    else if (KeyIs(key, "version")) DecodeText(v, rec.Version);
    else if (KeyIs(key, "last_heartbeat_at")) DecodeInstant(v, rec.LastHeartbeatAt);
    else if (KeyIs(key, "last_backup_at")) DecodeInstant(v, rec.LastBackupAt);
    else if (KeyIs(key, "last_backup_name")) DecodeText(v, rec.LastBackupName);
    else if (KeyIs(key, "status")) DecodeText(v, rec.Status);
    else if (KeyIs(key, "heartbeat_interval_s")) DecodeInt(v, rec.HeartbeatIntervalS);
    // The identifier stays the one asked for: a record file never chooses
    // which file it is saved to next.
  }
  return rec;
}

void SaveInstallation(const std::string& dir, const Installation& rec) {
  if (!ValidID(rec.InstallationID)) throw std::invalid_argument("installation id invalid");
  const std::string folder = InstallationsDir(dir);
  platform::MakeDirs(folder, 0700);
  Installation stored = rec;
  stored.Status.clear();  // the status is worked out at each status answer, never stored
  TempFile tmp(folder, ".installation-");
  tmp.Write(EncodeInstallation(stored));
  tmp.RenameTo(folder + "/" + rec.InstallationID + ".json");
}

}  // namespace corvanel::receiver
