/*
 * Reads JSON in one recursive pass into a tree of values, then serves typed reads of its members.
 * The parsing methods share one cursor: each starts at the first byte of its construct and leaves
 * the cursor just past the last, and a failure throws Invalid with the byte offset. Values keep
 * views into the source text, so it has to outlive them. Callers look a member up with Find and
 * pass the result to a reader, which treats an absent member and null alike.
 */
#include "ifoodformats/json.h"

#include <charconv>

#include "ifoodformats/text.h"
#include "netutil/text.h"

namespace corvanel::ifood::json {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the number at the start of `s` as the JSON grammar reads it, 0
// when there is none.
std::size_t NumberLength(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return 0;
  // A leading zero ends the integer part: "012" gives length 1, and the caller refuses what is
  // left over.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point without digits makes the whole number invalid, so "1." gives 0 and not 1.
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i;
}

}  // namespace

// Builds the tree by writing Value's private fields as its friend. It holds only a view of the
// text and serves for one Document call, since the cursor is not reset.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value Document() {
    Value v;
    space();
    value(v, 0);
    space();
    // Without this test "1 2" would be read as 1; it fails at byte 2 instead.
    if (at_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  // Never returns, so code after a failed check can rely on what was checked.
  [[noreturn]] void fail(const char* what) const {
    throw Invalid(std::string("json: ") + what + " at byte " + std::to_string(at_));
  }

  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  void literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of being
    // read past.
    if (s_.substr(at_, word.size()) != word) fail("invalid literal");
    at_ += word.size();
  }

  // Picks the construct by its first byte. `v` must be freshly made: `false`, for one, relies on
  // the default of bool_. `depth` is the number of containers around the value.
  void value(Value& v, int depth) {
    if (at_ >= s_.size()) fail("unexpected end");
    const std::size_t start = at_;
    switch (s_[at_]) {
      case '{':
        v.kind_ = Kind::Object;
        object(v, depth + 1);
        break;
      case '[':
        v.kind_ = Kind::Array;
        array(v, depth + 1);
        break;
      case '"':
        v.kind_ = Kind::String;
        string(v.str_);
        break;
      case 't':
        v.kind_ = Kind::Bool;
        v.bool_ = true;
        literal("true");
        break;
      case 'f':
        v.kind_ = Kind::Bool;
        literal("false");
        break;
      case 'n':
        v.kind_ = Kind::Null;
        literal("null");
        break;
      default: {
        const std::size_t n = NumberLength(s_.substr(at_));
        if (n == 0) fail("invalid value");
        v.kind_ = Kind::Number;
        at_ += n;
      }
    }
    // Set last, when the cursor stands past the value. Callers skip white space first, so the view
    // has none around it.
    v.raw_ = s_.substr(start, at_ - start);
  }

  void object(Value& v, int depth) {
    // The outermost container has depth 1, so 100 levels pass and the 101st fails, which bounds
    // the recursion.
    if (depth > kMaxDepth) fail("nested too deep");
    ++at_;  // {
    space();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return;
    }
    for (;;) {
      space();
      // A key is required after a comma too, so a trailing comma as in {"a":1,} fails.
      if (at_ >= s_.size() || s_[at_] != '"') fail("expected a key");
      // The reference stays valid during the recursion, which grows only this member's own lists.
      // Duplicate keys are all kept; Find chooses among them.
      Member& m = v.members_.emplace_back();
      string(m.first);
      space();
      if (at_ >= s_.size() || s_[at_] != ':') fail("expected ':'");
      ++at_;
      space();
      value(m.second, depth);
      space();
      if (at_ >= s_.size()) fail("unexpected end");
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (s_[at_] == '}') {
        ++at_;
        return;
      }
      fail("expected ',' or '}'");
    }
  }

  void array(Value& v, int depth) {
    if (depth > kMaxDepth) fail("nested too deep");
    ++at_;  // [
    space();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return;
    }
    for (;;) {
      space();
      // In "[1,]" the value after the comma starts at "]" and fails as invalid.
      value(v.items_.emplace_back(), depth);
      space();
      if (at_ >= s_.size()) fail("unexpected end");
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (s_[at_] == ']') {
        ++at_;
        return;
      }
      fail("expected ',' or ']'");
    }
  }

  // Four hexadecimal digits after "\u".
  char32_t hex4() {
    if (at_ + 4 > s_.size()) fail("short \\u escape");
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(s_[at_ + i]);
      if (d < 0) fail("invalid \\u escape");
      r = r * 16 + static_cast<char32_t>(d);
    }
    at_ += 4;
    return r;
  }

  void string(std::string& out) {
    ++at_;  // "
    // The common case: a run without escapes and with ASCII only.
    for (;;) {
      const std::size_t runStart = at_;
      // Plain bytes are copied as one run; a quote, backslash, control character or non-ASCII byte
      // stops it.
      while (at_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      out.append(s_.data() + runStart, at_ - runStart);
      if (at_ >= s_.size()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return;
      }
      if (c < 0x20) fail("control character in string");
      if (c >= 0x80) {
        std::size_t size = 0;
        const char32_t r = netutil::DecodeRune(s_.substr(at_), size);
        // The size tells a bad byte from a U+FFFD really written in the text, which takes three
        // bytes and is copied unchanged.
        if (r == 0xFFFD && size == 1) {
          netutil::AppendRune(out, 0xFFFD);
        } else {
          out.append(s_.data() + at_, size);
        }
        at_ += size;
        continue;
      }
      // A backslash.
      if (++at_ >= s_.size()) fail("unterminated escape");
      const char e = s_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = hex4();
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate: only a following low one completes it.
            if (at_ + 6 <= s_.size() && s_[at_] == '\\' && s_[at_ + 1] == 'u') {
              const std::size_t back = at_;
              at_ += 2;
              const char32_t low = hex4();
              if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // U+1F600.
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              } else {
                at_ = back;  // the next escape stands on its own
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            // A low surrogate without a high one before it is no character and has no valid UTF-8
            // form.
            r = 0xFFFD;
          }
          netutil::AppendRune(out, r);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

Value Parse(std::string_view text) { return Parser(text).Document(); }

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  // Goes through all members without stopping early, so the last of several equal keys wins. In
  // {"id":1,"ID":2}, "id" finds 1 and "Id" finds 2.
  for (const auto& [k, v] : members_) {
    if (k == key) {
      exact = &v;
    } else if (EqualFold(k, key)) {
      folded = &v;
    }
  }
  return exact != nullptr ? exact : folded;
}

namespace {

[[noreturn]] void WrongKind(const char* want) { throw Invalid(std::string("json: expected ") + want); }

// List returns a reference, so the empty case needs a vector that outlives the call.
const std::vector<Value>& NoItems() {
  static const std::vector<Value> none;
  return none;
}

}  // namespace

std::string Text(const Value* v) {
  if (v == nullptr || v->IsNull()) return {};
  if (v->kind() != Kind::String) WrongKind("a string");
  return v->Str();
}

std::string Decimal(const Value* v) {
  if (v == nullptr || v->IsNull()) return {};
  if (v->kind() != Kind::Number) WrongKind("a number");
  // Copies the digits as written, with no trip through floating point that could change them.
  return std::string(v->Raw());
}

bool Boolean(const Value* v) {
  if (v == nullptr || v->IsNull()) return false;
  if (v->kind() != Kind::Bool) WrongKind("a boolean");
  return v->Bool();
}

std::optional<std::int64_t> Integer(const Value* v) {
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (v->kind() != Kind::Number) WrongKind("a number");
  const std::string_view raw = v->Raw();
  std::int64_t n = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // The whole text must be consumed: "1e2" and "12.0" are JSON numbers but stop at "e" and ".", so
  // they throw, as does a value past 64 bits.
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) WrongKind("a whole number within 64 bits");
  return n;
}

// The reference points into `v` and lasts no longer than it does, except for the shared empty
// list.
const std::vector<Value>& List(const Value* v) {
  if (v == nullptr || v->IsNull()) return NoItems();
  if (v->kind() != Kind::Array) WrongKind("a list");
  return v->Items();
}

const Value* Object(const Value* v) {
  if (v == nullptr || v->IsNull()) return nullptr;
  if (v->kind() != Kind::Object) WrongKind("an object");
  return v;
}

// The empty test is needed because NumberLength gives 0 there, which would equal the size.
bool IsNumber(std::string_view s) { return !s.empty() && NumberLength(s) == s.size(); }

}  // namespace corvanel::ifood::json
