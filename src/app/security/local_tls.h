#pragma once

// The computer's own certificate for the phone camera page. Phones grant the
// camera only to secure pages, and no public authority certifies a laptop's
// LAN address, so the client makes a self-signed certificate, keeps it in the
// data folder and renews it when it nears its end or no longer covers the
// addresses the phone will use.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ovira::security {

inline constexpr const char* CERT_NAME = "mobile.crt";
inline constexpr const char* KEY_NAME = "mobile.key";
inline constexpr const char* CERT_COUNTRY = "IN";
inline constexpr const char* CERT_ORG = "Quorvane Ovira";
inline constexpr const char* CERT_COMMON_NAME = "Quorvane Ovira phone camera";
inline constexpr const char* CERT_MDNS_NAME = "quorvaneovira.local";
inline constexpr int CERT_KEY_BITS = 2048;
inline constexpr int CERT_VALID_DAYS = 365;
// A certificate this close to its end is replaced rather than reused.
inline constexpr int CERT_RENEW_DAYS = 7;
// Clocks of phones and laptops differ a little.
inline constexpr int CERT_BACKDATE_SECONDS = 300;

// The names a certificate must cover for a list of extra names: DNS names
// (sorted, lower case) and IP addresses (sorted by their normal text form).
struct TlsNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

// "localhost", "quorvaneovira.local" and the extra host names in lower case;
// "127.0.0.1", "::1" and the extra IP addresses in their normal text form
// ("0:0::1" becomes "::1"). Blank extras are ignored.
TlsNames wanted_tls_names(const std::vector<std::string>& extra_names);

// The folder "certs" under the user data folder, created owner-only when
// missing.
std::filesystem::path cert_dir();

struct LocalTls {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::string serial;  // upper-case hexadecimal
  bool created = false;
};

// Reuses the certificate in `dir` when it covers every wanted name, ends more
// than CERT_RENEW_DAYS after `now`, carries CERT_COMMON_NAME and its key loads
// and matches it; otherwise writes a new key and certificate. The folder is
// owner-only and the key is never readable by anyone else, not even while
// it is written; both files are replaced atomically. Throws
// std::runtime_error when the files cannot be made or written.
LocalTls ensure_local_tls(const std::filesystem::path& dir,
                          const std::vector<std::string>& extra_names,
                          std::chrono::system_clock::time_point now);
LocalTls ensure_local_tls(const std::vector<std::string>& extra_names = {});

// SHA-256 of the certificate's DER form as upper-case hexadecimal pairs joined
// by ':' (the form certificate viewers show). Throws std::runtime_error when
// the file holds no certificate.
std::string certificate_sha256_fingerprint(const std::filesystem::path& cert_file);

// Base64 of the SHA-256 of the certificate's public key (SubjectPublicKeyInfo,
// DER): the key pin browsers and tools accept.
std::string certificate_spki_sha256_base64(const std::filesystem::path& cert_file);

}  // namespace ovira::security
