// The backup envelope reader. The first byte of the input picks the mode:
// even, the rest is an envelope to open; odd, the rest is a plaintext that
// is sealed, read back whole, and read back cut short at a point the input
// chooses (which must fail). A cheap key derivation stands in for the
// production one so that inputs run fast.

#include <openssl/evp.h>

#include <sstream>

#include "backup/envelope.h"
#include "fuzz/fuzz_util.h"

using namespace corvanel;

namespace {

std::array<std::uint8_t, 32> CheapKey(const std::string& pass, const std::uint8_t* salt) {
  std::array<std::uint8_t, 32> key{};
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, 16, 1, EVP_sha256(), 32, key.data());
  return key;
}

const std::string kPass = "senha do backup";

bool Opens(const std::string& envelope, std::string* plain = nullptr) {
  std::istringstream in(envelope);
  std::ostringstream out;
  try {
    backup::DecryptWith(in, out, kPass, CheapKey);
  } catch (const backup::EnvelopeError&) {
    return false;
  } catch (const backup::EndOfInput&) {
    return false;
  }
  if (plain) *plain = out.str();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(fuzz::Text(data + 1, size - 1));
  if (data[0] % 2 == 0) {
    (void)Opens(rest);
    return 0;
  }
  std::istringstream in(rest);
  std::ostringstream sealed;
  backup::EncryptWith(in, sealed, kPass, CheapKey);
  const std::string envelope = sealed.str();
  std::string plain;
  if (!Opens(envelope, &plain) || plain != rest) __builtin_trap();
  const std::size_t cut = (static_cast<std::size_t>(data[0]) * 131 + rest.size()) % envelope.size();
  if (Opens(envelope.substr(0, cut))) __builtin_trap();
  return 0;
}
