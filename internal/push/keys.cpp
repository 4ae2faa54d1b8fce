#include "push/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "netutil/url.h"
#include "platform/fs.h"
#include "push/base64url.h"
#include "push/error.h"
#include "jsonutil/json_text.h"
#include "push/p256.h"

namespace corvanel::push {

namespace {

// Decodes and checks the private scalar; its public point is d·G.
p256::Key PrivateKey(const Keys& k) {
  std::string d;
  try {
    d = DecodeBase64URL(k.Private);
  } catch (const Error&) {
    throw Error("invalid VAPID private key");
  }
  if (d.size() != 32) throw Error("invalid VAPID private key");
  return p256::FromPrivate(d);
}

std::string Serialize(const Keys& k) {
  std::string out = "{\"private\":";
  jsonutil::AppendString(out, k.Private);
  out += ",\"public\":";
  jsonutil::AppendString(out, k.Public);
  out += "}";
  return out;
}

// Reads the file; false when it does not exist.
bool ReadFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  content.clear();
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

Keys ParseAndCheck(const std::string& content) {
  const nlohmann::json doc = nlohmann::json::parse(content);
  Keys k;
  if (!doc.is_object()) throw Error("vapid.json: not a JSON object");
  if (auto it = doc.find("private"); it != doc.end()) k.Private = it->get<std::string>();
  if (auto it = doc.find("public"); it != doc.end()) k.Public = it->get<std::string>();
  const p256::Key key = PrivateKey(k);
  if (EncodeBase64URL(p256::PublicBytes(key.get())) != k.Public) throw Error("VAPID public/private mismatch");
  return k;
}

void WriteAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "sync " + path);
}

// Writes `data` to a new file at `path` only when none exists. False when
// another process created the file first.
bool CreateExclusive(const std::string& path, const std::string& data) {
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string tmp = (std::filesystem::path(dir) / ".vapid.json.XXXXXX").string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path);
  try {
    ::fchmod(fd, 0600);
    WriteAll(fd, data, tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "close " + tmp);
  }
  // link() puts the complete file in place and fails when the name exists.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) {
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return true;
  }
  if (err == EEXIST) return false;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) {
    throw std::system_error(err, std::generic_category(), "create " + path);
  }
  // File systems without hard links: create the file exclusively in place.
  const int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (direct < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "create " + path);
  }
  try {
    WriteAll(direct, data, path);
  } catch (...) {
    ::close(direct);
    throw;
  }
  if (::close(direct) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
  return true;
}

}  // namespace

Keys LoadKeys(const std::string& path) {
  std::string content;
  if (ReadFile(path, content)) return ParseAndCheck(content);

  const p256::Key key = p256::Generate();
  Keys k{EncodeBase64URL(p256::PrivateBytes(key.get())), EncodeBase64URL(p256::PublicBytes(key.get()))};
  const std::filesystem::path target(path);
  if (target.has_parent_path()) platform::MakeDirs(target.parent_path().string(), 0700);
  if (CreateExclusive(path, Serialize(k))) return k;
  // Another process created the file meanwhile: use its keys.
  if (!ReadFile(path, content)) throw std::system_error(ENOENT, std::generic_category(), "open " + path);
  return ParseAndCheck(content);
}

std::string Keys::Authorization(std::string_view endpoint, std::string_view subject,
                                std::chrono::system_clock::time_point now) const {
  netutil::URL u;
  try {
    u = netutil::ParseURL(endpoint);
  } catch (const netutil::URLError&) {
    throw Error("invalid push endpoint");
  }
  if (u.Host.empty()) throw Error("invalid push endpoint");
  const p256::Key key = PrivateKey(*this);

  const auto exp = std::chrono::floor<std::chrono::seconds>(now + kTokenLifetime).time_since_epoch().count();
  std::string claims = "{\"aud\":";
  jsonutil::AppendString(claims, u.Scheme + "://" + u.Host);
  claims += ",\"exp\":" + std::to_string(exp) + ",\"sub\":";
  jsonutil::AppendString(claims, subject);
  claims += "}";

  const std::string input =
      EncodeBase64URL(R"({"typ":"JWT","alg":"ES256"})") + "." + EncodeBase64URL(claims);
  const std::string signature = EncodeBase64URL(p256::SignES256(key.get(), input));
  return "vapid t=" + input + "." + signature + ",k=" + Public;
}

std::string SubjectFor(std::string_view publicURL) {
  if (publicURL.empty()) return "https://localhost";
  std::string s(publicURL);
  if (const auto at = s.find("http://"); at != std::string::npos) s.replace(at, 7, "https://");
  return s;
}

}  // namespace corvanel::push
