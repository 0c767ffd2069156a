/*
 * Turns a pass phrase or an existing Fernet key into two 16-byte keys, then seals text into tokens
 * and opens them again. Both ways in split 32 raw bytes alike: the first half signs, the second
 * half encrypts. encrypt supplies the clock and a random IV and leaves the token layout to
 * encrypt_at; decrypt takes that layout apart and checks the MAC before it decrypts.
 */
#include "app/database/store_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>

#include "app/security/identifiers.h"

namespace ovira::database {

namespace {

constexpr unsigned char kVersion = 0x80;
// Comes to 25 bytes, so the IV starts at offset 9 and the ciphertext at offset 25.
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMac = 32;

// Salt and iteration count are fixed, so a pass phrase gives the same 32 bytes on every run;
// changing either constant makes existing tokens unreadable.
std::array<unsigned char, 32> derive_raw(std::string_view passphrase) {
  std::array<unsigned char, 32> out{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(STORE_KEY_SALT.data()),
                        static_cast<int>(STORE_KEY_SALT.size()), STORE_KEY_ITERATIONS, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("Key derivation failed");
  }
  return out;
}

std::array<unsigned char, 32> hmac_sha256(const std::array<unsigned char, 16>& key,
                                          const unsigned char* data, std::size_t size) {
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, mac.data(), &len) ==
          nullptr ||
      len != mac.size()) {
    throw std::runtime_error("HMAC failed");
  }
  return mac;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Encodes the same bytes that the pass-phrase constructor splits, so from_fernet_key on this
// result gives a cipher with the same keys.
std::string derive_fernet_key(std::string_view passphrase) {
  auto raw = derive_raw(passphrase);
  std::string key = security::base64url_encode(
      std::string(reinterpret_cast<const char*>(raw.data()), raw.size()), true);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

StoreCipher::StoreCipher(std::string_view passphrase) {
  auto raw = derive_raw(passphrase);
  std::copy(raw.begin(), raw.begin() + 16, signing_key_.begin());
  std::copy(raw.begin() + 16, raw.end(), encryption_key_.begin());
  // A plain memset could be optimised away here, because the buffer is not read again.
  OPENSSL_cleanse(raw.data(), raw.size());
}

StoreCipher::~StoreCipher() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

StoreCipher StoreCipher::from_fernet_key(std::string_view key_b64) {
  std::string raw;
  try {
    raw = security::base64url_decode(std::string(key_b64));
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  }
  // Must come before the copies below, which read 32 bytes whatever the decoded length.
  if (raw.size() != 32) {
    throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  }
  StoreCipher c;
  std::copy(raw.begin(), raw.begin() + 16, c.signing_key_.begin());
  std::copy(raw.begin() + 16, raw.end(), c.encryption_key_.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
  return c;
}

std::string StoreCipher::encrypt(std::string_view plain) const {
  // A fresh IV for each token makes equal texts encrypt differently. If the random source fails,
  // nothing is encrypted.
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw std::runtime_error("The system's random source is unavailable");
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return encrypt_at(plain, static_cast<std::uint64_t>(now), iv);
}

std::string StoreCipher::encrypt_at(std::string_view plain, std::uint64_t timestamp,
                                    const std::array<unsigned char, 16>& iv) const {
  std::string token;
  token.reserve(kHeader + plain.size() + 16 + kMac);
  token.push_back(static_cast<char>(kVersion));
  // Most significant byte first: a time stamp of 258 ends in the bytes 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) {
    token.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
  }
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                                 iv.data()) != 1) {
    throw std::runtime_error("Encryption failed");
  }
  // Padding adds 1 to 16 bytes: 20 bytes of text become 32, and 16 bytes also become 32.
  std::string body(plain.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(body.data());
  if (EVP_EncryptUpdate(ctx.get(), out, &len1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len1, &len2) != 1) {
    throw std::runtime_error("Encryption failed");
  }
  body.resize(static_cast<std::size_t>(len1 + len2));
  token += body;
  // Signs the raw bytes, so it has to follow the ciphertext and precede the Base64 step. For 20
  // bytes of text the token is 25 + 32 + 32 = 89 bytes, or 120 characters once encoded.
  const auto mac =
      hmac_sha256(signing_key_, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  token.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return security::base64url_encode(token, true);
}

std::string StoreCipher::decrypt(std::string_view token_b64) const {
  std::string token;
  try {
    token = security::base64url_decode(std::string(token_b64));
  } catch (const std::invalid_argument&) {
    throw CipherError();
  }
  // Header, at least one cipher block, the MAC; the body is whole blocks.
  if (token.size() < kHeader + 16 + kMac || (token.size() - kHeader - kMac) % 16 != 0 ||
      static_cast<unsigned char>(token[0]) != kVersion) {
    throw CipherError();
  }
  const std::size_t signed_len = token.size() - kMac;
  const auto* bytes = reinterpret_cast<const unsigned char*>(token.data());
  const auto mac = hmac_sha256(signing_key_, bytes, signed_len);
  // Compares in constant time, so the timing does not show how many leading bytes of a forged MAC
  // were right.
  if (CRYPTO_memcmp(mac.data(), bytes + signed_len, kMac) != 0) throw CipherError();

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                                 bytes + 9) != 1) {
    throw CipherError();
  }
  const std::size_t body_len = signed_len - kHeader;
  std::string plain(body_len + 16, '\0');
  int len1 = 0, len2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The final call strips the padding and fails if it is malformed; len1 + len2 is then the true
  // text length, which may be zero.
  if (EVP_DecryptUpdate(ctx.get(), out, &len1, bytes + kHeader, static_cast<int>(body_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1) {
    throw CipherError();
  }
  plain.resize(static_cast<std::size_t>(len1 + len2));
  return plain;
}

}  // namespace ovira::database
