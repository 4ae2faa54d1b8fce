// The env file: loaded into the process environment, which is put back as
// it was after every input so that inputs stay independent.

#include <map>

#include "config/envfile.h"
#include "fuzz/fuzz_util.h"

extern char** environ;

using namespace corvanel;

namespace {

std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

void Restore(const std::map<std::string, std::string>& want) {
  for (const auto& [k, v] : Snapshot()) {
    auto it = want.find(k);
    if (it == want.end()) ::unsetenv(k.c_str());
    else if (it->second != v) ::setenv(k.c_str(), it->second.c_str(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto original = Snapshot();
  const std::string path = fuzz::Temp().Write("corvanel.env", fuzz::Text(data, size));
  try {
    config::LoadEnvFile(path);
  } catch (const std::exception&) {
  }
  Restore(original);
  try {
    (void)config::LoadEnvArgs({"serve", "-env", path, "--env=" + path});
  } catch (const std::exception&) {
  }
  Restore(original);
  return 0;
}
