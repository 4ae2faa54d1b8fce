#pragma once
// The stored form of the settings document (establishments.settings_json):
// one flat JSON object, booleans as true/false, integers as JSON integers,
// texts as strings, "languages" an array of strings and
// "web_orders_districts" an array of {id, name, feeCents, minutes}. Used by
// this package's .cpp files: the settings store and any store that reads the
// raw document itself.
//
// Reading is forgiving key by key: a key whose value has the wrong JSON type,
// or a "timezone" that is empty or unknown to the zone data, keeps its
// default while every other key is still read; the rejected keys are logged
// (key and reason, never the value) once per stored text. A text that is not
// a JSON object reads as an empty document, logged with its length only.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/settings.h"

namespace corvanel::store::sqlite {

// Decodes the stored text of establishment `establishmentID` over `into` (a
// record with defaults). When given, `stored` receives the document as an
// object (empty for "null", invalid JSON or a non-object) and `rejected` the
// keys present but not decodable.
void decodeSettingsText(std::string_view text, std::int64_t establishmentID, store::Settings& into,
                        nlohmann::json* stored = nullptr, std::set<std::string>* rejected = nullptr);

// The settings record of a stored text alone: DefaultSettings with every
// valid key applied (no mirrored columns, no opening hours).
store::Settings settingsFromDocument(std::string_view text, std::int64_t establishmentID);

// Every key of the record as a JSON object (OpeningHours excluded).
nlohmann::json encodeSettings(const store::Settings& s);

// The object as stored: keys in ascending byte order, no spaces, <, > and &
// as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD.
std::string writeSettingsObject(const nlohmann::json& object);

}  // namespace corvanel::store::sqlite
