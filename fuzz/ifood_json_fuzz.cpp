// Marketplace answers through the iFood JSON reader: whatever the bytes,
// it either refuses them or gives values whose raw spans lie in the text
// and whose strings are valid UTF-8; on texts nlohmann reads the same way
// (valid UTF-8, no \u escapes, shallow enough, no number past a double's
// range) both accept the same texts.
// Accepted values then go through the event, order and dispute readers.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "ifood/errors.h"
#include "ifood/negotiation.h"
#include "ifood/records.h"
#include "ifoodformats/json.h"
#include "netutil/text.h"

using namespace corvanel;

namespace {

std::size_t Depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return deepest;
}

void Check(const ifood::json::Value& v, std::string_view text) {
  const std::string_view raw = v.Raw();
  if (raw.data() < text.data() || raw.data() + raw.size() > text.data() + text.size()) __builtin_trap();
  if (v.kind() == ifood::json::Kind::String && !netutil::ValidUTF8(v.Str())) __builtin_trap();
  if (v.kind() == ifood::json::Kind::Number && !ifood::json::IsNumber(raw)) __builtin_trap();
  for (const auto& item : v.Items()) Check(item, text);
  for (const auto& [key, member] : v.Members()) {
    if (!netutil::ValidUTF8(key)) __builtin_trap();
    Check(member, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  bool ours = true;
  try {
    const ifood::json::Value v = ifood::json::Parse(text);
    Check(v, text);
    try {
      (void)ifood::DecodeOrder(v);
    } catch (const ifood::json::Invalid&) {
    }
    try {
      const ifood::Event e = ifood::DecodeEvent(v);
      ifood::Event dispute = e;
      dispute.OrderID = "o";
      dispute.Metadata = std::string(text);
      for (const char* kind : {"dispute", "settlement"}) {
        try {
          const std::string doc = ifood::sanitizeNegotiationMetadata(kind, dispute);
          if (doc.size() > ifood::kMaxNegotiationDocument) __builtin_trap();
          (void)ifood::json::Parse(doc);  // the canonical document is JSON again
        } catch (const ifood::Error&) {
        }
      }
    } catch (const ifood::json::Invalid&) {
    }
  } catch (const ifood::json::Invalid&) {
    ours = false;
  }
  // nlohmann ends its input at a NUL byte.
  if (netutil::ValidUTF8(text) && text.find("\\u") == std::string_view::npos &&
      text.find('\0') == std::string_view::npos && Depth(text) <= 100) {
    try {
      (void)nlohmann::json::parse(text);
      if (!ours) __builtin_trap();
    } catch (const nlohmann::json::out_of_range&) {
      // a number past a double's range stops nlohmann first: no verdict
    } catch (const nlohmann::json::parse_error&) {
      if (ours) __builtin_trap();
    }
  }
  return 0;
}
