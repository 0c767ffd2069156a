#pragma once

#include <filesystem>
#include <string>

namespace ovira::security {

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_uuid();

// 24 bytes from a cryptographic source in URL-safe Base64 without padding
// (32 characters); the phone pairing token.
std::string generate_pairing_token();

// URL-safe Base64 (alphabet "-_") of `bytes`, with or without "=" padding.
std::string base64url_encode(const std::string& bytes, bool pad);
// Decodes URL-safe Base64 with or without padding; throws std::invalid_argument
// on a character outside the alphabet or an impossible length.
std::string base64url_decode(const std::string& text);

// `count` bytes from the operating system's cryptographic source; throws
// std::runtime_error when it cannot deliver them.
std::string random_bytes(std::size_t count);

// Lower-case hexadecimal SHA-256 of a file's content, read in 64 KiB pieces.
// Throws std::runtime_error when the file cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// Sets owner read and write only (0600); failures are ignored.
void restrict_file_permissions(const std::filesystem::path& path) noexcept;

}  // namespace ovira::security
