#pragma once
// The names of stored backups and their retention. Backups of one
// installation live in "backups/<id>" of the storage folder under the names
// they were uploaded with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::receiver {

// An upload name: at most 200 bytes matching
// (corvanel|zev)-backup-DDDDDDDD-DDDDDD(.D{1,9}|-D+)?.zip(.enc)?
bool UploadName(std::string_view name);

// The "filename" parameter of a Content-Disposition value exactly as sent,
// or nothing when the value does not parse or has none.
std::optional<std::string> DispositionFilename(std::string_view value);

// Retention of one installation's folder: of the regular files with an
// upload name, whatever form follows the time, keeps the `keep` newest by
// modification time (equal times: the greater name counts as newer) and
// deletes the rest, so no name an installation may upload stays for good. The first failure
// to list, read a file's details or delete ends it with std::system_error.
void Prune(const std::string& folder, std::int64_t keep);

}  // namespace corvanel::receiver
