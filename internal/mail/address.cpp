#include "mail/address.h"

#include <vector>

#include "netutil/ip.h"
#include "netutil/text.h"

namespace corvanel::mail {

namespace {

bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool IsWSP(char32_t r) { return r == ' ' || r == '\t'; }
bool IsQtext(char32_t r) { return r != '\\' && r != '"' && IsVchar(r); }

// atext of RFC 5322, with "." when parsing a dot-atom.
bool IsAtext(char32_t r, bool dot) {
  if (r == '.') return dot;
  switch (r) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
    case '@': case '\\': case ',': case '"':
      return false;
    default:
      return IsVchar(r);
  }
}

// Reads from a shrinking view; every consume step either takes its token or
// throws, leaving callers to restore the view when they try alternatives.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Address ParseSingle() {
    SkipSpace();
    if (s_.empty()) throw AddressError("mail: no address");
    Address addr = ParseMailbox();
    SkipSpace();
    if (!s_.empty()) throw AddressError("mail: expected single address, got \"" + std::string(s_) + "\"");
    return addr;
  }

 private:
  Address ParseMailbox() {
    // A bare addr-spec has the stricter grammar; try it first.
    const std::string_view saved = s_;
    try {
      std::string spec = ConsumeAddrSpec();
      return Address{"", std::move(spec)};
    } catch (const AddressError&) {
      s_ = saved;
    }
    std::string name;
    if (Peek() != '<') name = ConsumePhrase();
    SkipSpace();
    if (!Consume('<')) {
      bool atext = true;
      for (std::size_t i = 0; i < name.size();) {
        std::size_t size;
        if (!IsAtext(netutil::DecodeRune(std::string_view(name).substr(i), size), true)) atext = false;
        i += size;
      }
      throw AddressError(atext ? "mail: missing '@' or angle-addr" : "mail: no angle-addr");
    }
    std::string spec = ConsumeAddrSpec();
    if (!Consume('>')) throw AddressError("mail: unclosed angle-addr");
    return Address{std::move(name), std::move(spec)};
  }

  std::string ConsumeAddrSpec() {
    SkipSpace();
    if (s_.empty()) throw AddressError("mail: no addr-spec");
    std::string local;
    if (Peek() == '"') {
      local = ConsumeQuotedString();
      if (local.empty()) throw AddressError("mail: empty quoted-string in addr-spec");
    } else {
      local = ConsumeAtom(true, false);
    }
    if (!Consume('@')) throw AddressError("mail: missing @ in addr-spec");
    SkipSpace();
    if (s_.empty()) throw AddressError("mail: no domain in addr-spec");
    const std::string domain = Peek() == '[' ? ConsumeDomainLiteral() : ConsumeAtom(true, false);
    return local + "@" + domain;
  }

  // phrase = 1*word, where a word is an atom (dots allowed) or a quoted string.
  std::string ConsumePhrase() {
    std::vector<std::string> words;
    while (true) {
      SkipSpace();
      if (s_.empty()) break;
      try {
        words.push_back(Peek() == '"' ? ConsumeQuotedString() : ConsumeAtom(true, true));
      } catch (const AddressError& e) {
        if (words.empty()) throw AddressError(std::string("mail: missing word in phrase: ") + e.what());
        break;
      }
    }
    if (words.empty()) throw AddressError("mail: missing word in phrase: mail: invalid string");
    std::string phrase = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) phrase += " " + words[i];
    return phrase;
  }

  std::string ConsumeAtom(bool dot, bool permissive) {
    std::size_t i = 0;
    while (i < s_.size()) {
      std::size_t size;
      const char32_t r = netutil::DecodeRune(s_.substr(i), size);
      if (r == 0xFFFD && size == 1) throw AddressError("mail: invalid utf-8 in address");
      if (!IsAtext(r, dot)) break;
      i += size;
    }
    if (i == 0) throw AddressError("mail: invalid string");
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    if (!permissive) {
      if (atom.front() == '.') throw AddressError("mail: leading dot in atom");
      if (atom.find("..") != std::string::npos) throw AddressError("mail: double dot in atom");
      if (atom.back() == '.') throw AddressError("mail: trailing dot in atom");
    }
    return atom;
  }

  // Assumes the view starts with '"'; returns the content without escapes.
  std::string ConsumeQuotedString() {
    std::size_t i = 1;
    std::string out;
    bool escaped = false;
    while (true) {
      if (i >= s_.size()) throw AddressError("mail: unclosed quoted-string");
      std::size_t size;
      const char32_t r = netutil::DecodeRune(s_.substr(i), size);
      if (r == 0xFFFD && size == 1) throw AddressError("mail: invalid utf-8 in quoted-string");
      if (escaped) {
        if (!IsVchar(r) && !IsWSP(r)) throw AddressError("mail: bad character in quoted-string");
        escaped = false;
      } else if (r == '"') {
        break;
      } else if (r == '\\') {
        escaped = true;
        i += size;
        continue;
      } else if (!IsQtext(r) && !IsWSP(r)) {
        throw AddressError("mail: bad character in quoted-string");
      }
      out.append(s_.substr(i, size));
      i += size;
    }
    s_.remove_prefix(i + 1);
    return out;
  }

  // "[" IP address "]"
  std::string ConsumeDomainLiteral() {
    const auto close = s_.find(']');
    if (close == std::string_view::npos) throw AddressError("mail: unclosed domain-literal");
    const std::string_view dtext = s_.substr(1, close - 1);
    for (char c : dtext) {
      // dtext: printable ASCII other than "[", "]" and "\".
      if (c < '!' || c > '~' || c == '[' || c == '\\') {
        throw AddressError("mail: bad character in domain-literal");
      }
    }
    if (!netutil::IP::Parse(dtext)) throw AddressError("mail: invalid IP address in domain-literal");
    std::string literal(s_.substr(0, close + 1));
    s_.remove_prefix(close + 1);
    return literal;
  }

  void SkipSpace() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }
  char Peek() const { return s_.empty() ? '\0' : s_[0]; }
  bool Consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  std::string_view s_;
};

}  // namespace

Address ParseAddress(std::string_view text) { return Parser(text).ParseSingle(); }

}  // namespace corvanel::mail
