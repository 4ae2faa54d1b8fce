/*
 * Keeps a refresh token sealed in SQLite, one row per establishment, merchant, profile and client
 * hash. The area's factory normalizes and checks those values, then hands a fixed scope to a
 * vault. Saving takes the writer, tests the key on disk against one stored row, seals the token
 * and upserts it. Loading fetches the row first and turns to the key file only when there is
 * something to open. The scope ties both paths together: it selects the row and is also
 * authenticated by the seal, so the two uses must stay in step.
 */
#include "sqlitestore/ifood_oauth.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "codec/hex.h"
#include "codec/sha256.h"
#include "httpd/files.h"
#include "netutil/text.h"
#include "platform/exclusive_file.h"
#include "platform/key_wrapper.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

namespace {

constexpr const char* kInvalidConfig = "configuração do cofre iFood inválida";
constexpr const char* kBadPath = "caminho do banco do cofre iFood inválido";
// This text is also a signal: oauthCipher compares a caught message with it to tell a missing key
// file from an unusable one.
constexpr const char* kKeyAbsent = "chave local do vínculo iFood ausente";
constexpr const char* kKeyIllegible = "chave local do vínculo iFood ilegível";
constexpr const char* kSealedIllegible = "autorização iFood criptografada ilegível";
constexpr const char* kBadToken = "token de renovação iFood inválido";

// Names the purpose and the format of every seal; never stored.
constexpr std::string_view kSealLabel = "corvanel-ifood-oauth-v1";
constexpr unsigned char kSealVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMaxToken = 8000;
constexpr std::size_t kMaxKeyFile = 4096;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void Refuse(const char* text) { throw IFoodVaultError(text); }

// Overwrites `s` with zeros when the scope ends, on every way out.
struct Wipe {
  // Holds a reference, so declare it right after its string; it then runs before that string is
  // destroyed. Data and size are read at scope end, which lets it cover a string that is still
  // empty here and assigned later.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The range 33 to 126 leaves out the space and DEL (127). Bytes of 0x80 and above fail whether
// char is signed (negative) or unsigned (over 126).
bool Printable(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= 33 && c <= 126; });
}

// Checks only the shape: 36 characters, dashes at 8, 13, 18 and 23, lower-case hex elsewhere.
// Upper case fails, so callers lower the text first.
bool LowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool ValidProfile(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Establishment 7 with profile "producao" gives "corvanel-ifood-oauth-v1:7:<uuid>:producao:<64 hex
// digits>". For a scope checked by the factory no part can hold a colon, so two scopes cannot
// produce the same text. Changing the label, order or separators makes rows already stored
// impossible to open.
std::string AssociatedData(const IFoodOAuthScope& s) {
  return std::string(kSealLabel) + ":" + std::to_string(s.establishment) + ":" + s.merchant + ":" + s.profile + ":" +
         codec::EncodeHex(s.clientHash);
}

// ---- The local key file, reached only through the database's folder ----

// The raw key in `ifood-oauth.key`, unwrapped. The entry is looked at
// without following links: a missing one is "ausente"; a link, a folder, an
// empty file or one over 4,096 bytes, or bytes that do not unwrap to 32 are
// "ilegível".
std::string readIFoodOAuthKey(const httpd::Root& root, const platform::KeyWrapper& wrapper, const std::string& keyDir) {
  struct stat st {};
  if (::fstatat(root.Fd(), kIFoodOAuthKeyFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) Refuse(kKeyAbsent);
    Refuse(kKeyIllegible);
  }
  // Refuses links and folders by their own type, before anything is opened.
  if (!S_ISREG(st.st_mode)) Refuse(kKeyIllegible);
  Fd f;
  try {
    f.fd = root.Open(kIFoodOAuthKeyFile, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } catch (const std::system_error&) {
    Refuse(kKeyIllegible);
  }
  // The entry may have been replaced between the look and the open, so the type is checked again
  // on the descriptor that will be read.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) Refuse(kKeyIllegible);
  // One byte more than the limit: a 5,000-byte file stops the loop at 4,097, which is over 4,096
  // and refused, without relying on the size reported by stat.
  std::string wrapped(kMaxKeyFile + 1, '\0');
  Wipe wipeWrapped{wrapped};
  std::size_t got = 0;
  while (got < wrapped.size()) {
    const ssize_t n = ::read(f.fd, wrapped.data() + got, wrapped.size() - got);
    // A read cut short by a signal is retried, and a short read just moves `got` forward; only end
    // of file or a full buffer ends the loop.
    if (n < 0) {
      if (errno == EINTR) continue;
      Refuse(kKeyIllegible);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0 || got > kMaxKeyFile) Refuse(kKeyIllegible);
  std::string key;
  try {
    key = wrapper.unprotect(std::string_view(wrapped.data(), got), keyDir);
  } catch (const std::exception&) {
    Refuse(kKeyIllegible);
  }
  // Cipher copies the key into a 32-byte array without a bound of its own, so this check is what
  // keeps that copy in range.
  if (key.size() != kKeySize) {
    OPENSSL_cleanse(key.data(), key.size());
    Refuse(kKeyIllegible);
  }
  return key;
}

// A new raw key, wrapped and written as `ifood-oauth.key` complete or not
// at all. When another caller wrote the file first, its key is read and
// returned instead, so every caller ends with the one key on disk.
std::string createIFoodOAuthKey(const httpd::Root& root, const platform::KeyWrapper& wrapper,
                                const std::string& keyDir) {
  std::string key(kKeySize, '\0');
  Wipe wipeKey{key};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeySize)) != 1) {
    Refuse(kKeyIllegible);
  }
  std::string wrapped;
  Wipe wipeWrapped{wrapped};
  try {
    wrapped = wrapper.protect(key, keyDir);
  } catch (const std::exception&) {
    Refuse(kKeyIllegible);
  }
  bool made = false;
  try {
    made = platform::CreateExclusiveAt(root.Fd(), kIFoodOAuthKeyFile, wrapped, 0600);
  } catch (const std::system_error&) {
    Refuse(kKeyIllegible);
  }
  // Losing the race means another key is already on disk. The one drawn here has sealed nothing
  // yet, so it can be dropped.
  if (!made) return readIFoodOAuthKey(root, wrapper, keyDir);
  std::string out = key;  // the wipe clears only the working copy
  return out;
}

}  // namespace

// ---- The seal ----

// AES-256-GCM under the local key, which it wipes when destroyed.
class IFoodRefreshTokens::Cipher {
 public:
  // Takes the caller's string by non-const reference and clears it after copying. The key must be
  // exactly 32 bytes, which both ways of obtaining it ensure.
  explicit Cipher(std::string& key) {
    std::copy(key.begin(), key.end(), key_.begin());
    OPENSSL_cleanse(key.data(), key.size());
  }
  // Moving an array copies its bytes, so the source is cleared to leave a single copy of the key.
  Cipher(Cipher&& other) noexcept : key_(other.key_) { OPENSSL_cleanse(other.key_.data(), other.key_.size()); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // Version byte, random nonce, ciphertext and tag.
  std::string Seal(std::string_view plain, const std::string& aad) const {
    // GCM keeps the length of the text, so a 34-byte token takes 1 + 12 + 34 + 16 = 63 bytes:
    // nonce at offset 1, ciphertext at 13, tag at 47.
    std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    p[0] = kSealVersion;
    unsigned char* nonce = p + 1;
    unsigned char* body = nonce + kNonceSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    // The order matters. The nonce is drawn first and afresh for each seal, since GCM breaks down
    // when a nonce repeats under one key. The scope goes in with a null output, which marks it as
    // additional data, and must precede the text. The tag exists only after the final call.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1 || !ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plain.size()) != 1) {
      Refuse(kKeyIllegible);
    }
    return out;
  }

  // The plaintext of a seal made under `aad`; "autorização iFood
  // criptografada ilegível" for anything else.
  std::string Open(std::string_view sealed, const std::string& aad) const {
    // The shortest accepted seal is 1 + 12 + 16 + 1 = 30 bytes, one byte of text. This must run
    // before the unsigned subtraction below, which would wrap on shorter input.
    if (sealed.size() < 1 + kNonceSize + kTagSize + 1 || static_cast<unsigned char>(sealed[0]) != kSealVersion) {
      Refuse(kSealedIllegible);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = p + 1;
    const unsigned char* body = nonce + kNonceSize;
    const std::size_t n = sealed.size() - 1 - kNonceSize - kTagSize;
    unsigned char tag[kTagSize];
    // Copied out because the OpenSSL control call takes a non-const pointer, while the sealed
    // bytes are const.
    std::copy(body + n, body + n + kTagSize, tag);
    std::string plain(n, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    unsigned char end[16];
    // DecryptUpdate writes text before anything is proven; only DecryptFinal compares the tag.
    // That is why the tag is set before it and why a failure wipes `plain` instead of returning
    // it.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                      static_cast<int>(aad.size())) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                                      static_cast<int>(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), end, &tail) == 1;
    if (!ok) {
      OPENSSL_cleanse(plain.data(), plain.size());
      Refuse(kSealedIllegible);
    }
    return plain;
  }

 private:
  std::array<unsigned char, kKeySize> key_{};
};

namespace {

// Opens `sealed` as the token of the row `scope`.
std::string openIFoodOAuthToken(const auto& cipher, std::string_view sealed, const IFoodOAuthScope& scope) {
  return cipher.Open(sealed, AssociatedData(scope));
}

// The length is passed explicitly because hashes and sealed tokens may contain zero bytes. The
// copy stays valid after the statement moves on.
std::string Blob(const SQLite::Column& c) {
  return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
}

}  // namespace

// ---- The vault ----

IFoodRefreshTokens::IFoodRefreshTokens(Context& ctx, IFoodOAuthScope scope, std::string keyDir,
                                       const platform::KeyWrapper& wrapper)
    : ctx_(ctx), scope_(std::move(scope)), keyDir_(std::move(keyDir)), wrapper_(wrapper) {}

// Reading is tried first even with `create`, so an existing key is reused. Only the "ausente"
// refusal leads to a new key; an illegible file is rethrown, because replacing it would lose the
// key of rows already sealed.
IFoodRefreshTokens::Cipher IFoodRefreshTokens::oauthCipher(bool create) const {
  std::optional<httpd::Root> root;
  try {
    root.emplace(keyDir_);
  } catch (const std::system_error&) {
    Refuse(kKeyIllegible);
  }
  std::string key;
  Wipe wipeKey{key};
  try {
    key = readIFoodOAuthKey(*root, wrapper_, keyDir_);
  } catch (const IFoodVaultError& e) {
    if (!create || std::string_view(e.what()) != kKeyAbsent) throw;
    key = createIFoodOAuthKey(*root, wrapper_, keyDir_);
  }
  return Cipher(key);
}

// A scope without a row returns "" before the key file is touched, so a fresh installation can
// load without having a key. Once a row exists, a missing key is an error and is not created here.
std::string IFoodRefreshTokens::LoadRefreshToken() {
  std::string sealed;
  bool found = false;
  withStep("ler autorização iFood", [&] {
    StoreConn conn = ctx_.Read();
    auto q = conn.Prepare(
        "SELECT sealed_token FROM ifood_oauth_tokens "
        "WHERE establishment_id = ? AND merchant_id = ? AND profile = ? AND client_hash = ?");
    q->bind(1, static_cast<std::int64_t>(scope_.establishment));
    q->bind(2, scope_.merchant);
    q->bind(3, scope_.profile);
    q->bind(4, scope_.clientHash.data(), static_cast<int>(scope_.clientHash.size()));
    if (q->executeStep()) {
      sealed = Blob(q->getColumn(0));
      found = true;
    }
  });
  if (!found) return "";
  const Cipher cipher = oauthCipher(false);
  std::string plain = openIFoodOAuthToken(cipher, sealed, scope_);
  Wipe wipePlain{plain};
  std::string out = plain;
  return out;
}

// The token is checked before the writer is taken, so a bad one leaves both the database and the
// key file alone.
void IFoodRefreshTokens::SaveRefreshToken(const std::string& token) {
  if (!Printable(token, kMaxToken)) Refuse(kBadToken);

  // Declared before `tx`, so the transaction is destroyed first and the connection after it.
  StoreConn conn = [&] {
    try {
      return ctx_.Write();
    } catch (...) {
      queryError("abrir cofre iFood");
    }
  }();
  std::optional<WriteTx> tx;
  try {
    tx.emplace(conn);
  } catch (...) {
    queryError("abrir cofre iFood");
  }

  // Any row at all, whatever its scope: the proof that the key on disk is
  // the key of the stored data, and the rule that a key is made only for an
  // empty table (a new key would orphan the rows already sealed).
  std::optional<IFoodOAuthScope> rowScope;
  std::string rowSealed;
  withStep("verificar cofre iFood", [&] {
    auto q = conn.Prepare(
        "SELECT establishment_id, merchant_id, profile, client_hash, sealed_token FROM ifood_oauth_tokens LIMIT 1");
    if (q->executeStep()) {
      rowScope = IFoodOAuthScope{q->getColumn(0).getInt64(), q->getColumn(1).getString(), q->getColumn(2).getString(),
                                 Blob(q->getColumn(3))};
      rowSealed = Blob(q->getColumn(4));
    }
  });

  // An empty table passes true, and any row passes false. If a later step fails after the key file
  // was made, the next save finds that file and reads it.
  const Cipher cipher = oauthCipher(!rowScope.has_value());
  // Opened under its own scope, not the one being saved. With a row of establishment 1 sealed
  // under a lost key, a save for establishment 2 throws here, before the insert, so rows under two
  // keys never mix.
  if (rowScope) {
    std::string proof = openIFoodOAuthToken(cipher, rowSealed, *rowScope);
    OPENSSL_cleanse(proof.data(), proof.size());
  }
  std::string plain = token;
  Wipe wipePlain{plain};
  const std::string sealed = cipher.Seal(plain, AssociatedData(scope_));

  // The conflict target is the same four columns as the scope, so a rotated token replaces the
  // sealed value of its row instead of adding another.
  withStep("gravar autorização iFood", [&] {
    auto up = conn.Prepare(
        "INSERT INTO ifood_oauth_tokens (establishment_id, merchant_id, profile, client_hash, sealed_token) "
        "VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (establishment_id, merchant_id, profile, client_hash) "
        "DO UPDATE SET sealed_token = excluded.sealed_token");
    up->bind(1, static_cast<std::int64_t>(scope_.establishment));
    up->bind(2, scope_.merchant);
    up->bind(3, scope_.profile);
    up->bind(4, scope_.clientHash.data(), static_cast<int>(scope_.clientHash.size()));
    up->bind(5, sealed.data(), static_cast<int>(sealed.size()));
    up->exec();
  });
  withStep("confirmar autorização iFood", [&] { tx->Commit(); });
}

// ---- The area ----

std::unique_ptr<store::RefreshTokenStore> IFoodOAuthArea::IFoodRefreshTokens(
    std::int64_t establishmentID, std::string_view merchantID, std::string_view profile, std::string_view clientID,
    const std::string& databasePath, const platform::KeyWrapper* wrapper) {
  // Normalizing comes before checking and sealing, so " 9A1B... " and "PRODUCAO" reach the same
  // row as their lower-case forms. The client id is only trimmed: its case counts, because it is
  // hashed as it stands.
  IFoodOAuthScope scope;
  scope.establishment = establishmentID;
  scope.merchant = Lower(netutil::TrimSpace(merchantID));
  scope.profile = Lower(netutil::TrimSpace(profile));
  const std::string_view client = netutil::TrimSpace(clientID);
  if (establishmentID <= 0 || !LowerUUID(scope.merchant) || !ValidProfile(scope.profile) || !Printable(client, 256) ||
      netutil::TrimSpace(databasePath).empty() || wrapper == nullptr) {
    Refuse(kInvalidConfig);
  }
  // Made absolute now because the vault keeps the folder for later calls; a change of working
  // directory must not lead it to another key file.
  std::filesystem::path absolute;
  try {
    absolute = std::filesystem::absolute(databasePath);
  } catch (const std::exception&) {
    Refuse(kBadPath);
  }
  // A path ending in a slash has no file name, so it cannot name a database file.
  if (!absolute.has_filename() || !absolute.has_parent_path()) Refuse(kBadPath);
  scope.clientHash = codec::Sha256(client);
  // The `sqlite::` prefix is needed: inside this method the bare name finds the method, not the
  // class. The vault keeps references to the context and the wrapper, so both must outlive it.
  return std::make_unique<sqlite::IFoodRefreshTokens>(ctx_, std::move(scope), absolute.parent_path().string(),
                                                      *wrapper);
}

}  // namespace corvanel::store::sqlite
