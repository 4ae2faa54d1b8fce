#include "config/flagset.h"

#include <climits>

#include "config/values.h"

namespace corvanel::config {

namespace {

// Reasons given for values that do not parse or fit.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Whole number, telling a syntax error from one out of range.
std::int64_t ParseWhole(const std::string& v, std::int64_t min, std::int64_t max) {
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool syntaxOK =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!syntaxOK) throw std::invalid_argument(kParseError);
  const auto n = ParseInt64(v);
  if (!n || *n < min || *n > max) throw std::out_of_range(kRangeError);
  return *n;
}

}  // namespace

void FlagSet::Add(std::string name, Flag flag) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("flag " + Quote(name) + " has an invalid name");
  }
  if (flags_.count(name) != 0) throw std::logic_error(name_ + " flag redefined: " + name);
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::StringVar(std::string& target, std::string name, std::string usage, Default shown) {
  Flag f{std::move(usage), "string", shown == Default::Shown && !target.empty() ? Quote(target) : "", false,
         [&target](const std::string& v) { target = v; }};
  Add(std::move(name), std::move(f));
}

void FlagSet::IntVar(int& target, std::string name, std::string usage) {
  Flag f{std::move(usage), "int", target != 0 ? std::to_string(target) : "", false,
         [&target](const std::string& v) { target = static_cast<int>(ParseWhole(v, INT_MIN, INT_MAX)); }};
  Add(std::move(name), std::move(f));
}

void FlagSet::Int64Var(std::int64_t& target, std::string name, std::string usage) {
  Flag f{std::move(usage), "int", target != 0 ? std::to_string(target) : "", false,
         [&target](const std::string& v) { target = ParseWhole(v, INT64_MIN, INT64_MAX); }};
  Add(std::move(name), std::move(f));
}

void FlagSet::BoolVar(bool& target, std::string name, std::string usage) {
  Flag f{std::move(usage), "", target ? "true" : "", true, [&target](const std::string& v) {
           const auto b = ParseBool(v);
           if (!b) throw std::invalid_argument(kParseError);
           target = *b;
         }};
  Add(std::move(name), std::move(f));
}

void FlagSet::DurationVar(std::chrono::nanoseconds& target, std::string name, std::string usage,
                          std::function<void(std::chrono::nanoseconds)> check) {
  Flag f{std::move(usage), "duration", target.count() != 0 ? FormatDuration(target) : "", false,
         [&target, check = std::move(check)](const std::string& v) {
           std::chrono::nanoseconds d;
           try {
             d = ParseDuration(v);
           } catch (const std::invalid_argument&) {
             throw std::invalid_argument(kParseError);
           }
           if (check) check(d);
           target = d;
         }};
  Add(std::move(name), std::move(f));
}

void FlagSet::Func(std::string name, std::string usage, std::function<void(const std::string&)> set) {
  Add(std::move(name), Flag{std::move(usage), "value", "", false, std::move(set)});
}

std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  auto it = args.begin();
  while (it != args.end() && ParseOne(it, args.end())) {
  }
  return std::vector<std::string>(it, args.end());
}

bool FlagSet::ParseOne(std::vector<std::string>::const_iterator& it,
                       std::vector<std::string>::const_iterator end) {
  const std::string& s = *it;
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++it;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') throw FlagError("bad flag syntax: " + s);
  ++it;

  bool hasValue = false;
  std::string value;
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    if (name == "help" || name == "h") throw HelpRequested();
    throw FlagError("flag provided but not defined: -" + name);
  }
  const Flag& flag = found->second;
  if (flag.isBool) {
    try {
      flag.set(hasValue ? value : "true");
    } catch (const std::exception& e) {
      throw FlagError("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.what());
    }
  } else {
    if (!hasValue && it != end) {
      value = *it++;
      hasValue = true;
    }
    if (!hasValue) throw FlagError("flag needs an argument: -" + name);
    try {
      flag.set(value);
    } catch (const std::exception& e) {
      throw FlagError("invalid value " + Quote(value) + " for flag -" + name + ": " + e.what());
    }
  }
  actual_.insert(name);
  return true;
}

void FlagSet::Set(std::string_view name, const std::string& value) {
  const auto found = flags_.find(name);
  if (found == flags_.end()) throw FlagError("no such flag -" + std::string(name));
  try {
    found->second.set(value);
  } catch (const std::exception& e) {
    throw FlagError(e.what());
  }
  actual_.insert(std::string(name));
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.typeName.empty()) line += " " + flag.typeName;
    // Short boolean entries keep the help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (!flag.defaultText.empty()) line += " (default " + flag.defaultText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace corvanel::config
