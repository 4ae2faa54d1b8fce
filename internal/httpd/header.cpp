/*
 * Holds a header as one ordered list of fields, with at most one shared preset standing at an
 * index in that list without being copied into it. Lookups and ForWire step around the preset in
 * order, while a Set or Del of one of its names, a second preset or a call of Fields() first
 * copies its fields into the list. Views and spans handed out point into the list or the preset,
 * so they hold only until the header next changes. The free functions supply the ASCII comparison,
 * trimming and parameter parsing.
 */
#include "httpd/header.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>

namespace corvanel::httpd {

namespace {
// Works on ASCII alone, whatever the locale; bytes above 127 come back unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes a field name may hold: visible ASCII but ":".
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> t{};
  for (int u = 33; u < 127; ++u) t[static_cast<std::size_t>(u)] = u != ':';
  return t;
}();
}  // namespace

// The index goes through unsigned char because a plain char above 127 may be negative and would
// fall outside the table.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  bool ok = true;
  // No early exit: the loop stays a plain pass over short names.
  for (char c : name) ok &= kNameBytes[static_cast<unsigned char>(c)];
  return ok;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range, since the loop counts by the length of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// A ";" inside quotes belongs to the value: `form-data; name="a;b"` gives one pair, name and a;b.
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  auto semi = v.find(';');
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  while (!v.empty()) {
    v = TrimOWS(v);
    auto eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = AsciiLower(TrimOWS(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    v = TrimOWS(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // A backslash gives way to the byte after it, so \" adds a quote instead of ending the
        // value. A backslash that is the last byte is kept as it is.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      // Without a closing quote i equals v.size(), and i + 1 would reach past the end; min
      // prevents that. Text between the closing quote and the next ";" is then skipped.
      v.remove_prefix(std::min(v.size(), i + 1));
      auto next = v.find(';');
      v.remove_prefix(next == std::string_view::npos ? v.size() : next + 1);
    } else {
      auto next = v.find(';');
      value = std::string(TrimOWS(v.substr(0, next)));
      v.remove_prefix(next == std::string_view::npos ? v.size() : next + 1);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Header::Preset::Preset(std::vector<Field> fields) : fields_(std::move(fields)) {
  for (const auto& [name, value] : fields_) {
    if (!ValidFieldName(name)) throw std::invalid_argument("header preset: invalid field name \"" + name + "\"");
    // A line break would end the field early in wire_ and let the rest of the value pass for
    // another field.
    if (value.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("header preset: line break in the value of " + name);
    }
    wire_.append(name).append(": ").append(value).append("\r\n");
  }
}

bool Header::Preset::Names(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Unfold() const {
  if (preset_ == nullptr) return;
  // The local pointer keeps the preset alive while its fields are copied; this header may have
  // been its last owner.
  const std::shared_ptr<const Preset> p = std::move(preset_);
  preset_ = nullptr;
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(presetAt_), p->Fields().begin(), p->Fields().end());
}

// With presetAt_ 2 and five own fields, before holds two, after three, and the preset's bytes go
// between them.
Header::Wire Header::ForWire() const {
  const std::span<const Field> all(fields_);
  if (preset_ == nullptr) return {all, {}, {}};
  return {all.first(presetAt_), preset_->Wire(), all.subspan(presetAt_)};
}

// Calls fn with each field in order: those before the preset, the
// preset's, those after it; stops at the first call that returns true.
template <typename Fn>
void Header::Walk(Fn&& fn) const {
  // Without a preset presetAt_ may be left over from an earlier one, so the first loop takes the
  // whole list and the last loop nothing.
  const std::size_t split = preset_ ? presetAt_ : fields_.size();
  for (std::size_t i = 0; i < split; ++i) {
    if (fn(fields_[i])) return;
  }
  if (preset_) {
    for (const Field& f : preset_->Fields()) {
      if (fn(f)) return;
    }
  }
  for (std::size_t i = split; i < fields_.size(); ++i) {
    if (fn(fields_[i])) return;
  }
}

// A field with an empty value and a missing field give the same result; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  std::string_view out;
  Walk([&](const Field& f) {
    if (!EqualFold(f.first, name)) return false;
    out = f.second;
    return true;
  });
  return out;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  Walk([&](const Field& f) {
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
    return false;
  });
  return out;
}

bool Header::Has(std::string_view name) const {
  return (preset_ && preset_->Names(name)) ||
         std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // The preset is shared and const, so its fields can be replaced only in this header's own copy.
  if (preset_ && preset_->Names(name)) Unfold();
  bool done = false;
  std::size_t kept = 0;
  std::size_t at = presetAt_;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (EqualFold(fields_[i].first, name)) {
      if (done) {  // drop later lines of the same name
        // A dropped line ahead of the preset moves the split back by one: for A, A, B with
        // presetAt_ 2, setting A leaves A, B and a split of 1.
        if (i < presetAt_) --at;
        continue;
      }
      fields_[i].second.assign(value);
      done = true;
    }
    // The test avoids moving a field onto itself, which could lose its text.
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(kept), fields_.end());
  presetAt_ = at;
  if (!done) Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Both texts are built in their place in the list, not moved there.
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

void Header::Add(std::shared_ptr<const Preset> preset) {
  // There is room for one preset only, so an earlier one is copied in first. The size must be read
  // after that: one field plus a preset of three puts the new one at 4.
  Unfold();
  preset_ = std::move(preset);
  presetAt_ = fields_.size();
}

void Header::Del(std::string_view name) {
  if (preset_ && preset_->Names(name)) Unfold();
  std::size_t kept = 0;
  std::size_t at = presetAt_;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (EqualFold(fields_[i].first, name)) {
      // Keeps the preset between the same neighbours: deleting A from X, A, Y with presetAt_ 2
      // leaves X, Y and a split of 1.
      if (i < presetAt_) --at;
      continue;
    }
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(kept), fields_.end());
  presetAt_ = at;
}

}  // namespace corvanel::httpd
