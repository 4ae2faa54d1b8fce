#pragma once
// Query strings and URL-encoded forms: ordered name/value lists, their
// parsing and the percent-escaping of URL parts.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::httpd {

// A malformed query or form ("invalid URL escape "%zz"", "invalid semicolon
// separator in query").
class QueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Names with their values in the order they were given.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Pair>& Pairs() const { return pairs_; }
  bool Empty() const { return pairs_.empty(); }

  // "a=1&b=x+y", names in sorted order (values in their order), escaped as
  // a query.
  std::string Encode() const;

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=2" (application/x-www-form-urlencoded): "+" is a space,
// percent escapes are decoded. Every well-formed pair lands in `out`; the
// first problem (a bad escape, a ";" separator) is thrown after the whole
// text has been read, as Go's url.ParseQuery does.
void ParseQuery(std::string_view query, Values& out);
Values ParseQuery(std::string_view query);

// Whether every name and value of a posted form is clean text (valid UTF-8,
// no control characters but tab and line breaks: jsonutil::CleanText). The
// form parsers (ParseForm, ParseMultipartForm) refuse a body that is not,
// with kUncleanForm, so that every form route answers it with its own
// "invalid form" message and no handler ever sees such text.
bool CleanForm(const Values& form);
inline constexpr const char* kUncleanForm = "form text is not valid UTF-8 or holds control characters";

// Decodes percent escapes; "+" becomes a space when `plus_is_space`.
// Nothing when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// Escapes `s` for use as a query name or value (space as "+").
std::string QueryEscape(std::string_view s);
// Escapes `s` for use inside one path segment (keeps letters, digits, and
// -._~ unescaped).
std::string PathEscape(std::string_view s);

}  // namespace corvanel::httpd
