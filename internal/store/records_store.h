#pragma once
// The core domain records: the establishment (the tenant) with its branding,
// staff users and their server-side login sessions.
//
// Conventions of every record: identifiers are the database's row ids; a
// record other than the establishment carries its EstablishmentID; a nullable
// column is an std::optional (absent, not zero); money is int64 cents; an
// instant is a system-clock time point, the default (the epoch) meaning "not
// set".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;  // an injectable "now"; empty means the system clock

// A staff member's role: one of the four texts below.
using Role = std::string;
inline constexpr std::string_view RoleAdmin = "admin";
inline constexpr std::string_view RoleManager = "manager";
inline constexpr std::string_view RoleWaiter = "waiter";
inline constexpr std::string_view RoleCourier = "courier";

// The establishment's identity as guests see it. Every field is empty when its
// column is null.
struct Branding {
  std::string Color;            // brand_color: "#" and six hex digits, or empty
  std::string LogoPath;         // logo_path: uploaded logo inside the uploads folder
  std::string CoverPath;        // cover_path: uploaded cover picture
  std::string WelcomeTitle;     // welcome_title
  std::string WelcomeSubtitle;  // welcome_subtitle
  std::string CoverPreset;      // cover_preset: name of a preset cover
  std::string LogoPreset;       // logo_preset: name of a preset logo

  bool operator==(const Branding&) const = default;
};

// The tenant. Every store operation is scoped by its ID.
struct Establishment {
  store::Branding Branding;
  Time TVTokenRotatedAt{};              // tv_token_rotated_at; the epoch when empty
  std::optional<std::string> TVToken;   // public token of the TV link; absent: no TV link
  std::optional<std::string> KDSToken;  // token of the kitchen-display link
  std::int64_t ID = 0;
  std::string Name;
  std::string Slug;          // unique over all establishments
  std::string SettingsJSON;  // the settings document; "{}" for a new establishment
  Time CreatedAt{};

  bool operator==(const Establishment&) const = default;
};

// A staff account.
struct User {
  std::optional<std::string> PINHash;  // bcrypt hash of a waiter's PIN
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;
  std::string Email;         // unique over all establishments, without regard to case
  std::string PasswordHash;  // bcrypt hash
  store::Role Role;
  bool Active = true;
  Time CreatedAt{};

  bool operator==(const User&) const = default;
};

// A server-side login session, keyed by the hash of its cookie token (the
// token itself is never stored).
struct Session {
  std::string TokenHash;
  std::int64_t UserID = 0;
  std::string CSRFToken;
  Time ExpiresAt{};
  Time CreatedAt{};
  Time LastSeenAt{};

  bool operator==(const Session&) const = default;
};

}  // namespace corvanel::store
