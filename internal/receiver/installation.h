#pragma once
// The receiver's record of one installation, kept as a JSON file named by the
// installation's identifier in the storage folder's `installations` folder,
// and the identifier rule that makes an identifier safe as a file name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/heartbeat.h"

namespace corvanel::receiver {

// True when `id` has 1 to 128 characters from A-Z, a-z, 0-9, ".", "_" and "-"
// and is neither "." nor "..": only such identifiers name files and folders.
bool ValidID(std::string_view id);

struct Installation {
  std::string InstallationID;
  std::string Establishment;                     // from the last heartbeat
  std::string Version;                           // from the last heartbeat
  std::optional<remote::Instant> LastHeartbeatAt;  // receiver clock, UTC; none before any heartbeat
  std::optional<remote::Instant> LastBackupAt;     // created_at of the last stored backup, as sent
  std::string LastBackupName;
  std::string Status;                 // empty when stored; "online" or "offline" in status answers
  std::int64_t HeartbeatIntervalS = 300;
};

// One JSON object with the record's eight keys in their fixed order, no line
// feed; <, > and & are escaped.
std::string EncodeInstallation(const Installation& rec);

// The record of `id` under the storage folder `dir`: the stored file decoded
// over a record holding the identifier and an interval of 300. A missing,
// unreadable or damaged file leaves those starting values; the identifier
// always stays `id`. Throws std::invalid_argument when ValidID refuses `id`.
Installation LoadInstallation(const std::string& dir, const std::string& id);

// Writes the record under `dir`/installations (created owner-only when
// missing) through an owner-only temporary ".installation-*" file renamed
// onto "<id>.json", so the old record stays whole until the new one replaces
// it. Throws std::system_error (std::invalid_argument for an invalid id).
void SaveInstallation(const std::string& dir, const Installation& rec);

}  // namespace corvanel::receiver
