#pragma once
// Page rendering helpers. Every HTML page is answered through `render` of
// Server (server.h), implemented in render.cpp: it completes the layout
// record (signed-in user, CSRF token, establishment name, brand and settings
// for the side menu, network addresses, page language, form echo and recovery) and
// writes the whole page, or a plain 500 when the template fails.
//
// Page data is a JSON object whose keys the templates read as Data.<key>.
// Keys with a meaning to `render`: "Form", "FormValues", "Error",
// "ErrorField" (with "Invalid", {field: true}, so that logic-less
// templates can mark the field), "OpenModal", "FormAction", "Props" (with a
// "brand" object) and "Establishment", which a guest page sets with
// establishmentData so that its brand and languages apply.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "store/records_store.h"

namespace corvanel::web {

// The "Establishment" entry of a guest page's data: ID, Name, Slug and
// Branding (Color, LogoPath, CoverPath, WelcomeTitle, WelcomeSubtitle,
// CoverPreset, LogoPreset).
nlohmann::json establishmentData(const store::Establishment& e);

// The establishment record a page data object carries under
// "Establishment" (as establishmentData writes it), or nothing.
std::optional<store::Establishment> pageEstablishment(const nlohmann::json& data);

// The cover picture of a brand: "/uploads/" and the uploaded cover; else the
// preset's "/static/presets/covers/<name>.svg" for a known preset; else "".
std::string coverURL(const store::Branding& b);

}  // namespace corvanel::web
