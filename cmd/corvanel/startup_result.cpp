#include "startup_result.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "httpclient/httpclient.h"
#include "netutil/hostport.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "netutil/url.h"

namespace corvanel::app {
namespace {

constexpr const char* kUnavailable = "unavailable\n";
constexpr long kProbeTimeoutMs = 3000;

// Keeps the Location header of the answer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  auto* location = static_cast<std::string*>(user);
  if (line.size() >= 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
    *location = std::string(netutil::TrimSpace(line.substr(9)));
  }
  return size * count;
}

std::string Join(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (e.empty()) continue;
    if (!out.empty()) out += "\n";
    out += e;
  }
  return out;
}

std::string Errno(const std::string& op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

StartupProbe InstallerStartupResult(const std::string& addr) {
  netutil::HostPort hp;
  try {
    hp = netutil::SplitHostPort(addr);
  } catch (const std::exception& e) {
    return {kUnavailable, e.what()};
  }
  std::string host = hp.host;
  // A listener on every address (the configured ":8080" as much as "0.0.0.0")
  // also answers on 127.0.0.1.
  std::optional<netutil::IP> ip = netutil::IP::Parse(host);
  if (host.empty() || (ip && ip->IsUnspecified())) host = "127.0.0.1";
  if (host != "127.0.0.1" && host != "::1") return {kUnavailable, ""};
  std::string probe = "http://" + netutil::JoinHostPort(host, hp.port) + "/abrir-corvanel";

  httpclient::Easy c;
  if (!c) return {kUnavailable, "curl_easy_init failed"};
  std::string location;
  c.Set(CURLOPT_URL, probe.c_str());
  c.Set(CURLOPT_PROTOCOLS_STR, "http");
  c.Set(CURLOPT_NOBODY, 1L);  // HEAD
  c.Set(CURLOPT_FOLLOWLOCATION, 0L);
  c.Set(CURLOPT_FRESH_CONNECT, 1L);
  c.Set(CURLOPT_FORBID_REUSE, 1L);
  c.Set(CURLOPT_NOPROXY, "*");  // the probe is about this computer's own listener
  c.Set(CURLOPT_NOSIGNAL, 1L);
  c.Set(CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  c.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  c.Set(CURLOPT_HEADERDATA, &location);
  CURLcode rc = c.Perform();
  if (rc != CURLE_OK) return {kUnavailable, fmt::format("Head \"{}\": {}", probe, curl_easy_strerror(rc))};
  const long status = c.ResponseCode();
  if (status == 303 && !location.empty()) {
    bool setup = false;
    try {
      setup = netutil::ParseURL(location).Path == "/setup";
    } catch (const std::exception&) {
      // A location that does not parse is not the setup page.
    }
    return {std::string(setup ? "setup" : "ready") + "\n" + probe + "\n", ""};
  }
  return {kUnavailable, fmt::format("página local respondeu HTTP {}", status)};
}

void WriteInstallerStartup(const std::string& path, const std::string& addr) {
  StartupProbe result = InstallerStartupResult(addr);

  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp = dir + "/.inicio-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::runtime_error(Errno("open", tmp, errno));
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }  // nothing is left under it after a rename
  } cleanup{tmp};

  std::vector<std::string> errors;
  const std::string& text = result.text;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errors.push_back(Errno("write", tmp, n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (errors.empty() && ::fsync(fd) != 0) errors.push_back(Errno("sync", tmp, errno));
  if (::close(fd) != 0) errors.push_back(Errno("close", tmp, errno));
  if (!errors.empty()) throw std::runtime_error(Join(errors));

  std::string renameError;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    renameError = fmt::format("rename {} {}: {}", tmp, path, std::strerror(errno));
  }
  std::string all = Join({result.error, renameError});
  if (!all.empty()) throw std::runtime_error(all);
}

}  // namespace corvanel::app
