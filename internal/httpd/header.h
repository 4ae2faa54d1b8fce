#pragma once
// HTTP header fields: names compared without regard to letter case, values
// kept in the order they came, several lines of one name kept apart.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::httpd {

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the spaces and tabs around it (a field value's optional white
// space). Returns a view into `s`.
std::string_view TrimOWS(std::string_view s);

// `s` with its ASCII letters in lower case.
std::string AsciiLower(std::string_view s);

// The parameters after the first ";" of a field value such as
// `form-data; name="file"; filename="a.zip"`, in order: names lower-cased,
// quoted values unescaped. Reading stops at a parameter without "=".
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);

  // Makes room for `n` fields in all, so that adding up to that many moves
  // none of those already there.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;  // in insertion order
};

}  // namespace corvanel::httpd
