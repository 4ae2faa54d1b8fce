#pragma once
// The marketplace JSON reader. Every answer of the merchant API is read
// through it: a strict parser that keeps each value's kind and the exact
// text it was written as, so a decimal keeps its digits ("12.340" stays
// "12.340"), a raw value is kept byte for byte, and `null` differs from an
// absent key. Object keys are found without regard to ASCII letter case,
// an exact match preferred, the last one winning among equals; keys nobody
// asks for are ignored. Invalid UTF-8 inside a string becomes U+FFFD, so one
// bad byte in a customer's note never makes an order unreadable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::ifood::json {

// The text is not JSON, is nested deeper than kMaxDepth, or a value has a
// kind its reader does not accept. The client turns it into
// "iFood <label>: resposta JSON inválida"; the message here is for logs of
// tests and fuzzing only.
class Invalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arrays and objects nest at most this deep.
inline constexpr int kMaxDepth = 100;

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value;
using Member = std::pair<std::string, Value>;  // the key decoded

// One parsed value. It points into the text it was parsed from (Raw), so
// that text must outlive it; Document keeps both together.
class Value {
 public:
  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  // The value exactly as written, from its first to its last byte.
  std::string_view Raw() const { return raw_; }

  // The decoded text of a string (escapes resolved, invalid UTF-8 as U+FFFD).
  const std::string& Str() const { return str_; }
  bool Bool() const { return bool_; }
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }

  // The member `key` of an object, matched as the header says; nullptr when
  // there is none or this is not an object.
  const Value* Find(std::string_view key) const;

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  std::string_view raw_;
  std::string str_;
  bool bool_ = false;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses `text` as exactly one JSON value with optional white space around
// it. Throws Invalid. The result points into `text`.
Value Parse(std::string_view text);

// A parsed text that owns its bytes.
class Document {
 public:
  explicit Document(std::string text) : text_(std::move(text)), root_(Parse(text_)) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  const Value& Root() const { return root_; }

 private:
  std::string text_;
  Value root_;
};

// ---- Reading declared fields ----
// Each reader takes the member as Find returned it: absent (nullptr) and
// `null` give the empty value, a value of another kind throws Invalid.

// A string member; "" when absent or null.
std::string Text(const Value* v);
// A number member as its exact text ("1e2", "12.340"); "" when absent or null.
std::string Decimal(const Value* v);
// A boolean member; false when absent or null.
bool Boolean(const Value* v);
// A number member that is a whole number within 64 bits, written without
// fraction or exponent; nullopt when absent or null.
std::optional<std::int64_t> Integer(const Value* v);
// The items of an array member; empty when absent or null.
const std::vector<Value>& List(const Value* v);
// An object member or nullptr when absent or null; throws for another kind.
const Value* Object(const Value* v);

// Whether `s` is a JSON number as the grammar writes it.
bool IsNumber(std::string_view s);

}  // namespace corvanel::ifood::json
