#pragma once
// The Wi-Fi network the machine is connected to, read from NetworkManager's
// command-line tool, and the bounded command runner it uses.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::platform {

// Runs `program` (looked up in PATH) with `args` as its argument list, without
// a shell, with standard input and standard error on /dev/null and LC_ALL set
// to C.UTF-8 so that tools write UTF-8 and untranslated texts. Returns its
// standard output through DecodeLocalOutput. Throws std::runtime_error when
// the program cannot start, exits other than with status 0, writes more than
// 1 MiB, or is still running at `deadline` (it is then killed).
std::string RunCommand(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::steady_clock::time_point deadline);

// The signature of RunCommand, so that detection can run against given output.
using CommandRunner = std::function<std::string(const std::string& program, const std::vector<std::string>& args,
                                                std::chrono::steady_clock::time_point deadline)>;

// Command output as UTF-8 text: unchanged when it is empty or valid UTF-8,
// otherwise each byte that does not begin a valid sequence becomes U+FFFD.
std::string DecodeLocalOutput(std::string bytes);

// The value of the first "key:value" line of `output` whose key, with white
// space trimmed, equals one of `keys` ignoring ASCII letter case; the value is
// everything after the first colon, trimmed of white space (a carriage return
// too). Empty when no line matches.
std::string KeyValue(std::string_view output, std::initializer_list<std::string_view> keys);

// A failed Wi-Fi detection; what() is the message shown to the administrator.
class WifiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connected Wi-Fi network and its key.
struct WifiNetwork {
  std::string SSID;
  std::string Password;  // secret: shown to the administrator only, never logged
};

// Finds the active Wi-Fi connection and reads its network name and key with
// nmcli (through `run`, RunCommand when empty); both commands share a limit
// of 3 seconds. The key comes back only when NetworkManager hands it to this
// process without asking for more privileges. Throws WifiError with
// "Wi-Fi local indisponível" (nmcli missing, failed or too slow), "Nenhum
// Wi-Fi conectado", "Perfil Wi-Fi indisponível" (the profile could not be
// read) or "Senha do Wi-Fi indisponível" (no key given).
WifiNetwork DetectWifi(const CommandRunner& run = {});

}  // namespace corvanel::platform
