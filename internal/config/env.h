#pragma once
// The process environment: read, set and remove variables. Calls made through
// these helpers are serialised with each other; code elsewhere must not call
// setenv/unsetenv/putenv directly while other threads may read the
// environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::config {

// The value of `name`, or nothing when it is not set (set to the empty string
// is a value).
std::optional<std::string> GetEnv(std::string_view name);

// Sets `name` to `value`, replacing any value. Throws std::system_error
// ("setenv: Invalid argument") for an empty name, a name holding "=" or NUL,
// or a value holding NUL.
void SetEnv(std::string_view name, std::string_view value);

// Removes `name`; removing an unset variable is no error. Throws
// std::system_error ("unsetenv: Invalid argument") for an empty name or one
// holding "=" or NUL.
void UnsetEnv(std::string_view name);

// The names of all set variables, in the environment's order.
std::vector<std::string> EnvironNames();

}  // namespace corvanel::config
