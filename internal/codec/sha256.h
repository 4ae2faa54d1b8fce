#pragma once
// SHA-256 (OpenSSL) of a text at once or of a stream in pieces. A failure
// inside OpenSSL throws std::runtime_error "sha256: <step> failed".

#include <memory>
#include <string>
#include <string_view>

namespace corvanel::codec {

// The 32 bytes of the digest.
std::string Sha256(std::string_view data);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// A digest fed in pieces; Sum or HexSum ends it (feed it no more after).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  std::string Sum();     // 32 bytes
  std::string HexSum();  // 64 lower-case hexadecimal digits

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace corvanel::codec
