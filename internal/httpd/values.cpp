#include "httpd/values.h"

#include <algorithm>

#include "codec/hex.h"
#include "jsonutil/json_text.h"

namespace corvanel::httpd {

std::string_view Values::Get(std::string_view name) const {
  for (const auto& p : pairs_) {
    if (p.first == name) return p.second;
  }
  return {};
}

std::vector<std::string_view> Values::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& p : pairs_) {
    if (p.first == name) out.emplace_back(p.second);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == name; });
}

void Values::Add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }

void Values::Set(std::string_view name, std::string value) {
  Del(name);
  pairs_.emplace_back(std::string(name), std::move(value));
}

void Values::Del(std::string_view name) {
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == name; }), pairs_.end());
}

std::string Values::Encode() const {
  std::vector<const Pair*> sorted;
  for (const auto& p : pairs_) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Pair* a, const Pair* b) { return a->first < b->first; });
  std::string out;
  for (const Pair* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

namespace {

int Unhex(char c) { return codec::HexDigitValue(c); }

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]);
      int lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void ParseQuery(std::string_view query, Values& out) {
  std::string first_error;
  while (!query.empty()) {
    std::string_view key = query;
    auto amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      key = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    if (key.find(';') != std::string_view::npos) {
      if (first_error.empty()) first_error = "invalid semicolon separator in query";
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    auto eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = Unescape(key, true);
    if (!k) {
      if (first_error.empty()) first_error = "invalid URL escape \"" + std::string(key) + "\"";
      continue;
    }
    auto v = Unescape(value, true);
    if (!v) {
      if (first_error.empty()) first_error = "invalid URL escape \"" + std::string(value) + "\"";
      continue;
    }
    out.Add(std::move(*k), std::move(*v));
  }
  if (!first_error.empty()) throw QueryError(first_error);
}

Values ParseQuery(std::string_view query) {
  Values v;
  ParseQuery(query, v);
  return v;
}

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      codec::AppendHexByte(out, static_cast<unsigned char>(c), codec::HexCase::Upper);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

bool CleanForm(const Values& form) {
  for (const auto& [name, value] : form.Pairs()) {
    if (!jsonutil::CleanText(name) || !jsonutil::CleanText(value)) return false;
  }
  return true;
}

}  // namespace corvanel::httpd
