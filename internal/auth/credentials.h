#pragma once
// Rules of a waiter's PIN, shared by the own credential change
// (Service::UpdatePassword in auth/auth.h), the PIN login and the PIN an
// administrator assigns. PINs are kept only as bcrypt hashes and never
// logged.

#include <string>
#include <string_view>

namespace corvanel::auth {

// The bcrypt cost of a PIN set by an administrator (a waiter's own change
// uses the service cost; both verify the same way).
inline constexpr int PINCost = 10;

// A fixed, well-formed bcrypt hash of cost 10 of a text that is never a PIN:
// the PIN login compares against it when there is no real PIN hash, so every
// attempt costs one comparison.
inline constexpr std::string_view DummyPINHash = "$2b$10$lQgp.EbV15ULRZx9Ia/wSeJNWa2ygZVTMphpyPeLU2BWTti74eGoa";

// The PIN form: 4 to 6 ASCII digits and nothing else (^[0-9]{4,6}$).
bool ValidPIN(std::string_view pin);

// The bcrypt hash of a PIN at PINCost; throws "hash password: …".
std::string HashPIN(std::string_view pin);

}  // namespace corvanel::auth
