#pragma once
// Wrapping a local secret key so that it opens only for the operating-system
// account that made it, on the machine where it was made: the Linux form of
// user-scope data protection.
//
// The wrapping key (the machine key) is 32 random bytes in the file
// `machine.key` (0600) of a private key folder (0700) of the running
// account, kept outside the data folder: a copy of the data folder or a
// backup carries the wrapped key but never the key that opens it. The
// wrapped form is "CVK1", a 12-byte nonce, the 32-byte AES-256-GCM
// ciphertext and the 16-byte tag (64 bytes); the additional data names the
// wrapper's purpose and version and the account's numeric uid, so a
// wrapped key moved to another account does not open even with the same
// machine key.
//
// The machine key is created (complete or not at all, never replacing one
// that exists) only by protect; unprotect never creates it, so data wrapped
// elsewhere fails as it would on another machine. There is no fallback to
// an unwrapped key.

#include <string>
#include <string_view>

namespace corvanel::platform {

// The folder name systemd creates under /var/lib for the service
// (StateDirectory=) and hands over as $STATE_DIRECTORY.
inline constexpr const char* kKeyStateDirectory = "corvanel-keys";

// The key folder of the running account: the first entry of
// $STATE_DIRECTORY when systemd sets it, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/corvanel-keys. Empty when none of
// these variables gives an absolute path.
std::string DefaultKeyFolder();

class KeyWrapper {
 public:
  // Size of a wrapped key: "CVK1", nonce, ciphertext, tag.
  static constexpr std::size_t kWrappedSize = 4 + 12 + 32 + 16;

  // A wrapper whose machine key lives in `folder` (an absolute path; tests
  // give a temporary folder, a second wrapper on another folder is another
  // machine).
  explicit KeyWrapper(std::string folder);

  // Wraps the 32-byte `key`, creating the key folder (0700) and the machine
  // key when missing. `dataFolder` is the folder of the data the key
  // protects: a key folder that resolves to it or inside it is refused.
  // Throws std::runtime_error on any failure (the text names the step, never
  // a key byte).
  std::string protect(std::string_view key, const std::string& dataFolder) const;

  // The 32-byte key `wrapped` holds. Fails (std::runtime_error) when the
  // machine key is missing, unreadable or not private to this account, when
  // the key folder lies inside `dataFolder`, or when the wrapped bytes do
  // not open under this machine key and account. The caller wipes the
  // result with OPENSSL_cleanse.
  std::string unprotect(std::string_view wrapped, const std::string& dataFolder) const;

  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace corvanel::platform
