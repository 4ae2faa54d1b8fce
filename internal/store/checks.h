#pragma once
// Small checks of outside texts shared by several features.

#include <string>
#include <string_view>

namespace corvanel::store {

// True for an empty text or "#" followed by six hexadecimal digits.
bool ValidColor(std::string_view color);

// True when `url` is an http or https address (scheme in any letter case)
// with a host, without user information, without a line break and at most
// 2048 bytes long: the rule for link buttons.
bool ValidButtonURL(std::string_view url);

// A Brazilian mobile number as its 11 digits (area code, then a number that
// starts with 9). Accepts digits with spaces, "+", "(", ")", "-" and ".", and
// drops a leading country code 55 from 13 digits. Throws SurveyData otherwise.
std::string NormalizePhone(std::string_view phone);

}  // namespace corvanel::store
