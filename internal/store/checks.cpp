#include "store/checks.h"

#include <algorithm>
#include <cctype>

#include "netutil/url.h"
#include "store/errors.h"

namespace corvanel::store {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidColor(std::string_view color) {
  if (color.empty()) return true;
  return color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), isHex);
}

bool ValidButtonURL(std::string_view url) {
  if (url.size() > 2048 || url.find_first_of("\r\n") != std::string_view::npos) return false;
  netutil::URL u;
  try {
    u = netutil::ParseURL(url);
  } catch (const netutil::URLError&) {
    return false;
  }
  return (u.Scheme == "http" || u.Scheme == "https") && !u.Hostname().empty() && !u.User.has_value();
}

std::string NormalizePhone(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if (isDigit(c)) {
      digits += c;
    } else if (c != ' ' && c != '+' && c != '(' && c != ')' && c != '-' && c != '.') {
      throw SurveyData();
    }
  }
  if (digits.size() == 13 && digits.starts_with("55")) digits.erase(0, 2);
  if (digits.size() != 11 || digits[0] == '0' || digits[2] != '9') throw SurveyData();
  return digits;
}

}  // namespace corvanel::store
