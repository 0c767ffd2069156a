#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ovira::database {

// Raised for any token that cannot be decrypted (bad format, wrong key,
// tampered bytes); the text never varies, so it reveals nothing.
class CipherError : public std::runtime_error {
 public:
  CipherError() : std::runtime_error("Unable to decrypt local state") {}
};

// The 29-byte salt of the pass-phrase derivation. It is not a secret; it
// only has to stay the same for every build that reads the same stores.
inline constexpr std::string_view STORE_KEY_SALT = "ovira.local-state.cipher.salt";
inline constexpr int STORE_KEY_ITERATIONS = 120000;

// The at-rest cipher of the local store: a Fernet key (PBKDF2-HMAC-SHA256 of
// the pass phrase) and the Fernet token format (version 0x80, big-endian
// seconds, AES-128-CBC with PKCS#7, HMAC-SHA256 over everything before it,
// URL-safe Base64), so tokens interoperate with other Fernet implementations.
// The key material never leaves this object and is never logged.
class StoreCipher {
 public:
  // Derives the key from a pass phrase.
  explicit StoreCipher(std::string_view passphrase);
  ~StoreCipher();
  StoreCipher(const StoreCipher&) = default;
  StoreCipher& operator=(const StoreCipher&) = default;

  // A cipher over an existing Fernet key (32 bytes in URL-safe Base64).
  // Throws std::invalid_argument for a malformed key.
  static StoreCipher from_fernet_key(std::string_view key_b64);

  std::string encrypt(std::string_view plain) const;
  // Deterministic form for interoperability checks: the given time stamp and
  // 16-byte initialisation vector.
  std::string encrypt_at(std::string_view plain, std::uint64_t timestamp,
                         const std::array<unsigned char, 16>& iv) const;
  // Throws CipherError.
  std::string decrypt(std::string_view token) const;

 private:
  StoreCipher() = default;
  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

// The Fernet key (URL-safe Base64 with padding) derived from a pass phrase.
std::string derive_fernet_key(std::string_view passphrase);

}  // namespace ovira::database
