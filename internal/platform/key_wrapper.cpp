#include "platform/key_wrapper.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/exclusive_file.h"
#include "platform/fs.h"

namespace corvanel::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "CVK1";
constexpr const char* kMachineKey = "machine.key";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
static_assert(KeyWrapper::kWrappedSize == kMagic.size() + kNonceSize + kKeySize + kTagSize);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void Refuse(const std::string& step) { throw std::runtime_error("key wrapper: " + step); }

// Bound to the purpose, the format version and the running account: a
// wrapped key copied to another account's data does not open.
std::string AssociatedData() { return "corvanel-local-key-wrap:v1:uid=" + std::to_string(::geteuid()); }

struct KeyFd {
  int fd = -1;
  KeyFd() = default;
  explicit KeyFd(int f) : fd(f) {}
  KeyFd(const KeyFd&) = delete;
  KeyFd& operator=(const KeyFd&) = delete;
  ~KeyFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

fs::path Resolved(const std::string& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) Refuse("resolve folder");
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Refuses a key folder that is the data folder or lies inside it, so the
// data and its wrapping key never travel together.
void KeepApart(const std::string& keyFolder, const std::string& dataFolder) {
  if (keyFolder.empty() || dataFolder.empty() || keyFolder.front() != '/') Refuse("key folder unset");
  const fs::path k = Resolved(keyFolder);
  const fs::path d = Resolved(dataFolder);
  auto ki = k.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++ki) {
    if (di->empty()) continue;
    if (ki == k.end() || *ki != *di) return;
  }
  Refuse("key folder inside the data folder");
}

// Opens the key folder; it must be a folder of this account that no one else
// may write to. With `create`, a missing folder is made (0700).
int OpenFolder(const std::string& folder, bool create) {
  if (create) {
    try {
      MakeDirs(folder, 0700);
    } catch (const std::system_error&) {
      Refuse("create key folder");
    }
  }
  KeyFd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) Refuse("open key folder");
  struct stat st {};
  if (::fstat(d.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    Refuse("key folder not private");
  }
  const int fd = d.fd;
  d.fd = -1;
  return fd;
}

// The machine key, or false when the folder has none. Anything but a
// regular file of this account, private to it and of exactly 32 bytes is
// refused.
bool ReadMachineKey(int dirfd, std::string& key) {
  KeyFd f(::openat(dirfd, kMachineKey, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return false;
    Refuse("open machine key");
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    Refuse("machine key not private");
  }
  key.assign(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(key.data(), key.size());
      Refuse("read machine key");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) {
    OPENSSL_cleanse(key.data(), key.size());
    Refuse("machine key size");
  }
  key.resize(kKeySize);
  return true;
}

}  // namespace

std::string DefaultKeyFolder() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    std::string first(state);
    first = first.substr(0, first.find(':'));
    return first.starts_with('/') ? first : std::string();
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return "";
  }
  return base + "/" + kKeyStateDirectory;
}

KeyWrapper::KeyWrapper(std::string folder) : folder_(std::move(folder)) {}

std::string KeyWrapper::protect(std::string_view key, const std::string& dataFolder) const {
  if (key.size() != kKeySize) Refuse("key size");
  KeepApart(folder_, dataFolder);
  KeyFd dir(OpenFolder(folder_, true));
  std::string machine;
  Wipe wipeMachine{machine};
  if (!ReadMachineKey(dir.fd, machine)) {
    machine.assign(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(machine.data()), static_cast<int>(kKeySize)) != 1) {
      Refuse("random source");
    }
    bool made = false;
    try {
      made = CreateExclusiveAt(dir.fd, kMachineKey, machine, 0600);
    } catch (const std::system_error&) {
      Refuse("create machine key");
    }
    // Another caller made it first: every caller ends with that one key.
    if (!made && !ReadMachineKey(dir.fd, machine)) Refuse("machine key vanished");
  }

  std::string out(kWrappedSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  unsigned char* nonce = p + kMagic.size();
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) Refuse("random source");
  const std::string aad = AssociatedData();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(machine.data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<int>(key.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 || len + tail != static_cast<int>(kKeySize) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + kKeySize) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    Refuse("wrap");
  }
  return out;
}

std::string KeyWrapper::unprotect(std::string_view wrapped, const std::string& dataFolder) const {
  if (wrapped.size() != kWrappedSize || !wrapped.starts_with(kMagic)) Refuse("wrapped key format");
  KeepApart(folder_, dataFolder);
  KeyFd dir(OpenFolder(folder_, false));
  std::string machine;
  Wipe wipeMachine{machine};
  if (!ReadMachineKey(dir.fd, machine)) Refuse("machine key missing");

  const auto* p = reinterpret_cast<const unsigned char*>(wrapped.data());
  const unsigned char* nonce = p + kMagic.size();
  const unsigned char* body = nonce + kNonceSize;
  unsigned char tag[kTagSize];
  std::copy(body + kKeySize, body + kKeySize + kTagSize, tag);
  std::string key(kKeySize, '\0');
  const std::string aad = AssociatedData();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  unsigned char end[16];
  const bool ok = ctx &&
                  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                     reinterpret_cast<const unsigned char*>(machine.data()), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                    static_cast<int>(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &len, body,
                                    static_cast<int>(kKeySize)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), end, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    Refuse("unwrap");
  }
  return key;
}

}  // namespace corvanel::platform
