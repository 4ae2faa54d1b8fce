/*
 * Hashes and checks passwords with bcrypt and keeps sessions under the hash of their token. A
 * login passes through Authenticate, which looks the user up and compares the password, then
 * Create, which stores the session and hands back the raw token; Lookup and Delete hash that token
 * again to find the record. The options run inside the constructor and settle the cost and clock
 * before the dummy hash is made. Password salts and session tokens draw on the same random source,
 * and a failure there throws.
 */
#include "auth/auth.h"

#include <crypt.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "codec/base64.h"
#include "codec/sha256.h"

namespace corvanel::auth {
namespace {

constexpr const char* kDummyText = "corvanel-dummy-password-never-valid";

// Session tokens and bcrypt salts are secrets: their bytes come from
// OpenSSL's cryptographic source, as every secret of the program.
void RandomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "random");
  }
}

// Decodes one UTF-8 code point at s[i]; invalid bytes decode as U+FFFD, one byte each.
char32_t NextRune(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length; 0 marks a stray continuation byte or a lead byte of
  // 0xF8 and up. A sequence cut off by the end of the text is refused together with these, before
  // any byte past the end is read.
  int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F, leaving 3; the
  // loop then gives 3 << 6 | 0x29 = 0xE9, "é".
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += n;
  return cp;
}

// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = NextRune(a, i), y = NextRune(b, j);
    if (x == y) continue;
    if (u_foldCase(static_cast<UChar32>(x), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(y), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both texts must be used up, otherwise a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::string BcryptHash(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) {
    // crypt() stops at the first NUL; hashing a shortened password would be a silent weakness.
    throw std::runtime_error("hash password: password contains a NUL byte");
  }
  std::array<unsigned char, 16> rnd{};
  RandomBytes(rnd.data(), rnd.size());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The prefix selects bcrypt, and the cost is a power of two: 12 means 4096 rounds. A cost
  // outside bcrypt's range fails here.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(rnd.data()),
                        static_cast<int>(rnd.size()), setting, sizeof setting)) {
    throw std::system_error(errno, std::generic_category(), "hash password: gensalt");
  }
  auto data = std::make_unique<crypt_data>();  // 32 KiB: keep it off the stack
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  // crypt_r can report failure as a string starting with '*' instead of null. The good result
  // points into data, so returning it as a std::string copies it before data is freed.
  if (!out || out[0] == '*') throw std::runtime_error("hash password: bcrypt failed");
  return out;
}

}  // namespace

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  // The stored hash doubles as the setting: algorithm, cost and salt are read from it, so hashes
  // made at another cost still verify.
  const char* out = crypt_r(pw.c_str(), h.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  std::string_view got(out);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

std::string HashAtCost(std::string_view password, int cost) { return BcryptHash(password, cost); }

Option WithCost(int cost) {
  return [cost](Service& s) { s.cost_ = cost; };
}

Option WithClock(store::Clock now) {
  return [now = std::move(now)](Service& s) { s.now_ = now; };
}

Option WithCredentials(store::StaffUserStore& staff) {
  return [&staff](Service& s) { s.credentials_ = &staff; };
}

void ValidatePassword(std::string_view email, std::string_view password) {
  // Counts bytes, not characters: four "é" make 8 and pass. The upper bound is bcrypt's own, which
  // ignores anything after byte 72.
  if (password.size() < 8 || password.size() > 72) throw PasswordRefused("senha inválida: use de 8 a 72 bytes");
  if (EqualFold(password, email)) throw PasswordRefused("senha inválida: a senha não pode ser igual ao e-mail");
}

std::string TokenHash(std::string_view token) {
  return codec::Sha256Hex(token);
}

std::string RandomToken() {
  std::array<unsigned char, 32> raw{};
  RandomBytes(raw.data(), raw.size());
  // 43 characters of unpadded base64url.
  return codec::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                             codec::Base64Alphabet::URL, codec::Base64Padding::Without);
}

Service::Service(store::UserStore& users, store::SessionStore& sessions, std::initializer_list<Option> options)
    : users_(users), sessions_(sessions) {
  for (const auto& o : options) o(*this);
  if (!now_) throw std::invalid_argument("auth: no clock (WithClock)");
  // Must follow the options, so that the dummy carries the configured cost and comparing with it
  // takes as long as with a hash made by this service.
  dummy_ = Hash(kDummyText);
}

store::Time Service::Now() const { return now_(); }

std::string Service::Hash(std::string_view password) const { return BcryptHash(password, cost_); }

void Service::Dummy(std::string_view password) const { (void)CheckPassword(dummy_, password); }

std::optional<store::User> Service::Authenticate(std::string_view email, std::string_view password) const {
  std::string_view trimmed = email;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::optional<store::User> user;
  try {
    user = users_.UserByEmail(trimmed);
  } catch (const std::exception&) {
    user.reset();  // a failed lookup looks like a failed login
  }
  // Compared before the account is judged, so an unknown or inactive one is not refused sooner.
  // Matching the dummy text gains nothing, since a missing user is still refused below.
  bool match = CheckPassword(user ? user->PasswordHash : dummy_, password);
  if (!user || !user->Active || !match) return std::nullopt;
  return user;
}

std::pair<std::string, store::Session> Service::Create(const store::User& user, bool device) const {
  std::string token = RandomToken();
  store::Session s;
  s.CSRFToken = RandomToken();
  auto lifetime = std::chrono::hours(24 * 7);
  if (user.Role == store::RoleWaiter) lifetime = std::chrono::hours(24);
  // Comes last so that it overrides the role: a waiter's device session lasts 30 days, not 1.
  if (device) lifetime = std::chrono::hours(24 * 30);
  // The store receives just the hash; the raw token leaves through the return value and cannot be
  // recovered from the record.
  s.TokenHash = TokenHash(token);
  s.UserID = user.ID;
  s.ExpiresAt = Now() + lifetime;
  try {
    sessions_.CreateSession(s);
  } catch (...) {
    store::RethrowWithStep("create session");
  }
  return {token, s};
}

std::pair<store::Session, store::User> Service::Lookup(std::string_view token) const {
  return sessions_.Session(TokenHash(token));
}

void Service::Delete(std::string_view token) const { sessions_.DeleteSession(TokenHash(token)); }

}  // namespace corvanel::auth
