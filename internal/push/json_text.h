#pragma once
// JSON string writing for the push package's small documents (VAPID claims,
// the key file, notices), with the escaping every JSON text of the program
// uses: <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD. Only push's .cpp files include this.

#include <string>
#include <string_view>

namespace corvanel::push {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace corvanel::push
