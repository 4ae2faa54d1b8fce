#pragma once
// Reading the numbers of JSON request bodies: a member holds the type the
// record names or the body is refused; nothing is converted.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace corvanel::jsonutil {

// The integer `v` holds: a JSON number written without fraction or exponent
// and within the signed 64-bit range. Anything else (1.5, 1e3, 2^63, true,
// "7", null) throws nlohmann::json::type_error, the error of a member of the
// wrong type, which the body decoders answer as such. Every integer member of
// a request body is read through it; the caller decides first what an absent
// member or null means.
std::int64_t StrictInt(const nlohmann::json& v);

// The same reading for the decoders that answer a refusal themselves rather
// than by the exception: the integer, or nothing for a value StrictInt throws
// on.
std::optional<std::int64_t> StrictIntOrNone(const nlohmann::json& v);

}  // namespace corvanel::jsonutil
