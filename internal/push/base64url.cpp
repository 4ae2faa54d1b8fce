#include "push/base64url.h"

#include <string>
#include <utility>

#include "codec/base64.h"
#include "push/error.h"

namespace corvanel::push {

std::string EncodeBase64URL(std::string_view bytes) {
  return codec::EncodeBase64(bytes, codec::Base64Alphabet::URL, codec::Base64Padding::Without);
}

std::string DecodeBase64URL(std::string_view text) {
  std::size_t at = 0;
  auto out = codec::DecodeBase64Unpadded(text, {codec::Base64Alphabet::URL}, &at);
  if (!out) throw Error("illegal base64 data at input byte " + std::to_string(at));
  return std::move(*out);
}

}  // namespace corvanel::push
