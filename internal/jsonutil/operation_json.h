#pragma once
// Decoding helpers for the operation file, shared by its readers (the main
// program's and the backup receiver's). Member
// names match field names without regard to letter case, as the host writes
// them; a later member of the same name wins.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanel::opjson {

using Json = nlohmann::ordered_json;

// Parses the whole file; a syntax error names only its position, never the
// text around it (the file may hold secrets).
Json Parse(const std::string& text);

// Reads the file at `path` whole; throws with the system's reason.
std::string ReadFile(const std::string& path);

bool KeyIs(std::string_view key, std::string_view field);  // ASCII case-insensitive

// Throws "json: cannot unmarshal <kind> into field <where> of type <want>".
[[noreturn]] void TypeError(const Json& v, std::string_view where, std::string_view want);

// Assign a decoded value to a field; null leaves the field as it is.
void DecodeText(const Json& v, std::string_view where, std::string& out);
void DecodeBool(const Json& v, std::string_view where, bool& out);
void DecodeInt(const Json& v, std::string_view where, std::int64_t& out);

}  // namespace corvanel::opjson
