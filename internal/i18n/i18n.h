#pragma once
// Interface texts in Brazilian Portuguese (the base language and the fallback
// of every lookup), English and Spanish, loaded once from the locale files
// built into the program; placeholders and singular/plural choice; language
// tags and Accept-Language negotiation; money and lists per language.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvanel::i18n {

// The supported languages, in load order: "pt-BR", "en", "es".
const std::vector<std::string>& Supported();

// One named argument of a text. Integers are written in decimal, floating
// values in their shortest form, booleans as true/false. An integer argument
// named "n" chooses the plural form.
struct Arg {
  using Value = std::variant<std::string, std::int64_t, double, bool>;
  std::string name;
  Value value;

  Arg(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Arg(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Arg(std::string_view n, const std::string& v) : name(n), value(v) {}
  Arg(std::string_view n, double v) : name(n), value(v) {}
  Arg(std::string_view n, bool v) : name(n), value(v) {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  Arg(std::string_view n, I v) : name(n), value(static_cast<std::int64_t>(v)) {}
};
using Args = std::vector<Arg>;

// The text of `key` in `lang`, else in pt-BR, else the key itself, formatted
// with `args`.
std::string T(std::string_view lang, std::string_view key, const Args& args = {});

// Whether the dictionary of `lang` holds `key` (false for an unknown language).
bool Has(std::string_view lang, std::string_view key);

// Chooses the form of a "singular|plural" text (plural when an integer "n"
// other than 1 is given; a text with no bar or with two or more bars is used
// whole) and replaces each {name} that has an argument; any other {name} is
// kept as written, and an opening brace without a closing one ends the scan.
std::string Format(std::string_view text, const Args& args = {});

// The browser-code messages of `lang`: every key beginning with "js.", without
// that prefix. Empty for pt-BR (the browser carries the Portuguese texts) and
// for a language without a dictionary.
std::map<std::string, std::string> Client(std::string_view lang);

// A language tag as one of the supported codes: "en…" → "en", "es…" → "es",
// "pt…" (every variant) → "pt-BR"; `_` counts as `-`, case and surrounding
// white space are ignored. Nothing for anything else, or for more than 35
// characters.
std::optional<std::string> Normalize(std::string_view tag);

// The first code of `offered` (tried in the caller's order) that matches the
// best-weighted usable range of an Accept-Language header; equal weights keep
// header order. Nothing when no range matches.
std::optional<std::string> Negotiate(std::string_view header, const std::vector<std::string>& offered);

// Money from cents: "R$1,234.56" and "-R$1,234.56" in English; "R$ 1.234,56"
// and "R$ -1.234,56" in every other language.
std::string Money(std::string_view lang, std::int64_t cents);

// Items joined with ", " and the conjunction of the language before the last:
// " and " (", and " from three items on) in English, " y " (" e " before an
// i sound) in Spanish, " e " otherwise.
std::string JoinList(std::string_view lang, const std::vector<std::string>& items);

}  // namespace corvanel::i18n
