#pragma once

#include <string>
#include <string_view>

namespace ovira::server {

// Cryptographically random bytes from OpenSSL.
std::string random_bytes(std::size_t n);
std::string to_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Empty result and false when the text is not valid Base64.
bool base64_decode(std::string_view text, std::string& out);

std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
bool constant_time_equals(std::string_view a, std::string_view b);

// A random (version 4) UUID in lower case.
std::string new_uuid();
bool looks_like_uuid(std::string_view text);
// The one form ids are stored and compared in: lower case. Clients may send
// upper case; "A1B2..." and "a1b2..." are the same attempt.
std::string canonical_uuid(std::string_view text);

// A new bearer token (URL-safe text of 256 random bits); only its SHA-256
// reaches the database.
std::string new_token();

constexpr int PASSWORD_ITERATIONS = 200000;

// "pbkdf2_sha256$<iterations>$<salt b64>$<hash b64>" with a fresh 16-byte salt.
std::string hash_password(std::string_view password, int iterations = PASSWORD_ITERATIONS);
bool verify_password(std::string_view password, std::string_view stored);

// A password for generated accounts: 16 characters from an unambiguous set.
std::string generate_password();

}  // namespace ovira::server
