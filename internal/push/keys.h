#pragma once
// The server's VAPID key pair, kept in the file "vapid.json" beside the
// database, and the signed Authorization header of each push request.

#include <chrono>
#include <string>
#include <string_view>

namespace corvanel::push {

// How long a VAPID token is valid after the request time.
inline constexpr std::chrono::seconds kTokenLifetime{43200};

// The P-256 key pair, both parts in unpadded base64url. Read-only once loaded
// and safe to share between threads.
struct Keys {
  std::string Private;  // the scalar d, 32 bytes big-endian (43 characters); never logged or served
  std::string Public;   // the uncompressed point 0x04||X||Y, 65 bytes (87 characters); the browsers' server key

  // The value of the Authorization header for a request to `endpoint` at
  // `now`: "vapid t=<JWT>,k=<Public>", where the JWT (ES256) carries the
  // claims aud (the endpoint's origin), exp (now plus 12 hours, in Unix
  // seconds) and sub (`subject`). Throws Error "invalid push endpoint" for an
  // endpoint that does not parse or has no host, and the errors of the key
  // check (see LoadKeys).
  std::string Authorization(std::string_view endpoint, std::string_view subject,
                            std::chrono::system_clock::time_point now) const;
};

// Loads the key file at `path`, or creates it with a new key pair when it
// does not exist. A file that exists must hold {"private","public"} with a
// valid scalar ("invalid VAPID private key" for a bad encoding or length,
// "invalid VAPID scalar" outside 1…n−1) whose public point is exactly
// `public` ("VAPID public/private mismatch"). A new file is written complete
// under a temporary name (0600) and then linked into place only if no file
// exists yet, so that two processes starting together end with one key
// pair; missing folders are created (0700). JSON and file errors pass
// through.
Keys LoadKeys(const std::string& path);

// The VAPID subject for a public URL: its first "http://" replaced by
// "https://", or "https://localhost" when the URL is empty.
std::string SubjectFor(std::string_view publicURL);

}  // namespace corvanel::push
