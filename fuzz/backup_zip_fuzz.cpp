// Backup restore's ZIP entry checks: the input is the ZIP file, extracted
// into a staging folder (only the database and the uploads may come out,
// never outside the folder), which is emptied after every input.

#include <filesystem>

#include "backup/internal.h"
#include "fuzz/fuzz_util.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::TempDir& tmp = fuzz::Temp();
  const std::string zip = tmp.Write("backup.zip", fuzz::Text(data, size));
  const std::string staging = tmp / "staging";
  std::filesystem::create_directory(staging);
  try {
    backup::detail::extractBackup(backup::Context{}, zip, staging);
  } catch (const std::exception&) {
  }
  // Nothing may land beside the staging folder.
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) {
    const std::string name = e.path().filename();
    if (name != "backup.zip" && name != "staging") __builtin_trap();
  }
  tmp.Clear();
  return 0;
}
