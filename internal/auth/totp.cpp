#include "auth/totp.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "codec/base64.h"
#include "codec/hex.h"
#include "netutil/text.h"
#include "platform/fs.h"

namespace corvanel::auth {
namespace {

constexpr int kDigits = 6;
constexpr std::int64_t kPeriodSeconds = 30;
constexpr std::size_t kSecretBytes = 20;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kSealPrefix = "v1:";
constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr const char* kKeyFileName = "totp.key";
constexpr const char* kUnreadable = "segredo da verificação em duas etapas ilegível";

// Fills `n` bytes from OpenSSL's cryptographic random source.
void RandomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

std::string RandomString(std::size_t n) {
  std::string out(n, '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Standard Base64 without padding.
std::string EncodeBase64(std::string_view bytes) {
  return codec::EncodeBase64(bytes, codec::Base64Alphabet::Standard, codec::Base64Padding::Without);
}

// Strict unpadded decoding: any other character, an impossible length or
// set bits left over at the end refuse the text.
std::optional<std::string> DecodeBase64(std::string_view text) {
  return codec::DecodeBase64Unpadded(text, {codec::Base64Alphabet::Standard, true});
}

// Percent-encoding of a URI query component: unreserved characters stay.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      codec::AppendHexByte(out, c, codec::HexCase::Upper);
    }
  }
  return out;
}

// Colons become spaces (the label has exactly one colon), then trimmed.
std::string CleanLabelPart(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == ':') c = ' ';
  }
  return std::string(netutil::TrimSpace(out));
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The key file's text decoded, or nothing when the file is absent. Throws
// "totp.key inválido" for a text that is not 32 bytes of hexadecimal and the
// system's error for any other read failure.
std::optional<std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;  // far beyond any valid key file
  }
  ::close(fd);
  auto key = codec::DecodeHex(netutil::TrimSpace(text));
  if (!key || key->size() != kKeyBytes) throw std::runtime_error(std::string(kKeyFileName) + " inválido");
  return key;
}

// Writes a new key file with exclusive creation. False when the file already
// exists; throws (after deleting what it wrote) on any other failure.
bool CreateKeyFile(const std::string& path, std::string_view key) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) platform::MakeDirs(dir.string(), 0700);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  const std::string text = codec::EncodeHex(key) + "\n";
  auto fail = [&](const char* step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), std::string(step) + " " + path);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("sync", errno);
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) fail("close", errno);
  return true;
}

}  // namespace

// ---- Time-based codes ----

std::string NewTOTPSecret() {
  try {
    return RandomString(kSecretBytes);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("gerar segredo: ") + e.what());
  }
}

std::string hotp(std::string_view secret, std::uint64_t counter, int digits) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &len) || len < 20) {
    throw std::runtime_error("hmac-sha1 failed");
  }
  const unsigned offset = mac[len - 1] & 0x0F;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint64_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string out = std::to_string(bin % mod);
  if (out.size() < static_cast<std::size_t>(digits)) out.insert(0, static_cast<std::size_t>(digits) - out.size(), '0');
  return out;
}

std::optional<std::int64_t> VerifyTOTP(std::string_view secret, std::string_view code, store::Time now,
                                       std::int64_t lastStep) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t step = seconds / kPeriodSeconds;
  if (code.size() != static_cast<std::size_t>(kDigits) || secret.empty() || step <= 0) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::optional<std::int64_t> matched;
  for (std::int64_t candidate : {step + 1, step, step - 1}) {
    const std::string want = hotp(secret, static_cast<std::uint64_t>(candidate), kDigits);
    const bool same = CRYPTO_memcmp(want.data(), code.data(), static_cast<std::size_t>(kDigits)) == 0;
    if (same && candidate > lastStep) matched = candidate;  // later candidates are smaller
  }
  return matched;
}

std::string EncodeBase32(std::string_view bytes) {
  std::string out;
  std::uint64_t buf = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buf << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> DecodeBase32(std::string_view text) {
  // Lengths modulo 8 that an encoding produces: 0, 2, 4, 5, 7.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::string out;
  std::uint64_t buf = 0;
  int bits = 0;
  for (char c : text) {
    auto v = kBase32Alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    buf = (buf << 5) | v;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buf >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::string TOTPSecretGroups(std::string_view secret) {
  const std::string text = EncodeBase32(secret);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i > 0) out.push_back(' ');
    out.append(text, i, 4);
  }
  return out;
}

std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  const std::string is = QueryEscape(CleanLabelPart(issuer));
  const std::string acc = QueryEscape(CleanLabelPart(account));
  return "otpauth://totp/" + is + ":" + acc + "?secret=" + EncodeBase32(secret) + "&issuer=" + is +
         "&algorithm=SHA1&digits=" + std::to_string(kDigits) + "&period=" + std::to_string(kPeriodSeconds);
}

// ---- Sealing ----

std::string TOTPSecretLabel(std::int64_t userID) { return "corvanel totp secret user " + std::to_string(userID); }
std::string TOTPSetupLabel(std::int64_t userID) { return "corvanel totp setup user " + std::to_string(userID); }

TOTPCipher newTOTPCipher(std::string_view key) {
  if (key.size() != kKeyBytes) throw std::invalid_argument("totp key must be 32 bytes");
  return TOTPCipher(std::string(key));
}

std::string TOTPCipher::Seal(std::string_view plain, std::string_view label) const {
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  RandomBytes(buf, kNonceBytes);
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, Bytes(key_), buf) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, Bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, buf + kNonceBytes, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, buf + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          buf + kNonceBytes + plain.size()) != 1) {
    throw std::runtime_error("seal: aes-gcm failed");
  }
  return std::string(kSealPrefix) + EncodeBase64(out);
}

std::string TOTPCipher::Open(std::string_view sealed, std::string_view label) const {
  if (sealed.substr(0, kSealPrefix.size()) != kSealPrefix) throw std::runtime_error(kUnreadable);
  auto raw = DecodeBase64(sealed.substr(kSealPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) throw std::runtime_error(kUnreadable);
  const auto* buf = Bytes(*raw);
  const std::size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(buf + kNonceBytes + n, buf + raw->size(), tag.begin());
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, Bytes(key_), buf) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, Bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &len, buf + kNonceBytes, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) <= 0) {
    throw std::runtime_error(kUnreadable);
  }
  return plain;
}

TOTPCipher LoadTOTPCipher(const std::string& path, bool create) {
  for (;;) {
    if (auto key = ReadKeyFile(path)) return newTOTPCipher(*key);
    if (!create) throw std::runtime_error("chave local da verificação em duas etapas ausente");
    const std::string key = RandomString(kKeyBytes);
    if (CreateKeyFile(path, key)) return newTOTPCipher(key);
    // Another request or process created the file a moment ago: use theirs.
  }
}

// ---- Recovery codes ----

std::vector<std::string> NewRecoveryCodes(int count) {
  std::vector<std::string> codes;
  for (int i = 0; i < count; ++i) {
    std::array<unsigned char, 10> raw{};
    try {
      RandomBytes(raw.data(), raw.size());
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("gerar códigos de recuperação: ") + e.what());
    }
    std::string code;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (k == 5) code.push_back('-');
      code.push_back(kRecoveryAlphabet[raw[k] & 31]);
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::optional<std::string> NormalizeRecoveryCode(std::string_view typed) {
  std::string out;
  for (char ch : typed) {
    char c = ch;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-' || c == ' ' || c == '\t') continue;
    // Bytes of non-ASCII characters are never in the alphabet.
    if (kRecoveryAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    out.push_back(c);
    if (out.size() > 10) return std::nullopt;
  }
  if (out.size() != 10) return std::nullopt;
  return out;
}

std::string HashRecoveryCode(std::string_view normalized, int cost) {
  try {
    if (normalized.find('\0') != std::string_view::npos) throw std::invalid_argument("code contains a NUL byte");
    std::array<unsigned char, 16> salt{};
    RandomBytes(salt.data(), salt.size());
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt.data()),
                          static_cast<int>(salt.size()), setting, sizeof setting)) {
      throw std::system_error(errno, std::generic_category(), "gensalt");
    }
    auto data = std::make_unique<crypt_data>();  // 32 KiB: keep it off the stack
    const std::string code(normalized);
    const char* out = crypt_r(code.c_str(), setting, data.get());
    if (!out || out[0] == '*') throw std::runtime_error("bcrypt failed");
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("hash do código de recuperação: ") + e.what());
  }
}

}  // namespace corvanel::auth
