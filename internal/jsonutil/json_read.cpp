// The strict reading of request body numbers.

#include "jsonutil/json_read.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace corvanel::jsonutil {

std::optional<std::int64_t> StrictIntOrNone(const nlohmann::json& v) {
  // nlohmann keeps a non-negative integer as unsigned: past INT64_MAX it
  // would wrap when read as signed.
  const bool fits = v.is_number_integer() &&
                    (!v.is_number_unsigned() ||
                     v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) return std::nullopt;
  return v.get<std::int64_t>();
}

std::int64_t StrictInt(const nlohmann::json& v) {
  const std::optional<std::int64_t> n = StrictIntOrNone(v);
  if (!n) throw nlohmann::json::type_error::create(302, "integer expected", &v);
  return *n;
}

}  // namespace corvanel::jsonutil
