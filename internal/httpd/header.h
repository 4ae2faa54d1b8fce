#pragma once
// HTTP header fields: names compared without regard to letter case, values
// kept in the order they came, several lines of one name kept apart.

#include <memory>
#include <span>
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

// True when `name` may stand as a field name: visible ASCII but ":".
bool ValidFieldName(std::string_view name);

// The parameters after the first ";" of a field value such as
// `form-data; name="file"; filename="a.zip"`, in order: names lower-cased,
// quoted values unescaped. Reading stops at a parameter without "=".
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Fields that every answer of a server carries (its security policy),
  // put together once: a header that takes them (Add(preset)) copies no
  // text, and the transport copies their bytes, written out here, whole.
  // Names must be valid field names and values free of CR and LF
  // (std::invalid_argument otherwise).
  class Preset {
   public:
    explicit Preset(std::vector<Field> fields);
    const std::vector<Field>& Fields() const { return fields_; }
    // "Name: value\r\n" for each field, in order.
    std::string_view Wire() const { return wire_; }
    bool Names(std::string_view name) const;

   private:
    std::vector<Field> fields_;
    std::string wire_;
  };

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  // Appends the preset's fields. They stay the preset's until a Set or Del
  // of one of their names, or a call of Fields(), copies them into the list
  // at their place.
  void Add(std::shared_ptr<const Preset> preset);
  // Removes every value of `name`.
  void Del(std::string_view name);

  // Makes room for `n` fields in all, so that adding up to that many moves
  // none of those already there.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  const std::vector<Field>& Fields() const {
    Unfold();
    return fields_;
  }
  bool Empty() const { return fields_.empty() && preset_ == nullptr; }
  void Clear() {
    fields_.clear();
    preset_ = nullptr;
  }

  // The fields as the transport writes them: those before the preset, the
  // preset's bytes ("" without one) and those after it.
  struct Wire {
    std::span<const Field> before;
    std::string_view preset;
    std::span<const Field> after;
  };
  Wire ForWire() const;

 private:
  void Unfold() const;
  template <typename Fn>
  void Walk(Fn&& fn) const;

  // In insertion order; a preset not yet copied stands before fields_[presetAt_].
  mutable std::vector<Field> fields_;
  mutable std::shared_ptr<const Preset> preset_;
  std::size_t presetAt_ = 0;
};

}  // namespace corvanel::httpd
