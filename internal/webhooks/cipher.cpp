#include "webhooks/cipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "codec/base64.h"
#include "codec/hex.h"
#include "netutil/text.h"
#include "platform/fs.h"

namespace corvanel::webhooks {

namespace {

// The fixed label in front of the establishment id in the associated data.
constexpr std::string_view kLabel = "corvanel-webhook:";
static_assert(kLabel.size() == 17);

constexpr std::string_view kVersion = "v1:";

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string AssociatedData(std::int64_t establishmentID) {
  return std::string(kLabel) + std::to_string(establishmentID);
}

// Standard Base64 without the trailing '=' characters.
std::string EncodeRaw(const unsigned char* p, std::size_t n) {
  return codec::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p), n), codec::Base64Alphabet::Standard,
                             codec::Base64Padding::Without);
}

// Decodes unpadded standard Base64; none for any character outside the
// alphabet ('=' included) or an impossible length.
std::optional<std::string> DecodeRaw(std::string_view s) {
  return codec::DecodeBase64Unpadded(s, {codec::Base64Alphabet::Standard});
}

[[noreturn]] void SystemError(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The file's text, or none when it does not exist.
std::optional<std::string> ReadKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    SystemError(errno, "open " + path);
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      SystemError(err, "read " + path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;  // far beyond any valid key file
  }
  ::close(fd);
  return text;
}

Cipher FromText(std::string_view text) {
  auto key = codec::DecodeHex(netutil::TrimSpace(text));
  if (!key || key->size() != Cipher::KeySize) throw KeyInvalid();
  Cipher c(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return c;
}

// Writes the key file for `key`: the text goes to a private temporary file
// in the same folder, is flushed to disk, and is then linked under the final
// name, which fails when that name exists. So the file never appears half
// written and a file made meanwhile by another caller is never replaced.
// Returns false when the file already existed.
bool CreateKeyFile(const std::string& path, std::string_view key) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) platform::MakeDirs(dir.string(), 0700);
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) SystemError(errno, "create " + path);
  auto fail = [&](int err, const char* step) {
    ::unlink(temp.c_str());
    SystemError(err, std::string(step) + " " + path);
  };
  std::string text = codec::EncodeHex(key) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail(err, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    fail(err, "sync");
  }
  if (::close(fd) != 0) fail(errno, "close");
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return false;
    SystemError(err, "create " + path);
  }
  ::unlink(temp.c_str());
  // Make the new name durable too. The file is complete and in place either
  // way, so a folder that cannot be synced is not a failure to create it.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

Cipher::Cipher(std::string_view key) {
  if (key.size() != KeySize) throw std::invalid_argument("webhook cipher: key must be 32 bytes");
  std::copy(key.begin(), key.end(), key_.begin());
}

Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string Cipher::Seal(std::string_view secret, std::int64_t establishmentID) const {
  std::string buf(NonceSize + secret.size() + TagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(out, static_cast<int>(NonceSize)) != 1) throw std::runtime_error("webhook cipher: random source failed");
  const std::string aad = AssociatedData(establishmentID);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + NonceSize, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + NonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), out + NonceSize + secret.size()) != 1) {
    throw std::runtime_error("webhook cipher: seal failed");
  }
  return std::string(kVersion) + EncodeRaw(out, buf.size());
}

std::string Cipher::Open(std::string_view sealed, std::int64_t establishmentID) const {
  if (!sealed.starts_with(kVersion)) throw Unreadable();
  auto raw = DecodeRaw(sealed.substr(kVersion.size()));
  if (!raw || raw->size() < NonceSize + TagSize) throw Unreadable();
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t n = raw->size() - NonceSize - TagSize;
  std::string secret(n, '\0');
  const std::string aad = AssociatedData(establishmentID);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  unsigned char tag[TagSize];
  std::copy(in + NonceSize + n, in + raw->size(), tag);
  int len = 0;
  unsigned char end[16];
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len, in + NonceSize,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), end, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(secret.data(), secret.size());
    throw Unreadable();
  }
  return secret;
}

Cipher LoadCipher(const std::string& path, bool create) {
  if (auto text = ReadKeyFile(path)) return FromText(*text);
  if (!create) throw KeyMissing();
  std::string key(Cipher::KeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("webhook cipher: random source failed");
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{key};
  if (!CreateKeyFile(path, key)) {
    // Another caller made the file in between: use theirs.
    if (auto text = ReadKeyFile(path)) return FromText(*text);
    throw KeyMissing();
  }
  return Cipher(key);
}

}  // namespace corvanel::webhooks
