#pragma once
// A command's option set: options are registered with a name, a help text
// and the variable they fill, then a command line is parsed against them.
//
// Accepted forms: "-name value", "-name=value", and the same with "--".
// Flag options (booleans) take no separate value: "-dev" sets true, "-dev=false"
// sets false. Parsing stops at the first argument that is not an option
// ("-" alone counts as one) or after "--", which is consumed; what remains is
// returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::config {

// A command line the option set refuses, such as "flag provided but not
// defined: -x", "flag needs an argument: -x" or "invalid value \"v\" for
// flag -x: parse error".
class FlagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "-h" or "-help" given when no such option is registered: the caller prints
// Usage() and ends without error.
class HelpRequested : public FlagError {
 public:
  HelpRequested() : FlagError("flag: help requested") {}
};

class FlagSet {
 public:
  // Whether the usage text may show an option's value at registration as
  // its default. Secrets use Hidden.
  enum class Default { Shown, Hidden };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each *Var binds an option to `target`, which must outlive the set; the
  // target's current value is the default shown in the usage text.
  // Registering a name twice throws std::logic_error.
  void StringVar(std::string& target, std::string name, std::string usage, Default shown = Default::Shown);
  void IntVar(int& target, std::string name, std::string usage);
  void Int64Var(std::int64_t& target, std::string name, std::string usage);
  void BoolVar(bool& target, std::string name, std::string usage);
  // `check`, when given, sees the parsed duration before it is stored and
  // throws to refuse it; its message becomes the reason of the FlagError.
  void DurationVar(std::chrono::nanoseconds& target, std::string name, std::string usage,
                   std::function<void(std::chrono::nanoseconds)> check = {});
  // Calls `set` with each value given; an exception it throws refuses the
  // value, its message becoming the reason.
  void Func(std::string name, std::string usage, std::function<void(const std::string&)> set);

  // Parses `args` (without the program or command name) and returns the
  // arguments after the options. Throws FlagError or HelpRequested.
  std::vector<std::string> Parse(const std::vector<std::string>& args);

  // Sets one option as if given on the command line. Throws FlagError
  // ("no such flag -x", or the value's reason).
  void Set(std::string_view name, const std::string& value);

  // Whether the option was given (by Parse or Set).
  bool IsSet(std::string_view name) const { return actual_.count(name) != 0; }
  bool Has(std::string_view name) const { return flags_.count(name) != 0; }

  // "Usage of <name>:" followed by one entry per option in name order:
  //   -name type
  //     	help text (default "value")
  std::string Usage() const;

  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string usage;
    std::string typeName;    // shown after the name: "string", "int", "duration", "value"; "" for flags
    std::string defaultText; // shown as "(default …)"; empty shows nothing
    bool isBool = false;
    std::function<void(const std::string&)> set;  // throws std::exception with the reason
  };

  void Add(std::string name, Flag flag);
  // Returns false at the end of the options.
  bool ParseOne(std::vector<std::string>::const_iterator& it, std::vector<std::string>::const_iterator end);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // by name
  std::set<std::string, std::less<>> actual_;       // names given so far
};

}  // namespace corvanel::config
