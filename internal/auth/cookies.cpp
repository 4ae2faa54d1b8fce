#include "auth/cookies.h"

#include <ctime>

#include "httpd/files.h"

namespace corvanel::auth {
namespace {

bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!TokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value as written in a Set-Cookie header.
std::string SanitizeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  for (char c : v) {
    if (ValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) out = '"' + out + '"';
  return out;
}

std::string SanitizePath(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != ';') out.push_back(c);
  }
  return out;
}

bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  for (char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Cookie::String() const {
  if (!ValidName(Name)) return {};
  std::string out = Name + "=" + SanitizeValue(Value);
  if (!Path.empty()) out += "; Path=" + SanitizePath(Path);
  if (!Domain.empty() && ValidDomain(Domain)) out += "; Domain=" + Domain;
  if (Expires) {
    std::time_t t = std::chrono::system_clock::to_time_t(*Expires);
    std::tm tm{};
    gmtime_r(&t, &tm);
    if (tm.tm_year + 1900 >= 1601) out += "; Expires=" + httpd::FormatHTTPTime(t);
  }
  if (MaxAge > 0) {
    out += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Default: break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const httpd::Request& r, std::string_view name) {
  std::vector<Cookie> out;
  for (std::string_view line : r.header.Values("Cookie")) {
    line = Trim(line);
    while (!line.empty()) {
      std::string_view part;
      auto semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line = line.substr(semi + 1);
      }
      part = Trim(part);
      if (part.empty()) continue;
      std::string_view n = part, v;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      if (!ValidName(n)) continue;
      if (!name.empty() && n != name) continue;
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (char c : v) {
        if (!ValueByte(static_cast<unsigned char>(c))) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      Cookie c;
      c.Name = std::string(n);
      c.Value = std::string(v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> ReadCookie(const httpd::Request& r, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto all = ReadCookies(r, name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

void SetCookie(httpd::ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) w.Headers().Add("Set-Cookie", v);
}

}  // namespace corvanel::auth
