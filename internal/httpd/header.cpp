#include "httpd/header.h"

#include <algorithm>
#include <tuple>

namespace corvanel::httpd {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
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
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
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

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  bool done = false;
  auto out = fields_.begin();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualFold(it->first, name)) {
      if (done) continue;  // drop later lines of the same name
      it->second.assign(value);
      done = true;
    }
    if (out != it) *out = std::move(*it);
    ++out;
  }
  fields_.erase(out, fields_.end());
  if (!done) Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Both texts are built in their place in the list, not moved there.
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace corvanel::httpd
