/*
 * Provides random values, digests, text encodings and password hashing on top of OpenSSL. Binary
 * data travels in std::string and std::string_view, and to_hex or base64_encode turns it into
 * text. UUIDs, tokens, salts and generated passwords all draw on random_bytes. Failing random,
 * HMAC or PBKDF2 calls throw, while malformed input to base64_decode or verify_password gives
 * false.
 */
#include "crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace ovira::server {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success. With any other result the buffer must not be used, so this
  // throws instead of returning it.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up positive, so both indexes stay within 0 to 15.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. 16 bytes need 24 + 1, and the resize drops the extra one.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict about length: the text must be padded to a multiple of 4. Empty text is valid and gives
// empty output. On false, out is left empty.
bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::string buf(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
  // A second '=' takes off another byte: 24 characters ending in "==" decode to 18 bytes, of which
  // 16 are data.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  out = std::move(buf);
  return true;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    throw std::runtime_error("HMAC failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths have to
  // return first. For equal lengths the time does not depend on where the contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_uuid() {
  std::string b = random_bytes(16);
  // Sets the version digit to 4, and the next line sets the top two bits of byte 8 to 10, so that
  // digit is 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Only lowercases, without checking the form; looks_like_uuid does that and accepts both cases.
std::string canonical_uuid(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool looks_like_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// 32 random bytes give 44 base64 characters, and 43 once the single '=' is gone. The result uses
// the URL-safe alphabet, so base64_decode does not read it back.
std::string new_token() {
  std::string b64 = base64_encode(random_bytes(32));
  for (auto& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

namespace {
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}
}  // namespace

// The iteration count and salt are stored beside the hash, so verify_password can repeat the
// derivation even after the default count changes. '$' does not occur in base64 and can separate
// the fields.
std::string hash_password(std::string_view password, int iterations) {
  std::string salt = random_bytes(16);
  return fmt::format("pbkdf2_sha256${}${}${}", iterations, base64_encode(salt),
                     base64_encode(pbkdf2(password, salt, iterations)));
}

bool verify_password(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = stored.find('$', start);
    parts.push_back(
        stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  int iterations = 0;
  for (char c : parts[1]) {
    // The bound is tested before multiplying, so the largest possible result is 1,000,000,009,
    // which still fits a 32-bit int.
    if (c < '0' || c > '9' || iterations > 100000000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < 1) return false;
  std::string salt, expected;
  // base64_decode accepts empty text, so an empty hash field has to be refused separately.
  if (!base64_decode(parts[2], salt) || !base64_decode(parts[3], expected) || expected.empty())
    return false;
  return constant_time_equals(pbkdf2(password, salt, iterations), expected);
}

std::string generate_password() {
  static const char* alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // With these 55 characters, 256 % 55 is 36, so bytes from 220 up are skipped and each character
  // matches exactly 4 of the remaining values.
  const std::size_t n = std::char_traits<char>::length(alphabet);
  std::string out;
  // Draws another 32 bytes if too many of the last batch were skipped to reach 16 characters.
  while (out.size() < 16) {
    for (unsigned char c : random_bytes(32)) {
      // Rejection sampling keeps every character equally likely.
      if (c >= 256 - (256 % n)) continue;
      out.push_back(alphabet[c % n]);
      if (out.size() == 16) break;
    }
  }
  return out;
}

}  // namespace ovira::server
